/*
 * Sets up the quick search window, shows files in a single reusable preview window, and prints web
 * views to PDF. A preview request is resolved to a path, ends the item before it, and then refills
 * the window; closing by key, by the window manager or by call leads to the same hide-and-finish
 * step. That window and its current item are shared state without a lock, so showing and closing
 * are refused off the main thread. Printing runs through signals, with a heap object carrying the
 * caller's callback until the operation finishes.
 */
#include "fennu/platform/gtk_windows.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "fennu/platform/file_access.hpp"
#include "glib_util.hpp"

namespace fennu::platform {

// On Linux the first thread of a process has the process's id as its thread id.
bool is_main_thread() {
    return ::gettid() == ::getpid();
}

// ---- floating panels ----

bool make_quick_search_panel(GtkWidget* widget) {
    if (!is_main_thread() || !widget || !GTK_IS_WINDOW(widget)) return false;
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, TRUE);
    // The type hint only reaches the window manager before the window is first shown.
    if (!gtk_widget_get_mapped(widget))
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    return true;
}

// ---- the preview ----

namespace {

// 1,048,576 bytes; a file of exactly this size is still shown as text.
constexpr std::size_t kMaxPreviewText = 1 << 20;

// A set path means an item is current. The window outlasts the items: it is made at the first
// preview, then hidden and refilled.
struct PreviewState {
    GtkWidget* window = nullptr;
    std::optional<std::string> path;
    std::function<void()> on_close;

    // Ends the current item: its on-close action runs once.
    void finish() {
        if (!path) return;
        // The path is cleared and the action moved out before it is called. An action that closes
        // the preview again therefore finds nothing to finish, and one that opens a new preview
        // does not lose the new on-close action.
        path.reset();
        if (auto action = std::exchange(on_close, nullptr)) action();
    }
};

// Lives on the main thread only, for the life of the process.
PreviewState& preview_state() {
    // Never deleted, so no destructor touches GTK objects or runs a pending action at process
    // exit.
    static auto* state = new PreviewState();
    return *state;
}

void hide_and_finish() {
    PreviewState& state = preview_state();
    // The window is hidden first, so the on-close action runs with the preview already off the
    // screen.
    if (state.window) gtk_widget_hide(state.window);
    state.finish();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    hide_and_finish();
    return TRUE;  // keep the window for the next preview
}

gboolean on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    hide_and_finish();
    return TRUE;
}

// Quits through the application's own Quit action, the one the desktop's Quit calls too.
gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    GApplication* app = g_application_get_default();
    GAction* quit = app ? g_action_map_lookup_action(G_ACTION_MAP(app), "quit") : nullptr;
    // FALSE reports the key as not handled, so it can still reach other handlers when there is no
    // quit action.
    if (!quit) return FALSE;
    g_action_activate(quit, nullptr);
    return TRUE;
}

// The keys are accelerators, matched as the menus' are: whatever Caps Lock says, and by the
// key's place when the layout in force types no Latin letter there.
void add_close_keys(GtkWindow* window) {
    GtkAccelGroup* keys = gtk_accel_group_new();
    const std::pair<guint, GdkModifierType> close_keys[] = {{GDK_KEY_space, GdkModifierType(0)},
                                                            {GDK_KEY_Escape, GdkModifierType(0)},
                                                            {GDK_KEY_y, GDK_CONTROL_MASK},
                                                            {GDK_KEY_w, GDK_CONTROL_MASK}};
    for (const auto& [key, mods] : close_keys)
        gtk_accel_group_connect(keys, key, mods, GtkAccelFlags(0),
                                g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(on_quit_key), nullptr, nullptr));
    gtk_window_add_accel_group(window, keys);
    // The window now holds its own reference to the group, so the one from its creation is given
    // up.
    g_object_unref(keys);
}

std::optional<std::string> small_text_file(const std::string& path) {
    struct stat st {};
    // Only regular files are opened: reading a pipe, for one, could block the main thread. The
    // size is checked before anything is read into memory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxPreviewText)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text buffer takes only valid UTF-8. The zero byte test also turns away many binary
    // files, and UTF-16 text with Latin letters; those end up as a label instead.
    if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

// A picture, a text, or else what the file is: what a quick look can show without running
// anything the file contains.
GtkWidget* preview_content(const std::string& path) {
    GError* error = nullptr;
    // Scaled to fit the box with its proportions kept: a 2400 by 1200 picture becomes 1200 by 600.
    // The image widget takes its own reference, so the pixbuf is released right after.
    if (GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_file_at_scale(path.c_str(), 1200, 900, TRUE, &error)) {
        GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        return image;
    }
    // Failing to load is the normal outcome for a file that is not a picture, so the error is
    // dropped and text is tried next.
    g_clear_error(&error);
    if (auto text = small_text_file(path)) {
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text->data(),
                                 static_cast<gint>(text->size()));
        return view;
    }
    gboolean uncertain = FALSE;
    // No data is passed, so the type is guessed from the file name alone.
    char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    char* description = g_content_type_get_description(type);
    char* name = g_path_get_basename(path.c_str());
    // Name and description are escaped, as the label parses markup: a file called "a<b>.txt" is
    // shown literally instead of being read as a tag.
    char* markup = g_markup_printf_escaped("<big>%s</big>\n%s", name, description);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    g_free(markup);
    g_free(name);
    g_free(description);
    g_free(type);
    return label;
}

