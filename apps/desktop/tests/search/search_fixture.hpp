/*
 * Sets up what the search tests share: SearchFixture builds SearchCommands over a generated
 * library and passes it seams that read the clock, embedding status and thread starter from the
 * fixture. A test inserts rows through the helpers, calls search(), which runs the real command,
 * and then join() to wait for the background work that search started. Second looks end up in
 * FakeScorer, which answers from a table. Some settings are copied when the commands are built, so
 * changing them needs a remake().
 */
#pragma once
// A generated library behind an AppState, an injected clock, threads the test joins, a fake
// embedding runtime (no process unless a test starts the fake server) and a fake second look.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "fennu/core/vector_index.hpp"
#include "fennu/inference/embedding.hpp"
#include "fennu/inference/rerank_runtime.hpp"
#include "meaning_test_support.hpp"
#include "search/search.hpp"
#include "test_support.hpp"

namespace fennu::desktop::search::testing {

using Json = nlohmann::ordered_json;

// Scores each passage by a table of its text; counts calls and can be held until released, so a
// test decides what happens while a look is under way whatever the machine's load.
struct FakeScorer final : inference::RerankScorer {
    // Filled before the search that uses it: second-look threads read this map without taking
    // gate_mutex.
    std::map<std::string, float> by_text;
    std::atomic<int> calls{0};
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false;
    void hold() {
        std::lock_guard lock(gate_mutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard lock(gate_mutex);
            held = false;
        }
        gate.notify_all();
    }
    bool has_exited() override { return false; }
    std::expected<float, inference::InferenceError> score(
        std::string_view, const inference::RerankInput& in) override {
        // Counted before the gate, so a call that is still held already shows in `calls`.
        ++calls;
        {
            std::unique_lock lock(gate_mutex);
            gate.wait(lock, [&] { return !held; });
        }
        if (auto* t = std::get_if<inference::RerankText>(&in)) {
            auto it = by_text.find(t->text);
            if (it != by_text.end()) return it->second;
        }
        // Images and texts missing from the table get this middling score.
        return 0.5f;
    }
};

// The id of memory n: a fixed UUID form with n in its last digits.
inline std::string memory_id(int n) {
    // 24 characters of prefix, 12 digits and the closing zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A unit vector whose cosine with unit_vector(0) is `score`.
inline std::vector<float> vector_scoring(float score) {
    // For a score of 0.8 this is sqrt(1 / 0.64 - 1) = 0.75, and (1, 0.75) scaled to length 1 has
    // 0.8 as its first part. The score must lie above 0 and at most 1: zero divides by zero, more
    // than 1 gives NaN, and squaring loses a minus sign.
    const float tilt = std::sqrt(1.0f / (score * score) - 1.0f);
    return core::testing::unit_vector(0, 1, tilt);
}

class SearchFixture {
  public:
    core::testing::TestLibrary files;
    app::AppState state{files.open(), std::nullopt, std::nullopt};
    indexing::SearchStamp stamp;
    // Stands still unless a test moves it, so a stamp can be compared with it exactly.
    std::atomic<int64_t> now{1'700'000'000'000};
    std::shared_ptr<FakeScorer> scorer = std::make_shared<FakeScorer>();
    std::shared_ptr<inference::Reranking> reranking;
    // Ready, but with no process behind the server. Searches by meaning here therefore use query
    // texts given to remember() first.
    inference::EmbeddingStatus status{inference::EmbeddingStatus::Kind::Ready,
                                      std::make_shared<inference::EmbeddingServer>(
                                          nullptr, std::string(core::testing::kModel), 256)};
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    int started = 0;
    // Copied into the seams by remake(), as is words_unlocked; setting either one later has no
    // effect on the commands already built.
    std::chrono::milliseconds vector_wait{2000};
    std::function<void()> words_unlocked;
    // Declared last, so it is destroyed before the state, stamp and reranking it was built from.
    std::unique_ptr<SearchCommands> commands;

    SearchFixture() {
        inference::RerankSeams seams;
        seams.start = [scorer = scorer](const auto&) { return inference::RerankStart{scorer, {}}; };
        reranking = std::make_shared<inference::Reranking>(std::nullopt, std::move(seams));
        remake();
        with_library([](core::Library& lib) {
            (void)core::VectorIndex::lock(lib)->refresh(lib.conn(), core::testing::kModel, 100);
        });
    }
    // Background work uses the members through `this`, so it has to end before they go, and a
    // std::thread destroyed while joinable ends the process. A scorer still held at this point
    // would block here for good.
    ~SearchFixture() { join(); }

    // Builds new commands from the present members. The status and the clock are read through
    // `this` at each call, so they can change without a remake; reranking, vector_wait and
    // words_unlocked are taken as they are now.
    void remake() {
        SearchSeams seams;
        seams.embedding_status = [this] { return status; };
        seams.now_ms = [this] { return now.load(); };
        seams.start_thread = [this](std::string, std::function<void()> work) {
            std::lock_guard lock(threads_mutex);
            ++started;
            threads.emplace_back(std::move(work));
        };
        seams.second_look_models_ready = [] { return true; };
        seams.vector_wait = vector_wait;
        seams.words_unlocked = words_unlocked;
        commands = std::make_unique<SearchCommands>(state, reranking, stamp, std::move(seams));
    }

    // Takes the list out under the mutex but joins outside it, because running work may itself
    // start a thread and needs the same mutex. The loop goes round again for threads added
    // meanwhile and ends once the list is found empty.
    void join() {
        for (;;) {
            std::vector<std::thread> now_running;
            {
                std::lock_guard lock(threads_mutex);
                now_running.swap(threads);
            }
            if (now_running.empty()) return;
            for (auto& t : now_running) t.join();
        }
    }

    // The access object lives until f returns, so the library stays locked for the whole call.
    // Without an open library value() throws.
    void with_library(const std::function<void(core::Library&)>& f) {
        auto access = state.lock_library().value();
        f(***&access);
    }

    void exec(std::string_view sql) {
        with_library([&](core::Library& lib) {
            if (!lib.conn().execute_batch(sql)) throw std::runtime_error(std::string(sql));
        });
    }

    // The id doubles as the content hash, so different memories never share one. Leaving out
    // taken_at stores NULL.
    void add_memory(std::string_view id, std::string_view type, std::optional<std::string> title,
                    int64_t captured_at, std::optional<int64_t> taken_at = std::nullopt) {
        with_library([&](core::Library& lib) {
            auto stmt = lib.conn().prepare(
                "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
                "updated_at, title, taken_at) VALUES (?1, ?2, ?1, 0, ?3, 0, ?4, ?5)");
            if (!stmt || !stmt->bind(1, id)
                              .bind(2, type)
                              .bind(3, captured_at)
                              .bind(4, title)
                              .bind(5, taken_at)
                              .run())
                throw std::runtime_error("memory");
        });
    }

    // The ordinal is the number of chunks the memory already has: 0 for the first, 1 for the
    // second. The row id is read under the same lock as the insert, before another helper can
    // insert anything.
    int64_t add_chunk(std::string_view memory_id, std::string_view text,
                      std::string_view kind = "body") {
        int64_t id = 0;
        with_library([&](core::Library& lib) {
            auto stmt = lib.conn().prepare(
                "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES (?1, ?2, "
                "(SELECT COUNT(*) FROM chunks WHERE memory_id = ?1), ?3)");
            if (!stmt || !stmt->bind(1, memory_id).bind(2, kind).bind(3, text).run())
                throw std::runtime_error("chunk");
            id = lib.conn().last_insert_rowid();
        });
        return id;
    }

    // `values` needs 256 entries, since the dimension is written as a constant. A chunk of nullopt
    // stores NULL.
    void add_vector(std::string_view memory_id, std::optional<int64_t> chunk,
                    const std::vector<float>& values) {
        with_library([&](core::Library& lib) {
            auto stmt = lib.conn().prepare(
                "INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) "
                "VALUES (?1, 'text', ?2, ?3, 256, ?4)");
            const auto blob = core::testing::vector_blob(values);
            if (!stmt || !stmt->bind(1, memory_id)
                              .bind(2, chunk)
                              .bind(3, core::testing::kModel)
                              .bind_blob(4, blob)
                              .run())
                throw std::runtime_error("embedding");
        });
    }

    // A document with one passage whose vector scores `score` against unit_vector(0).
    int64_t add_chunk_memory(int n, const std::string& text, float score,
                             int64_t captured_at = 1000) {
        // The memory goes in first, then its chunk, whose row id the vector then refers to.
        add_memory(memory_id(n), "document", "Memory " + std::to_string(n), captured_at);
        const int64_t chunk = add_chunk(memory_id(n), text);
        add_vector(memory_id(n), chunk, vector_scoring(score));
        return chunk;
    }

    // A query text whose vector is already among the recent queries.
    void remember(std::string_view text, const std::vector<float>& values) {
        with_library([&](core::Library& lib) {
            core::VectorIndex::lock(lib)->remember(core::testing::kModel, text, values);
        });
    }

    Json search(std::string query, uint32_t limit = 20,
                std::optional<bridge::DateRange> range = std::nullopt,
                std::optional<bool> match_case = std::nullopt) {
        return commands->search_memories({std::move(query), limit, range, match_case});
    }
};

// A failed reply has no "hits", so at() throws instead of passing it off as an empty result.
inline std::vector<std::string> hit_ids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& h : reply.at("hits")) out.push_back(h.at("id").get<std::string>());
    return out;
}

}  // namespace fennu::desktop::search::testing
