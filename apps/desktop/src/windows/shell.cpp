#include "windows/shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/page_assets.hpp"
#include "bridge/page_events.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/secret.hpp"
#include "schemes/webkit_schemes.hpp"
#include "toolkit.hpp"
#include "windows/reload_limit.hpp"

namespace fennu::desktop::windows {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::windows";
constexpr const char* kScheme = "fennu";
constexpr const char* kPageUri = "fennu://localhost/";
static_assert(std::string_view(kScheme) == bridge::kPageScheme);
static_assert(std::string_view(kPageUri) == bridge::kPageUri);
constexpr const char* kHandler = "fennu";
constexpr const char* kIsolatedWorld = "fennu-isolation";

using bridge::Window;

// How each window looks and sits on the desktop. The main and about windows keep the system's
// title bar; the quick-search panel, the overlay, the toast and the recorder draw all they show
// themselves.
struct WindowLook {
    int width;
    int height;
    int min_width;
    int min_height;
    bool resizable;
    bool decorated;
    bool floating;  // kept above others and out of the task bar
    bool fullscreen;
    GdkWindowTypeHint hint;
};

WindowLook look_of(Window window) {
    switch (window) {
        case Window::main:
            return {1120, 720, 760, 480, true, true, false, false, GDK_WINDOW_TYPE_HINT_NORMAL};
        case Window::quick:
            return {680, 440, 0, 0, false, false, true, false, GDK_WINDOW_TYPE_HINT_UTILITY};
        case Window::capture:
            // Placed and sized over the captured display each time it is shown.
            return {0, 0, 0, 0, false, false, true, false, GDK_WINDOW_TYPE_HINT_NORMAL};
        case Window::toast:
            return {300, 72, 0, 0, false, false, true, false, GDK_WINDOW_TYPE_HINT_NOTIFICATION};
        case Window::recorder:
            return {340, 128, 0, 0, false, false, true, false, GDK_WINDOW_TYPE_HINT_UTILITY};
        case Window::about:
            return {300, 300, 0, 0, false, true, false, false, GDK_WINDOW_TYPE_HINT_DIALOG};
    }
    return {1120, 720, 0, 0, true, true, false, false, GDK_WINDOW_TYPE_HINT_NORMAL};
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

struct AppScheme {
    std::string media_source;
#ifdef FENNU_E2E_HOOKS
    // Whether a view's requests are left unanswered; see the shell's constructor.
    std::function<bool(WebKitWebView*)> held;
#endif
};

// The app scheme: the embedded page, its content types, and the policy on every HTML document.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const auto& scheme = *static_cast<const AppScheme*>(data);
    const std::string& media_source = scheme.media_source;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !bridge::is_page_uri(uri)) {
        finish_with_error(request, "not part of the page");
        return;
    }
#ifdef FENNU_E2E_HOOKS
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        scheme.held && scheme.held(view)) {
        // Kept with the view, never answered, until the next process's request replaces it.
        g_object_set_data_full(G_OBJECT(view), "fennu-held-request", g_object_ref(request),
                               g_object_unref);
        log::info(kLogTarget, "page request held", {{"uri", uri}});
        return;
    }
#endif
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = bridge::serve_page(bridge::embedded_page(), path ? path : "",
                                     base::system_random(), media_source);
    if (!served) {
        log::error(kLogTarget, "page file not served", {{"error", served.error()}});
        finish_with_error(request, served.error());
        return;
    }
    const gsize size = served->body.size();
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (served->csp)
        soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// One command reply on its way to the page. The reply object belongs to WebKit's main thread, so
// it is answered and released there whichever thread the answer came from.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bridge::Answer answer;
};

gboolean deliver_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    if (pending->answer) {
        JSCValue* value = jsc_value_new_string(pending->context, pending->answer->c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply,
                                                         pending->answer.error().c_str());
    }
    return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    if (pending->answer) base::wipe_text(*pending->answer);  // it may be a new recovery key
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

