/*
 * Runs the embedding server for search in the background and reports its state without making
 * callers wait for a start. set_up begins the first start; start_after does the work on another
 * thread, which leaves its outcome in a cell it shares with the runtime. status reads that cell
 * and, when a ready server has exited, books a wait with SearchRestarts and starts again. A start
 * that ended in NeedsModels or Unavailable is not repeated until restart_if_stopped is called.
 */
#include "fennu/inference/search_runtime.hpp"

#include <unistd.h>

#include <algorithm>

#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/models/model_files.hpp"
#include "verified_start.hpp"

namespace fennu::inference {

using base::cat;
using Kind = EmbeddingStatus::Kind;

namespace {

// Digest prefixes of the two embedding files that the approved list pins (a test holds them to
// it): a library made with exactly these files keeps the base key.
constexpr std::string_view kApprovedTextPrefix = "2188ac1deca4";
constexpr std::string_view kApprovedVisionPrefix = "c4a8a52691ec";

EmbeddingStatus outcome(Kind kind) {
    return {kind, nullptr};
}

EmbeddingStatus start_failed(const InferenceError& error) {
    base::log::error(kSearchRuntimeTarget, "search helper failed to start",
                     {{"error", error.message()}});
    return outcome(Kind::Unavailable);
}

const models::ModelFile* entry_with_id(const models::ApprovedManifest& manifest,
                                       std::string_view id) {
    for (const auto& m : manifest.models)
        if (m.id == id) return &m;
    return nullptr;
}

}  // namespace

// Gives the wait in seconds before the next start. Restarts close together wait 0, 2, 4, 8 and so
// on to 256, then 300 each time. A server that was ready for 600 whole seconds puts the sequence
// back to 0. Capping the shift at 16 keeps it defined for large steps.
uint64_t SearchRestarts::book_restart(std::chrono::steady_clock::time_point now) {
    if (started_at &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *started_at).count() >= 600)
        backoff_step = 0;
    uint64_t wait =
        backoff_step == 0
            ? 0
            : std::min<uint64_t>(uint64_t{1} << std::min<uint32_t>(backoff_step, 16), 300);
    if (backoff_step != UINT32_MAX) ++backoff_step;
    ++restarts;
    // Cleared so that this run's length is not counted again for a later restart.
    started_at.reset();
    return wait;
}

std::string embedding_model_key(uint32_t image_tokens, std::string_view text_sha256,
                                std::string_view vision_sha256) {
    std::string base = cat("embeddinggemma-2-q8/", image_tokens);
    auto text = text_sha256.substr(0, 12);
    auto vision = vision_sha256.substr(0, 12);
    // Both prefixes must match to get the base key. With 256 image tokens that key ends in /256;
    // another text or vision file adds both prefixes after it, so a changed file gives a changed
    // key.
    if (text == kApprovedTextPrefix && vision == kApprovedVisionPrefix) return base;
    return cat(base, "/", text, "-", vision);
}

std::optional<std::filesystem::path> find_inference_helper() {
    std::error_code ec;
    // Looks beside the running executable, so neither the working directory nor PATH matters.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto helper = exe.parent_path() / "llama-server";
    if (!std::filesystem::is_regular_file(helper, ec)) return std::nullopt;
    return helper;
}

EmbeddingStatus start_search_helper(const std::optional<std::filesystem::path>& models_dir) {
    return start_search_helper(models::load_approved_manifest(), models_dir);
}

