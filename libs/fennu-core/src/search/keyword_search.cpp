#include "fennu/core/keyword_search.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fennu/base/utf8.hpp"
#include "fennu/core/query.hpp"
#include "fennu/core/transcript_marks.hpp"
#include "word_rank.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

constexpr std::size_t kMaxWords = 16;
constexpr std::size_t kRowsPerMemory = 5;

constexpr std::array<std::string_view, 50> kStopWords = {
    "a",    "about",  "after", "all",  "am",   "an",    "and",   "any",   "are",  "at",
    "be",   "before", "did",   "do",   "does", "for",   "from",  "get",   "got",  "has",
    "have", "how",    "i",     "in",   "is",   "it",    "me",    "much",  "my",   "need",
    "of",   "on",     "or",    "our",  "than", "that",  "the",   "there", "this", "to",
    "was",  "we",     "were",  "what", "when", "where", "which", "who",   "why",  "with"};

// Every letter/digit run of the text, lower-cased.
std::vector<std::string> all_words(std::string_view text) {
    std::vector<std::string> words;
    std::u32string current;
    auto flush = [&] {
        if (current.empty()) return;
        std::string w;
        for (char32_t c : current) utf8::append(w, c);
        words.push_back(std::move(w));
        current.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next(text, pos);
        // Unlike the query syntax's word characters, combining marks separate words here, as they
        // do for the word index.
        if (utf8::is_letter_or_digit(c)) {
            append_lower(current, c);
        } else {
            flush();
        }
    }
    flush();
    return words;
}

}  // namespace

std::string chunk_kind_filter_sql(const FeatureSwitches& switches) {
    std::vector<std::string_view> kinds;
    if (switches.is_off(Feature::ImageText)) kinds.push_back("'ocr'");
    if (switches.is_off(Feature::Speech)) kinds.push_back("'transcript'");
    if (switches.is_off(Feature::Sounds)) kinds.push_back("'sound'");
    std::string sql;
    if (!kinds.empty()) {
        sql = " AND c.kind NOT IN (";
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i > 0) sql += ", ";
            sql += kinds[i];
        }
        sql += ")";
    }
    if (switches.is_off(Feature::Places)) {
        sql +=
            " AND NOT (c.kind = 'meta' AND c.text IS (SELECT pm.place FROM memories pm WHERE pm.id "
            "= c.memory_id))";
    }
    return sql;
}

std::vector<std::string> keyword_words(std::string_view text) {
    auto words = all_words(text);
    if (words.size() > kMaxWords) words.resize(kMaxWords);
    return words;
}

bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

std::string all_words_match(const std::vector<std::string>& words) {
    std::string match;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) match += ' ';
        match += '"';
        match += words[i];
        match += '"';
        if (i + 1 == words.size()) match += '*';
    }
    return match;
}

std::string any_word_match(std::string_view text) {
    std::string match;
    std::size_t taken = 0;
    for (const std::string& word : all_words(text)) {
        if (is_stop_word(word)) continue;
        if (taken == kMaxWords) break;
        if (taken > 0) match += " OR ";
        match += '"';
        match += word;
        match += "\"*";
        ++taken;
    }
    return match;
}

std::optional<int64_t> highlighted_moment(std::string_view highlighted,
                                          std::optional<int64_t> start_ms,
                                          std::optional<std::span<const uint8_t>> marks) {
    std::vector<TermHit> hits;
    std::map<std::u32string, int64_t> term_numbers;
    int64_t count = 0;
    bool in_term = false;
    int64_t term_start = 0;
    std::u32string term;
    auto finish_term = [&] {
        auto [it, added] =
            term_numbers.try_emplace(term, static_cast<int64_t>(term_numbers.size()));
        hits.emplace_back(term_start, it->second);
        term.clear();
        in_term = false;
    };
    for (std::size_t pos = 0; pos < highlighted.size();) {
        const char32_t c = utf8::next(highlighted, pos);
        if (c == kHighlightStart) {
            if (in_term) finish_term();
            in_term = true;
            term_start = count;
        } else if (c == kHighlightEnd) {
            if (in_term) finish_term();
        } else {
            if (in_term) append_lower(term, c);
            ++count;
        }
    }
    if (in_term) finish_term();
    const auto position = tightest_hit_span(hits);
    if (!position) return start_ms;
    return moment_from_marks(start_ms, marks, *position);
}

std::size_t keyword_memory_cap(std::size_t limit) {
    return std::max<std::size_t>(20, limit * 3);
}