class ReplyHandle {
  public:
    ReplyHandle(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ReplyHandle(ReplyHandle&& other) noexcept
        : reply_(std::exchange(other.reply_, nullptr)),
          context_(std::exchange(other.context_, nullptr)) {}
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;
    ReplyHandle& operator=(ReplyHandle&&) = delete;
    ~ReplyHandle() {
        if (reply_) send(std::unexpected(std::string("command ended without an answer")));
    }

    void send(bridge::Answer answer) {
        if (!reply_) return;
        auto* pending = new PendingReply{std::exchange(reply_, nullptr),
                                         std::exchange(context_, nullptr), std::move(answer)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_reply, pending, free_reply);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

std::string string_property(JSCValue* object, const char* name, bool* is_string) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    *is_string = value && jsc_value_is_string(value);
    if (*is_string) {
        char* raw = jsc_value_to_string(value);
        if (raw) {
            // The payload may hold a passphrase: the copy made for us goes back wiped.
            const std::size_t size = std::strlen(raw);
            text.assign(raw, size);
            base::wipe(raw, size);
        }
        g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
}

}  // namespace

// Everything a window's signal handlers need, owned by the shell and outliving its widgets.
struct WindowSlot {
    Shell::Impl* shell = nullptr;
    Window window{};
    GtkWidget* gtk_window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    ReloadLimit reloads;
    // The page has what its first frame shows (view, fonts, pictures).
    bool drawn = false;
    // Mapped off the screen until the view has painted: the engine paints a page only once it
    // is shown, and its first frames come long after its window maps.
    bool warming = false;
    bool painted = false;  // the view has painted once: showing draws it at once from then on
    // A showing asked for before then, and what waits for the window to be shown.
    std::function<void()> show_when_drawn;
    std::vector<std::function<void()>> after_shown;
    GCancellable* drawing = nullptr;  // the waits on the page, ended with the window
    guint show_anyway = 0;            // the timer that shows a page that never got there
};

struct Shell::Impl {
    const bridge::Dispatcher& dispatcher;
    ShellOptions options;
    WebKitWebContext* context = nullptr;
    WebKitAutomationSession* session = nullptr;
    std::array<WindowSlot, bridge::kWindowCount> slots{};
    std::array<bool, bridge::kWindowCount> handed_to_automation{};
    std::atomic<std::uint64_t> messages{0};
    bool close_hides_main = false;
    // The main window was hidden by its closing, for the tray item to bring back.
    bool main_put_away = false;
    GtkAccelGroup* secondary_keys = nullptr;  // owned

    Impl(const bridge::Dispatcher& d, ShellOptions o) : dispatcher(d), options(std::move(o)) {}

    WindowSlot& slot(Window window) { return slots[static_cast<std::size_t>(window)]; }
    WindowSlot& ensure(Window window);
    void destroy(WindowSlot& slot);
    // Runs `show` once the page has drawn and painted, at once when it has; a later request
    // replaces it.
    void show_once_drawn(WindowSlot& slot, std::function<void()> show);
    void page_drawn(WindowSlot& slot);
    void warm_up(WindowSlot& slot);
    void page_painted(WindowSlot& slot);
    void finish_show(WindowSlot& slot);
    std::optional<Window> window_of(WebKitWebView* view) const {
        for (const WindowSlot& s : slots)
            if (s.view && s.view == view) return s.window;
        return std::nullopt;
    }
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    Shell::Impl& shell = *slot->shell;
    shell.messages.fetch_add(1, std::memory_order_relaxed);
    const std::string_view label = bridge::window_label(slot->window);
    if (shell.options.automation)
        log::info(kLogTarget, "script message received", {{"window", std::string(label)}});

    ReplyHandle handle(reply, jsc_value_get_context(message));
    bool name_is_text = false;
    bool payload_is_text = false;
    // A name that is no text is refused by the permission check like any unknown name.
    const std::string name = jsc_value_is_object(message)
                                 ? string_property(message, "cmd", &name_is_text)
                                 : std::string();
    std::string payload = jsc_value_is_object(message)
                              ? string_property(message, "payload", &payload_is_text)
                              : std::string();
    shell.dispatcher.dispatch_text(label, name, payload, payload_is_text,
                                   [handle = std::move(handle)](bridge::Answer answer) mutable {
                                       handle.send(std::move(answer));
                                   });
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && bridge::is_page_uri(uri)) return FALSE;
            log::warn(kLogTarget, "navigation away from the page refused");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Outside pages open only through the commands made for them, never inside a view.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// The desktop's key for the menu bar (F10) belongs to the menu bar's own handler on the window,
// which runs after this one.
bool menu_bar_key(GtkWidget* widget, const GdkEventKey* event) {
    gchar* accel = nullptr;
    g_object_get(gtk_widget_get_settings(widget), "gtk-menu-bar-accel", &accel, nullptr);
    guint key = 0;
    GdkModifierType mods{};
    if (accel) gtk_accelerator_parse(accel, &key, &mods);
    g_free(accel);
    const guint held = event->state & gtk_accelerator_get_default_mod_mask();
    return key != 0 && gdk_keyval_to_lower(event->keyval) == gdk_keyval_to_lower(key) &&
           held == static_cast<guint>(mods);
}

// GTK 3 runs a window's accelerators before its focused widget sees the key, so the page could
// never take a combination they bind (recording it as a shortcut, Ctrl+K closing the palette).
// The view looks first; a key the page leaves alone comes back from WebKit as a new event that
// the view then lets pass, and only that one reaches the accelerators.
gboolean on_window_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    if (menu_bar_key(widget, event)) return FALSE;
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    if (gtk_window_activate_key(window, event)) return TRUE;
    // Not the default handler: it would hand the key to the view a second time.
    gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (slot->window == Window::main && !slot->shell->close_hides_main) {
        gtk_window_iconify(GTK_WINDOW(widget));
    } else {
        gtk_widget_hide(widget);
        if (slot->window == Window::main) slot->shell->main_put_away = true;
    }
    if (slot->shell->options.on_close) slot->shell->options.on_close(slot->window);
    return TRUE;
}

// A driven session closes its windows by asking the view; the window then really goes, or the
// session never ends. Otherwise a page cannot close its window.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (slot->shell->options.automation) slot->shell->destroy(*slot);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
void on_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

std::string_view termination_word(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "memory";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "ended";
    }
    return "other";
}

