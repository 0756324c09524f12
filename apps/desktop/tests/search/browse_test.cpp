/*
 * Drives the browsing commands (timeline, recent, similar and related memories) against a test
 * library and checks the JSON they return. Each test first stores memories with chosen ids, times
 * or scores, then calls a command and compares ids, order or the exact serialized reply. The
 * timeline is read page by page, with the last item of one page becoming the cursor for the next.
 * The similarity tests store memory 0 first and number the others from 1 in the order of their
 * scores.
 */
#include <gtest/gtest.h>

#include <set>

#include "fennu/core/forget.hpp"
#include "search_fixture.hpp"

namespace fennu::desktop::search {
namespace {

using testing::memory_id;
using testing::vector_scoring;
using Filter = bridge::TimelineFilter;

class BrowseTest : public ::testing::Test, public testing::SearchFixture {
  protected:
    // Keeps the order of the list, so comparing the result with a vector checks ranking as well as
    // membership. A missing or non-string id throws and fails the test.
    std::vector<std::string> ids_of(const Json& list) {
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item.at("id").get<std::string>());
        return out;
    }
    // Related pairs of the seed memory 0 with the given scores, memories 1, 2, ...
    void seed_with(const std::vector<float>& scores) {
        add_chunk_memory(0, "seed", 1.0f);
        // The score at index i belongs to memory i + 1, because id 0 is taken by the seed.
        for (std::size_t i = 0; i < scores.size(); ++i)
            add_chunk_memory(static_cast<int>(i) + 1, "other " + std::to_string(i), scores[i]);
    }
};

TEST_F(BrowseTest, TimelinePagesCoverEveryMemoryOnceWithTiesById) {
    // 450 memories over 150 distinct times: three share each time.
    for (int i = 0; i < 450; ++i) add_memory(memory_id(i), "document", std::nullopt, 1000 + i / 3);
    std::vector<std::string> seen;
    // An empty cursor asks for the first page.
    std::optional<bridge::TimelineCursor> after;
    std::vector<std::pair<std::size_t, bool>> pages;
    for (;;) {
        const Json page = commands->timeline(Filter::all, after);
        ASSERT_EQ(page.at("state"), "page");
        const auto& items = page.at("items");
        pages.emplace_back(items.size(), page.at("more").get<bool>());
        for (const auto& item : items) seen.push_back(item.at("id").get<std::string>());
        if (!page.at("more").get<bool>()) break;
        const auto& last = items.back();
        // The time alone can't mark the position, since a page may end inside a group of equal
        // times. The first page ends with memory 250 at time 1083, and memory 249 at the same time
        // must open the next one; the id settles this.
        after = bridge::TimelineCursor{last.at("capturedAt").get<int64_t>(),
                                       last.at("id").get<std::string>()};
    }
    EXPECT_EQ(pages,
              (std::vector<std::pair<std::size_t, bool>>{{200, true}, {200, true}, {50, false}}));
    // The total together with the distinct count rules out both repeated and skipped memories at
    // page borders.
    EXPECT_EQ(seen.size(), 450u);
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 450u);
    // Newest first; within one time the larger id first.
    EXPECT_EQ(seen[0], memory_id(449));
    EXPECT_EQ(seen[1], memory_id(448));
    EXPECT_EQ(seen[3], memory_id(446));
}

TEST_F(BrowseTest, TimelineEdges) {
    EXPECT_EQ(commands->timeline(Filter::all, std::nullopt).dump(),
              R"({"state":"page","items":[],"more":false})");
    // Exactly 200 memories fill one page with nothing after it, so a full page by itself must not
    // set "more".
    for (int i = 0; i < 200; ++i) add_memory(memory_id(i), "document", std::nullopt, 10 + i);
    EXPECT_FALSE(commands->timeline(Filter::all, std::nullopt).at("more").get<bool>());
    // Time 5 is older than the other times, 10 to 209, so this memory is the one left for a second
    // page.
    add_memory(memory_id(200), "document", std::nullopt, 5);
    EXPECT_TRUE(commands->timeline(Filter::all, std::nullopt).at("more").get<bool>());
}

TEST_F(BrowseTest, TimelineFiltersPlacesPhotosAtTheirTimeTakenAndSkipsUnknownKinds) {
    add_memory(memory_id(1), "audio", "a", 100);
    add_memory(memory_id(2), "video", "v", 200);
    add_memory(memory_id(3), "image", "old photo", 9000, 50);
    add_memory(memory_id(4), "screenshot", "s", 300);
    add_memory(memory_id(5), "voice_note", "n", 400);
    add_memory(memory_id(6), "document", "d", 500);
    // A kind this version does not know, as a newer one might have written.
    exec(
        "PRAGMA ignore_check_constraints = ON; INSERT INTO memories (id, source_type, "
        "content_hash, created_at, captured_at, updated_at) VALUES "
        "('00000000-0000-4000-8000-000000000007', 'hologram', 'h', 0, 600, 0); "
        "PRAGMA ignore_check_constraints = OFF");
    // Memory 3 comes last under "all" because its second time, 50, decides its place and not 9000.
    // The unknown kind at time 600 would otherwise come first.
    const std::vector<std::pair<Filter, std::vector<std::string>>> cases = {
        {Filter::all,
         {memory_id(6), memory_id(5), memory_id(4), memory_id(2), memory_id(1), memory_id(3)}},
        {Filter::recordings, {memory_id(2), memory_id(1)}},
        {Filter::photos, {memory_id(3)}},
        {Filter::screenshots, {memory_id(4)}},
        {Filter::voiceNotes, {memory_id(5)}},
        {Filter::documents, {memory_id(6)}},
    };
    for (const auto& [filter, expected] : cases) {
        SCOPED_TRACE(std::string(bridge::name_of(filter)));
        EXPECT_EQ(ids_of(commands->timeline(filter, std::nullopt).at("items")), expected);
    }
    EXPECT_EQ(
        commands->timeline(Filter::voiceNotes, std::nullopt).dump(),
        R"({"state":"page","items":[{"id":"00000000-0000-4000-8000-000000000005","sourceType":"voice_note","title":"n","application":null,"capturedAt":400,"takenAt":null,"place":null}],"more":false})");
}

