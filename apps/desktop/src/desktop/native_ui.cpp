#include "desktop/native_ui.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>

#include "desktop/asking_window.hpp"
#include "desktop/pickers.hpp"

#include "fennu/base/secret.hpp"

namespace fennu::desktop::desktop {

namespace {

// Waits for an answer that the main thread gives later; a task dropped at quit, or asked once
// the quit began, reads as `none`.
template <typename T>
T wait_for_main(runtime::Runtime& runtime, T none,
                std::function<void(std::shared_ptr<std::promise<T>>)> show) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    runtime.on_main([promise = std::move(promise), show = std::move(show), none]() mutable {
        if (dialogs_refused())
            promise->set_value(std::move(none));
        else
            show(std::move(promise));
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return none;
    }
}

// Text with its one "%s" replaced: the toolkit's translated texts are used as they stand.
std::string fill_in(const char* text, const std::string& value) {
    std::string out = text;
    if (const auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// The toolkit's own question, asked about the name that will really be written: the chooser's
// built-in one covers only the name as typed, before the extension is set.
bool confirm_replace(GtkWindow* parent, const std::filesystem::path& path) {
    gchar* name = g_filename_display_basename(path.c_str());
    gchar* folder = g_filename_display_basename(path.parent_path().c_str());
    GtkWidget* ask = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        fill_in(
            g_dgettext("gtk30", "A file named “%s” already exists.  Do you want to replace it?"),
            name)
            .c_str());
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(ask), "%s",
        fill_in(g_dgettext("gtk30",
                           "The file already exists in “%s”.  Replacing it will "
                           "overwrite its contents."),
                folder)
            .c_str());
    g_free(name);
    g_free(folder);
    gtk_dialog_add_button(GTK_DIALOG(ask), g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
    GtkWidget* replace = gtk_dialog_add_button(GTK_DIALOG(ask), g_dgettext("gtk30", "_Replace"),
                                               GTK_RESPONSE_ACCEPT);
    gtk_style_context_add_class(gtk_widget_get_style_context(replace), "destructive-action");
    gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
    // A quit answers the Save dialog while this runs, and destroying it destroys this one too:
    // the pointer is cleared then, and nothing is left to destroy.
    g_object_add_weak_pointer(G_OBJECT(ask), reinterpret_cast<gpointer*>(&ask));
    const bool yes = gtk_dialog_run(GTK_DIALOG(ask)) == GTK_RESPONSE_ACCEPT;
    if (ask) {
        g_object_remove_weak_pointer(G_OBJECT(ask), reinterpret_cast<gpointer*>(&ask));
        gtk_widget_destroy(ask);
    }
    return yes;
}

// The folder the user last saved into during this run; main thread only. Not written anywhere:
// a folder's name can tell what was saved in it.
std::filesystem::path& last_save_folder() {
    static std::filesystem::path folder;
    return folder;
}

// Where a save begins: the folder the user last saved into while it is there, else the user's
// Documents folder, else the home folder; never the folder Fennu happened to be started from.
std::string save_folder() {
    const std::filesystem::path& last = last_save_folder();
    if (!last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR)) return last.string();
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    return g_get_home_dir();
}

// What the save dialog's answer needs: where to send it and the extension it sets.
struct SaveDialog {
    std::shared_ptr<std::promise<app::SaveChoice>> promise;
    std::string extension;
};

// Button labels are the page's plain text: an underscore is shown, never a mnemonic.
void add_plain_button(GtkDialog* dialog, const std::string& label, int response) {
    GtkWidget* button = gtk_dialog_add_button(dialog, label.c_str(), response);
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
}

// The secret on the clipboard, owned until something else is copied or the delay ends.
struct ClipboardSecret {
    base::SecretBuffer text;
};

constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";

void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
    auto* secret = static_cast<ClipboardSecret*>(g_object_get_data(G_OBJECT(owner), "secret"));
    if (!secret) return;
    if (info == 1) {
        static constexpr char kSecret[] = "secret";
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
        return;
    }
    const std::string_view text = secret->text.view();
    gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
}

void clipboard_clear(GtkClipboard*, gpointer owner) {
    // Wipes the text: nothing can be pasted from us once another copy took over.
    g_object_set_data(G_OBJECT(owner), "secret", nullptr);
}

class GtkNativeUi final : public app::NativeUi {
  public:
    explicit GtkNativeUi(runtime::Runtime& runtime) : runtime_(runtime) {}

