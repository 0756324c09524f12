#pragma once
// Set-up, in order: log file, library lock, clean-up of what an earlier run left, the library,
// and the model side (download table, answer model, second look, search runtime) with their
// watches. Every step handles its own failure; only another running copy stops it. Without the
// lock the library is never opened.

#include <functional>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "app/lock_file.hpp"
#include "app/version.hpp"
#include "fennu/base/key_store.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

// The library's open error when its lock could not be taken.
inline constexpr std::string_view kLockNotTakenMessage =
    "the library is not opened: its lock file could not be taken";

struct SetupOptions {
    AppPaths paths;
    std::string version = std::string(app_version());
    // The key store of the library's master key (the Secret Service in the application).
    std::function<std::unique_ptr<base::KeyStore>()> key_store;
    // Sets the library's hooks that reach the platform (the bookmark opener); may be empty.
    std::function<void(core::Library&)> platform_hooks;
    LockSeams lock;
    // The model side's own seams; set-up replaces their thread starts and sleeps with the
    // runtime's, so each is joined or stopped at quit.
    inference::SearchRuntimeSeams search;
    inference::AnswerModelSeams answers;
    inference::RerankSeams rerank;
    fennu::models::ModelSetup models;  // its folder is set from the library folder
};

enum class SetupOutcome { Ready, AnotherCopy };

// On the main thread, before the windows. AnotherCopy: the caller ends the process with status 0
// at once, with no exit clean-up.
SetupOutcome set_up(AppContext& app, runtime::Runtime& runtime, SetupOptions options);

// Privacy mode as the library keeps it; off when there is no library to ask.
bool stored_privacy_mode(AppState& state);

// Removes the decrypted copies opened elsewhere or for the preview, the helpers' work folders
// and the model servers' socket folders left behind; failures are logged and otherwise ignored.
void clean_temporary_copies();

}  // namespace fennu::desktop::app