// Needs state.path to be set, since both the content and the title come from it.
void fill_preview(PreviewState& state, GtkWindow* parent) {
    if (!state.window) {
        state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // This reference belongs to the state and is not given back, so the stored pointer stays
        // usable for later previews.
        g_object_ref_sink(state.window);
        gtk_window_set_default_size(GTK_WINDOW(state.window), 800, 600);
        gtk_window_set_type_hint(GTK_WINDOW(state.window), GDK_WINDOW_TYPE_HINT_DIALOG);
        g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), nullptr);
        add_close_keys(GTK_WINDOW(state.window));
    }
    GtkWindow* window = GTK_WINDOW(state.window);
    // Set on each call, because the next preview may be asked for from another window.
    gtk_window_set_transient_for(window, parent);
    // The window can hold one child only, so the old scroller goes, with its content, before the
    // new one is added.
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window))) gtk_widget_destroy(old);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), preview_content(*state.path));
    gtk_container_add(GTK_CONTAINER(window), scroller);
    char* name = g_path_get_basename(state.path->c_str());
    gtk_window_set_title(window, name);
    g_free(name);
    gtk_widget_show_all(state.window);
    gtk_window_present(window);
}

}  // namespace

// The caller's on_close runs in either case: at once when the preview is refused, otherwise when
// the item ends. The refusal uses it by reference, so it may be moved away only after the last
// check.
bool show_preview(GtkWidget* main_window, const PreviewItem& item, std::function<void()> on_close) {
    auto refuse = [&] {
        if (on_close) on_close();
        return false;
    };
    if (!is_main_thread() || !main_window) return refuse();
    // Any widget inside the main window will do. For a widget not placed in a window GTK returns
    // the topmost ancestor, hence the type check.
    GtkWidget* toplevel = gtk_widget_get_toplevel(main_window);
    if (!toplevel || !GTK_IS_WINDOW(toplevel)) return refuse();

    std::optional<std::string> path;
    if (const auto* bookmark = std::get_if<PreviewBookmark>(&item)) {
        path = resolve_bookmark(bookmark->bytes);
    } else {
        const std::string& p = std::get<std::string>(item);
        // A zero byte would cut the path short where it is passed as a C string: "/tmp/a", a zero
        // byte and "b" would open "/tmp/a".
        if (!p.empty() && p.find('\0') == std::string::npos && is_valid_utf8(p)) path = p;
    }
    if (!path) return refuse();

    PreviewState& state = preview_state();
    // The previous item must end before the fields are overwritten, or its on-close action would
    // be lost.
    state.finish();
    state.path = std::move(path);
    state.on_close = std::move(on_close);
    fill_preview(state, GTK_WINDOW(toplevel));
    return true;
}

void close_preview() {
    if (!is_main_thread()) return;
    hide_and_finish();
}

// Null until the first preview; after that the window is returned even while hidden.
GtkWindow* preview_window() {
    GtkWidget* w = preview_state().window;
    return w ? GTK_WINDOW(w) : nullptr;
}

// ---- printing to PDF ----

namespace {

// The completion of one print operation; freed when the operation ends.
struct PrintCompletion {
    std::function<void(bool)> done;
    bool failed = false;

    void complete() {
        if (auto callback = std::exchange(done, nullptr)) callback(!failed);
    }
};

// Only notes the failure. WebKit emits "finished" after "failed", and the callback is made there,
// so it runs once.
void on_print_failed(WebKitPrintOperation*, GError*, gpointer data) {
    static_cast<PrintCompletion*>(data)->failed = true;
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
    auto* completion = static_cast<PrintCompletion*>(data);
    completion->complete();
    // The handlers hold the completion as their data, so they are disconnected before it is
    // deleted. The last line gives up the reference from creating the operation.
    g_signal_handlers_disconnect_by_data(operation, data);
    delete completion;
    g_object_unref(operation);
}

}  // namespace

// A given done is called once: with false straight away when printing cannot start, otherwise from
// the finished signal.
void print_to_pdf(WebKitWebView* view, const std::string& path, std::function<void(bool)> done,
                  std::optional<PaperLayout> paper) {
    if (!is_main_thread() || !view || !WEBKIT_IS_WEB_VIEW(view)) {
        if (done) done(false);
        return;
    }
    GError* error = nullptr;
    // Fails for a relative path, since a file URI needs an absolute one.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        if (done) done(false);
        return;
    }
    GtkPrintSettings* settings = gtk_print_settings_new();
    // The file backend names its printer in the user's language ("In Datei drucken"): ask for
    // it by GTK's own translation, which is what the printing side looks for.
    gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);

    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    if (paper) {
        GtkPaperSize* size = gtk_paper_size_new_custom("fennu", "Fennu", paper->width,
                                                       paper->height, GTK_UNIT_POINTS);
        GtkPageSetup* setup = gtk_page_setup_new();
        // The orientation stays portrait even for wide paper: 842 by 595 points already describes
        // a wide page, and landscape would swap the sides.
        gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
        gtk_page_setup_set_paper_size(setup, size);
        gtk_page_setup_set_top_margin(setup, paper->top_bottom, GTK_UNIT_POINTS);
        gtk_page_setup_set_bottom_margin(setup, paper->top_bottom, GTK_UNIT_POINTS);
        gtk_page_setup_set_left_margin(setup, paper->left_right, GTK_UNIT_POINTS);
        gtk_page_setup_set_right_margin(setup, paper->left_right, GTK_UNIT_POINTS);
        webkit_print_operation_set_page_setup(operation, setup);
        g_object_unref(setup);
        gtk_paper_size_free(size);
    }
    // The callback is moved only here, after the early exits that still call it. The signals are
    // connected before printing starts, so neither can be missed.
    auto* completion = new PrintCompletion{std::move(done)};
    g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), completion);
    g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), completion);
    webkit_print_operation_print(operation);
}

}  // namespace fennu::platform
