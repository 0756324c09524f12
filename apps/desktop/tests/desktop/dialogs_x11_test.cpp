// The application's own dialogs on a real GTK under Xvfb (run_with_x.sh starts it), ended by the
// quit while they wait for the user. One case per process: once a quit began, the process shows
// no dialog again.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/native_ui.hpp"
#include "desktop/pickers.hpp"
#include "fennu/base/testing/files.hpp"
#include "main_loop_wait.hpp"
#include "runtime/runtime.hpp"
#include "x11_env.hpp"

namespace fennu::desktop::desktop {
namespace {

// The criticals GLib and the toolkit report while it lives: each is a fault of the caller.
class Criticals {
  public:
    Criticals() { g_log_set_default_handler(&record, this); }
    ~Criticals() { g_log_set_default_handler(g_log_default_handler, nullptr); }
    Criticals(const Criticals&) = delete;
    Criticals& operator=(const Criticals&) = delete;

    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    static void record(const gchar* domain, GLogLevelFlags level, const gchar* message,
                       gpointer self) {
        if (level & G_LOG_LEVEL_CRITICAL) {
            auto* criticals = static_cast<Criticals*>(self);
            std::lock_guard lock(criticals->mutex_);
            criticals->seen_.push_back(std::string(domain ? domain : "") + ": " + message);
        }
        g_log_default_handler(domain, level, message, nullptr);
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The first visible toplevel of the type; null when there is none.
GtkWidget* shown_window_of(GType type) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it && !found; it = it->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_WIDGET(it->data);
    g_list_free(windows);
    return found;
}

// Waits on the main loop; main-thread tasks of the runtime run between its turns.
template <typename F>
bool iterate_until(runtime::Runtime& runtime, const char* what, F done) {
    return window_tests::iterate_until(what, done, [&] { runtime.run_main_tasks(); });
}

// The quit, as when the session ends, sent from inside the replace question's own loop once the
// question shows.
struct QuitOnQuestion {
    GtkWidget* question = nullptr;  // cleared when the question is destroyed
    bool sent = false;

    static gboolean tick(gpointer data) {
        auto* self = static_cast<QuitOnQuestion*>(data);
        self->question = shown_window_of(GTK_TYPE_MESSAGE_DIALOG);
        if (!self->question) return G_SOURCE_CONTINUE;
        g_object_add_weak_pointer(G_OBJECT(self->question),
                                  reinterpret_cast<gpointer*>(&self->question));
        end_dialogs_for_quit();
        self->sent = true;
        return G_SOURCE_REMOVE;
    }
};

TEST(NativeDialogs, AQuitWhileTheSaveDialogAsksToReplaceAFileEndsBothCleanly) {
    FENNU_REQUIRE_X();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    runtime::mark_main_thread();
    base::testing::TempDir dir;
    const std::filesystem::path taken = dir / "taken.txt";
    std::ofstream(taken) << "kept";

    Criticals criticals;
    runtime::Runtime runtime(runtime::MainThread{[] { g_main_context_wakeup(nullptr); }});
    auto ui = make_native_ui(runtime);
    std::atomic<bool> answered{false};
    app::SaveChoice choice{app::SaveChoice::Kind::Chosen, "unanswered"};
    std::thread asker([&] {
        choice = ui->choose_save_path("taken", "Text", "txt");
        answered = true;
        g_main_context_wakeup(nullptr);
    });

    GtkWidget* save = nullptr;
    if (iterate_until(runtime, "the Save dialog to show", [&] {
            save = shown_window_of(GTK_TYPE_FILE_CHOOSER_DIALOG);
            return save != nullptr;
        })) {
        QuitOnQuestion quit;
        const guint ticks = g_timeout_add(10, &QuitOnQuestion::tick, &quit);
        // The name as typed has no extension: the question is about the name with it.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(save), dir.path().c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(save), "taken");
        // The chooser reads the folder it was sent to before it answers for a name in it.
        const std::string typed = (dir / "taken").string();
        iterate_until(runtime, "the Save dialog to name the file in the folder", [&] {
            gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(save));
            const bool there = file && typed == file;
            g_free(file);
            return there;
        });
        gtk_dialog_response(GTK_DIALOG(save), GTK_RESPONSE_ACCEPT);
        iterate_until(runtime, "the save to be answered", [&] { return answered.load(); });
        if (!quit.sent) g_source_remove(ticks);
        EXPECT_TRUE(quit.sent) << "the replace question never showed";
        EXPECT_EQ(quit.question, nullptr) << "the replace question outlived the quit";
        if (quit.question)
            g_object_remove_weak_pointer(G_OBJECT(quit.question),
                                         reinterpret_cast<gpointer*>(&quit.question));
    }
    if (!answered) {
        end_dialogs_for_quit();
        iterate_until(runtime, "the Save dialog to end", [&] { return answered.load(); });
    }
    runtime.quit(std::chrono::seconds(10));
    asker.join();

    EXPECT_EQ(choice.kind, app::SaveChoice::Kind::Cancelled);
    EXPECT_EQ(shown_window_of(GTK_TYPE_DIALOG), nullptr);
    EXPECT_EQ(criticals.seen(), std::vector<std::string>{});
    std::ifstream in(taken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

}  // namespace
}  // namespace fennu::desktop::desktop
