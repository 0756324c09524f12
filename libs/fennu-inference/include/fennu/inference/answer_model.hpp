#pragma once
// The answer model's server on the application side: chosen by the machine's memory, started on
// demand, shared by reference, stopped after 300 s without use; one generation at a time through
// a shared cancel flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fennu/base/poison.hpp"
#include "fennu/inference/chat.hpp"
#include "fennu/inference/error.hpp"
#include "fennu/inference/gpu.hpp"
#include "fennu/inference/search_runtime.hpp"
#include "fennu/models/manifest.hpp"

namespace fennu::inference {

inline constexpr std::string_view kAnswerModelTarget = "fennu_inference::answer_model";
inline constexpr std::chrono::seconds kAnswerIdleTick{30};

// The approved entry to run: "answers.large" on a machine with at least 15 GiB when its file is
// in place, else the "answers" entry whose file is in place; nothing without a model folder.
std::optional<models::ModelFile> choose_answer_model(
    const std::optional<std::filesystem::path>& models_dir, uint64_t physical_memory);
// The same over a given model list.
std::optional<models::ModelFile> choose_answer_model(
    const std::expected<models::ApprovedManifest, models::ModelError>& manifest,
    const std::optional<std::filesystem::path>& models_dir, uint64_t physical_memory);

// Verifies the model file (a failing one is deleted), then starts the server and waits until it
// is ready.
[[nodiscard]] std::expected<std::shared_ptr<ModelServer>, InferenceError> start_answer_server(
    const std::filesystem::path& program, const models::ModelFile& entry,
    const std::filesystem::path& models_dir);

// More than 300 s: whole seconds above 300, or 300 with a fraction left.
bool idle_too_long(std::chrono::steady_clock::duration idle);

// Passes each piece to `receiver` while `cancel` is clear; once it is set, drops the piece and
// stops the stream.
chat::PieceCallback answer_piece_callback(chat::CancelFlag cancel,
                                          std::function<void(std::string_view)> receiver);

// What tests replace: the machine, the start itself, the monotonic clock and the idle sleep.
struct AnswerModelSeams {
    // The model list; the approved one unless a test names its own.
    std::function<std::expected<models::ApprovedManifest, models::ModelError>()> manifest =
        models::load_approved_manifest;
    std::function<uint64_t()> physical_memory = gpu::physical_memory_bytes;
    std::function<std::optional<std::filesystem::path>()> find_helper = find_inference_helper;
    std::function<std::expected<std::shared_ptr<ModelServer>, InferenceError>(
        const std::filesystem::path& program, const models::ModelFile& entry,
        const std::filesystem::path& models_dir)>
        start = start_answer_server;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
    };
};

class AnswerModel {
  public:
    using Seams = AnswerModelSeams;

    using GenerationLock = base::PoisonableMutex<bool>::Guard;

    explicit AnswerModel(std::optional<std::filesystem::path> models_dir, Seams seams = Seams());

    // Whether an answer model file is in place for this machine.
    bool installed();
    // Whether the model program is in place; logs when it goes missing.
    bool program_found();
    // Held by a chat turn, an answer or a document for its whole generation, so one runs at a
    // time; Poisoned when a holder failed while holding it.
    [[nodiscard]] std::expected<GenerationLock, base::Poisoned> lock_generation();

    // A new reference to the running server, starting one when needed (callers wait while a
    // start runs); nothing when it cannot run.
    std::optional<chat::ChatServer> ensure_running();
    // Restarts the idle time of a held server.
    void mark_used();
    // Stops the generation in progress and gives the flag of the next one; an already set flag
    // when that cannot be done.
    chat::CancelFlag renew_cancel_flag();

    // One turn of the idle watch after its sleep: releases a server unused for more than 300 s.
    void idle_tick();
    // Sleeps 30 s, then ticks.
    void idle_watch_step();

  private:
    struct Held {
        chat::ChatServer server;
        std::chrono::steady_clock::time_point last_used;
    };
    std::optional<std::filesystem::path> models_dir_;
    Seams seams_;
    base::PoisonableMutex<bool> generation_{false};
    base::PoisonableMutex<std::optional<Held>> answer_server_;
    base::PoisonableMutex<chat::CancelFlag> generation_flag_;
    std::atomic<bool> told_missing_{false};
};

// The idle watch's thread body, started at set-up: never returns.
[[noreturn]] void answer_model_idle_watch(AnswerModel& model);

}  // namespace fennu::inference
