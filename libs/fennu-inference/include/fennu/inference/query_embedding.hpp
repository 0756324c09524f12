#pragma once
// The vector of a search text: from the library's recent queries, else from the embedding server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fennu/base/poison.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/meaning_search.hpp"
#include "fennu/inference/embedding.hpp"

namespace fennu::inference {

// The open library, if any, behind the application's lock.
using AppLibrary = base::PoisonableMutex<std::optional<core::Library>>;

struct QueryFound {
    core::QueryVector vector;
};
struct QueryNotWanted {};
struct QueryNotCached {};
using QueryLookup = std::variant<QueryFound, QueryNotWanted, QueryNotCached>;

// Number of the latest interactive search.
std::atomic<uint64_t>& search_sequence();
// Search texts whose embedding job is under way.
base::PoisonableMutex<std::vector<std::string>>& pending_query_embeddings();

QueryLookup lookup_query_vector(AppLibrary& app, const EmbeddingServer& runtime,
                                std::string_view text);

// One at a time; with a search number, nothing when a newer search has begun.
std::optional<core::QueryVector> embed_search_query(AppLibrary& app, const EmbeddingServer& runtime,
                                                    std::string_view text,
                                                    std::optional<uint64_t> search);

// The one-message reply of a query-embedding job; the search waits on it with a deadline.
class QueryReply {
  public:
    void send(std::optional<core::QueryVector> outcome);
    // Nothing when no reply came in time; otherwise the outcome (which may itself be empty).
    std::optional<std::optional<core::QueryVector>> wait_for(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<std::optional<core::QueryVector>> outcome_;
};

struct QueryEmbeddingJob {
    AppLibrary* app;
    std::shared_ptr<EmbeddingServer> runtime;
    std::string text;
    uint64_t search;
    std::shared_ptr<QueryReply> reply;
};

void query_embedding_worker(QueryEmbeddingJob job);

}  // namespace fennu::inference
