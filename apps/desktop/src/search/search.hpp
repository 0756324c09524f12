#pragma once
// The search-side commands of the main window and the quick-search panel: search by words,
// patterns and meaning with the second look, similar and related memories, the timeline and the
// recently opened items. Each body reads the library under the AppState lock, but for the word
// search, which reads on the library's read-only connections without it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/search_stamp.hpp"
#include "app/state.hpp"
#include "bridge/command_args.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/inference/rerank_runtime.hpp"
#include "fennu/inference/search_runtime.hpp"
#include "search/records.hpp"

namespace fennu::desktop::search {

inline constexpr std::string_view kCommandsTarget = "fennu_desktop_lib::commands";
inline constexpr std::string_view kTimelineTarget = "fennu_desktop_lib::timeline";
inline constexpr std::string_view kPaletteTarget = "fennu_desktop_lib::palette";
inline constexpr std::string_view kRerankTarget = "fennu_desktop_lib::rerank_runtime";

inline constexpr uint32_t kMaxLimit = 50;
inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::size_t kTimelinePage = 200;
inline constexpr std::size_t kMaxSimilar = 50;
inline constexpr float kSimilarFloor = 0.64f;
inline constexpr std::size_t kMaxRelated = 3;
inline constexpr float kRelatedFloor = 0.74f;
inline constexpr float kRelatedMargin = 0.03f;
inline constexpr std::size_t kMaxRecent = 10;
inline constexpr std::size_t kMeaningFirstKept = 10;
inline constexpr std::size_t kMeaningMaxKept = 20;

// What the commands take from the application; tests give fakes and their own clocks.
struct SearchSeams {
    std::function<inference::EmbeddingStatus()> embedding_status;
    // Wall-clock milliseconds since 1970.
    std::function<int64_t()> now_ms;
    // Starts a short-lived thread that the application joins at quit.
    std::function<void(std::string name, std::function<void()> work)> start_thread;
    // Whether the second look's model files are in place.
    std::function<bool()> second_look_models_ready;
    std::chrono::milliseconds vector_wait{2000};
    // Called as the word search starts, with the library lock let go; tests hold the search here.
    std::function<void()> words_unlocked;
};

class SearchCommands {
  public:
    // `reranking` may be null: no second look then.
    SearchCommands(app::AppState& state, std::shared_ptr<inference::Reranking> reranking,
                   indexing::SearchStamp& stamp, SearchSeams seams)
        : state_(state),
          reranking_(std::move(reranking)),
          stamp_(stamp),
          seams_(std::move(seams)) {}

    Json search_memories(const bridge::args::SearchMemories& args);
    Json find_similar(const std::string& id);
    Json related_memories(const std::string& id);
    Json timeline(bridge::TimelineFilter filter,
                  const std::optional<bridge::TimelineCursor>& after);
    Json recent_memories(const std::vector<std::string>& ids);

  private:
    struct VectorStep;
    struct LookStep;
    struct Job;

    void stamp_search();
    VectorStep query_vector(const std::shared_ptr<inference::EmbeddingServer>& runtime,
                            const std::string& text, uint64_t sequence);
    LookStep second_look(core::Library& library, const core::FeatureSwitches* switches,
                         const std::string& text, const std::vector<core::MeaningHit>& chosen);
    Json run_search(const Job& job);

    app::AppState& state_;
    std::shared_ptr<inference::Reranking> reranking_;
    indexing::SearchStamp& stamp_;
    SearchSeams seams_;
};

}  // namespace fennu::desktop::search