namespace {

// The columns of one word hit, over `chunks_fts` joined to `chunks c`, as read_hit takes them.
constexpr std::string_view kHitColumns =
    "SELECT c.memory_id, c.id, snippet(chunks_fts, 0, char(57344), char(57345), '…', 16), "
    "c.kind = 'ocr', CASE WHEN c.kind = 'transcript' THEN c.start_ms END, "
    "CASE WHEN c.kind = 'sound' THEN c.start_ms END, "
    "CASE WHEN c.kind = 'ocr' THEN c.start_ms END, "
    "CASE WHEN c.kind = 'transcript' THEN highlight(chunks_fts, 0, char(57344), char(57345)) "
    "END, CASE WHEN c.kind = 'transcript' THEN c.marks END "
    "FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid ";

KeywordHit read_hit(db::Statement& stmt, std::string memory_id, int pass) {
    KeywordHit hit;
    hit.memory_id = std::move(memory_id);
    hit.chunk_id = stmt.column_int64(1);
    hit.snippet = stmt.column_text(2);
    hit.is_ocr = stmt.column_int64(3) != 0;
    hit.sound_start_ms = stmt.column_optional_int64(5);
    hit.ocr_start_ms = stmt.column_optional_int64(6);
    hit.pass = pass;
    if (auto highlighted = stmt.column_optional_text(7)) {
        std::optional<std::span<const uint8_t>> marks;
        if (!stmt.is_null(8)) marks = stmt.column_blob(8);
        hit.transcript_moment_ms =
            highlighted_moment(*highlighted, stmt.column_optional_int64(4), marks);
    }
    return hit;
}

// The best passage of each memory up to the cap, in one statement. `rank` is the index's
// unweighted bm25 (the table never configures another): ordering by it lets the index sort the
// matches itself, so snippets are made only for the rows read.
Result<std::vector<KeywordHit>> rows_by_rank(db::Connection& conn, std::string_view match,
                                             const std::string& filter, std::size_t memory_cap,
                                             int pass) {
    const std::string sql =
        std::string(kHitColumns) + "WHERE chunks_fts MATCH ?1" + filter + " ORDER BY rank LIMIT ?2";
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, match).bind(2, static_cast<int64_t>(memory_cap * kRowsPerMemory));

    std::vector<KeywordHit> hits;
    std::unordered_set<std::string> seen;
    while (hits.size() < memory_cap) {
        auto row = stmt->step();
        if (!row) {
            stmt->reset();
            return fail(row.error());
        }
        if (!*row) break;
        std::string memory_id = stmt->column_text(0);
        if (!seen.insert(memory_id).second) continue;
        hits.push_back(read_hit(*stmt, std::move(memory_id), pass));
    }
    stmt->reset();
    return hits;
}

using word_rank::RankedRow;

// Below this many passage ids a search is not split.
constexpr int64_t kMinIdsPerRange = 32768;
constexpr std::size_t kMaxRanges = 8;
// From about one match in this many passage ids, a range reads every passage length in one pass
// rather than looking each match's up.
constexpr int64_t kDenseIdsPerMatch = 4;

// Up to about this many matches one statement ranks them all.
constexpr int64_t kDirectMatches = 1000;
// Snippets are looked up passage by passage from this many matches per passage shown.
constexpr int64_t kMatchesPerLookup = 64;
// A range is worth a thread of its own from about this many matching passages.
constexpr int64_t kMatchesPerRange = 20000;
// A match text (of all_words_match or any_word_match) with each prefix word that starts no term
// but itself searched as that word: it finds the same passages with the same hits, so the same
// scores and snippets, without the index building the prefix's list of passages anew for every
// statement.
Result<std::string> exact_where_alone(db::Connection& conn, std::string_view match) {
    // The instance table reads a term's first instance only: the row table would count all.
    auto longer = conn.prepare_cached(
        "SELECT EXISTS (SELECT 1 FROM temp.chunks_fts_instances WHERE term = ?1), EXISTS (SELECT "
        "1 FROM temp.chunks_fts_instances WHERE term >= ?2 AND term < ?3)");
    if (!longer) return fail(longer.error());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = match.find('"'); at != std::string_view::npos;) {
        const std::size_t close = match.find('"', at + 1);
        if (close == std::string_view::npos) break;
        const std::string word(match.substr(at + 1, close - at - 1));
        const bool is_prefix = close + 1 < match.size() && match[close + 1] == '*';
        if (is_prefix) {
            // Index terms hold no control characters: every longer term starting with the word
            // is at or past word + U+0001. The word as it stands must be a term: one the index
            // folds (case, accents) is left a prefix.
            longer->reset();
            longer->bind(1, word).bind(2, word + "\x01").bind(3, word + "\xF4\x8F\xBF\xBF");
            auto row = longer->step();
            if (!row) return fail(row.error());
            const bool alone = *row && longer->column_int64(0) != 0 && longer->column_int64(1) == 0;
            longer->reset();
            if (alone) {
                out.append(match.substr(copied, close + 1 - copied));
                copied = close + 2;  // past the `*`
            }
        }
        at = match.find('"', close + 1);
    }
    out.append(match.substr(std::min(copied, match.size())));
    return out;
}

