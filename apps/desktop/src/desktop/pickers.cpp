/*
 * Puts up the file, folder and confirmation dialogs on GTK's main thread and hands the answers
 * back to the caller. The choosers all go through `choose`, which builds a native dialog, runs its
 * nested loop and collects the paths, while `confirm` runs a message dialog of its own. Choosers
 * on show are kept in a list so that the quit can end their loops, and a flag raised first makes
 * later asks read as cancelled. Builds with the E2E hooks can swap in an implementation that
 * answers from a text file.
 */
#include "desktop/pickers.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "desktop/asking_window.hpp"

namespace fennu::desktop::desktop {

namespace {

// Main thread only.
bool g_quitting = false;
// Choosers whose run call has not returned yet. The pointers own nothing: `choose` adds its dialog
// just before the loop and erases it before giving up its reference.
std::vector<GtkNativeDialog*> g_open_choosers;

// Dialog results come from the main thread; a quit that drops the call reads as closed.
class GtkPickers final : public import::Pickers {
  public:
    explicit GtkPickers(runtime::Runtime& runtime) : runtime_(runtime) {}

    // Runs `choose` on the main thread and takes its result from there. A non-null filter also
    // tells `choose` to allow several files at once.
    std::optional<std::vector<std::string>> pick_files(const import::FileFilter& filter) override {
        auto chosen = runtime_.call_on_main([&filter] {
            return choose(GTK_FILE_CHOOSER_ACTION_OPEN, "Add Files", nullptr, &filter);
        });
        // There are two layers of optional: the outer one is empty when the call was dropped, the
        // inner one when the dialog was closed. The caller sees both as no choice.
        if (!chosen) return std::nullopt;
        return *chosen;
    }

    std::optional<std::string> pick_folder() override { return one_folder("Add Folder", nullptr); }

    std::optional<std::string> pick_export_folder() override {
        return one_folder("Choose Export Folder", "_Export");
    }

    bool confirm(const app::ConfirmTexts& texts) override {
        auto accepted = runtime_.call_on_main([&texts] {
            if (dialogs_refused()) return false;
            // The page's texts are shown as plain text, never as markup.
            GtkWidget* dialog =
                gtk_message_dialog_new(asking_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                       GTK_BUTTONS_NONE, "%s", texts.title.c_str());
            // The text is an argument to "%s", so a percent sign in it, as in "50% done", is not
            // read as a conversion.
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                     texts.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
            gtk_dialog_add_button(GTK_DIALOG(dialog), texts.cancel.c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), texts.confirm.c_str(), GTK_RESPONSE_ACCEPT);
            // Blocks in a nested loop until there is an answer. Closing the window gives a
            // response other than accept, so it counts as no, as does the cancel sent by
            // `end_dialogs_for_quit`.
            const bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
            // `gtk_dialog_run` leaves the dialog alive, so it has to be destroyed here.
            gtk_widget_destroy(dialog);
            return yes;
        });
        return accepted.value_or(false);
    }

  private:
    std::optional<std::string> one_folder(const char* title, const char* accept) {
        auto chosen = runtime_.call_on_main([title, accept] {
            return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, accept, nullptr);
        });
        // Checks from the outside in: the call was dropped, the dialog was closed, or nothing was
        // listed. Each layer may be read only once the one before it is known to be filled.
        if (!chosen || !*chosen || (*chosen)->empty()) return std::nullopt;
        return (**chosen)[0];
    }