// `markup` is fixed text of ours, never the page's.
GtkWidget* failure_label(const char* markup) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    return label;
}

// In place of a page whose process keeps ending: the page cannot say so itself, the window does.
void show_page_failure(WindowSlot& s) {
    GtkWidget* view = GTK_WIDGET(s.view);
    gtk_widget_hide(view);
    gtk_widget_set_no_show_all(view, TRUE);
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (!GTK_IS_BOX(parent)) {
        // A window holding the view alone gets a box for the view and the screen.
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(parent), view);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
        g_object_unref(view);
        gtk_container_add(GTK_CONTAINER(parent), box);
        gtk_widget_show(box);
        parent = box;
    }
    GtkWidget* screen = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(screen, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(screen, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(screen), 24);
    gtk_box_pack_start(GTK_BOX(screen),
                       failure_label("<span size='x-large' weight='bold'>This window stopped "
                                     "working</span>"),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(screen),
                       failure_label("Something in it kept failing, so Fennu stopped trying to "
                                     "show it. Quit Fennu and start it again."),
                       FALSE, FALSE, 0);
    // The page never sent the menu's texts when it failed from the start: the screen quits
    // itself, as the desktop's own Quit does.
    GtkWidget* quit = gtk_button_new_with_label("Quit Fennu");
    gtk_widget_set_halign(quit, GTK_ALIGN_CENTER);
    g_signal_connect(quit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                         GApplication* app = g_application_get_default();
                         if (app && g_action_group_has_action(G_ACTION_GROUP(app), "quit"))
                             g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(screen), quit, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(parent), screen, TRUE, TRUE, 0);
    gtk_widget_show_all(screen);
    gtk_widget_grab_focus(quit);
}

// A page whose process died leaves its window blank: it is loaded again in a new one, a few times
// a minute at most. One ended on purpose (the shell closing) is left alone.
void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    const std::string label(bridge::window_label(slot->window));
    log::error(kLogTarget, "web process ended",
               {{"window", label}, {"reason", std::string(termination_word(reason))}});
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (!slot->reloads.allow(ReloadLimit::Clock::now())) {
        log::error(kLogTarget, "page not reloaded: its process ended too often",
                   {{"window", label}, {"reloads", std::to_string(slot->reloads.recent())}});
        show_page_failure(*slot);
        return;
    }
    if (slot->window != Window::main && !slot->drawn) {
        g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_page_loaded),
                                             slot);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_page_loaded), slot);
    }
    if (slot->window == Window::main) {
        // Its first drawing is logged again, once.
        g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_load_changed),
                                             slot);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), slot);
    }
    webkit_web_view_load_uri(view, kPageUri);
    log::info(kLogTarget, "page reloaded after its process ended",
              {{"window", label}, {"reloads", std::to_string(slot->reloads.recent())}});
}

bool has_input_focus(GtkWidget* widget);

// Without a compositor, a window that leaves uncovers part of the windows below, which the X
// server asks to draw again; the engine's accelerated drawing leaves a strip of such a partial
// redraw blank (the top of the uncovered part), until something draws the view whole. So each
// exposure is followed by a whole redraw.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != Expose || event->xexpose.count != 0) return GDK_FILTER_CONTINUE;
    auto* view = static_cast<GtkWidget*>(data);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer widget) -> gboolean {
            gtk_widget_queue_draw(static_cast<GtkWidget*>(widget));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
    return GDK_FILTER_CONTINUE;
}

void watch_exposures(GtkWidget* window, gpointer view) {
    GdkWindow* own = gtk_widget_get_window(window);
    if (own && GDK_IS_X11_WINDOW(own)) gdk_window_add_filter(own, on_x_event, view);
}

