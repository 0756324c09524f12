/*
 * Turns the text of a search into a vector, taken from the library's recent queries if it is there
 * and otherwise computed by the embedding server and then remembered. query_embedding_worker runs
 * one job through embed_search_query, takes its text off the pending list and hands the outcome to
 * a QueryReply, on which another thread can wait for a limited time. A process-wide lock lets one
 * embedding run at a time. The app lock is held for the lookup and again for the storing, but not
 * while the model works.
 */
#include "fennu/inference/query_embedding.hpp"

#include <algorithm>

#include "fennu/base/log.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/vector_index.hpp"
#include "fennu/inference/search_runtime.hpp"

namespace fennu::inference {

namespace {

base::PoisonableMutex<int>& query_embedding_lock() {
    static base::PoisonableMutex<int> lock(0);
    return lock;
}

}  // namespace

std::atomic<uint64_t>& search_sequence() {
    static std::atomic<uint64_t> sequence{0};
    return sequence;
}

base::PoisonableMutex<std::vector<std::string>>& pending_query_embeddings() {
    static base::PoisonableMutex<std::vector<std::string>> pending;
    return pending;
}

QueryLookup lookup_query_vector(AppLibrary& app, const EmbeddingServer& runtime,
                                std::string_view text) {
    auto state = app.lock();
    if (!state || !**state) return QueryNotWanted{};
    core::Library& library = ***state;
    auto switches = core::load_feature_switches(library);
    if (!switches ||
        (switches->is_off(core::Feature::Meaning) && switches->is_off(core::Feature::Visual)))
        return QueryNotWanted{};
    const std::string key = runtime.model_key();
    auto index = core::VectorIndex::lock(library);
    // Vectors of different models cannot be compared, so an index built with another key holds
    // nothing usable for this text.
    if (index->model_key() != key) return QueryNotCached{};
    // Only an exactly equal text matches. The last member is false for a vector found here and
    // true for one that embed_search_query has just made.
    for (const auto& recent : index->recent_queries())
        if (recent.text == text) return QueryFound{core::QueryVector{key, recent.vector, false}};
    return QueryNotCached{};
}

std::optional<core::QueryVector> embed_search_query(AppLibrary& app, const EmbeddingServer& runtime,
                                                    std::string_view text,
                                                    std::optional<uint64_t> search) {
    auto held = query_embedding_lock().lock();
    if (!held) return std::nullopt;
    // Checked after the lock is gained, so a search that was overtaken while it queued gives up
    // before the model is asked. Without a number the check is skipped.
    if (search && *search != search_sequence().load()) return std::nullopt;
    auto found = lookup_query_vector(app, runtime, text);
    if (auto* f = std::get_if<QueryFound>(&found)) return std::move(f->vector);

    const auto began = std::chrono::steady_clock::now();
    std::optional<core::QueryVector> made;
    std::string failure;
    auto raw = runtime.embed(EmbedQuery{std::string(text)});
    if (raw) {
        auto normal = core::normalize_embedding(runtime, *raw);
        if (normal)
            made = core::QueryVector{runtime.model_key(), std::move(*normal), true};
        else
            failure = normal.error().message();
    } else {
        failure = core::LibraryError(raw.error()).message();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // The clock starts after the lock and the lookup, so time spent queueing does not count as
    // slowness.
    if (took > std::chrono::seconds(1))
        base::log::warn(
            kSearchRuntimeTarget, "the search helper was slow to read a search",
            {{"ms", std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count())}});
    if (!made) {
        base::log::warn(kSearchRuntimeTarget, "the search helper could not read a search",
                        {{"error", failure}});
        return std::nullopt;
    }
    // The library may have been closed while the model worked; the vector is then returned but not
    // kept.
    if (auto state = app.lock(); state && **state) {
        if (auto kept = core::remember_query_vector(***state, made->model_key, text, made->values);
            !kept)
            base::log::warn(kSearchRuntimeTarget, "could not keep a search's vector",
                            {{"error", kept.error().message()}});
    }
    return made;
}

void QueryReply::send(std::optional<core::QueryVector> outcome) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
    }
    ready_.notify_all();
}

// An empty outer optional means the time ran out, an empty inner one that the worker ended without
// a vector. The predicate also catches a send that came before the wait.
std::optional<std::optional<core::QueryVector>> QueryReply::wait_for(
    std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
    return outcome_;
}

void query_embedding_worker(QueryEmbeddingJob job) {
    auto outcome = embed_search_query(*job.app, *job.runtime, job.text, job.search);
    // Done before the send, so whoever receives the reply no longer finds this text pending. The
    // reply goes out even if this lock fails, or the waiter would sit out its limit.
    if (auto pending = pending_query_embeddings().lock()) {
        auto& list = **pending;
        list.erase(std::remove(list.begin(), list.end(), job.text), list.end());
    }
    job.reply->send(std::move(outcome));
}

}  // namespace fennu::inference
