// Word search latency over synthetic libraries: keyword search (a rare word, a word in a
// thousandth of the passages, one in a tenth, one in nearly all of them, a word still being typed)
// and pattern search (a phrase, a trigram pattern, a prefix pattern). Each shape is timed three
// ways in the same run, rounds interleaved: the raw FTS5 query on a read connection of the same
// database (the reference), the search on the library's own connection under the lock (the former
// path), and the search on the read-only connections (ours). The word shapes also time the raw
// query with the snippets of as many passages as the search shows (raw+snip), which the search
// makes and the bare reference does not. Prints medians, p95 and the ratios of ours to the raw
// queries, and whether ours gave the same hits as the former path.
//
// Sizes come from FENNU_BENCH_SEARCH_SIZES (passages, comma-separated; default
// "10000,100000,1000000"), rounds from FENNU_BENCH_SEARCH_ROUNDS (default 15). Libraries are built
// into a private temporary folder and removed at the end, or, with FENNU_BENCH_SEARCH_DIR, kept in
// that folder and reused by later runs (a fixed key opens them). FENNU_BENCH_SEARCH_SHAPES, when
// set, names the shapes to run; FENNU_BENCH_SEARCH_WALKS, when set, also times the pattern search
// with each way of finding the newest candidates forced; FENNU_BENCH_SEARCH_FORMER_ONCE, when set,
// runs the former path in the first round only.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/key_store.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/pattern_search.hpp"
#include "fennu/core/query.hpp"

namespace {

using namespace fennu::core;
using fennu::base::MemoryKeyStore;

constexpr int kPassagesPerMemory = 4;
constexpr int kWordsPerPassage = 40;
constexpr int kVocabulary = 20000;
constexpr std::size_t kLimit = 20;

std::filesystem::path private_base() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime != nullptr && *runtime != '\0'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "fennu-bench-search-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// Pronounceable pseudo-words; a handful of fixed words sit at chosen ranks.
std::vector<std::string> vocabulary() {
    static const char* syllables[] = {"ka", "lo", "mi", "ra", "te", "su", "no", "vi", "de",
                                      "pa", "zo", "li", "ga", "ne", "ro", "ti", "ma", "bu"};
    std::mt19937_64 rng(7);
    std::vector<std::string> words;
    while (words.size() < kVocabulary) {
        std::string w;
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
        words.push_back(std::move(w));
    }
    words[0] = "meeting";   // common: in nearly every passage
    words[35] = "project";  // in about a tenth of the passages
    words[60] = "invoice";  // mid-frequency: *voice and inv* candidates
    words[150] = "voice";
    words[400] = "investment";
    words[120] = "quarterly";
    words[130] = "report";
    return words;
}

struct Fixture {
    std::filesystem::path folder;
    bool keep = false;
    MemoryKeyStore keys;
    std::unique_ptr<Library> library;
    double build_seconds = 0;
};

std::unique_ptr<Fixture> build_library(int passages) {
    auto f = std::make_unique<Fixture>();
    const char* kept = std::getenv("FENNU_BENCH_SEARCH_DIR");
    f->keep = kept != nullptr && *kept != '\0';
    f->folder = f->keep ? std::filesystem::path(kept) / std::to_string(passages) : private_base();
    const std::vector<uint8_t> fixed_key(kKeySize, 0x5a);
    (void)f->keys.put(fennu::base::kMasterKeyAccount, fixed_key);
    // Written once a library is whole: one cut short is built again.
    const std::filesystem::path built = f->folder / "built";
    const bool reuse = f->keep && std::filesystem::exists(built);
    if (f->keep && !reuse) std::filesystem::remove_all(f->folder);
    auto lib = open_library(f->folder / "library", f->keys);
    if (!lib) {
        std::fprintf(stderr, "open: %s\n", lib.error().message().c_str());
        std::exit(1);
    }
    f->library = std::make_unique<Library>(std::move(*lib));
    if (reuse) {
        (void)f->library->conn().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        return f;
    }
    auto& conn = f->library->conn();
    const auto words = vocabulary();
    // Zipf ranks (exponent 1) by inverse transform over the cumulative weights.
    std::vector<double> cumulative(words.size());
    double total = 0;
    for (std::size_t r = 0; r < words.size(); ++r) cumulative[r] = total += 1.0 / double(r + 1);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0, total);

