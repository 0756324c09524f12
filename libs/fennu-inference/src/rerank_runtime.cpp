/*
 * Scores search hits against a query with a local reranker server and files each score for later
 * reading. run_second_look takes run_lock, second_look gets a server from acquire_server, and
 * worker threads drain a shared queue through score_candidate and file_score, so filed_scores can
 * show part of a look while the rest still runs. The current query, the server slot, the results
 * and the pending list each sit behind their own lock, and a lock that yields nothing means that
 * step is skipped. The slot moves between Idle, Starting, Running and Failed.
 */
#include "fennu/inference/rerank_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "fennu/base/log.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/models/model_files.hpp"
#include "verified_start.hpp"

namespace fennu::inference {

using base::cat;

namespace {

constexpr std::string_view kRerankModelId = "qwen3-vl-reranker-2b-q8";
constexpr std::string_view kRerankVisionId = "qwen3-vl-reranker-2b-vision-f16";

// Passage and recognised text are the user's own: wiped before the candidate goes.
void wipe_candidate(RerankCandidate& candidate) {
    if (auto* t = std::get_if<RerankCandidate::Text>(&candidate.kind)) {
        base::wipe_text(t->text);
        if (t->title) base::wipe_text(*t->title);
    } else {
        auto& p = std::get<RerankCandidate::Picture>(candidate.kind);
        if (p.ocr_text) base::wipe_text(*p.ocr_text);
    }
}

RerankStart start_failed(InferenceError error) {
    // A null server with an error marks a failed start. An empty RerankStart, with neither, means
    // there was nothing to start, and acquire_server treats the two differently.
    return {nullptr, std::move(error)};
}

bool has_enough_picture_text(const std::optional<std::string>& text) {
    return text && base::utf8::count_chars(base::utf8::trim(*text)) >= kPictureTextMinChars;
}

}  // namespace

std::optional<RerankCandidate> rerank_candidate(core::SecondLookItem item) {
    RerankKey key{item.chunk_id, std::move(item.memory_id), static_cast<uint8_t>(item.part)};
    auto& material = item.material.value;
    if (auto* text = std::get_if<core::SecondLookMaterial::Text>(&material))
        return RerankCandidate{
            // The key is copied because key.tag is still read later in this initialiser; the
            // picture branch has no such use and moves it.
            key, RerankCandidate::Text{std::move(text->text), std::move(text->title), key.tag}};
    if (auto* picture = std::get_if<core::SecondLookMaterial::Picture>(&material))
        return RerankCandidate{
            std::move(key),
            RerankCandidate::Picture{std::move(picture->content_hash), std::move(picture->ocr_text),
                                     std::move(picture->original), std::move(picture->converter)}};
    return std::nullopt;
}

RerankWork rerank_candidates(std::vector<core::SecondLookItem> items) {
    RerankWork out;
    out.candidates.reserve(items.size());
    for (auto& item : items) {
        // Built with a copy of memory_id before the item is given away: rerank_candidate moves the
        // id out even when it then returns nothing, and unreadable needs it whole.
        RerankKey key{item.chunk_id, item.memory_id, static_cast<uint8_t>(item.part)};
        if (auto candidate = rerank_candidate(std::move(item)))
            out.candidates.push_back(std::move(*candidate));
        else
            out.unreadable.push_back(std::move(key));
    }
    return out;
}

RerankStart start_rerank_server(const std::optional<std::filesystem::path>& program,
                                const std::optional<std::filesystem::path>& models_dir) {
    if (!program || !models_dir) return {};
    return start_rerank_server(models::load_approved_manifest(), program, models_dir);
}

RerankStart start_rerank_server(
    const std::expected<models::ApprovedManifest, models::ModelError>& manifest,
    const std::optional<std::filesystem::path>& program,
    const std::optional<std::filesystem::path>& models_dir) {
    if (!program || !models_dir) return {};
    if (!manifest)
        return start_failed({InferenceError::Kind::InvalidManifest, manifest.error().detail()});
    const auto entry = [&](std::string_view id) -> const models::ModelFile* {
        auto it = std::find_if(manifest->models.begin(), manifest->models.end(),
                               [&](const models::ModelFile& m) { return m.id == id; });
        return it == manifest->models.end() ? nullptr : &*it;
    };
    const auto* model = entry(kRerankModelId);
    if (!model)
        return start_failed({InferenceError::Kind::UnknownModel, std::string(kRerankModelId)});
    const auto* vision = entry(kRerankVisionId);
    if (!vision)
        return start_failed({InferenceError::Kind::UnknownModel, std::string(kRerankVisionId)});
    const auto model_path = *models_dir / model->file;
    const auto vision_path = *models_dir / vision->file;
    auto server = start_verified_server(
        ServerKind::Rerank, *program, {{*model, model_path}, {*vision, vision_path}},
        [&](const auto& socket, const auto& key) {
            return rerank_server_args(model_path, vision_path, socket, key);
        });
    if (!server) return start_failed(server.error());
    return {std::make_shared<RerankServer>(std::move(*server)), std::nullopt};
}

// Scores one candidate and uses up its content: text is moved into the request, and a picture's
// original is consumed by reading it. The result keeps its default value, the same one
// file_missing files, unless a finite score comes back; a text's tag is set before scoring and so
// survives a failure.
RerankScore score_candidate(RerankScorer& server, std::string_view query,
                            RerankCandidate& candidate) {
    RerankScore out;
    std::optional<float> result;
    if (auto* text = std::get_if<RerankCandidate::Text>(&candidate.kind)) {
        out.tag = text->tag;
        RerankInput input = RerankText{std::move(text->title), std::move(text->text)};
        if (auto s = server.score(query, input)) result = *s;
        // The candidate's strings were moved into input, so they are wiped here; wiping the
        // candidate later would not reach them.
        auto& sent = std::get<RerankText>(input);
        base::wipe_text(sent.text);
        if (sent.title) base::wipe_text(*sent.title);
    } else {
        auto& picture = std::get<RerankCandidate::Picture>(candidate.kind);
        if (!picture.original) return out;
        auto bytes = core::read_verified_image(std::move(*picture.original), picture.content_hash,
                                               picture.converter.get());
        picture.original.reset();
        if (!bytes) return out;
        std::optional<float> alone;
        if (auto s = server.score(query, RerankPicture{bytes->span()})) alone = *s;
        result = alone;
        if (has_enough_picture_text(picture.ocr_text)) {
            RerankInput input = RerankPictureText{bytes->span(), std::move(*picture.ocr_text)};
            auto s = server.score(query, input);
            base::wipe_text(std::get<RerankPictureText>(input).text);
            if (s && std::isfinite(*s)) {
                // Two single-precision steps, in this order: the bonus for read text, then its
                // offset.
                float with_text = *s + 0.4f;
                with_text = with_text - 0.38f;
                out.tag = 1;
                // Picture alone 0.50 and with text 0.49 gives about 0.51, so the text wins;
                // picture alone 0.60 stays 0.60, yet the tag is 1 in both cases. An infinite alone
                // is kept out of the max, where it would win and then be dropped below.
                result = alone && std::isfinite(*alone) ? std::max(with_text, *alone) : with_text;
            }
        }
    }
    // The finite check comes before the clamp because std::clamp lets NaN through. The clamp
    // matters after the text bonus: a reply of 1.0 becomes about 1.02 and is cut to 1.0.
    if (!result || !std::isfinite(*result)) return out;
    out.missing = false;
    out.score = std::clamp(*result, 0.0f, 1.0f);
    return out;
}

bool Reranking::is_current_query(std::string_view query) {
    auto current = current_query.lock();
    return current && **current == query;
}

bool Reranking::may_start_second_look() {
    auto slot = server_slot.lock();
    if (!slot) return false;
    const auto* failed = std::get_if<RerankSlot::Failed>(&(**slot).state);
    if (!failed) return true;
    const SteadyTime now = seams_.now();
    // Only Failed holds a look back, and exactly the hold-off is long enough. A clock reading from
    // before the failure is refused. The state stays Failed until acquire_server replaces it.
    return now >= failed->at && now - failed->at >= kRerankFailureHoldOff;
}

// Returns a copy, so the caller reads it without the lock while workers go on filing. A query
// whose candidates all failed still has a map, of missing scores; an unknown query gives nothing.
std::optional<std::map<RerankKey, RerankScore>> Reranking::filed_scores(std::string_view query) {
    auto list = results.lock();
    if (!list) return std::nullopt;
    for (const auto& entry : **list)
        if (entry.query == query) return entry.scores;
    return std::nullopt;
}

void Reranking::file_missing(const std::string& query, std::span<const RerankKey> keys) {
    for (const RerankKey& key : keys) file_score(query, key, RerankScore{});
}

std::shared_ptr<RerankScorer> Reranking::acquire_server() {
    // A server that stopped is released once the lock is let go: its end waits for the process.
    std::shared_ptr<RerankScorer> stopped;
    {
        auto slot = server_slot.lock();
        if (!slot) return nullptr;
        auto& state = (**slot).state;
        if (auto* running = std::get_if<RerankSlot::Running>(&state)) {
            if (!running->server->has_exited()) {
                running->last_used = seams_.now();
                return running->server;
            }
            base::log::warn(kRerankRuntimeTarget,
                            "the second-look helper stopped; starting it again");
            // The reference is taken out before the state is overwritten; assigning over Running
            // would otherwise drop it with the lock held.
            stopped = std::move(running->server);
        }
        state = RerankSlot::Starting{};
    }
    stopped.reset();
    // The start (hashes, spawn, readiness) runs with the slot let go, so search's check and
    // the idle watch never wait for it; `run_lock` keeps it to one at a time.
    RerankStart started;
    try {
        started = seams_.start ? seams_.start(models_dir_)
                               : start_rerank_server(seams_.manifest(), find_inference_helper(),
                                                     models_dir_);
    } catch (...) {
        // A start that failed that way left nothing running: the next look starts afresh.
        if (auto slot = server_slot.lock()) (**slot).state = RerankSlot::Idle{};
        throw;
    }
    if (started.failure)
        base::log::error(kRerankRuntimeTarget, "the second-look helper failed to start",
                         {{"error", started.failure->message()}});
    auto slot = server_slot.lock();
    if (!slot) return nullptr;
    // The hold-off counts from here, the end of the failed start, so the time the start took does
    // not shorten it. With neither a server nor a failure the slot returns to Idle and no hold-off
    // applies.
    auto& state = (**slot).state;
    if (started.server)
        state = RerankSlot::Running{started.server, seams_.now()};
    else if (started.failure)
        state = RerankSlot::Failed{seams_.now()};
    else
        state = RerankSlot::Idle{};
    return started.server;
}

void Reranking::run_second_look(std::string query, std::vector<RerankCandidate> candidates) {
    // A panic is let out only once `run_lock` is let go and the query has left the pending list:
    // `run_lock` guards no value a failure could leave half-changed, so it must not be poisoned
    // and stop every later look, and a query left pending would show as being refined for good.
    std::exception_ptr panic;
    if (auto run = run_lock.lock()) {
        try {
            second_look(query, candidates);
        } catch (...) {
            panic = std::current_exception();
        }
        // Covers candidates that did not reach the queue: the query was replaced, no server came,
        // or something threw first.
        for (auto& candidate : candidates) wipe_candidate(candidate);
    }
    if (auto pending = pending_queries.lock()) std::erase(**pending, query);
    if (panic) std::rethrow_exception(panic);
}

void Reranking::second_look(const std::string& query, std::vector<RerankCandidate>& candidates) {
    std::shared_ptr<RerankScorer> server;
    // The query may have changed while this look waited for run_lock, so it is checked before a
    // costly start.
    if (is_current_query(query)) server = acquire_server();
    if (!server) return;
    Queue queue(std::move(candidates));
    {
        // Workers borrow query, server and queue from this frame, so they are joined before the
        // block ends. If no thread could be made, the candidates stay in the queue unscored and
        // are wiped below.
        std::vector<std::thread> workers;
        workers.reserve(kRerankWorkers);
        for (std::size_t i = 0; i < kRerankWorkers; ++i) {
            try {
                workers.emplace_back(
                    [this, &query, &server, &queue] { rerank_worker(query, *server, queue); });
            } catch (const std::system_error&) {
                break;  // work with the threads there are
            }
        }
        for (auto& worker : workers) worker.join();
    }
    // Idle time counts from the end of the look, not from when the server was handed out. The idle
    // watch may have emptied the slot meanwhile; the local reference kept the server alive.
    if (auto slot = server_slot.lock())
        if (auto* running = std::get_if<RerankSlot::Running>(&(**slot).state))
            running->last_used = seams_.now();
    if (auto left = queue.lock())
        for (auto& candidate : **left) wipe_candidate(candidate);
}

void Reranking::rerank_worker(const std::string& query, RerankScorer& server, Queue& queue) {
    for (;;) {
        // Checked between candidates only: one being scored when the query changes is finished and
        // still filed under its own query.
        if (!is_current_query(query)) return;
        std::optional<RerankCandidate> next;
        {
            auto q = queue.lock();
            if (!q || (**q).empty()) return;
            next = std::move((**q).back());
            (**q).pop_back();
        }
        RerankScore score = score_candidate(server, query, *next);
        wipe_candidate(*next);
        file_score(query, next->key, score);
    }
}

void Reranking::file_score(const std::string& query, const RerankKey& key, RerankScore score) {
    auto list = results.lock();
    if (!list) return;
    for (auto& entry : **list) {
        // Replacing a score leaves the entry at its place in the list, so a full list drops the
        // query that was filed first, not the one least recently used.
        if (entry.query == query) {
            entry.scores[key] = score;
            return;
        }
    }
    while ((**list).size() >= kMaxScoredQueries) (**list).pop_front();
    (**list).push_back(ScoredQuery{query, {{key, score}}});
}

void Reranking::idle_watch_tick() {
    // Stopped after the lock is let go: the server's end waits for its process.
    std::shared_ptr<RerankScorer> idle_server;
    {
        auto slot = server_slot.lock();
        if (!slot) return;
        auto& state = (**slot).state;
        auto* running = std::get_if<RerankSlot::Running>(&state);
        if (!running) return;
        const auto idle = seams_.now() - running->last_used;
        const auto whole = std::chrono::floor<std::chrono::seconds>(idle);
        // Stops only after strictly more than the limit: exactly the limit is kept, one nanosecond
        // over is not. floor rounds a negative idle time down, so a clock behind last_used keeps
        // the server.
        if (!(whole > kRerankIdleLimit || (whole == kRerankIdleLimit && idle > whole))) return;
        idle_server = std::move(running->server);
        state = RerankSlot::Idle{};
    }
}

void Reranking::reranker_idle_watch() {
    for (;;) {
        seams_.sleep(kRerankIdleTick);
        idle_watch_tick();
    }
}

}  // namespace fennu::inference