// The panel hides once the focus has left it. A global shortcut's key grab also reports the
// focus as gone while it stays: the server is asked once the events are handled.
gboolean on_panel_focus_out(GtkWidget* widget, GdkEvent*, gpointer) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<GtkWidget*>(data);
            if (gtk_widget_get_visible(w) && !has_input_focus(w)) gtk_widget_hide(w);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
    return FALSE;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    // The first browsing context a driver asks for is the main window; each later one is the next
    // window in label order that it has not had yet.
    for (std::size_t i = 0; i < bridge::kWindowCount; ++i) {
        if (shell.handed_to_automation[i]) continue;
        shell.handed_to_automation[i] = true;
        WindowSlot& slot = shell.ensure(static_cast<Window>(i));
        // Shown at once for the driver, its view paints as it can: no later showing waits.
        slot.drawn = slot.painted = true;
        gtk_widget_show_all(slot.gtk_window);
        gtk_window_present(GTK_WINDOW(slot.gtk_window));
        return slot.view;
    }
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "fennu-desktop");
    webkit_application_info_set_version(info, 1, 2, 5);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    shell.session = session;
    g_object_add_weak_pointer(G_OBJECT(session), reinterpret_cast<gpointer*>(&shell.session));
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &shell);
}

// When the main window's page first painted content, by the engine's own paint timing, as
// milliseconds since 1970: the end of a cold start, which the start-up benchmark reads from the
// log line.
constexpr const char* kFirstPaintScript = R"js(
return await new Promise((resolve) => {
  new PerformanceObserver((list, observer) => {
    const paint = list.getEntries().find((e) => e.name === "first-contentful-paint");
    if (!paint) return;
    observer.disconnect();
    resolve(Math.round(performance.timeOrigin + paint.startTime));
  }).observe({ type: "paint", buffered: true });
});)js";

void on_first_paint(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (error) {
        g_error_free(error);
        return;
    }
    if (jsc_value_is_number(value)) {
        const auto at = static_cast<long long>(jsc_value_to_double(value));
        log::info(kLogTarget, "main page drawn", {{"at", std::to_string(at)}});
    }
    g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_load_changed), data);
    webkit_web_view_call_async_javascript_function(view, kFirstPaintScript, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_first_paint, nullptr);
}

// What a window waits for before it is first shown, so that its first frame is its page rather
// than an empty box: the view mounted with its first content (a view still fetching that marks
// itself `data-drawing`), every font the page declares, and its pictures decoded. A hidden page
// draws no frames and may hold back its timers, so this waits on events alone.
constexpr const char* kDrawnScript = R"js(
const root = document.getElementById("root");
const mounted = () => !!root && root.childElementCount > 0 && !document.querySelector("[data-drawing]");
if (!mounted())
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (!mounted()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-drawing"] });
  });
await Promise.all([...document.fonts].map((face) => face.load().catch(() => face)));
await Promise.all([...document.images].map((image) => image.decode().catch(() => undefined)));
return true;)js";

// Frames the view has painted once it is shown: then its window shows them from its first frame.
constexpr const char* kPaintedScript = R"js(
if (document.visibilityState !== "visible")
  await new Promise((resolve) => {
    const seen = () => {
      if (document.visibilityState !== "visible") return;
      document.removeEventListener("visibilitychange", seen);
      resolve();
    };
    document.addEventListener("visibilitychange", seen);
  });
for (let i = 0; i < 3; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
return true;)js";

// A page that never gets there is shown all the same after this long.
constexpr guint kShowAnywayMs = 10'000;
// Where a window waits to be painted: off every screen.
constexpr int kOffScreen = -30'000;

// The slot of the view a page script answered for, once it answered; null when the window went
// (and the shell may have gone with it).
WindowSlot* answered(GObject* source, GAsyncResult* result, gpointer data, const char* what) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value) g_object_unref(value);
    if (error) {
        const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!gone) log::warn(kLogTarget, what, {{"error", error->message ? error->message : ""}});
        g_error_free(error);
        if (gone) return nullptr;
    }
    auto& shell = *static_cast<Shell::Impl*>(data);
    for (WindowSlot& s : shell.slots)
        if (s.view == WEBKIT_WEB_VIEW(source)) return &s;
    return nullptr;
}

void on_drawn(GObject* source, GAsyncResult* result, gpointer data) {
    if (WindowSlot* s = answered(source, result, data, "page not known to have drawn"))
        s->shell->page_drawn(*s);
}

void on_painted(GObject* source, GAsyncResult* result, gpointer data) {
    if (WindowSlot* s = answered(source, result, data, "page not known to have painted"))
        s->shell->page_painted(*s);
}

void on_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_page_loaded), data);
    auto* slot = static_cast<WindowSlot*>(data);
    webkit_web_view_call_async_javascript_function(view, kDrawnScript, -1, nullptr, nullptr,
                                                   nullptr, slot->drawing, on_drawn, slot->shell);
}