    const auto started = std::chrono::steady_clock::now();
    (void)conn.execute_batch("BEGIN");
    auto memory = conn.prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
        "updated_at) VALUES (?1, 'document', ?1, ?2, ?2, ?2)");
    auto chunk = conn.prepare(
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES (?1, 'body', ?2, ?3)");
    if (!memory || !chunk) std::exit(1);
    std::string text;
    for (int p = 0; p < passages; ++p) {
        const std::string id = "mem-" + std::to_string(p / kPassagesPerMemory);
        if (p % kPassagesPerMemory == 0) {
            memory->reset();
            memory->bind(1, id).bind(2, int64_t{1'700'000'000'000} + p);
            if (!memory->run()) std::exit(1);
        }
        text.clear();
        for (int w = 0; w < kWordsPerPassage; ++w) {
            const auto rank = std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) -
                              cumulative.begin();
            if (w > 0 && w % 12 == 0) text.push_back('.');
            if (w > 0) text.push_back(' ');
            text += words[std::min<std::size_t>(rank, words.size() - 1)];
        }
        if (p % 10000 == 4321) text += " zanzibar";           // rare: 1 in 10,000
        if (p % 1000 == 17) text += " quarterly report due";  // the phrase: 1 in 1,000
        chunk->reset();
        chunk->bind(1, id).bind(2, p % kPassagesPerMemory).bind(3, text);
        if (!chunk->run()) std::exit(1);
        if (p % 50000 == 49999) {
            (void)conn.execute_batch("COMMIT; BEGIN");
        }
    }
    (void)conn.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
    f->build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (f->keep) std::fclose(std::fopen(built.c_str(), "w"));
    std::fprintf(stderr, "built %d passages in %.1f s (%.0f MB)\n", passages, f->build_seconds,
                 double(std::filesystem::file_size(f->folder / "library" / "fennu.db")) / 1e6);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(std::ceil(0.95 * double(v.size())));
    return v[std::max<std::size_t>(k, 1) - 1];
}