    bool confirm(const bridge::Confirm& texts) override {
        return wait_for_main<bool>(runtime_, false, [texts](auto promise) {
            GtkWidget* dialog =
                gtk_message_dialog_new(asking_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                       GTK_BUTTONS_NONE, "%s", texts.title.c_str());
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                     texts.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
            add_plain_button(GTK_DIALOG(dialog), texts.cancel, GTK_RESPONSE_CANCEL);
            add_plain_button(GTK_DIALOG(dialog), texts.confirm, GTK_RESPONSE_ACCEPT);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
            auto* held = new std::shared_ptr<std::promise<bool>>(std::move(promise));
            g_signal_connect_data(
                dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                    auto* p = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                    (*p)->set_value(response == GTK_RESPONSE_ACCEPT);
                    gtk_widget_destroy(GTK_WIDGET(d));
                }),
                held,
                +[](gpointer data, GClosure*) {
                    delete static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                },
                GConnectFlags(0));
            gtk_widget_show_all(dialog);
            gtk_window_present(GTK_WINDOW(dialog));
        });
    }

    app::SaveChoice choose_save_path(std::string_view suggested_name, std::string_view filter_name,
                                     std::string_view extension) override {
        const std::string name(suggested_name), filter(filter_name), ext(extension);
        return wait_for_main<app::SaveChoice>(runtime_, {}, [name, filter, ext](auto promise) {
            GtkWidget* dialog = gtk_file_chooser_dialog_new(
                nullptr, asking_window(), GTK_FILE_CHOOSER_ACTION_SAVE,
                g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Save"),
                GTK_RESPONSE_ACCEPT, nullptr);
            gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            // Asked in the response below, about the name with its extension.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
            gtk_file_chooser_set_current_folder(chooser, save_folder().c_str());
            gtk_file_chooser_set_current_name(chooser, name.c_str());
            // An empty extension asks for no filter: every file shows.
            if (!ext.empty()) {
                GtkFileFilter* only = gtk_file_filter_new();
                gtk_file_filter_set_name(only, filter.c_str());
                gtk_file_filter_add_pattern(only, ("*." + ext).c_str());
                gtk_file_chooser_add_filter(chooser, only);
            }
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            auto* held = new SaveDialog{std::move(promise), ext};
            g_signal_connect_data(
                dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                    auto* state = static_cast<SaveDialog*>(data);
                    app::SaveChoice choice;
                    if (response == GTK_RESPONSE_ACCEPT) {
                        gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                        const bool chosen = file != nullptr;
                        choice.kind = chosen ? app::SaveChoice::Kind::Chosen
                                             : app::SaveChoice::Kind::NotAPath;
                        if (chosen)
                            choice.path = app::save_path_with_extension(file, state->extension);
                        g_free(file);
                        struct stat st {};
                        if (chosen && ::lstat(choice.path.c_str(), &st) == 0 &&
                            !confirm_replace(GTK_WINDOW(d), choice.path))
                            return;  // the chooser stays open for another name
                        if (chosen) last_save_folder() = choice.path.parent_path();
                    }
                    state->promise->set_value(std::move(choice));
                    gtk_widget_destroy(GTK_WIDGET(d));
                }),
                held, +[](gpointer data, GClosure*) { delete static_cast<SaveDialog*>(data); },
                GConnectFlags(0));
            gtk_widget_show_all(dialog);
            gtk_window_present(GTK_WINDOW(dialog));
        });
    }

    bool copy_secret(std::string_view text, std::chrono::seconds clear_after) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        GObject* owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        auto* secret = new ClipboardSecret;
        secret->text.append(text);
        g_object_set_data_full(
            owner, "secret", secret,
            +[](gpointer data) { delete static_cast<ClipboardSecret*>(data); });
        const GtkTargetEntry targets[] = {
            {const_cast<gchar*>("UTF8_STRING"), 0, 0},
            {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
            {const_cast<gchar*>("text/plain"), 0, 0},
            {const_cast<gchar*>("STRING"), 0, 0},
            {const_cast<gchar*>(kPasswordHint), 0, 1},
        };
        if (!gtk_clipboard_set_with_owner(clipboard, targets, G_N_ELEMENTS(targets), clipboard_get,
                                          clipboard_clear, owner)) {
            g_object_unref(owner);
            return false;
        }
        // The timer holds the owner: after the delay the clipboard is cleared only if it is
        // still ours.
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(clear_after.count()),
            +[](gpointer data) -> gboolean {
                GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                if (gtk_clipboard_get_owner(cb) == G_OBJECT(data)) gtk_clipboard_clear(cb);
                return G_SOURCE_REMOVE;
            },
            owner, g_object_unref);
        return true;
    }

  private:
    runtime::Runtime& runtime_;
};

}  // namespace

std::shared_ptr<app::NativeUi> make_native_ui(runtime::Runtime& runtime) {
    return std::make_shared<GtkNativeUi>(runtime);
}

}  // namespace fennu::desktop::desktop