gboolean on_show_anyway(gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->show_anyway = 0;
    log::warn(kLogTarget, "window shown before its page drew",
              {{"window", std::string(bridge::window_label(slot->window))}});
    slot->drawn = true;
    slot->shell->page_painted(*slot);
    return G_SOURCE_REMOVE;
}

struct PageEvent {
    std::string kind;
    bridge::EventFailure failure;  // fixed words
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* event = static_cast<PageEvent*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log::warn(event->failure.target, event->failure.message,
                  {{"kind", event->kind}, {"error", error->message ? error->message : ""}});
        g_error_free(error);
    }
    delete event;
}

}  // namespace

WindowSlot& Shell::Impl::ensure(Window window) {
    WindowSlot& s = slot(window);
    if (s.gtk_window) return s;
    s.shell = this;
    s.window = window;
    const std::string label(bridge::window_label(window));

    s.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(s.content, kHandler,
                                                                           kIsolatedWorld);
    g_signal_connect(s.content, "script-message-with-reply-received::fennu",
                     G_CALLBACK(on_script_message), &s);
    const std::string relay = bridge::relay_script();
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIsolatedWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(s.content, relay_script);
    webkit_user_script_unref(relay_script);
    // The page picks its view by this label; permissions never read it back from the page.
    const std::string label_source =
        "if (location.protocol === 'fennu:' && location.host === 'localhost') "
        "window.__FENNU__ = Object.freeze({ label: '" +
        label + "' });";
    WebKitUserScript* label_script =
        webkit_user_script_new(label_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(s.content, label_script);
    webkit_user_script_unref(label_script);

    s.view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", s.content,
        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "close", G_CALLBACK(on_view_close), &s);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_process_gone), &s);
    if (window == Window::main)
        g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    s.drawing = g_cancellable_new();
    // The main window shows at once, its page drawing as it comes; the others wait for theirs.
    if (window != Window::main)
        g_signal_connect(s.view, "load-changed", G_CALLBACK(on_page_loaded), &s);
    // Files dropped on a view would navigate it; the page takes files through its commands.
    gtk_drag_dest_unset(GTK_WIDGET(s.view));

    const WindowLook look = look_of(window);
    s.gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(s.gtk_window);
    gtk_window_set_title(w, "Fennu");
    gtk_window_set_role(w, label.c_str());
    gtk_window_set_decorated(w, look.decorated);
    gtk_window_set_type_hint(w, look.hint);
    gtk_window_set_resizable(w, look.resizable);
    if (look.width > 0) {
        if (look.resizable)
            gtk_window_set_default_size(w, look.width, look.height);
        else
            gtk_widget_set_size_request(GTK_WIDGET(s.view), look.width, look.height);
    }
    if (look.min_width > 0) {
        GdkGeometry geometry{};
        geometry.min_width = look.min_width;
        geometry.min_height = look.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (look.floating) {
        gtk_window_set_keep_above(w, TRUE);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_skip_pager_hint(w, TRUE);
    }
    if (look.fullscreen) gtk_window_fullscreen(w);
    if (window == Window::main) {
        // A box, so that the application menu can sit above the view.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(s.view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(s.gtk_window), box);
    } else {
        gtk_container_add(GTK_CONTAINER(s.gtk_window), GTK_WIDGET(s.view));
    }
    g_signal_connect(s.gtk_window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(s.gtk_window, "key-press-event", G_CALLBACK(on_window_key), nullptr);
    if (window != Window::main && secondary_keys) gtk_window_add_accel_group(w, secondary_keys);
    // The filter goes with the X window; the view lives as long as the window.
    g_signal_connect(s.gtk_window, "realize", G_CALLBACK(watch_exposures), s.view);
    if (window == Window::quick) {
        gtk_window_stick(w);  // on every desktop, like the shortcut that calls it
        g_signal_connect(s.gtk_window, "focus-out-event", G_CALLBACK(on_panel_focus_out), &s);
    }
    if (window == Window::main) {
        // The desktop finds the application's actions (its Quit) through its window.
        GApplication* app = g_application_get_default();
        if (app && GTK_IS_APPLICATION(app) && g_application_get_is_registered(app))
            gtk_window_set_application(w, GTK_APPLICATION(app));
    }
    if (window == Window::about)
        // It can be moved and closed, not minimised or maximised.
        g_signal_connect(s.gtk_window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             gdk_window_set_functions(
                                 gtk_widget_get_window(widget),
                                 GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                         }),
                         nullptr);
    webkit_web_view_load_uri(s.view, kPageUri);
    return s;
}