EmbeddingStatus start_search_helper(
    const std::expected<models::ApprovedManifest, models::ModelError>& manifest,
    const std::optional<std::filesystem::path>& models_dir) {
    if (!models_dir) return outcome(Kind::Unavailable);
    if (!manifest) return outcome(Kind::Unavailable);
    // A quick check, made before the helper is looked for, so a missing model file is reported as
    // NeedsModels even when the helper is missing too. start_verified_server checks the contents
    // in full later.
    for (const auto* file : manifest->files_for_feature(models::ModelFeature::search, false))
        if (!models::model_file_in_place(*file, *models_dir)) return outcome(Kind::NeedsModels);
    auto program = find_inference_helper();
    if (!program) {
        base::log::error(kSearchRuntimeTarget, "inference helper not found",
                         {{"program", "llama-server"}});
        return outcome(Kind::Unavailable);
    }
    const models::EmbeddingSettings settings = manifest->embedding;
    const auto* text = entry_with_id(*manifest, "embeddinggemma-2-text-q8");
    if (!text)
        return start_failed({InferenceError::Kind::UnknownModel, "embeddinggemma-2-text-q8"});
    const auto* vision = entry_with_id(*manifest, "embeddinggemma-2-vision-audio-q8");
    if (!vision)
        return start_failed(
            {InferenceError::Kind::UnknownModel, "embeddinggemma-2-vision-audio-q8"});
    const auto text_path = *models_dir / text->file;
    const auto vision_path = *models_dir / vision->file;
    auto server = start_verified_server(
        ServerKind::Embedding, *program, {{*text, text_path}, {*vision, vision_path}},
        [&](const auto& socket, const auto& key) {
            return embedding_server_args(text_path, vision_path, settings, socket, key);
        });
    if (!server) return start_failed(server.error());
    return {Kind::Ready,
            std::make_shared<EmbeddingServer>(
                std::move(*server),
                embedding_model_key(settings.image_tokens, text->sha256, vision->sha256),
                static_cast<uint32_t>(settings.dimensions))};
}

SearchRuntime::SearchRuntime(std::optional<std::filesystem::path> models_dir, Seams seams)
    : models_dir_(std::move(models_dir)), seams_(std::move(seams)) {}

std::shared_ptr<SearchRuntime> SearchRuntime::set_up(
    std::optional<std::filesystem::path> models_dir) {
    if (auto base = fennu::base::private_temp_base()) remove_stale_socket_folders(*base);
    auto runtime = std::make_shared<SearchRuntime>(std::move(models_dir));
    runtime->start_after(0);
    return runtime;
}

void SearchRuntime::start_after(uint64_t wait_s) {
    // Captures copies and the shared cells, not this, so a runtime destroyed during the wait does
    // not leave the thread with a dangling pointer.
    seams_.spawn_thread([seams = seams_, dir = models_dir_, status_cell = status_cell_,
                         restart_cell = restart_cell_, wait_s] {
        if (wait_s > 0) seams.sleep(std::chrono::seconds(wait_s));
        EmbeddingStatus result =
            seams.start ? seams.start(dir) : start_search_helper(seams.manifest(), dir);
        // The start time is stored before the status, so whoever sees Ready and then an exit finds
        // it already there.
        if (result.kind == Kind::Ready) {
            if (auto book = restart_cell->lock()) (*book)->started_at = seams.now();
        }
        // A poisoned cell stores nothing; a new server is then released here, which stops it.
        if (auto cell = status_cell->lock()) **cell = std::move(result);
    });
}

EmbeddingStatus SearchRuntime::status() {
    {
        auto cell = status_cell_->lock();
        if (!cell) return outcome(Kind::Unavailable);
        EmbeddingStatus& held = **cell;
        if (held.kind != Kind::Ready) return outcome(held.kind);
        if (!held.runtime->has_exited()) return held;
        // Set under the same lock that saw the exit, so one caller books the restart and the
        // others just read Starting. The lock is let go before start_after, whose thread takes it
        // too.
        held = outcome(Kind::Starting);
    }
    // Used when the restart record cannot be locked: the longest wait.
    uint64_t wait = 300;
    if (auto book = restart_cell_->lock()) {
        wait = (*book)->book_restart(seams_.now());
        base::log::warn(
            kSearchRuntimeTarget, "the search helper stopped; starting it again",
            {{"restarts", std::to_string((*book)->restarts)}, {"wait_s", std::to_string(wait)}});
    }
    start_after(wait);
    return outcome(Kind::Starting);
}

void SearchRuntime::restart_if_stopped() {
    {
        auto cell = status_cell_->lock();
        if (!cell) return;
        // Starting and Ready are left alone, so repeated calls do not launch a second server. No
        // backoff is booked here.
        if ((**cell).kind != Kind::NeedsModels && (**cell).kind != Kind::Unavailable) return;
        **cell = outcome(Kind::Starting);
    }
    start_after(0);
}

}  // namespace fennu::inference