    // `accept` names the accepting button; null keeps the chooser's own.
    static std::optional<std::vector<std::string>> choose(GtkFileChooserAction action,
                                                          const char* title, const char* accept,
                                                          const import::FileFilter* filter) {
        // Tested on the main thread, where the flag is also set, so the quit cannot begin between
        // this check and the dialog's loop.
        if (dialogs_refused()) return std::nullopt;
        // The native dialog is not a widget, and the reference returned here is ours until the
        // unref at the end. The last null keeps the default cancel label.
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(title, asking_window(), action, accept, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (filter) {
            gtk_file_chooser_set_select_multiple(chooser, TRUE);
            // Starts with a floating reference that `gtk_file_chooser_add_filter` takes over, so
            // it is not released here.
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter->name.c_str());
            for (const std::string& ext : filter->extensions) {
                // Extensions match in either case.
                std::string pattern = "*.";
                for (char c : ext) {
                    const char up = static_cast<char>(g_ascii_toupper(c));
                    // Turns "mp3" into "*.[mM][pP]3". Only lower-case ASCII letters get a bracket
                    // pair; digits and capitals stand as they are, so an extension must be given
                    // in lower case to match both ways.
                    pattern += up == c ? std::string(1, c) : std::string("[") + c + up + "]";
                }
                gtk_file_filter_add_pattern(f, pattern.c_str());
            }
            gtk_file_chooser_add_filter(chooser, f);
            if (!filter->start_folder.empty())
                gtk_file_chooser_set_current_folder(chooser, filter->start_folder.c_str());
            for (const std::string& folder : filter->shortcut_folders)
                gtk_file_chooser_add_shortcut_folder(chooser, folder.c_str(), nullptr);
        }
        std::optional<std::vector<std::string>> out;
        g_open_choosers.push_back(GTK_NATIVE_DIALOG(native));
        // Returns once the user answers or the quit hides the chooser. Any response but accept
        // leaves `out` empty, which means closed.
        const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
        std::erase(g_open_choosers, GTK_NATIVE_DIALOG(native));
        if (response == GTK_RESPONSE_ACCEPT) {
            out.emplace();
            // Both the list and a reference to each file in it belong to us; the
            // `g_slist_free_full` below releases them together.
            GSList* files = gtk_file_chooser_get_files(chooser);
            for (GSList* it = files; it; it = it->next) {
                char* path = g_file_get_path(G_FILE(it->data));
                out->push_back(path ? path : "");  // empty: no file-system path
                g_free(path);
            }
            g_slist_free_full(files, g_object_unref);
        }
        // Comes last because `chooser` is the same object under another type and is read until
        // here.
        g_object_unref(native);
        return out;
    }

    runtime::Runtime& runtime_;
};

#ifdef FENNU_E2E_HOOKS
// Under automation, FENNU_E2E_PICKS names a file whose lines are what every picker answers.
class ScriptedPickers final : public import::Pickers {
  public:
    explicit ScriptedPickers(std::string file) : file_(std::move(file)) {}

    std::optional<std::vector<std::string>> pick_files(const import::FileFilter&) override {
        auto lines = read();
        if (lines.empty()) return std::nullopt;
        return lines;
    }
    std::optional<std::string> pick_folder() override {
        auto lines = read();
        if (lines.empty()) return std::nullopt;
        return lines.front();
    }
    bool confirm(const app::ConfirmTexts&) override { return true; }

  private:
    // Reads the file afresh for each ask, so its answers can change between two dialogs. A file
    // that cannot be opened gives no lines, which reads as a closed dialog.
    std::vector<std::string> read() const {
        std::vector<std::string> lines;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    std::string file_;
};
#endif

}  // namespace

void end_dialogs_for_quit() {
    // Raised before any loop is ended, so that code resuming after its dialog cannot put up
    // another one.
    g_quitting = true;
    // A chooser may be the desktop's own, outside this process: hiding it ends its loop.
    for (GtkNativeDialog* chooser : std::vector(g_open_choosers)) gtk_native_dialog_hide(chooser);
    // A dialog's answer may destroy it, and the ones nested below it, while the list is read.
    GList* windows = gtk_window_list_toplevels();
    // The list holds no references of its own, so one is taken on each window before the first
    // response is sent and dropped again with the list.
    for (GList* it = windows; it; it = it->next) g_object_ref(it->data);
    for (GList* it = windows; it; it = it->next)
        if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    g_list_free_full(windows, g_object_unref);
}

bool dialogs_refused() {
    return g_quitting;
}

std::shared_ptr<import::Pickers> make_pickers(runtime::Runtime& runtime,
                                              [[maybe_unused]] bool automation) {
#ifdef FENNU_E2E_HOOKS
    // An unset or empty variable leaves the real dialogs in use, even under automation.
    const char* picks = std::getenv("FENNU_E2E_PICKS");
    if (automation && picks && *picks) return std::make_shared<ScriptedPickers>(picks);
#endif
    return std::make_shared<GtkPickers>(runtime);
}

}  // namespace fennu::desktop::desktop