std::size_t range_count(int64_t first, int64_t last, int64_t matches) {
    const __int128 span = static_cast<__int128>(last) - first + 1;
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const auto by_size = static_cast<std::size_t>(std::min<__int128>(span / kMinIdsPerRange, 64));
    const auto by_matches =
        static_cast<std::size_t>(std::min<int64_t>(matches / kMatchesPerRange, 64));
    return std::clamp<std::size_t>(std::min({by_size, by_matches, processors, kMaxRanges}), 1,
                                   kMaxRanges);
}

template <typename Rows>
Result<std::vector<KeywordHit>> run_passes(base::Env& env, std::string_view text,
                                           bool meaning_took_part, std::size_t limit,
                                           std::chrono::microseconds& elapsed, const Rows& rows) {
    const auto started = env.monotonic_now();
    const std::size_t cap = keyword_memory_cap(limit);
    std::vector<KeywordHit> hits;
    const auto words = keyword_words(text);
    if (!words.empty()) {
        auto first = rows(all_words_match(words), cap, 0);
        if (!first) return fail(first.error());
        hits = std::move(*first);
    }
    if (hits.empty() && !meaning_took_part) {
        const std::string any = any_word_match(text);
        if (!any.empty()) {
            auto second = rows(any, cap, 1);
            if (!second) return fail(second.error());
            hits = std::move(*second);
        }
    }
    elapsed = std::chrono::duration_cast<std::chrono::microseconds>(env.monotonic_now() - started);
    return hits;
}

}  // namespace

Result<std::vector<KeywordHit>> keyword_search_rows(Library& library, std::string_view match,
                                                    std::size_t memory_cap, int pass) {
    auto switches = load_feature_switches(library);
    if (!switches) return fail(switches.error());
    return rows_by_rank(library.conn(), match, chunk_kind_filter_sql(*switches), memory_cap, pass);
}

Result<SearchRead> begin_search_read(Readers& readers) {
    auto lease = readers.take();
    if (!lease) return fail(lease.error());
    auto snapshot = ReadSnapshot::begin(*lease);
    if (!snapshot) return fail(snapshot.error());
    auto switches = load_feature_switches(lease->conn());
    if (!switches) return fail(switches.error());
    std::string filter = chunk_kind_filter_sql(*switches);
    auto view = SharedView::of(lease->conn());
    if (!view) return fail(view.error());
    return SearchRead{std::move(*lease), std::move(*snapshot), std::move(*view), std::move(filter)};
}

