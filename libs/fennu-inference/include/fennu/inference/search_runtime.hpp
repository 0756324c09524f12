#pragma once
// Keeps the embedding server (the search helper) running for the life of the application:
// started at set-up, restarted with a growing wait when a user finds it dead.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fennu/base/poison.hpp"
#include "fennu/inference/embedding.hpp"
#include "fennu/models/manifest.hpp"
#include "fennu/models/model_downloads.hpp"

namespace fennu::inference {

inline constexpr std::string_view kSearchRuntimeTarget = "fennu_inference::search_runtime";

struct EmbeddingStatus {
    enum class Kind { NeedsModels, Starting, Ready, Unavailable };
    Kind kind = Kind::Starting;
    std::shared_ptr<EmbeddingServer> runtime;  // Ready only
};

struct SearchRestarts {
    std::optional<std::chrono::steady_clock::time_point> started_at;
    uint64_t restarts = 0;
    uint32_t backoff_step = 0;

    // Books a restart after a death noticed at `now`; gives the wait in seconds.
    uint64_t book_restart(std::chrono::steady_clock::time_point now);
};

// "embeddinggemma-2-q8/{image_tokens}", with the two files' digest prefixes appended when they
// are not the ones this release approves.
std::string embedding_model_key(uint32_t image_tokens, std::string_view text_sha256,
                                std::string_view vision_sha256);

// The llama-server beside the running executable, if it is a regular file.
std::optional<std::filesystem::path> find_inference_helper();

// The whole start: model checks, socket folder, server and readiness. The first form reads the
// approved model list; the second takes a list of its own (a test's, under automation).
EmbeddingStatus start_search_helper(const std::optional<std::filesystem::path>& models_dir);
EmbeddingStatus start_search_helper(
    const std::expected<models::ApprovedManifest, models::ModelError>& manifest,
    const std::optional<std::filesystem::path>& models_dir);

// What tests replace: the start itself, its thread, its sleep and the monotonic clock. Without
// a start of its own, the whole start runs on the model list `manifest` gives.
struct SearchRuntimeSeams {
    std::function<EmbeddingStatus(const std::optional<std::filesystem::path>&)> start;
    std::function<std::expected<models::ApprovedManifest, models::ModelError>()> manifest =
        models::load_approved_manifest;
    std::function<void(std::function<void()>)> spawn_thread = [](std::function<void()> f) {
        std::thread(std::move(f)).detach();
    };
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
    };
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

class SearchRuntime : public models::SearchRuntimeRestart {
  public:
    using Seams = SearchRuntimeSeams;

    explicit SearchRuntime(std::optional<std::filesystem::path> models_dir)
        : SearchRuntime(std::move(models_dir), Seams()) {}
    SearchRuntime(std::optional<std::filesystem::path> models_dir, Seams seams);
    // Set-up: sweeps socket folders a crashed run left behind and starts the first server at once.
    static std::shared_ptr<SearchRuntime> set_up(std::optional<std::filesystem::path> models_dir);

    // Cheap: one lock, one non-blocking process check. A dead Ready server schedules its restart.
    EmbeddingStatus status();
    // Runs a start on a thread of its own after `wait_s` seconds.
    void start_after(uint64_t wait_s);
    void restart_if_stopped() override;

  private:
    using StatusCell = base::PoisonableMutex<EmbeddingStatus>;
    using RestartCell = base::PoisonableMutex<SearchRestarts>;
    std::optional<std::filesystem::path> models_dir_;
    Seams seams_;
    std::shared_ptr<StatusCell> status_cell_ = std::make_shared<StatusCell>();
    std::shared_ptr<RestartCell> restart_cell_ = std::make_shared<RestartCell>();
};

}  // namespace fennu::inference
