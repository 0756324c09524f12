// The searches on the read-only connections against those on the library's own connection, over
// random libraries: the same hits in the same order for words, prefixes, phrases, patterns,
// exclusions and switched-off kinds, however the passage ids are split and the newest passages
// found.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fennu/core/document_import.hpp"
#include "fennu/core/forget.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/pattern_search.hpp"
#include "fennu/core/readers.hpp"
#include "fennu/core/settings.hpp"
#include "import_fakes.hpp"
#include "search_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

using testing::add_chunk;
using testing::add_memory;

// Few words, so that scores tie often and common words fill many passages.
const std::vector<std::string> kWords = {"alpha",   "beta",      "gamma",  "delta", "invoice",
                                         "voice",   "report",    "Report", "café",  "cafe",
                                         "quarter", "quarterly", "e-mail", "zeta",  "omega"};
const char* const kKinds[] = {"body", "body",       "body",  "title", "note",
                              "ocr",  "transcript", "sound", "meta"};

struct RandomLibrary {
    testing::TestLibrary files;
    Library lib = files.open();

    RandomLibrary(uint64_t seed, int memories, int max_passages, int times) {
        std::mt19937_64 rng(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        EXPECT_TRUE(lib.conn().execute_batch("BEGIN"));
        for (int m = 0; m < memories; ++m) {
            const std::string id = "m" + std::to_string(m);
            const std::string place = "Place " + kWords[pick(kWords.size())];
            // Few distinct times: passages of different memories tie on time.
            add_memory(lib, id, 1000 + static_cast<int64_t>(pick(static_cast<std::size_t>(times))),
                       pick(2) ? std::optional<std::string>(place) : std::nullopt);
            const int passages = 1 + static_cast<int>(pick(static_cast<std::size_t>(max_passages)));
            for (int p = 0; p < passages; ++p) {
                const std::string kind = kKinds[pick(std::size(kKinds))];
                std::string text;
                if (kind == "meta" && pick(2)) {
                    text = place;
                } else {
                    const std::size_t n = 1 + pick(12);
                    for (std::size_t w = 0; w < n; ++w) {
                        if (w > 0) text += pick(6) == 0 ? ", " : " ";
                        text += kWords[pick(kWords.size())];
                    }
                }
                std::optional<int64_t> start;
                if (kind == "transcript" || kind == "sound" || kind == "ocr")
                    start = static_cast<int64_t>(pick(100000));
                add_chunk(lib, id, kind, text, start);
            }
        }
        EXPECT_TRUE(lib.conn().execute_batch("COMMIT"));
    }

    void switch_off(Feature f) { ASSERT_TRUE(set_setting(lib, feature_key(f), "off")); }
};

std::string describe(const std::vector<KeywordHit>& hits) {
    std::string out;
    for (const auto& h : hits) out += h.memory_id + "/" + std::to_string(h.chunk_id) + " ";
    return out;
}

void expect_same_words(RandomLibrary& r, const std::string& label) {
    const char* const queries[] = {"alpha",        "alpha be",      "quarter",    "report",
                                   "cafe",         "e mail",        "zeta omega", "invoice vo",
                                   "nothing here", "nothing alpha", "the",        "Place"};
    for (const char* q : queries) {
        for (std::size_t limit : {1u, 7u, 20u}) {
            std::chrono::microseconds t{};
            auto old = keyword_search_passes(r.lib, q, false, limit, t);
            ASSERT_TRUE(old) << old.error().message();
            for (std::size_t ranges : {0u, 1u, 3u, 7u}) {
                auto fresh = keyword_search_passes(*r.lib.readers(), r.lib.env(), q, false, limit,
                                                   t, ranges);
                ASSERT_TRUE(fresh) << fresh.error().message();
                EXPECT_EQ(*fresh, *old)
                    << label << " «" << q << "» limit " << limit << " ranges " << ranges
                    << "\nold: " << describe(*old) << "\nnew: " << describe(*fresh);
            }
        }
    }
}

void expect_same_patterns(RandomLibrary& r, const std::string& label) {
    const char* const queries[] = {"inv*",
                                   "*voice",
                                   "\"quarterly report\"",
                                   "alpha -beta",
                                   "alpha | gamma",
                                   "g?mma",
                                   "\"café\"",
                                   "Report | zeta",
                                   "-zeta alpha quarter*",
                                   "\"e-mail\"",
                                   "*eta *mega",
                                   "\"place alpha\"",
                                   "alpha | beta | gamma | delta"};
    for (const char* q : queries) {
        for (bool match_case : {false, true}) {
            auto parsed = parse_search_query(q, match_case);
            const auto* query = std::get_if<SearchQuery>(&parsed);
            ASSERT_NE(query, nullptr) << q;
            for (std::size_t limit : {3u, 20u}) {
                auto old = find_pattern_matches(r.lib, *query, limit);
                ASSERT_TRUE(old) << old.error().message();
                // The walk also cut into stretches of capture time: some empty, ties on their
                // bounds, and what they miss walked on after them.
                const std::pair<PatternWalk, std::size_t> ways[] = {{PatternWalk::chosen, 0},
                                                                    {PatternWalk::always, 0},
                                                                    {PatternWalk::always, 3},
                                                                    {PatternWalk::always, 7},
                                                                    {PatternWalk::never, 0}};
                for (const auto& [walk, stretches] : ways) {
                    auto fresh =
                        find_pattern_matches(*r.lib.readers(), *query, limit, walk, stretches);
                    ASSERT_TRUE(fresh) << fresh.error().message();
                    EXPECT_EQ(fresh->hits, old->hits)
                        << label << " «" << q << "» case " << match_case << " limit " << limit
                        << " walk " << static_cast<int>(walk) << " stretches " << stretches
                        << "\nold: " << describe(old->hits) << "\nnew: " << describe(fresh->hits);
                    EXPECT_EQ(fresh->preparing, old->preparing);
                }
            }
        }
    }
}

TEST(SearchOnReaders, SameHitsAsTheLibraryConnectionOnRandomLibraries) {
    struct Case {
        uint64_t seed;
        int memories;
        int max_passages;
        int times;
        std::vector<Feature> off;
        // Passages deleted and rewritten between searches: gaps among ids, changed lengths.
        bool holes = false;
    };
    const Case cases[] = {
        {1, 40, 3, 5, {}},
        {2, 120, 6, 20, {}, true},
        {3, 120, 6, 3, {Feature::ImageText, Feature::Speech}},
        {4, 150, 4, 1000, {Feature::Sounds, Feature::Places}, true},
        {5, 80, 8, 2, {Feature::ImageText, Feature::Speech, Feature::Sounds, Feature::Places}},
    };
    for (const Case& c : cases) {
        RandomLibrary r(c.seed, c.memories, c.max_passages, c.times);
        for (Feature f : c.off) r.switch_off(f);
        if (c.holes) {
            // Searched before and after: what the read connections keep must not outlive a write.
            expect_same_words(r, "seed " + std::to_string(c.seed) + " before the writes");
            ASSERT_TRUE(r.lib.conn().execute_batch(
                "DELETE FROM chunks WHERE id % 7 = 3;"
                "UPDATE chunks SET text = 'alpha alpha alpha beta' WHERE id % 11 = 5;"
                "UPDATE chunks SET text = text || ' gamma delta' WHERE id % 13 = 4;"));
        }
        const std::string label = "seed " + std::to_string(c.seed);
        expect_same_words(r, label);
        expect_same_patterns(r, label);
    }
}

// More matching passages than the pattern search reads: the walk stops where the sorted join
// cuts, through ties on capture time. Common words here have more matches than one statement
// ranks alone, so the word search takes its ranges and its walk of one word's passages.
TEST(SearchOnReaders, PatternCutAtTheCandidateLimitIsTheSame) {
    RandomLibrary r(9, 2200, 6, 40);
    expect_same_patterns(r, "large");
    expect_same_words(r, "large");
}

TEST(SearchOnReaders, WritesAreSeenOnceCommittedAndAClosedLibraryRefuses) {
    testing::TestLibrary files;
    auto readers = [&] {
        Library lib = files.open();
        add_memory(lib, "a", 1);
        add_chunk(lib, "a", "body", "fresh words");
        std::chrono::microseconds t{};
        auto hits = keyword_search_passes(*lib.readers(), lib.env(), "fresh", false, 5, t);
        EXPECT_TRUE(hits && hits->size() == 1u);
        return lib.readers();
    }();
    EXPECT_FALSE(readers->take());
}

// The connections of one search read one state of the library: one joined to the first's view
// does not see a write committed after it began, though a connection of its own does.
TEST(SearchOnReaders, ConnectionsJoinedToAViewReadWhatItReads) {
    testing::TestLibrary files;
    Library lib = files.open();
    add_memory(lib, "a", 1);
    add_chunk(lib, "a", "body", "first words");
    auto first = lib.readers()->take();
    ASSERT_TRUE(first);
    auto read = ReadSnapshot::begin(first->conn());
    ASSERT_TRUE(read);
    const char* count = "SELECT count(*) FROM chunks";
    ASSERT_EQ(first->conn().query_int64(count).value_or(-1), 1);
    auto view = SharedView::of(first->conn());
    ASSERT_TRUE(view) << view.error().message();

    add_chunk(lib, "a", "body", "later words");
    add_memory(lib, "b", 2);

    auto other = lib.readers()->take();
    ASSERT_TRUE(other);
    {
        auto joined = ReadSnapshot::begin(other->conn(), *view);
        ASSERT_TRUE(joined) << joined.error().message();
        EXPECT_EQ(other->conn().query_int64(count).value_or(-1), 1);
        EXPECT_EQ(other->conn().query_int64("SELECT count(*) FROM memories").value_or(-1), 1);
    }
    EXPECT_EQ(other->conn().query_int64(count).value_or(-1), 2);
    EXPECT_EQ(first->conn().query_int64(count).value_or(-1), 1);
}

// Searches whose read transactions overlap all along never leave the writer a moment to start the
// log over: it grew without bound while an import ran under them. With a small bound, a writer
// committing batch after batch under such searches keeps the log below it, and every search reads.
TEST(SearchOnReaders, WriteAheadLogStaysUnderItsBoundWhileSearchesOverlap) {
    constexpr int64_t kBound = 256 * 1024;
    testing::TestLibrary files;
    Library lib = files.open();
    ASSERT_TRUE(lib.limit_write_ahead_log(kBound));
    add_memory(lib, "a", 1);
    const std::filesystem::path log = files.folder / "fennu.db-wal";

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, failures{0};
    std::vector<std::jthread> searchers;
    for (int t = 0; t < 6; ++t)
        searchers.emplace_back([&] {
            while (!done) {
                // As a search does: a read on one connection, another joined to its view.
                auto read = begin_search_read(*lib.readers());
                auto other = lib.readers()->take();
                if (!read || !other) {
                    ++failures;
                    continue;
                }
                {
                    auto joined = ReadSnapshot::begin(other->conn(), read->view);
                    auto a = read->lease.conn().query_int64("SELECT count(*) FROM chunks");
                    auto b = other->conn().query_int64("SELECT count(*) FROM chunks");
                    if (!joined || !a || !b || *a != *b) ++failures;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ++reads;
            }
        });

    struct Stop {
        std::atomic<bool>& done;
        ~Stop() { done = true; }  // before the searchers are joined, however the test ends
    } stop{done};

    const std::string words(2000, 'w');
    uintmax_t largest = 0, last = 0;
    int restarts = 0;
    for (int batch = 0; batch < 200; ++batch) {
        add_chunk(lib, "a", "body", words + std::to_string(batch));
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(log, ec);
        if (ec) continue;
        largest = std::max(largest, size);
        if (size < last) ++restarts;
        last = size;
    }
    done = true;
    searchers.clear();
    EXPECT_LE(largest, static_cast<uintmax_t>(kBound));
    EXPECT_GE(restarts, 3);  // the writer did reach the bound, again and again
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// A search's connection takes the log's write lock for a moment when it finds the log's index
// changing under it, to read it again; the writer's restart of the log changes it under every
// search. A write that came at that moment failed at once as "database is locked" (an import lost
// its file). It waits its turn: here a connection of the test's own holds the lock while the
// library writes as an import, a forget and a setting do, each reading before it writes.
TEST(SearchOnReaders, AWriteWaitsWhileAnotherConnectionHoldsTheLock) {
    testing::TestLibrary files;
    Library lib = files.open();
    add_memory(lib, "old", 1);
    std::ofstream(files.dir / "note.txt") << "a note about otters";
    testing::FakeExtractor extractor;
    auto read = read_document(files.dir / "note.txt", extractor);
    ASSERT_TRUE(read) << read.error().debug();

    auto holder = db::Connection::open(files.folder / kDatabaseFileName,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->apply_raw_key(
        derive_library_key(lib.master_key(), KeyPurpose::DatabaseKey).span()));

    struct Write {
        std::string name;
        std::function<Result<void>()> run;
    };
    const std::vector<Write> writes = {
        {"import",
         [&]() -> Result<void> {
             auto stored = store_document(lib, std::get<ImportedDocument>(std::move(*read)));
             if (!stored) return fail(stored.error());
             return {};
         }},
        {"forget",
         [&]() -> Result<void> {
             auto erased = erase_memory(lib, "old");
             if (!erased) return fail(erased.error());
             return {};
         }},
        {"setting", [&] { return set_setting(lib, "some.key", "value"); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
        // Let go a while after the write is under way, so that the write finds it held.
        std::atomic<bool> writing{false};
        std::jthread release([&] {
            while (!writing) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(holder->execute_batch("COMMIT"));
        });
        writing = true;
        auto written = write.run();
        EXPECT_TRUE(written) << written.error().debug();
    }
    EXPECT_EQ(lib.conn().query_int64("SELECT count(*) FROM memories").value_or(-1), 1);
}

}  // namespace
}  // namespace fennu::core