TEST_F(BrowseTest, RecentMemoriesKeepsTenValidIdsInOrderAndLeavesOutForgottenOnes) {
    // Times rise with the index, so a newest-first reply would be told apart from one that keeps
    // the caller's order.
    for (int i = 0; i < 12; ++i) add_memory(memory_id(i), "video", std::nullopt, i);
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(memory_id(i));
    EXPECT_EQ(ids_of(commands->recent_memories(twelve)),
              std::vector<std::string>(twelve.begin(), twelve.begin() + 10));

    std::vector<std::string> with_invalid = twelve;
    with_invalid.insert(with_invalid.begin() + 3, "not-an-id");
    // The invalid entry must not use up one of the ten places: if it did, the last id would be
    // memory 8.
    EXPECT_EQ(ids_of(commands->recent_memories(with_invalid)).back(), memory_id(9));

    exec("DELETE FROM memories WHERE id = '00000000-0000-4000-8000-000000000001'");
    EXPECT_EQ(ids_of(commands->recent_memories({memory_id(2), memory_id(1), memory_id(0)})),
              (std::vector{memory_id(2), memory_id(0)}));
    EXPECT_EQ(
        commands->recent_memories({memory_id(0)}).dump(),
        R"([{"id":"00000000-0000-4000-8000-000000000000","sourceType":"video","title":null,"application":null,"capturedAt":0,"takenAt":null,"place":null}])");
    // Invalid ids are dropped without an error, even when none remain.
    EXPECT_EQ(commands->recent_memories({"x", ""}).dump(), "[]");
}

TEST_F(BrowseTest, IdsAreCheckedBeforeTheLibrary) {
    // Uppercase hex is accepted, and that id gets "results" although it was never stored. The
    // rejected ones have a non-hex "g", a hyphen one place too late, and no hyphens.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ABCDEF00-0000-4000-8000-000000000001", true},
        {"abcdeg00-0000-4000-8000-000000000001", false},
        {"abcdef000-000-4000-8000-000000000001", false},
        {"abcdef00000040008000000000000001", false},
    };
    add_chunk_memory(0, "seed", 1.0f);
    for (const auto& [id, ok] : cases) {
        SCOPED_TRACE(id);
        const Json similar = commands->find_similar(id);
        if (ok) {
            EXPECT_EQ(similar.at("state"), "results");
        } else {
            EXPECT_EQ(similar.dump(), R"({"state":"failed","code":"invalid_input"})");
            // The same bad id gives an empty list here, not a failure object.
            EXPECT_EQ(commands->related_memories(id).dump(), "[]");
        }
    }
}

TEST_F(BrowseTest, FindSimilarKeepsFiftyAtOrAboveTheFloor) {
    std::vector<float> scores(80, 0.9f);
    // Index 80 becomes memory 81, the id that must be absent from the hits below.
    scores.push_back(0.6f);
    seed_with(scores);
    const Json reply = commands->find_similar(memory_id(0));
    ASSERT_EQ(reply.at("state"), "results");
    EXPECT_EQ(reply.at("hits").size(), 50u);
    EXPECT_TRUE(reply.at("semantic").get<bool>());
    const auto& hit = reply.at("hits")[0];
    EXPECT_EQ(hit.at("reasons"), Json::array({"similar_item"}));
    EXPECT_TRUE(hit.at("snippet").is_null());
    EXPECT_TRUE(hit.at("momentMs").is_null());
    for (const auto& h : reply.at("hits")) EXPECT_NE(h.at("id"), memory_id(81));
}

TEST_F(BrowseTest, RelatedMemoriesThresholds) {
    struct Case {
        std::vector<float> scores;
        std::size_t shown;
    };
    // With a best score of 0.80 the cut is 0.77, so 0.78 stays and 0.76 goes. A lone 0.70 shows
    // nothing although it is the best, so a minimum score applies too.
    const std::vector<Case> cases = {
        // At most three; the threshold is 0.03 under the best (0.91 falls under 0.92).
        {{0.95f, 0.94f, 0.93f, 0.93f}, 3},
        {{0.95f, 0.93f, 0.91f, 0.90f}, 2},
        {{0.80f, 0.78f, 0.76f}, 2},
        {{0.70f}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scores.front());
        // Every case reuses the ids from 0 up, so the previous memories have to go first.
        exec("DELETE FROM memories");
        seed_with(c.scores);
        const auto ids = ids_of(commands->related_memories(memory_id(0)));
        std::vector<std::string> expected;
        // Scores never rise within a case, so the expected ids simply count up from 1. In the
        // first case memories 3 and 4 tie at 0.93 and the smaller id takes the last place.
        for (std::size_t i = 0; i < c.shown; ++i) expected.push_back(memory_id(int(i) + 1));
        EXPECT_EQ(ids, expected);
    }
}

}  // namespace
}  // namespace fennu::desktop::search