void Shell::Impl::destroy(WindowSlot& s) {
    if (!s.gtk_window) return;
    g_signal_handlers_disconnect_by_data(s.view, &s);
    g_signal_handlers_disconnect_by_data(s.content, &s);
    g_signal_handlers_disconnect_by_data(s.gtk_window, &s);
    webkit_user_content_manager_unregister_script_message_handler_in_world(s.content, kHandler,
                                                                           kIsolatedWorld);
    g_cancellable_cancel(s.drawing);
    g_object_unref(s.drawing);
    if (s.show_anyway) g_source_remove(s.show_anyway);
    gtk_widget_destroy(s.gtk_window);
    g_object_unref(s.content);
    handed_to_automation[static_cast<std::size_t>(s.window)] = false;
    s = WindowSlot{};
}

void Shell::Impl::show_once_drawn(WindowSlot& s, std::function<void()> show) {
    s.show_when_drawn = std::move(show);
    if (s.painted && !s.warming) return finish_show(s);
    if (!s.show_anyway) s.show_anyway = g_timeout_add(kShowAnywayMs, on_show_anyway, &s);
    if (s.drawn && !s.warming) warm_up(s);
}

void Shell::Impl::page_drawn(WindowSlot& s) {
    s.drawn = true;
    if (s.show_when_drawn && !s.painted && !s.warming) warm_up(s);
}

// Shown where no one sees it, outside the window manager's care, until the view has painted.
void Shell::Impl::warm_up(WindowSlot& s) {
    s.warming = true;
    gtk_widget_realize(s.gtk_window);
    gdk_window_set_override_redirect(gtk_widget_get_window(s.gtk_window), TRUE);
    gtk_window_move(GTK_WINDOW(s.gtk_window), kOffScreen, kOffScreen);
    gtk_widget_show_all(s.gtk_window);
    webkit_web_view_call_async_javascript_function(s.view, kPaintedScript, -1, nullptr, nullptr,
                                                   nullptr, s.drawing, on_painted, this);
}

void Shell::Impl::page_painted(WindowSlot& s) {
    if (s.warming) {
        s.warming = false;
        gtk_widget_hide(s.gtk_window);
        gdk_window_set_override_redirect(gtk_widget_get_window(s.gtk_window), FALSE);
    }
    s.painted = true;
    if (s.show_when_drawn) finish_show(s);
}

void Shell::Impl::finish_show(WindowSlot& s) {
    if (s.show_anyway) g_source_remove(std::exchange(s.show_anyway, 0));
    auto show = std::exchange(s.show_when_drawn, nullptr);
    show();
    for (auto& then : std::exchange(s.after_shown, {})) then();
}

Shell::Shell(const bridge::Dispatcher& dispatcher, ShellOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(options))) {
    const std::filesystem::path& data = impl_->options.website_data;
    WebKitWebsiteDataManager* manager = nullptr;
    if (data.empty()) {
        // No data folder to keep it in: storage lives as long as the process.
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        std::error_code ec;
        std::filesystem::create_directories(data, ec);
        if (::chmod(data.c_str(), 0700) != 0)
            log::warn(kLogTarget, "website data folder not made private",
                      {{"error", base::os_error_text(errno)}});
        const std::string cache = (data / "cache").string();
        manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
    }
    impl_->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* app_scheme = new AppScheme();
    if (impl_->options.schemes) app_scheme->media_source = impl_->options.schemes->media_origin();
#ifdef FENNU_E2E_HOOKS
    // Under automation, FENNU_E2E_HOLD_MAIN_PAGE leaves the main window's page unanswered, so
    // that a test can end its process, once launched, before the page could ever load.
    if (const char* hold = std::getenv("FENNU_E2E_HOLD_MAIN_PAGE");
        impl_->options.automation && hold && *hold)
        app_scheme->held = [impl = impl_.get()](WebKitWebView* view) {
            return impl->window_of(view) == Window::main;
        };
#endif
    webkit_web_context_register_uri_scheme(
        impl_->context, kScheme, serve_app_scheme, app_scheme,
        +[](gpointer data) { delete static_cast<AppScheme*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (impl_->options.schemes) {
        schemes::register_schemes(
            impl_->context, *impl_->options.schemes,
            [impl = impl_.get()](WebKitWebView* view) { return impl->window_of(view); });
    }
    if (impl_->options.automation) {
        webkit_web_context_set_automation_allowed(impl_->context, TRUE);
        g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started),
                         impl_.get());
    }
}

Shell::~Shell() {
    close_all();
    if (impl_->secondary_keys) g_object_unref(impl_->secondary_keys);
    if (impl_->session) {
        g_signal_handlers_disconnect_by_data(impl_->session, impl_.get());
        g_object_remove_weak_pointer(G_OBJECT(impl_->session),
                                     reinterpret_cast<gpointer*>(&impl_->session));
    }
    g_signal_handlers_disconnect_by_data(impl_->context, impl_.get());
    g_object_unref(impl_->context);
}

