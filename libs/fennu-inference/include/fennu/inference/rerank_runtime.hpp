#pragma once
// The second look: starts the re-ranking server on demand, scores the closest hits of the latest
// search on four threads, files every score under its query text the moment it is made, and
// stops the server after ten minutes without use.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fennu/base/poison.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/core/stored_file.hpp"
#include "fennu/inference/rerank.hpp"
#include "fennu/inference/search_runtime.hpp"

namespace fennu::inference {

inline constexpr std::string_view kRerankRuntimeTarget = "fennu_inference::rerank_runtime";
inline constexpr std::size_t kMaxScoredQueries = 32;
inline constexpr std::size_t kRerankWorkers = 4;
inline constexpr std::size_t kPictureTextMinChars = 20;
inline constexpr std::chrono::seconds kRerankIdleTick{30};
inline constexpr std::chrono::seconds kRerankIdleLimit{600};
inline constexpr std::chrono::seconds kRerankFailureHoldOff{600};

using SteadyTime = std::chrono::steady_clock::time_point;

// Identity under which a score is filed, compared field by field. From search material: the
// chunk id, the memory id and the vector part.
struct RerankKey {
    std::optional<int64_t> number;
    std::string text;
    uint8_t tag = 0;

    auto operator<=>(const RerankKey&) const = default;
};

struct RerankScore {
    bool missing = true;  // no score could be made
    // A text candidate's own tag; for a picture 1 when its recognised text was judged too.
    uint8_t tag = 0;
    float score = 0.0f;  // in [0, 1] unless missing

    bool operator==(const RerankScore&) const = default;
};

struct ScoredQuery {
    std::string query;
    std::map<RerankKey, RerankScore> scores;
};

struct RerankCandidate {
    struct Text {
        std::string text;
        std::optional<std::string> title;
        uint8_t tag = 0;
    };
    struct Picture {
        std::string content_hash;
        std::optional<std::string> ocr_text;
        std::shared_ptr<core::StoredFile> original;
        std::shared_ptr<core::ImageConverter> converter;
    };
    RerankKey key;
    std::variant<Text, Picture> kind;
};

// The candidate for one item of search material; none for material the second look cannot read.
std::optional<RerankCandidate> rerank_candidate(core::SecondLookItem item);

struct RerankWork {
    std::vector<RerankCandidate> candidates;
    // The items with nothing to read (a meta passage, a picture that cannot be opened): they
    // can never be scored, so they are filed as missing rather than asked for again.
    std::vector<RerankKey> unreadable;
};
RerankWork rerank_candidates(std::vector<core::SecondLookItem> items);

struct RerankSlot {
    struct Idle {};
    struct Running {
        std::shared_ptr<RerankScorer> server;
        SteadyTime last_used;
    };
    struct Failed {
        SteadyTime at;
    };
    // A start is under way with the slot's lock let go; only the second-look thread starts one.
    struct Starting {};
    std::variant<Idle, Running, Failed, Starting> state;
};

// One start attempt: a server, a failure to log and hold off on, or neither when the server
// program or the model folder is missing (nothing to report, nothing to hold off).
struct RerankStart {
    std::shared_ptr<RerankScorer> server;
    std::optional<InferenceError> failure;
};

// The whole start: manifest entries, file verification, socket folder, server and readiness.
RerankStart start_rerank_server(const std::optional<std::filesystem::path>& program,
                                const std::optional<std::filesystem::path>& models_dir);
// The same with a model list of its own (a test's, under automation).
RerankStart start_rerank_server(
    const std::expected<models::ApprovedManifest, models::ModelError>& manifest,
    const std::optional<std::filesystem::path>& program,
    const std::optional<std::filesystem::path>& models_dir);

// What tests replace: the start (scoring goes through the server it gives), the idle watch's
// sleep and the monotonic clock. Without a start of its own, the whole start runs on the model
// list `manifest` gives.
struct RerankSeams {
    std::function<RerankStart(const std::optional<std::filesystem::path>&)> start;
    std::function<std::expected<models::ApprovedManifest, models::ModelError>()> manifest =
        models::load_approved_manifest;
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
    };
    std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// The second-look state the application owns for its whole life. Each part has its own lock;
// search sets `current_query`, adds to `pending_queries` and reads `results` directly.
class Reranking {
  public:
    using Seams = RerankSeams;

    explicit Reranking(std::optional<std::filesystem::path> models_dir)
        : Reranking(std::move(models_dir), Seams()) {}
    Reranking(std::optional<std::filesystem::path> models_dir, Seams seams)
        : models_dir_(std::move(models_dir)), seams_(std::move(seams)) {}
    Reranking(const Reranking&) = delete;
    Reranking& operator=(const Reranking&) = delete;

    base::PoisonableMutex<std::deque<ScoredQuery>> results;  // oldest first, at most 32
    base::PoisonableMutex<std::monostate> run_lock;          // one second look at a time
    base::PoisonableMutex<RerankSlot> server_slot;
    base::PoisonableMutex<std::vector<std::string>> pending_queries;
    base::PoisonableMutex<std::string> current_query;

    // Exact byte comparison; false when that lock is poisoned.
    bool is_current_query(std::string_view query);
    // False while the last start failed less than 600 s ago (or the time since cannot be told),
    // and when the slot lock is poisoned: the check search makes before a second look. Never
    // waits for a start under way.
    bool may_start_second_look();
    // A copy of the scores filed for the query; none without an entry or with a poisoned lock.
    std::optional<std::map<RerankKey, RerankScore>> filed_scores(std::string_view query);
    // Files a missing score under the query for each key.
    void file_missing(const std::string& query, std::span<const RerankKey> keys);

    // The body of the second-look thread. Everything it learns is filed in `results`; the query
    // leaves `pending_queries` at the end whatever happens. A start that throws leaves the slot
    // idle for the next look, and the throw goes on once the query has left the list.
    void run_second_look(std::string query, std::vector<RerankCandidate> candidates);

    // One pass of the idle watch: stops a server unused for more than 600 s.
    void idle_watch_tick();
    // Every 30 s, forever.
    [[noreturn]] void reranker_idle_watch();

  private:
    using Queue = base::PoisonableMutex<std::vector<RerankCandidate>>;

    std::shared_ptr<RerankScorer> acquire_server();
    // The look itself, with `run_lock` held; what it does not take of `candidates` is wiped after.
    void second_look(const std::string& query, std::vector<RerankCandidate>& candidates);
    void rerank_worker(const std::string& query, RerankScorer& server, Queue& queue);
    void file_score(const std::string& query, const RerankKey& key, RerankScore score);

    std::optional<std::filesystem::path> models_dir_;
    Seams seams_;
};

// Scores one candidate as the second look does: the picture rules, clamping, and a missing
// score for anything that failed or is not finite. Consumes the candidate's picture file.
RerankScore score_candidate(RerankScorer& server, std::string_view query,
                            RerankCandidate& candidate);

}  // namespace fennu::inference