Result<std::vector<KeywordHit>> keyword_search_rows(Readers& readers,
                                                    std::string_view original_match,
                                                    std::size_t memory_cap, int pass,
                                                    std::size_t ranges) {
    auto read = begin_search_read(readers);
    if (!read) return fail(read.error());
    db::Connection& conn = read->lease.conn();
    const std::string& filter = read->filter;
    // The old search's row limit: the best rows of the whole index, of which the best passage of
    // each memory is kept. Every range gives its best that many, so the merge holds them all.
    const std::size_t row_cap = memory_cap * kRowsPerMemory;
    // Rewritten first: the totals' statement would otherwise build a long prefix's list of
    // passages as well.
    auto rewritten = exact_where_alone(conn, original_match);
    if (!rewritten) return fail(rewritten.error());
    const std::string_view match = *rewritten;
    // The index's totals for the score, read once here rather than by every range's statement.
    auto totals = word_rank::totals(conn, match);
    if (!totals) return fail(totals.error());
    if (!*totals) return std::vector<KeywordHit>{};
    // About how many passages match: the fewest of any word's, or with OR their sum.
    const bool any = match.find(" OR ") != std::string_view::npos;
    int64_t estimate = 0;
    for (std::size_t i = 0; i < (*totals)->hits.size(); ++i) {
        const int64_t h = (*totals)->hits[i];
        estimate = i == 0 ? h : any ? estimate + h : std::min(estimate, h);
    }
    // Few matches: the index scores and sorts them all in one statement that makes the snippets
    // too, in less time than the steps of the ranges take.
    if (ranges == 0 && estimate <= kDirectMatches)
        return rows_by_rank(conn, match, filter, memory_cap, pass);
    auto bounds =
        conn.prepare_cached("SELECT (SELECT min(id) FROM chunks), (SELECT max(id) FROM chunks)");
    if (!bounds) return fail(bounds.error());
    auto bounded = bounds->step();
    if (!bounded) return fail(bounded.error());
    if (!*bounded || bounds->is_null(0)) return std::vector<KeywordHit>{};
    const int64_t lowest = bounds->column_int64(0);
    const int64_t highest = bounds->column_int64(1);
    bounds->reset();
    const __int128 span = static_cast<__int128>(highest) - lowest + 1;
    const bool dense = static_cast<__int128>(estimate) * kDenseIdsPerMatch >= span;
    // One word in most passages, no kinds hidden: the index walks its passages once and the
    // score is taken as it goes, cheaper in all than ranges that each step a statement per match.
    const bool walk = ranges == 0 && dense && filter.empty() && (*totals)->idf.size() == 1;
    const std::size_t parts = walk         ? 1
                              : ranges > 0 ? ranges
                                           : range_count(lowest, highest, estimate);
    auto range_first = [&](std::size_t i) {
        return static_cast<int64_t>(lowest +
                                    span * static_cast<__int128>(i) / static_cast<__int128>(parts));
    };
    // The ranges' connections, taken in order here and given back in reverse after this one's:
    // the next search's range i gets the connection whose page cache holds range i.
    std::vector<Readers::Lease> leases;
    leases.reserve(parts - 1);
    for (std::size_t i = 1; i < parts; ++i) {
        auto lease = readers.take();
        if (!lease) return fail(lease.error());
        leases.push_back(std::move(*lease));
    }
    std::vector<Result<std::vector<RankedRow>>> found(parts, std::vector<RankedRow>{});
    {
        auto search_range = [&](db::Connection& on, std::size_t i) {
            std::optional<ReadSnapshot> same;
            if (&on != &conn) {
                auto joined = ReadSnapshot::begin(on, read->view);
                if (!joined) {
                    found[i] = fail(joined.error());
                    return;
                }
                same.emplace(std::move(*joined));
            }
            found[i] = word_rank::best_rows(on, match, filter, **totals, range_first(i),
                                            range_first(i + 1) - 1, row_cap, dense);
        };
        std::vector<std::jthread> workers;
        std::vector<std::size_t> unstarted;
        for (std::size_t i = 1; i < parts; ++i) {
            try {
                workers.emplace_back(search_range, std::ref(leases[i - 1].conn()), i);
            } catch (const std::system_error&) {
                unstarted.push_back(i);  // searched here instead
            }
        }
        if (walk)
            found[0] =
                word_rank::best_rows_of_phrase(conn, match, **totals, lowest, highest, row_cap);
        else
            search_range(conn, 0);
        for (std::size_t i : unstarted) search_range(leases[i - 1].conn(), i);
    }
    while (!leases.empty()) leases.pop_back();
    std::vector<RankedRow> merged;
    for (auto& part : found) {
        if (!part) return fail(part.error());
        merged.insert(merged.end(), part->begin(), part->end());
    }
    std::sort(merged.begin(), merged.end());
    if (merged.size() > row_cap) merged.resize(row_cap);

    // The best passage of each memory, up to the cap. The rows' memories are read a batch at a
    // time, each batch in one statement in id order: a statement per row costs more than its read.
    auto owners = conn.prepare_cached(
        "SELECT id, memory_id FROM chunks WHERE id IN (SELECT value FROM json_each(?1))");
    if (!owners) return fail(owners.error());
    std::vector<std::pair<int64_t, std::string>> chosen;
    std::unordered_set<std::string> seen;
    std::unordered_map<int64_t, std::string> owner_of;
    for (std::size_t next = 0; chosen.size() < memory_cap && next < merged.size();) {
        const std::size_t batch = std::min(
            merged.size() - next, std::max<std::size_t>(2 * (memory_cap - chosen.size()), 16));
        std::string ids = "[";
        for (std::size_t k = next; k < next + batch; ++k) {
            if (ids.size() > 1) ids += ',';
            ids += std::to_string(merged[k].id);
        }
        ids += ']';
        owners->bind(1, ids);
        auto read = owners->each_row(
            [&] { owner_of.emplace(owners->column_int64(0), owners->column_text(1)); });
        if (!read) return fail(read.error());
        for (std::size_t k = next; k < next + batch && chosen.size() < memory_cap; ++k) {
            auto found = owner_of.find(merged[k].id);
            if (found != owner_of.end() && seen.insert(found->second).second)
                chosen.emplace_back(merged[k].id, found->second);
        }
        next += batch;
    }
    if (chosen.empty()) return std::vector<KeywordHit>{};

    // Snippets for those passages only. Among many matches and without a prefix term, one lookup
    // per passage: the index seeks each id in its lists. Otherwise one statement for all, which
    // reads every match between the first and last id: the index builds a prefix's whole list of
    // passages for every statement that matches it, and a lookup costs the seeks of a few dozen
    // matches read. The `+` keeps the id list out of the index's own constraints.
    std::unordered_map<int64_t, KeywordHit> shown;
    auto show = [&](db::Statement& detail) -> Result<void> {
        auto read = detail.each_row([&] {
            KeywordHit hit = read_hit(detail, detail.column_text(0), pass);
            shown.emplace(hit.chunk_id, std::move(hit));
        });
        if (!read) return fail(read.error());
        return {};
    };
    if (match.find('*') == std::string_view::npos &&
        estimate > kMatchesPerLookup * static_cast<int64_t>(chosen.size())) {
        auto detail = conn.prepare_cached(std::string(kHitColumns) +
                                          "WHERE chunks_fts MATCH ?1 AND chunks_fts.rowid = ?2");
        if (!detail) return fail(detail.error());
        for (const auto& [id, memory_id] : chosen) {
            detail->bind(1, match).bind(2, id);
            if (auto r = show(*detail); !r) return fail(r.error());
        }
    } else {
        int64_t first = chosen.front().first;
        int64_t last = first;
        std::string ids = "[";
        for (const auto& [id, memory_id] : chosen) {
            first = std::min(first, id);
            last = std::max(last, id);
            if (ids.size() > 1) ids += ',';
            ids += std::to_string(id);
        }
        ids += ']';
        auto detail = conn.prepare_cached(
            std::string(kHitColumns) +
            "WHERE chunks_fts MATCH ?1 AND chunks_fts.rowid BETWEEN ?2 AND ?3 AND "
            "+chunks_fts.rowid IN (SELECT value FROM json_each(?4))");
        if (!detail) return fail(detail.error());
        detail->bind(1, match).bind(2, first).bind(3, last).bind(4, ids);
        if (auto r = show(*detail); !r) return fail(r.error());
    }
    std::vector<KeywordHit> hits;
    for (const auto& [id, memory_id] : chosen) {
        auto it = shown.find(id);
        if (it != shown.end()) hits.push_back(std::move(it->second));
    }
    return hits;
}