bool Shell::create(Window window) {
    return impl_->ensure(window).gtk_window != nullptr;
}

void Shell::open(Window window) {
    WindowSlot& s = impl_->ensure(window);
    if (window == Window::main) {
        impl_->main_put_away = false;
        gtk_widget_show_all(s.gtk_window);
        gtk_window_present(GTK_WINDOW(s.gtk_window));
        return;
    }
    const ScreenRect area = work_area();
    const WindowLook look = look_of(window);
    impl_->show_once_drawn(s, [w = GTK_WINDOW(s.gtk_window), area, look] {
        // Where it waited to be painted is no place for it: centred on the monitor under the
        // pointer, unless the user moved it there before.
        if (!gtk_widget_get_visible(GTK_WIDGET(w))) {
            int x = 0;
            int y = 0;
            gtk_window_get_position(w, &x, &y);
            if (x <= kOffScreen / 2 || y <= kOffScreen / 2)
                gtk_window_move(w, static_cast<int>(area.x + (area.width - look.width) / 2),
                                static_cast<int>(area.y + (area.height - look.height) / 2));
        }
        gtk_widget_show_all(GTK_WIDGET(w));
        gtk_window_present(w);
    });
}

void Shell::hide(Window window) {
    WindowSlot& s = impl_->slot(window);
    s.show_when_drawn = nullptr;
    s.after_shown.clear();
    // One waiting to be painted stays off the screen until it has been.
    if (s.gtk_window && !s.warming) gtk_widget_hide(s.gtk_window);
}

void Shell::when_shown(Window window, std::function<void()> then) {
    WindowSlot& s = impl_->slot(window);
    if (s.show_when_drawn)
        s.after_shown.push_back(std::move(then));
    else
        then();
}

void Shell::set_close_hides_main(bool hides) {
    impl_->close_hides_main = hides;
    if (hides || !impl_->main_put_away) return;
    // Nothing brings back the window that closing hid: it goes back in the window list.
    impl_->main_put_away = false;
    WindowSlot& s = impl_->slot(Window::main);
    if (!s.gtk_window || gtk_widget_get_visible(s.gtk_window)) return;
    gtk_window_iconify(GTK_WINDOW(s.gtk_window));
    gtk_widget_show(s.gtk_window);
}

bool Shell::is_visible(Window window) const {
    const WindowSlot& s = impl_->slots[static_cast<std::size_t>(window)];
    return s.gtk_window && !s.warming && gtk_widget_get_visible(s.gtk_window);
}

void Shell::emit(Window window, std::string_view kind,
                 std::optional<bridge::EventFailure> failure) {
    auto script = bridge::page_event_script(kind);
    if (!script) {
        log::warn(kLogTarget, "page event of an unknown kind refused");
        return;
    }
    WindowSlot& s = impl_->slot(window);
    if (!s.view) return;
    webkit_web_view_evaluate_javascript(
        s.view, script->c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
        new PageEvent{std::string(kind), failure.value_or(bridge::page_event_failure(kind))});
}

void Shell::destroy(Window window) {
    impl_->destroy(impl_->slot(window));
}

