#pragma once
// A test AppContext: set-up over temporary folders, an in-memory key store, no model server and
// no display. The test thread plays the main thread.

#include <filesystem>

#include "app/context.hpp"
#include "app/setup.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper.hpp"
#include "runtime/runtime.hpp"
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