Result<std::vector<KeywordHit>> keyword_search_passes(Library& library, std::string_view text,
                                                      bool meaning_took_part, std::size_t limit,
                                                      std::chrono::microseconds& elapsed) {
    return run_passes(library.env(), text, meaning_took_part, limit, elapsed,
                      [&](std::string_view match, std::size_t cap, int pass) {
                          return keyword_search_rows(library, match, cap, pass);
                      });
}

Result<std::vector<KeywordHit>> keyword_search_passes(Readers& readers, base::Env& env,
                                                      std::string_view text, bool meaning_took_part,
                                                      std::size_t limit,
                                                      std::chrono::microseconds& elapsed,
                                                      std::size_t ranges) {
    return run_passes(env, text, meaning_took_part, limit, elapsed,
                      [&](std::string_view match, std::size_t cap, int pass) {
                          return keyword_search_rows(readers, match, cap, pass, ranges);
                      });
}

Result<std::vector<FusedHit>> keyword_search(Library& library, std::string_view text,
                                             std::span<const MeaningHit> meaning,
                                             bool meaning_took_part, std::size_t limit,
                                             std::chrono::nanoseconds& elapsed) {
    std::chrono::microseconds passes{0};
    auto hits = keyword_search_passes(library, text, meaning_took_part, limit, passes);
    if (!hits) return fail(hits.error());
    elapsed = passes;
    return merge_keyword_and_meaning_hits(*hits, meaning, limit);
}

Result<std::vector<FusedHit>> keyword_search_on(Readers& readers, base::Env& env,
                                                std::string_view text,
                                                std::span<const MeaningHit> meaning,
                                                bool meaning_took_part, std::size_t limit,
                                                std::chrono::nanoseconds& elapsed) {
    std::chrono::microseconds passes{0};
    auto hits = keyword_search_passes(readers, env, text, meaning_took_part, limit, passes);
    if (!hits) return fail(hits.error());
    elapsed = passes;
    return merge_keyword_and_meaning_hits(*hits, meaning, limit);
}

}  // namespace fennu::core
