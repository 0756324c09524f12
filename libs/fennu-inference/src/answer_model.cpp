/*
 * Picks the answer model file that suits the machine's memory, starts its server when an answer is
 * asked for and lets it go after a spell without use. A caller takes the generation lock, gets a
 * server from `ensure_running` and passes a callback tied to a cancel flag, which ends the answer
 * between pieces. The running server sits in one slot that requests and the idle watch share. Both
 * move a finished server out of the slot and destroy it after unlocking, so a slow shutdown holds
 * up nobody.
 */
#include "fennu/inference/answer_model.hpp"

#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/models/model_files.hpp"
#include "verified_start.hpp"

namespace fennu::inference {

std::optional<models::ModelFile> choose_answer_model(
    const std::optional<std::filesystem::path>& models_dir, uint64_t physical_memory) {
    return choose_answer_model(models::load_approved_manifest(), models_dir, physical_memory);
}

// The first entry with the preferred role wins if its file is in place; otherwise the first
// "answers" entry in place does. With large memory and only an "answers" file present, that file
// is chosen, but a smaller machine is never given "answers.large". An unreadable list or no folder
// gives nothing.
std::optional<models::ModelFile> choose_answer_model(
    const std::expected<models::ApprovedManifest, models::ModelError>& manifest,
    const std::optional<std::filesystem::path>& models_dir, uint64_t physical_memory) {
    if (!manifest || !models_dir) return std::nullopt;
    auto first_with_role = [&](std::string_view role) -> const models::ModelFile* {
        for (const auto& m : manifest->models)
            if (m.role == role) return &m;
        return nullptr;
    };
    const bool large = models::is_large_memory(physical_memory);
    if (const auto* preferred = first_with_role(large ? "answers.large" : "answers"))
        if (models::model_file_in_place(*preferred, *models_dir)) return *preferred;
    for (const auto& m : manifest->models)
        if (m.role == "answers" && models::model_file_in_place(m, *models_dir)) return m;
    return std::nullopt;
}

std::expected<std::shared_ptr<ModelServer>, InferenceError> start_answer_server(
    const std::filesystem::path& program, const models::ModelFile& entry,
    const std::filesystem::path& models_dir) {
    const auto model = models_dir / entry.file;
    // The argument builder borrows `model`, so it has to run before this function returns.
    return start_verified_server(ServerKind::Answer, program, {{entry, model}},
                                 [&](const auto& socket, const auto& key) {
                                     return answer_server_args(model, socket, key);
                                 });
}

bool idle_too_long(std::chrono::steady_clock::duration idle) {
    // Strictly more: at exactly 300 s the server stays, at 301 s it goes.
    return idle > std::chrono::seconds(300);
}

chat::PieceCallback answer_piece_callback(chat::CancelFlag cancel,
                                          std::function<void(std::string_view)> receiver) {
    return [cancel = std::move(cancel), receiver = std::move(receiver)](std::string_view piece) {
        // Checked before delivery, so a piece that arrives after cancelling is dropped and false
        // ends the answer.
        if (cancel->load()) return false;
        receiver(piece);
        return true;
    };
}

AnswerModel::AnswerModel(std::optional<std::filesystem::path> models_dir, Seams seams)
    : models_dir_(std::move(models_dir)),
      seams_(std::move(seams)),
      generation_flag_(chat::new_cancel_flag()) {}

bool AnswerModel::installed() {
    return choose_answer_model(seams_.manifest(), models_dir_, seams_.physical_memory())
        .has_value();
}

bool AnswerModel::program_found() {
    if (seams_.find_helper()) {
        told_missing_.store(false);
        return true;
    }
    // Asked by every readiness check: said once each time the program goes missing.
    if (!told_missing_.exchange(true))
        base::log::error(kAnswerModelTarget, "answer model program not found",
                         {{"program", "llama-server"}});
    return false;
}

// Hold this across `ensure_running`. Two callers finding the slot empty would otherwise each start
// a server, and the second would replace the first.
std::expected<AnswerModel::GenerationLock, base::Poisoned> AnswerModel::lock_generation() {
    return generation_.lock();
}

std::optional<chat::ChatServer> AnswerModel::ensure_running() {
    // A server that stopped is let go once the slot is: its end reaps the process.
    std::optional<Held> stopped;
    {
        auto slot = answer_server_.lock();
        if (!slot) return std::nullopt;
        std::optional<Held>& held = **slot;
        if (held) {
            if (!held->server.has_exited()) {
                held->last_used = seams_.now();
                return held->server;
            }
            base::log::warn(kAnswerModelTarget, "the answer model stopped; starting it again");
            stopped = std::move(held);
            // A moved-from optional still holds a value; without the reset the slot would look
            // occupied.
            held.reset();
        }
    }
    stopped.reset();
    if (!models_dir_) return std::nullopt;
    auto program = seams_.find_helper();
    if (!program) {
        base::log::error(kAnswerModelTarget, "answer model program not found",
                         {{"program", "llama-server"}});
        return std::nullopt;
    }
    // Chosen afresh for each start, so a model added or removed since the last one is noticed.
    auto entry = choose_answer_model(seams_.manifest(), models_dir_, seams_.physical_memory());
    if (!entry) return std::nullopt;
    base::log::info(kAnswerModelTarget, "starting the answer model", {{"model", entry->id}});
    // The start (hash, spawn, readiness) runs with the slot let go, so the idle watch never waits
    // for it; callers hold the generation lock, which keeps starts to one at a time.
    std::expected<std::shared_ptr<ModelServer>, InferenceError> server;
    try {
        server = seams_.start(*program, *entry, *models_dir_);
    } catch (...) {
        // As when the start ran under the slot: a start that threw leaves it unusable.
        if (auto slot = answer_server_.lock()) slot->poison();
        throw;
    }
    if (!server) {
        base::log::error(kAnswerModelTarget, "answer model failed to start",
                         {{"error", server.error().message()}});
        return std::nullopt;
    }
    chat::ChatServer started(std::move(*server));
    // If the slot was poisoned during the start, the new server is not handed out and goes with
    // `started`.
    auto slot = answer_server_.lock();
    if (!slot) return std::nullopt;
    **slot = Held{started, seams_.now()};
    return started;
}

// Restarts the idle count, which otherwise runs from when `ensure_running` handed the server out.
// An empty slot stays empty.
void AnswerModel::mark_used() {
    auto slot = answer_server_.lock();
    if (slot && **slot) (**slot)->last_used = seams_.now();
}

// Cancels the previous answer and gives the next one its own flag. The old flag stays set for
// whoever still holds it; clearing and reusing it could revive a cancelled answer. With a poisoned
// lock the flag comes back already set, so the answer stops at its first piece.
chat::CancelFlag AnswerModel::renew_cancel_flag() {
    auto flag = generation_flag_.lock();
    if (!flag) {
        auto stopped = chat::new_cancel_flag();
        stopped->store(true);
        return stopped;
    }
    (**flag)->store(true);
    **flag = chat::new_cancel_flag();
    return **flag;
}

void AnswerModel::idle_tick() {
    // Stopped after the slot is let go: the server's end reaps its process.
    std::optional<Held> idle;
    {
        auto slot = answer_server_.lock();
        if (!slot) return;
        std::optional<Held>& held = **slot;
        if (!held || !idle_too_long(seams_.now() - held->last_used)) return;
        idle = std::move(held);
        held.reset();
    }
}

void AnswerModel::idle_watch_step() {
    seams_.sleep(kAnswerIdleTick);
    idle_tick();
}

// Never returns, so it needs its own thread and a `model` that outlives it.
void answer_model_idle_watch(AnswerModel& model) {
    for (;;) model.idle_watch_step();
}

}  // namespace fennu::inference
