// The windows alone, for driving them before the whole application is built around them: the
// page in its windows, a bridge whose one body is `model_status`, and the rest unbuilt.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

#include "bridge/dispatcher.hpp"
#include "bridge/registry.hpp"
#include "toolkit.hpp"
#include "windows/shell.hpp"

namespace {

using namespace fennu::desktop;

// Every call runs on the main loop, one at a time, after the message that asked for it.
class MainLoopRunner final : public bridge::Runner {
  public:
    void run(bridge::CallKind, Task task) override {
        auto* held = new Task(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Task*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<Task*>(data); });
    }
};

// Log lines where the application keeps its log, so the tests read both the same way.
class FileSink final : public log::Sink {
  public:
    explicit FileSink(const std::filesystem::path& path) : out_(path, std::ios::app) {}
    void write(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        out_ << log::level_name(record.level) << ' ' << record.target << ": " << record.message;
        for (const auto& field : record.fields) out_ << ' ' << field.name << '=' << field.value;
        out_ << std::endl;
    }

  private:
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;
    if (!gtk_init_check(&argc, &argv)) return 1;

    if (const char* state = std::getenv("XDG_STATE_HOME")) {
        const auto logs = std::filesystem::path(state) / "fennu" / "logs";
        std::filesystem::create_directories(logs);
        log::set_sink(std::make_shared<FileSink>(logs / "fennu.log"));
    }

    bridge::CommandRegistry registry;
    registry.add<bridge::Command::model_status>(
        [](const bridge::Caller&, bridge::args::ModelStatus) -> bridge::Reply {
            return nlohmann::ordered_json{{"state", "windows-host"}};
        });
    MainLoopRunner runner;
    const bridge::Dispatcher dispatcher(registry, runner);
    const char* data = std::getenv("XDG_DATA_HOME");
    windows::ShellOptions options{std::filesystem::path(data ? data : "/tmp") / "fennu" / "web",
                                  automation, [](bridge::Window window) {
                                      if (window == bridge::Window::main) gtk_main_quit();
                                  }};
    windows::Shell shell(dispatcher, std::move(options));
    shell.open(bridge::Window::main);
    shell.create(bridge::Window::quick);
    gtk_main();
    return 0;
}
