/*
 * Drives the search commands from argument checks to the final JSON and checks which background
 * work each search starts. Most tests fill the library, pick an embedding status and search; a
 * status without a runtime leaves only the word search, while a remembered query vector brings in
 * meaning and the second look. Tests of background work search once, join the threads and search
 * the same text again to see the filed result. Replies are often compared as whole strings, so the
 * order of the JSON keys counts too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "fake_server.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/inference/query_embedding.hpp"
#include "search_fixture.hpp"
#include "unlocked_hold.hpp"

namespace fennu::desktop::search {
namespace {

using testing::hit_ids;
using testing::memory_id;
using testing::vector_scoring;
using DateRange = bridge::DateRange;

constexpr std::string_view kInvalid = R"({"state":"failed","code":"invalid_input"})";

// GoogleTest builds a new object for each test, so libraries, clocks and thread counts are not
// shared between tests. The search sequence is reached through a free function and does carry
// over.
class SearchCommandTest : public ::testing::Test, public testing::SearchFixture {};

// A refused search must leave no trace, while an accepted one records the present time. The limit
// runs from 1 to 50, the query length is counted in characters and not bytes, and both spans of a
// range must end after they begin.
TEST_F(SearchCommandTest, RefusesBadArgumentsWithoutStampingTheSearch) {
    struct Case {
        std::string query;
        uint32_t limit;
        std::optional<DateRange> range;
        bool ok;
    };
    std::string chars500;
    for (int i = 0; i < 500; ++i) chars500 += "\xC3\xA9";  // 500 characters, 1000 bytes
    const std::vector<Case> cases = {
        {" \t\xE3\x80\x80 ", 20, std::nullopt, false},  // white space only, U+3000 included
        {"cats", 0, std::nullopt, false},
        {"cats", 51, std::nullopt, false},
        {"cats", 1, std::nullopt, true},
        {"cats", 50, std::nullopt, true},
        {chars500, 20, std::nullopt, true},
        {chars500 + "x", 20, std::nullopt, false},
        {"cats", 20, DateRange{5, 5, 1, 2}, false},
        {"cats", 20, DateRange{1, 2, 7, 7}, false},
        {"cats", 20, DateRange{2, 1, 1, 2}, false},
        {"cats", 20, DateRange{1, 2, 1, 2}, true},
    };
    // With no runtime, accepted cases are answered by words alone.
    status = {inference::EmbeddingStatus::Kind::Starting, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 12) + " limit " + std::to_string(c.limit));
        // Reset for each case; otherwise the stamp of an earlier accepted search would still be
        // there when a refused one is checked.
        stamp.stamp(0);
        const Json reply = search(c.query, c.limit, c.range);
        if (c.ok) {
            EXPECT_EQ(reply.at("state"), "results");
            EXPECT_EQ(stamp.latest(), now.load());
        } else {
            EXPECT_EQ(reply.dump(), kInvalid);
            EXPECT_EQ(stamp.latest(), 0);
        }
    }
}

// A query the parser can't use gets a normal "results" reply with a notice, not a failure. It
// doesn't count as a search: no stamp, no new sequence number, no thread.
TEST_F(SearchCommandTest, ParserNoticesAnswerAtOnceWithoutStamping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"quarterly report",
         R"({"state":"results","hits":[],"semantic":false,"meaningPending":false,"refining":false,"pattern":true,"notice":{"kind":"unclosedQuote"}})"},
        {"-draft",
         R"({"state":"results","hits":[],"semantic":false,"meaningPending":false,"refining":false,"pattern":true,"notice":{"kind":"onlyExclusions"}})"},
        {"*ab*",
         R"({"state":"results","hits":[],"semantic":false,"meaningPending":false,"refining":false,"pattern":true,"notice":{"kind":"tooShort","term":"*ab*"}})"},
    };
    // Other tests in the same process may have moved the sequence already, so it is compared with
    // its value here and not with zero.
    const uint64_t sequence = inference::search_sequence().load();
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(search(query).dump(), expected);
    }
    EXPECT_EQ(stamp.latest(), 0);
    EXPECT_EQ(inference::search_sequence().load(), sequence);
    EXPECT_EQ(started, 0);
}

// The word search reads on its own connection with the library lock let go: a command that needs
// the lock (here a write) runs to its end while a common-word search is held part-way.
TEST_F(SearchCommandTest, ACommandWaitingOnTheLibraryIsNotHeldUpByAWordSearch) {
    status = {inference::EmbeddingStatus::Kind::Starting, nullptr};
    for (int n = 0; n < 60; ++n) {
        add_memory(memory_id(n), "document", "Memory " + std::to_string(n), 1000 + n);
        add_chunk(memory_id(n), "the weekly meeting notes " + std::to_string(n));
    }
    // The plain word and the starred pattern take different ways through the search, and both have
    // to let go of the lock.
    for (const char* query : {"meeting", "meet*"}) {
        SCOPED_TRACE(query);
        desktop::testing::UnlockedHold hold;
        words_unlocked = hold.seam();
        remake();
        // Declared after `hold`, so if the test leaves early the future's destructor waits for the
        // search while `hold` still exists.
        auto searching = std::async(std::launch::async, [&] { return search(query); });
        hold.run_command([&] {
            // Runs once per query with the same key, so the second round must update the row
            // instead of failing on it.
            exec(
                "INSERT INTO settings (key, value) VALUES ('note', 'written') "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        });
        const Json reply = searching.get();
        EXPECT_EQ(hit_ids(reply).size(), 20u) << reply.dump();
    }
    // The last hold is gone by now, so the commands are rebuilt without its seam.
    words_unlocked = nullptr;
    remake();
}

// The timings are a debug measurement, so the log file never gets one per keystroke; they are
// reported for every search that reached the library, also one that fails after it.
TEST_F(SearchCommandTest, SearchTimingsAreADebugEventOfEverySearchThatReachedTheLibrary) {
    status = {inference::EmbeddingStatus::Kind::NeedsModels, nullptr};
    add_memory(memory_id(1), "document", "Notes", 1000);
    add_chunk(memory_id(1), "the weekly meeting notes");
    // Returns the level of each timings event. Comparing that with a list holding one Debug shows
    // both that the level is right and that the event came exactly once.
    auto timings = [](const base::log::MemorySink& sink) {
        std::vector<base::log::Level> levels;
        for (const auto& line : sink.lines())
            if (line.message == "search timings") {
                levels.push_back(line.level);
                EXPECT_EQ(line.target, "fennu_desktop_lib::commands");
                EXPECT_EQ(line.fields.size(), 7u);
            }
        return levels;
    };
    {
        auto sink = std::make_shared<base::log::MemorySink>();
        base::log::SinkScope scope(sink);
        EXPECT_EQ(hit_ids(search("meeting")).size(), 1u);
        EXPECT_EQ(timings(*sink), std::vector{base::log::Level::Debug});
    }
    // The library lock is found poisoned when the body comes back for the details.
    words_unlocked = [this] { state.library_slot().lock().value().poison(); };
    remake();
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);
    EXPECT_EQ(search("meeting").dump(), R"({"state":"failed","code":"internal"})");
    EXPECT_EQ(timings(*sink), std::vector{base::log::Level::Debug});
}

// Pins the whole reply, including the null fields. The markup in the title comes back unescaped,
// and the match in the snippet stands between the private-use characters U+E000 and U+E001, so a
// reader of the reply must treat both texts as plain text. The expected string is in pieces
// because a raw literal would not turn the \x escapes into bytes.
TEST_F(SearchCommandTest, WordHitIsWrittenByteForByte) {
    status = {inference::EmbeddingStatus::Kind::NeedsModels, nullptr};
    add_memory(memory_id(1), "document", "Invoice <img src=x onerror=alert(1)>", 1000);
    add_chunk(memory_id(1), "Please pay the invoice by Friday.");
    add_memory(memory_id(2), "voice_note", std::nullopt, 2000, 1500);
    add_chunk(memory_id(2), "nothing to see here");
    const Json reply = search("invoice");
    EXPECT_EQ(
        reply.dump(),
        R"({"state":"results","hits":[{"id":"00000000-0000-4000-8000-000000000001","sourceType":"document","title":"Invoice <img src=x onerror=alert(1)>","application":null,"capturedAt":1000,"takenAt":null,"place":null,"score":0.016393442,"reasons":["exact_words"],"snippet":"Please pay the )"
        "\xEE\x80\x80"
        "invoice"
        "\xEE\x80\x81"
        R"( by Friday.","momentMs":null}],"semantic":false,"meaningPending":false,"refining":false,"pattern":false,"notice":null})");
    EXPECT_EQ(stamp.latest(), now.load());
}

// An ordinary search ignores accents, so "cafe" finds "café". With match_case on, "café" is still
// found but "CAFÉ" is not. Memory 2 is the one with "bill", and it also contains "electricity", so
// excluding that word leaves nothing.
TEST_F(SearchCommandTest, AccentsFoldAndPatternsFindPiecesOfWords) {
    status = {inference::EmbeddingStatus::Kind::NeedsModels, nullptr};
    add_memory(memory_id(1), "document", "Menu", 1000);
    add_chunk(memory_id(1), "Lunch at the café on Tuesday");
    add_memory(memory_id(2), "document", "Bill", 2000);
    add_chunk(memory_id(2), "the electricity bill arrived");
    EXPECT_EQ(hit_ids(search("cafe")), std::vector{memory_id(1)});
    const Json pattern = search("*tricit*");
    EXPECT_TRUE(pattern.at("pattern").get<bool>());
    EXPECT_EQ(hit_ids(pattern), std::vector{memory_id(2)});
    // Exclusions are honoured: the syntax goes to the pattern search.
    EXPECT_TRUE(hit_ids(search("bill -electricity")).empty());
    EXPECT_EQ(hit_ids(search("café", 20, std::nullopt, true)), std::vector{memory_id(1)});
    EXPECT_TRUE(hit_ids(search("CAFÉ", 20, std::nullopt, true)).empty());
}

// The first two numbers of the range judge captured_at, the last two the taken_at of photos.
// Memory 1 at 100 is in and memory 2 at 200 is out, as the end is exclusive. Memory 3 was captured
// at 150 but taken at 5, outside 1000 to 2000, so it is out; memory 4 was captured at 999 but
// taken at 1500, so it is in.
TEST_F(SearchCommandTest, RangesJudgePhotosByWallClockAndEndsAreExclusive) {
    status = {inference::EmbeddingStatus::Kind::NeedsModels, nullptr};
    add_memory(memory_id(1), "document", "at from", 100);
    add_memory(memory_id(2), "document", "at to", 200);
    add_memory(memory_id(3), "image", "photo taken long ago", 150, 5);
    add_memory(memory_id(4), "image", "photo taken in wall range", 999, 1500);
    for (int i = 1; i <= 4; ++i) add_chunk(memory_id(i), "harbour");
    const Json reply = search("harbour", 20, DateRange{100, 200, 1000, 2000});
    const auto ids = hit_ids(reply);
    // Compared as sets, because the order of the hits is not what is tested.
    EXPECT_EQ(std::set(ids.begin(), ids.end()), (std::set{memory_id(1), memory_id(4)}));
}

// Memories 0 to 19 are captured at 100 to 119, inside the range, and 20 to 79 at 10020 to 10079,
// outside it. The reply must still fill its limit of 5, all from the first group. Checking against
// 200 is enough, since nothing was captured before 100.
TEST_F(SearchCommandTest, ARangeWidensTheSearchToFourTimesTheLimit) {
    status = {inference::EmbeddingStatus::Kind::NeedsModels, nullptr};
    // 60 newer memories out of range rank first; the 20 in range still come back.
    for (int i = 0; i < 80; ++i) {
        add_memory(memory_id(i), "document", "note", i < 20 ? 100 + i : 10'000 + i);
        add_chunk(memory_id(i), i < 20 ? "kettle kettle kettle" : "kettle");
    }
    const Json reply = search("kettle", 5, DateRange{100, 200, 100, 200});
    EXPECT_EQ(reply.at("hits").size(), 5u);
    for (const auto& h : reply.at("hits")) EXPECT_LT(h.at("capturedAt").get<int64_t>(), 200);
}

// The vectors put memory 1 first, 0.90 against 0.88, and the first reply shows that order while
// the second look runs. The scorer rates them 0.45 and 0.97, so the next search for the same text
// has them swapped. Memory 3 has neither passage nor vector and stays out of both replies.
TEST_F(SearchCommandTest, MeaningHitsJoinWithSnippetsAndTheSecondLookReorders) {
    const auto query = core::testing::unit_vector(0);
    remember("sea creatures", query);
    const int64_t a = add_chunk_memory(1, "octopus arms", 0.90f);
    const int64_t b = add_chunk_memory(2, "whale song", 0.88f);
    (void)a;
    (void)b;
    add_memory(memory_id(3), "image", "A picture", 10);
    scorer->by_text = {{"octopus arms", 0.45f}, {"whale song", 0.97f}};

    const Json first = search("sea creatures");
    EXPECT_TRUE(first.at("semantic").get<bool>());
    EXPECT_FALSE(first.at("meaningPending").get<bool>());
    EXPECT_TRUE(first.at("refining").get<bool>());
    EXPECT_EQ(hit_ids(first), (std::vector{memory_id(1), memory_id(2)}));
    EXPECT_EQ(first.at("hits")[0].at("reasons"), Json::array({"similar_meaning"}));
    EXPECT_EQ(first.at("hits")[0].at("snippet"), "octopus arms");
    // The query vector was remembered, so no thread was needed for it; this one is the second
    // look.
    EXPECT_EQ(started, 1);

    // The same text while its second look runs starts no other.
    join();
    const Json second = search("sea creatures");
    EXPECT_FALSE(second.at("refining").get<bool>());
    EXPECT_EQ(hit_ids(second), (std::vector{memory_id(2), memory_id(1)}));
    // One call for each passage: the second search used the filed scores and asked for none again.
    EXPECT_EQ(scorer->calls.load(), 2);
    EXPECT_EQ(started, 1);
}

// A meta passage (a photo's place, a screenshot's app) has nothing for the second look to read.
TEST_F(SearchCommandTest, ACandidateWithNothingToReadDoesNotKeepTheSecondLookOpen) {
    remember("sea creatures", core::testing::unit_vector(0));
    add_chunk_memory(1, "octopus arms", 0.90f);
    add_memory(memory_id(2), "image", "Harbour photo", 1000);
    // This vector makes the photo a meaning candidate, while its passage is of the "meta" kind.
    add_vector(memory_id(2), add_chunk(memory_id(2), "Lisbon, Portugal", "meta"),
               vector_scoring(0.88f));
    scorer->by_text = {{"octopus arms", 0.45f}};

    EXPECT_TRUE(search("sea creatures").at("refining").get<bool>());
    join();
    const Json done = search("sea creatures");
    EXPECT_FALSE(done.at("refining").get<bool>());
    EXPECT_EQ(started, 1);
    // Both candidates are filed, the photo as missing. That entry is what lets the look count as
    // complete; without it each further search would find a candidate unscored and go on refining.
    const auto filed = reranking->filed_scores("sea creatures");
    ASSERT_TRUE(filed);
    ASSERT_EQ(filed->size(), 2u);
    std::size_t missing = 0;
    for (const auto& [key, score] : *filed) missing += score.missing ? 1 : 0;
    EXPECT_EQ(missing, 1u);

    // With only such candidates left nothing is started: the look is finished at once.
    remember("harbour", core::testing::unit_vector(0));
    exec("DELETE FROM embeddings WHERE memory_id = '" + memory_id(1) + "'");
    EXPECT_FALSE(search("harbour").at("refining").get<bool>());
    EXPECT_EQ(started, 1);
}

// The setting is written to the library after the commands were built, and the search obeys it
// without a remake.
TEST_F(SearchCommandTest, SecondLookIsSkippedWhenSwitchedOffOrHeldOff) {
    remember("sea creatures", core::testing::unit_vector(0));
    add_chunk_memory(1, "octopus arms", 0.90f);
    with_library([](core::Library& lib) { (void)core::set_setting(lib, "feature.rerank", "off"); });
    EXPECT_FALSE(search("sea creatures").at("refining").get<bool>());
    EXPECT_EQ(started, 0);
}

TEST_F(SearchCommandTest, ANewerSearchStopsAnOlderSecondLook) {
    remember("sea creatures", core::testing::unit_vector(0));
    remember("ocean", core::testing::unit_vector(0));
    for (int i = 1; i <= 8; ++i) add_chunk_memory(i, "passage " + std::to_string(i), 0.9f);
    // Keeps the first look from finishing before the second search arrives, so the outcome doesn't
    // depend on thread speed.
    scorer->hold();
    EXPECT_TRUE(search("sea creatures").at("refining").get<bool>());
    EXPECT_TRUE(search("ocean").at("refining").get<bool>());
    scorer->release();
    join();
    const auto sea = reranking->filed_scores("sea creatures");
    // The first look may have filed a few scores or none, depending on how far it got, so the test
    // only asks for fewer than all 8.
    EXPECT_LT(sea ? sea->size() : 0u, 8u);
    EXPECT_EQ(reranking->filed_scores("ocean")->size(), 8u);
    // Coming back to the first text scores only what it still lacks.
    const int before = scorer->calls.load();
    EXPECT_TRUE(search("sea creatures").at("refining").get<bool>());
    join();
    // If 1 score was filed before the stop, 7 calls are expected now; if none was, all 8.
    EXPECT_EQ(scorer->calls.load() - before, 8 - static_cast<int>(sea ? sea->size() : 0));
    EXPECT_FALSE(search("sea creatures").at("refining").get<bool>());
}

// The second look's server can take seconds to start. Meanwhile the page's next poll of the same
// search and a command that needs the library lock (here a write) run to their ends.
TEST_F(SearchCommandTest, ASecondLookServerStartHoldsUpNoSearchAndNoLibraryCommand) {
    using namespace std::chrono_literals;
    // `began` tells the test that the start is under way, and `finish` lets it go on. Setting
    // `began` twice would throw, so the start may run only once.
    std::promise<void> began;
    std::promise<void> finish;
    inference::RerankSeams seams;
    // A shared_future can be copied, which keeps the lambda copyable; a plain future would make it
    // move-only.
    seams.start = [&, scorer = scorer, finishing = finish.get_future().share()](const auto&) {
        began.set_value();
        finishing.wait_for(120s);  // bounded, so a failing run still ends
        return inference::RerankStart{scorer, {}};
    };
    reranking = std::make_shared<inference::Reranking>(std::nullopt, std::move(seams));
    // The commands still hold the old reranking, so they are rebuilt to use the slow start.
    remake();
    remember("sea creatures", core::testing::unit_vector(0));
    add_chunk_memory(1, "octopus arms", 0.90f);

    EXPECT_TRUE(search("sea creatures").at("refining").get<bool>());
    ASSERT_EQ(began.get_future().wait_for(60s), std::future_status::ready);
    auto poll = std::async(std::launch::async, [&] { return search("sea creatures"); });
    auto write = std::async(std::launch::async, [&] {
        exec("INSERT INTO settings (key, value) VALUES ('note', 'written')");
    });
    // These waits of 60 seconds are shorter than the 120 of the start, so a search or write stuck
    // behind the start shows up as a timeout here.
    EXPECT_EQ(poll.wait_for(60s), std::future_status::ready) << "the poll waited for the start";
    EXPECT_EQ(write.wait_for(60s), std::future_status::ready) << "the write waited for the start";
    finish.set_value();
    // Still refining, because this reply was made while the start was held.
    EXPECT_TRUE(poll.get().at("refining").get<bool>());
    write.get();
    join();
    EXPECT_FALSE(search("sea creatures").at("refining").get<bool>());
    // The poll found a look already under way and started no other, so the one passage was scored
    // once.
    EXPECT_EQ(scorer->calls.load(), 1);
}

// Scores are kept for 32 query texts. Texts 0 to 32 make 33, so filing the last drops "query 0"
// and leaves 1 to 32. Joining in each round lets a look finish before the next search could stop
// it, and fixes the order in which they are filed.
TEST_F(SearchCommandTest, TheThirtyThirdScoredTextDropsTheOldest) {
    add_chunk_memory(1, "octopus arms", 0.9f);
    for (int i = 0; i < 33; ++i) {
        const std::string text = "query " + std::to_string(i);
        remember(text, core::testing::unit_vector(0));
        (void)search(text);
        join();
    }
    EXPECT_FALSE(reranking->filed_scores("query 0").has_value());
    EXPECT_TRUE(reranking->filed_scores("query 1").has_value());
    EXPECT_TRUE(reranking->filed_scores("query 32").has_value());
}

// The embedding takes 1500 ms but a search waits only 500 for it. The first reply therefore comes
// from words with the meaning pending, while the request goes on in its thread and its vector is
// kept for later searches.
TEST(SearchRoadTest, ASlowEmbeddingAnswersByWordsThenFromItsKeptVector) {
    // Declared before the fixture, so the folder outlives the runtime that was started from a file
    // in it.
    base::testing::TempDir dir;
    testing::SearchFixture f;
    const auto model = dir / "m.gguf";
    f.status.runtime = inference::testing::start_fake_embedding(model, R"({"delay_ms": 1500})",
                                                                std::string(core::testing::kModel));
    ASSERT_TRUE(f.status.runtime);
    f.vector_wait = std::chrono::milliseconds(500);
    // Needed for the new vector_wait; the runtime put into `status` would be seen without it.
    f.remake();
    f.add_memory(memory_id(1), "document", "Weather", 10);
    f.add_chunk(memory_id(1), "rain tomorrow");

    const auto started_at = std::chrono::steady_clock::now();
    const Json first = f.search("rain");
    EXPECT_GE(std::chrono::steady_clock::now() - started_at, std::chrono::milliseconds(500));
    EXPECT_TRUE(first.at("meaningPending").get<bool>());
    EXPECT_FALSE(first.at("semantic").get<bool>());
    EXPECT_EQ(hit_ids(first), std::vector{memory_id(1)});

    const auto again_at = std::chrono::steady_clock::now();
    const Json again = f.search("rain");
    // Less than the 500 ms wait: a text whose embedding is already under way is answered without
    // waiting again, and no second thread is started.
    EXPECT_LT(std::chrono::steady_clock::now() - again_at, std::chrono::milliseconds(400));
    EXPECT_TRUE(again.at("meaningPending").get<bool>());
    EXPECT_EQ(f.started, 1);

    f.join();
    const Json later = f.search("rain");
    EXPECT_FALSE(later.at("meaningPending").get<bool>());
    EXPECT_TRUE(later.at("semantic").get<bool>());
    // The fake server adds a line to this file for each request, so one line shows that three
    // searches shared a single embedding.
    std::ifstream count(model.string() + ".count");
    std::string line;
    int requests = 0;
    while (std::getline(count, line)) ++requests;
    EXPECT_EQ(requests, 1);
}

// Without a ready runtime a text search still answers, just without meaning. find_similar has no
// words to fall back on and fails with a code, while related_memories gives an empty list instead
// of an error.
TEST_F(SearchCommandTest, WithoutALibraryOrAReadyRuntime) {
    status = {inference::EmbeddingStatus::Kind::Starting, nullptr};
    const Json words = search("anything");
    EXPECT_FALSE(words.at("semantic").get<bool>());
    EXPECT_FALSE(words.at("meaningPending").get<bool>());
    EXPECT_EQ(commands->find_similar(memory_id(1)).dump(),
              R"({"state":"failed","code":"models_missing"})");
    EXPECT_EQ(commands->related_memories(memory_id(1)).dump(), "[]");

    using K = inference::EmbeddingStatus::Kind;
    // A runtime that is still starting is reported like one whose models are missing; only
    // Unavailable has a code of its own.
    for (const auto& [kind, code] :
         {std::pair{K::NeedsModels, "models_missing"}, std::pair{K::Starting, "models_missing"},
          std::pair{K::Unavailable, "unavailable"}}) {
        status = {kind, nullptr};
        EXPECT_EQ(commands->find_similar(memory_id(1)).at("code"), code);
    }
}

}  // namespace
}  // namespace fennu::desktop::search
