// Vectors of passages and pictures: one batch of up to 8 per pass, sent one by one so that a
// search waits for at most one request.

#include <chrono>
#include <thread>

#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/vector_index.hpp"
#include "fennu/spawn/guard.hpp"
#include "indexing/steps.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::indexing {

namespace {

using namespace std::chrono_literals;

// A server that an item kills closes its socket a moment before the system can tell it died; a
// pass that took that moment for "still running" would send the item again after the restart,
// and it would kill the server again.
constexpr auto kDeathShows = 2000ms;

bool died(const inference::EmbeddingServer& runtime) {
    const auto until = std::chrono::steady_clock::now() + kDeathShows;
    while (!runtime.has_exited()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The item's result; nothing when the server is away but still running (the item stays a
// candidate for a later pass).
std::optional<core::EmbeddingOutcome> result_of(
    const inference::EmbeddingServer& runtime, std::string memory_id, core::EmbeddingPart part,
    const std::expected<std::vector<float>, core::EmbeddingError>& embedded) {
    core::EmbeddingOutcome out{std::move(memory_id), part, core::EmbeddingCrashed{}};
    if (embedded) {
        auto unit = core::normalize_embedding(runtime, *embedded);
        if (unit)
            out.outcome = std::move(*unit);
        else
            out.outcome = std::move(unit.error());
    } else if (embedded.error().kind == core::EmbeddingError::Kind::Unavailable) {
        // Quit kills the server under the request: that death is not the item's doing. The flag
        // is set before the kill, so a death seen here shows it.
        if (!died(runtime) || spawn::helpers_quitting()) return std::nullopt;
    } else {
        out.outcome = core::LibraryError(embedded.error());
    }
    return out;
}

bool server_away(const std::expected<std::vector<float>, core::EmbeddingError>& embedded) {
    return !embedded && embedded.error().kind == core::EmbeddingError::Kind::Unavailable;
}

}  // namespace

bool LibrarySteps::embed() {
    if (!app_.search) return false;
    const auto status = app_.search->status();
    if (status.kind != inference::EmbeddingStatus::Kind::Ready || !status.runtime) return false;
    const std::shared_ptr<inference::EmbeddingServer> runtime = status.runtime;
    const std::string model = runtime->model_key();
    const bool heic = heic_decoding_available();

    core::EmbeddingBatch batch;
    std::shared_ptr<core::ImageConverter> converter;
    {
        auto access = app_.state->lock_library();
        if (!access || !**access) return false;
        core::Library& library = ***access;
        auto switches = core::load_feature_switches(library);
        auto chosen = switches ? core::next_embedding_batch(library, model, *switches, heic)
                               : std::unexpected(switches.error());
        if (!chosen) {
            log::error(kIndexerTarget, "background indexing failed",
                       {{"error", chosen.error().message()}});
            return false;
        }
        batch = std::move(*chosen);
        converter = library.image_converter();
    }

    std::vector<core::EmbeddingOutcome> results;
    bool stopped = false;
    for (auto& passage : batch.passages) {
        if (searches_recent()) {
            stopped = true;
            break;
        }
        const auto embedded = runtime->embed(
            inference::EmbedDocument{std::move(passage.title), std::move(passage.text)});
        if (auto r =
                result_of(*runtime, passage.memory_id, core::TextPart{passage.chunk_id}, embedded))
            results.push_back(std::move(*r));
        if (server_away(embedded)) {
            stopped = true;
            break;
        }
    }
    for (auto& picture : batch.pictures) {
        if (stopped || searches_recent()) break;
        if (auto* error = std::get_if<core::LibraryError>(&picture.original)) {
            results.push_back({picture.memory_id, core::ImagePart{}, std::move(*error)});
            continue;
        }
        auto bytes =
            core::read_verified_image(std::move(std::get<core::StoredFile>(picture.original)),
                                      picture.content_hash, converter.get());
        if (!bytes) {
            results.push_back({picture.memory_id, core::ImagePart{}, std::move(bytes.error())});
            continue;
        }
        inference::EmbedImage image{
            std::vector<uint8_t>(bytes->span().begin(), bytes->span().end())};
        const auto embedded = runtime->embed(image);
        base::wipe(image.bytes.data(), image.bytes.size());
        if (auto r = result_of(*runtime, picture.memory_id, core::ImagePart{}, embedded))
            results.push_back(std::move(*r));
        if (server_away(embedded)) break;
    }
    if (results.empty()) return false;

    auto access = app_.state->lock_library();
    if (!access || !**access) return false;
    auto applied = core::apply_embedding_results(***access, model, results, clock_);
    if (!applied) {
        log::error(kIndexerTarget, "background indexing failed",
                   {{"error", applied.error().message()}});
        return false;
    }
    return *applied > 0;
}

}  // namespace fennu::desktop::indexing
