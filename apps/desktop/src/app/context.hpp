#pragma once
// Everything the application keeps for its whole run, built once by set-up in order and passed
// by reference. Members of later features join here as they are built.

#include <atomic>
#include <memory>
#include <optional>

#include "app/lock_file.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "fennu/inference/answer_model.hpp"
#include "fennu/inference/rerank_runtime.hpp"
#include "fennu/inference/search_runtime.hpp"
#include "fennu/models/model_downloads.hpp"

namespace fennu::desktop::import {
class Watcher;
}

namespace fennu::desktop::app {

struct AppContext {
    AppPaths paths;
    std::optional<LibraryLock> library_lock;  // none when it could not be taken
    std::unique_ptr<AppState> state;
    std::shared_ptr<models::ModelDownloadContext> downloads;
    std::shared_ptr<inference::AnswerModel> answer_model;
    std::shared_ptr<inference::Reranking> reranking;
    std::shared_ptr<inference::SearchRuntime> search;
    std::shared_ptr<import::Watcher> watcher;  // the folder watcher and its seams
    // Set by a relaunch: the process starts itself again after its exit clean-up.
    std::atomic<bool> relaunch{false};
};

}  // namespace fennu::desktop::app
