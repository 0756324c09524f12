#pragma once
// A test AppContext: set-up over temporary folders, an in-memory key store, no model server and
// no display. The test thread plays the main thread.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/windows.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper.hpp"
#include "runtime/runtime.hpp"
#include "start/setup.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app::testing {

inline SetupOptions test_options(const std::filesystem::path& root) {
    SetupOptions options;
    options.paths = {root / "data", root / "logs"};
    options.key_store = [] { return std::make_unique<base::MemoryKeyStore>(); };
    // The lock's retries run on a clock that moves only when they sleep.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    options.lock.now = [now] { return *now; };
    options.lock.sleep = [now](std::chrono::milliseconds d) { *now += d; };
    options.search.start = [](const std::optional<std::filesystem::path>&) {
        return inference::EmbeddingStatus{inference::EmbeddingStatus::Kind::NeedsModels, nullptr};
    };
    options.models.large_memory = false;
    return options;
}

// Records what is asked of the windows; those in `visible` show.
struct RecordedWindows : Windows {
    std::vector<std::string> calls;
    std::set<bridge::Window> visible;
    void open(bridge::Window w) override { calls.push_back("open " + label(w)); }
    void hide(bridge::Window w) override {
        calls.push_back("hide " + label(w));
        visible.erase(w);
    }
    bool is_visible(bridge::Window w) const override { return visible.contains(w); }
    void emit(bridge::Window w, std::string_view kind) override {
        calls.push_back("emit " + label(w) + " " + std::string(kind));
    }
    std::expected<void, std::string> set_zoom(bridge::Window, double) override { return {}; }
    static std::string label(bridge::Window w) { return std::string(bridge::window_label(w)); }
};

class AppFixture {
  public:
    AppFixture() { runtime::mark_main_thread(); }
    ~AppFixture() { runtime.quit(std::chrono::seconds(10)); }

    base::testing::TempDir dir;
    base::testing::ScopedTempBase temp_base{dir / "tmp"};
    runtime::Runtime runtime{runtime::MainThread{}};
    AppContext app;
};

}  // namespace fennu::desktop::app::testing