std::expected<void, std::string> Shell::show_panel_at_top(Window window, int top) {
    impl_->destroy(impl_->slot(window));
    WindowSlot& s = impl_->ensure(window);
    if (!s.gtk_window) return std::unexpected("the window could not be made");
    GdkRectangle area{0, 0, 1280, 800};
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkMonitor* monitor = nullptr;
    if (pointer) {
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    const WindowLook look = look_of(window);
    GtkWindow* w = GTK_WINDOW(s.gtk_window);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_stick(w);
    const int x = area.x + (area.width - look.width) / 2;
    const int y = area.y + top;
    gtk_window_move(w, x, y);
    impl_->show_once_drawn(s, [w, x, y] {
        gtk_window_move(w, x, y);
        gtk_widget_show_all(GTK_WIDGET(w));
    });
    return {};
}

void Shell::close_all() {
    for (WindowSlot& s : impl_->slots) impl_->destroy(s);
}

std::expected<void, std::string> Shell::set_zoom(Window window, double factor) {
    WindowSlot& s = impl_->slot(window);
    if (!s.view)
        return std::unexpected("window " + std::string(bridge::window_label(window)) +
                               " is not open");
    webkit_web_view_set_zoom_level(s.view, factor);
    return {};
}

void* Shell::made_window(Window window) const {
    return impl_->slots[static_cast<std::size_t>(window)].gtk_window;
}

void* Shell::native_view(Window window) const {
    return impl_->slots[static_cast<std::size_t>(window)].view;
}

bool Shell::print(Window window) {
    WindowSlot& s = impl_->slot(window);
    if (!s.view) return false;
    // The print dialog runs a loop of its own: it starts from the main loop, never from inside
    // a command's call.
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* view = static_cast<WebKitWebView*>(data);
            WebKitPrintOperation* op = webkit_print_operation_new(view);
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
            webkit_print_operation_run_dialog(op, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
            g_object_unref(op);
            g_object_unref(view);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(s.view));
    return true;
}

bool Shell::show_at(Window window, const ScreenRect& area, bool focus) {
    if (!(area.width >= 1) || !(area.height >= 1)) return false;
    WindowSlot& s = impl_->ensure(window);
    GtkWindow* w = GTK_WINDOW(s.gtk_window);
    const int x = static_cast<int>(area.x);
    const int y = static_cast<int>(area.y);
    const int width = static_cast<int>(area.width);
    const int height = static_cast<int>(area.height);
    gtk_window_set_accept_focus(w, focus);
    gtk_window_set_focus_on_map(w, focus);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_widget_set_size_request(GTK_WIDGET(s.view), width, height);
    gtk_window_move(w, x, y);
    gtk_window_resize(w, width, height);
    impl_->show_once_drawn(s, [w, view = GTK_WIDGET(s.view), x, y, focus] {
        gtk_window_move(w, x, y);
        gtk_widget_show_all(GTK_WIDGET(w));
        // Mapped windows may be placed by the window manager first: place them again.
        gtk_window_move(w, x, y);
        if (focus) {
            gtk_window_present(w);
            gtk_widget_grab_focus(view);
        }
    });
    // Not yet painted, it is shown once it has.
    return !s.painted || gtk_widget_get_visible(s.gtk_window);
}

ScreenRect Shell::work_area() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {0, 0, 1280, 800};
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int px = 0;
            int py = 0;
            gdk_device_get_position(pointer, nullptr, &px, &py);
            monitor = gdk_display_get_monitor_at_point(display, px, py);
        }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {0, 0, 1280, 800};
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

namespace {

// Whether the X input focus is in the window. Asked of the server: while a global shortcut's key
// is down its grab has sent the window a focus-out, yet the focus stays where it was.
bool has_input_focus(GtkWidget* widget) {
    GdkWindow* own = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_display_get_default();
    if (!own || !display || !GDK_IS_X11_DISPLAY(display))
        return gtk_window_is_active(GTK_WINDOW(widget));
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window target = GDK_WINDOW_XID(own);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 64; ++depth) {
        if (focus == target) return true;
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, focus, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        focus = parent;
    }
    return false;
}

}  // namespace

GtkWidget* Shell::native_window(Window window) {
    return impl_->ensure(window).gtk_window;
}

GtkWidget* Shell::main_box() {
    return gtk_bin_get_child(GTK_BIN(native_window(Window::main)));
}

void Shell::set_secondary_keys(GtkAccelGroup* keys) {
    GtkAccelGroup* before = std::exchange(impl_->secondary_keys, keys);
    if (keys) g_object_ref(keys);
    for (WindowSlot& s : impl_->slots) {
        if (!s.gtk_window || s.window == Window::main) continue;
        if (before) gtk_window_remove_accel_group(GTK_WINDOW(s.gtk_window), before);
        if (keys) gtk_window_add_accel_group(GTK_WINDOW(s.gtk_window), keys);
    }
    if (before) g_object_unref(before);
}

void Shell::edit(Window window, const char* command) {
    WindowSlot& s = impl_->slot(window);
    if (s.view) webkit_web_view_execute_editing_command(s.view, command);
}

void Shell::toggle_panel(Window window) {
    WindowSlot& s = impl_->ensure(window);
    if (gtk_widget_get_visible(s.gtk_window) && has_input_focus(s.gtk_window)) {
        gtk_widget_hide(s.gtk_window);
        return;
    }
    focus_panel(window);
}

bool Shell::focus_panel(Window window) {
    WindowSlot& s = impl_->ensure(window);
    GtkWindow* w = GTK_WINDOW(s.gtk_window);
    const ScreenRect area = work_area();
    const WindowLook look = look_of(window);
    const int x = static_cast<int>(area.x + (area.width - look.width) / 2);
    const int y = static_cast<int>(area.y + (area.height - look.height) / 2);
    gtk_window_move(w, x, y);
    gtk_widget_show_all(s.gtk_window);
    gtk_window_present(w);
    // A window manager places a window it maps again by its own rules; moving the mapped window
    // is a request it honours.
    gtk_window_move(w, x, y);
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
    return gtk_widget_get_visible(s.gtk_window);
}

std::uint64_t Shell::messages_received() const {
    return impl_->messages.load(std::memory_order_relaxed);
}

}  // namespace fennu::desktop::windows