double time_ms(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

[[noreturn]] void fail_with(const LibraryError& e) {
    std::fprintf(stderr, "search: %s\n", e.message().c_str());
    std::exit(1);
}

// Steps a raw query to its end on a read connection.
void raw_query(Readers& readers, const std::string& sql, const std::string& match) {
    auto lease = readers.take();
    if (!lease) fail_with(lease.error());
    auto stmt = lease->conn().prepare_cached(sql);
    if (!stmt) {
        std::fprintf(stderr, "raw: %s\n", stmt.error().message.c_str());
        std::exit(1);
    }
    stmt->bind(1, match);
    while (true) {
        auto row = stmt->step();
        if (!row) std::exit(1);
        if (!*row) break;
    }
    stmt->reset();
}

struct Shape {
    std::string name;
    std::string text;
    bool pattern = false;
    std::string raw_sql;    // the reference
    std::string raw_match;  // its MATCH text
    std::string shown_sql;  // the reference with the snippets the search shows, when it has them
};

void run_shape(Fixture& f, const Shape& shape, int rounds, int passages) {
    Library& lib = *f.library;
    Readers& readers = *lib.readers();
    std::vector<double> raw;
    std::vector<double> shown;
    std::vector<double> former;
    std::vector<double> ours;
    bool same = true;
    std::size_t hits = 0;
    std::optional<SearchQuery> query;
    if (shape.pattern) {
        auto parsed = parse_search_query(shape.text, false);
        query = std::get<SearchQuery>(parsed);
    }
    // The former path only in the first round when FENNU_BENCH_SEARCH_FORMER_ONCE is set: at a
    // million passages it takes seconds a round, and its own cache traffic between rounds.
    const bool former_once = std::getenv("FENNU_BENCH_SEARCH_FORMER_ONCE") != nullptr;
    for (int r = 0; r < rounds; ++r) {
        const bool with_former = r == 0 || !former_once;
        raw.push_back(time_ms([&] { raw_query(readers, shape.raw_sql, shape.raw_match); }));
        if (!shape.shown_sql.empty())
            shown.push_back(time_ms([&] { raw_query(readers, shape.shown_sql, shape.raw_match); }));
        if (query) {
            Result<PatternResult> a, b;
            if (with_former)
                former.push_back(time_ms([&] { a = find_pattern_matches(lib, *query, kLimit); }));
            ours.push_back(time_ms([&] { b = find_pattern_matches(readers, *query, kLimit); }));
            if (!b || (with_former && !a)) fail_with(!b ? b.error() : a.error());
            if (with_former) same = same && a->hits == b->hits;
            hits = b->hits.size();
        } else {
            std::chrono::microseconds t{};
            Result<std::vector<KeywordHit>> a, b;
            if (with_former)
                former.push_back(
                    time_ms([&] { a = keyword_search_passes(lib, shape.text, true, kLimit, t); }));
            ours.push_back(time_ms([&] {
                b = keyword_search_passes(readers, lib.env(), shape.text, true, kLimit, t);
            }));
            if (!b || (with_former && !a)) fail_with(!b ? b.error() : a.error());
            if (with_former) same = same && *a == *b;
            hits = b->size();
        }
    }
    if (query && std::getenv("FENNU_BENCH_SEARCH_WALKS") != nullptr) {
        // How the newest candidates are found, each way forced: to judge the choice between them.
        std::vector<double> walk;
        std::vector<double> sorted;
        for (int r = 0; r < rounds; ++r) {
            walk.push_back(time_ms(
                [&] { (void)find_pattern_matches(readers, *query, kLimit, PatternWalk::always); }));
            sorted.push_back(time_ms(
                [&] { (void)find_pattern_matches(readers, *query, kLimit, PatternWalk::never); }));
        }
        std::printf("%-16s walking %.2f ms, looking up %.2f ms\n", shape.name.c_str(), median(walk),
                    median(sorted));
    }
    const double with_snippets = shown.empty() ? 0 : median(shown);
    char to_shown[16] = "-";
    if (!shown.empty())
        std::snprintf(to_shown, sizeof to_shown, "%.2f", median(ours) / with_snippets);
    std::printf("%-16s %8d %10.2f %10.2f %10.2f %10.2f %10.2f %8.2f %8s %8.2f %5zu %s\n",
                shape.name.c_str(), passages, median(raw), with_snippets, median(former),
                median(ours), p95(ours), median(ours) / median(raw), to_shown,
                median(former) / median(ours), hits, same ? "same" : "DIFFERENT");
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::vector<int> sizes;
    const char* env = std::getenv("FENNU_BENCH_SEARCH_SIZES");
    std::string list = env != nullptr ? env : "10000,100000,1000000";
    for (std::size_t pos = 0; pos < list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        sizes.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    const char* rounds_env = std::getenv("FENNU_BENCH_SEARCH_ROUNDS");
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 15;

    const std::string bm25 =
        "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT 50";
    // The same with the snippets of as many passages as the search shows.
    const std::string bm25_shown =
        "SELECT rowid, snippet(chunks_fts, 0, char(57344), char(57345), '…', 16) FROM chunks_fts "
        "WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT 60";
    const std::string all_fts = "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1";
    const std::string all_tri = "SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ?1";
    // The word shapes search their text with the last word as a prefix, as the search does.
    const std::vector<Shape> shapes = {
        {"keyword_rare", "zanzibar", false, bm25, "\"zanzibar\"*", bm25_shown},
        {"keyword_thousandth", "due", false, bm25, "\"due\"*", bm25_shown},
        {"keyword_tenth", "project", false, bm25, "\"project\"*", bm25_shown},
        {"keyword_common", "meeting", false, bm25, "\"meeting\"*", bm25_shown},
        {"keyword_typing", "quarterly rep", false, bm25, "\"quarterly\" \"rep\"*", bm25_shown},
        {"pattern_phrase", "\"quarterly report\"", true, all_fts, "\"quarterly report\"", ""},
        {"pattern_trigram", "*voice", true, all_tri, "\"voice\"", ""},
        {"pattern_prefix", "inv*", true, all_fts, "\"inv\"*", ""},
    };

    std::vector<std::unique_ptr<Fixture>> fixtures;
    for (int n : sizes) {
        fixtures.push_back(build_library(n));
        Fixture& f = *fixtures.back();
        std::printf("%-16s %8s %10s %10s %10s %10s %10s %8s %8s %8s %5s %s\n", "shape", "passages",
                    "raw ms", "raw+snip", "former ms", "ours ms", "ours p95", "ours/raw",
                    "/raw+snp", "speed-up", "hits", "hits vs former");
        const char* only = std::getenv("FENNU_BENCH_SEARCH_SHAPES");
        for (const Shape& shape : shapes)
            if (only == nullptr ||
                std::string_view(only).find(shape.name) != std::string_view::npos)
                run_shape(f, shape, rounds, n);
    }
    for (auto& f : fixtures) {
        f->library.reset();
        if (!f->keep) std::filesystem::remove_all(f->folder);
    }
    return 0;
}
