#include "fennu/core/pattern_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fennu/base/utf8.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/transcript_marks.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

constexpr std::size_t kContextChars = 61;
constexpr std::size_t kWindowChars = 220;

// Stored text can never carry highlight marks: each becomes a space (same character count).
std::string without_highlight_marks(std::string text) {
    // Both marks encode as EE 80 80 and EE 80 81.
    std::size_t i = text.find('\xEE');
    if (i == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; i != std::string::npos; i = text.find('\xEE', i + 1)) {
        if (text.compare(i, 3, kHighlightStartUtf8) == 0 ||
            text.compare(i, 3, kHighlightEndUtf8) == 0) {
            out.append(text, copied, i - copied);
            out.push_back(' ');
            copied = i + 3;
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

bool is_wildcard(char32_t c) {
    return c == U'*' || c == U'?';
}

// A stretch [first, second) of folded characters.
using CharSpan = std::pair<std::size_t, std::size_t>;

bool word_at(const std::u32string& chars, std::size_t i) {
    return i < chars.size() && is_word_char(chars[i]);
}

// Occurrences of `seq` that neither start nor end inside a word; they never overlap.
std::vector<CharSpan> whole_occurrences(const std::u32string& chars, const std::u32string& seq) {
    std::vector<CharSpan> out;
    if (seq.empty()) return out;
    const bool starts_word = is_word_char(seq.front());
    const bool ends_word = is_word_char(seq.back());
    std::size_t i = 0;
    while (i + seq.size() <= chars.size()) {
        const std::size_t end = i + seq.size();
        if (chars.compare(i, seq.size(), seq) == 0 &&
            !(starts_word && i > 0 && word_at(chars, i - 1)) &&
            !(ends_word && word_at(chars, end))) {
            out.emplace_back(i, end);
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<CharSpan> word_runs(const std::u32string& chars) {
    std::vector<CharSpan> runs;
    std::size_t i = 0;
    while (i < chars.size()) {
        if (!is_word_char(chars[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < chars.size() && is_word_char(chars[j])) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    return runs;
}

// Whole-candidate wildcard matching: `*` any run (shortest first), `?` one character. Failed
// (pattern, candidate) positions are remembered so that no pair is tried twice.
class WildcardMatcher {
  public:
    WildcardMatcher(std::u32string_view pattern, std::u32string_view candidate)
        : pattern_(pattern), candidate_(candidate) {}

    // The span of the characters matched by literals (the whole candidate without literals).
    std::optional<CharSpan> match() {
        if (!visit(0, 0)) return std::nullopt;
        if (literals_.empty()) return CharSpan{0, candidate_.size()};
        return CharSpan{literals_.front(), literals_.back() + 1};
    }

  private:
    bool visit(std::size_t p, std::size_t c) {
        if (p == pattern_.size()) return c == candidate_.size();
        const uint64_t key = static_cast<uint64_t>(p) * (candidate_.size() + 1) + c;
        if (failed_.contains(key)) return false;
        const char32_t pc = pattern_[p];
        if (pc == U'*') {
            for (std::size_t k = c; k <= candidate_.size(); ++k) {
                if (visit(p + 1, k)) return true;
            }
        } else if (c < candidate_.size() && (pc == U'?' || pc == candidate_[c])) {
            if (pc != U'?') literals_.push_back(c);
            if (visit(p + 1, c + 1)) return true;
            if (pc != U'?') literals_.pop_back();
        }
        failed_.insert(key);
        return false;
    }

    std::u32string_view pattern_;
    std::u32string_view candidate_;
    std::vector<std::size_t> literals_;
    std::unordered_set<uint64_t> failed_;
};

std::vector<CharSpan> pattern_spans(const std::u32string& chars, const std::u32string& pattern) {
    std::vector<CharSpan> out;
    if (pattern.empty()) return out;
    const bool pieces = std::any_of(pattern.begin(), pattern.end(),
                                    [](char32_t c) { return !is_word_char(c) && !is_wildcard(c); });
    std::vector<CharSpan> candidates;
    if (!pieces) {
        candidates = word_runs(chars);
    } else {
        std::size_t i = 0;
        while (i < chars.size()) {
            if (chars[i] == U' ') {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < chars.size() && chars[j] != U' ') ++j;
            candidates.emplace_back(i, j);
            std::size_t a = i;
            std::size_t b = j;
            while (a < b && !is_word_char(chars[a])) ++a;
            while (b > a && !is_word_char(chars[b - 1])) --b;
            if (a < b && (a != i || b != j)) candidates.emplace_back(a, b);
            i = j;
        }
    }
    // Every literal run of the pattern must occur in a matching candidate: a cheap filter
    // before the search.
    std::vector<std::u32string_view> literal_runs;
    for (std::size_t i = 0; i < pattern.size();) {
        std::size_t j = i;
        while (j < pattern.size() && !is_wildcard(pattern[j])) ++j;
        if (j > i) literal_runs.push_back(std::u32string_view(pattern).substr(i, j - i));
        i = j + 1;
    }
    for (const CharSpan& cand : candidates) {
        const std::u32string_view view =
            std::u32string_view(chars).substr(cand.first, cand.second - cand.first);
        if (std::any_of(literal_runs.begin(), literal_runs.end(), [&](std::u32string_view run) {
                return view.find(run) == std::u32string_view::npos;
            })) {
            continue;
        }
        WildcardMatcher matcher(pattern, view);
        if (auto span = matcher.match()) {
            const CharSpan found{cand.first + span->first, cand.first + span->second};
            if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(found);
        }
    }
    return out;
}

std::vector<CharSpan> word_run_sequences(const std::u32string& chars, const std::u32string& term) {
    std::vector<std::u32string_view> want;
    for (const CharSpan& r : word_runs(term)) {
        want.push_back(std::u32string_view(term).substr(r.first, r.second - r.first));
    }
    std::vector<CharSpan> out;
    if (want.empty()) return out;
    const auto runs = word_runs(chars);
    for (std::size_t i = 0; i + want.size() <= runs.size(); ++i) {
        bool all = true;
        for (std::size_t k = 0; k < want.size() && all; ++k) {
            const CharSpan& r = runs[i + k];
            all = std::u32string_view(chars).substr(r.first, r.second - r.first) == want[k];
        }
        if (all) out.emplace_back(runs[i].first, runs[i + want.size() - 1].second);
    }
    return out;
}

std::vector<ByteSpan> to_bytes(const std::vector<FoldedChar>& folded,
                               const std::vector<CharSpan>& spans) {
    std::vector<ByteSpan> out;
    for (const CharSpan& s : spans) {
        if (s.first >= s.second) continue;
        const ByteSpan bytes{folded[s.first].start, folded[s.second - 1].end};
        if (bytes.first < bytes.second) out.push_back(bytes);
    }
    return out;
}

// Byte offset of every character start, and the text's length at the end.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        utf8::next(text, pos);
    }
    starts.push_back(text.size());
    return starts;
}

std::size_t char_index(const std::vector<std::size_t>& starts, std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), byte) -
                                    starts.begin());
}

// A passage folded once for all the terms checked against it.
struct FoldedPassage {
    FoldedPassage(std::string_view text, bool match_case)
        : records(fold_with_positions(text, match_case)) {
        chars.reserve(records.size());
        for (const FoldedChar& f : records) chars += f.c;
    }
    std::vector<FoldedChar> records;
    std::u32string chars;
};

std::vector<ByteSpan> match_folded(const QueryTerm& term, const FoldedPassage& passage,
                                   bool match_case);

struct Candidate {
    int64_t chunk_id = 0;
    std::string memory_id;
    std::string kind;
    std::string text;
    std::optional<int64_t> start_ms;
    int64_t captured_at = 0;
    std::optional<std::vector<uint8_t>> marks;
    std::vector<std::pair<ByteSpan, int64_t>> spans;  // with the number of the group
};

DbError parameter_mismatch() {
    return DbError{SQLITE_RANGE, "statement parameters do not match the values bound"};
}

// Uncached: the text changes with the query's shape, and each one kept would push a statement
// that runs on every search out of the connection's small cache.
Result<db::Statement> prepare_bound(db::Connection& conn, const std::string& sql,
                                    const std::vector<std::string>& params) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (sqlite3_bind_parameter_count(stmt->raw()) != static_cast<int>(params.size())) {
        return fail(parameter_mismatch());
    }
    for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
    return stmt;
}

// True when any of the terms matches somewhere in the text.
bool any_term_matches(const std::vector<QueryTerm>& terms, std::string_view text, bool match_case) {
    const FoldedPassage passage(text, match_case);
    return std::any_of(terms.begin(), terms.end(), [&](const QueryTerm& t) {
        return !match_folded(t, passage, match_case).empty();
    });
}

// Drops the memories with a passage (of any kind) that matches an exclusion.
template <typename Record>
Result<bool> apply_exclusions(db::Connection& conn, const SearchQuery& query,
                              std::vector<Record>& best) {
    std::string select;
    std::vector<std::string> params;
    const bool used_trigram = pattern_candidate_sql(query.exclusions, select, params);
    const std::size_t match_params = params.size();
    // Memory ids go in batches that leave room under the connection's parameter limit.
    const auto limit =
        static_cast<std::size_t>(sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    const std::size_t batch =
        std::min<std::size_t>(limit > match_params ? limit - match_params : 1, 1000);
    std::unordered_set<std::string> excluded;
    for (std::size_t from = 0; from < best.size(); from += batch) {
        const std::size_t to = std::min(best.size(), from + batch);
        std::string sql =
            "SELECT memory_id, text FROM chunks WHERE id IN (" + select + ") AND memory_id IN (";
        params.resize(match_params);
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) sql += ',';
            sql += '?';
            params.push_back(best[i].memory_id);
        }
        sql += ')';
        auto stmt = prepare_bound(conn, sql, params);
        if (!stmt) return fail(stmt.error());
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            std::string memory_id = stmt->column_text(0);
            if (excluded.contains(memory_id)) continue;
            const std::string text = without_highlight_marks(stmt->column_text(1));
            if (any_term_matches(query.exclusions, text, query.match_case)) {
                excluded.insert(std::move(memory_id));
            }
        }
    }
    std::erase_if(best, [&](const Record& c) { return excluded.contains(c.memory_id); });
    return used_trigram;
}

KeywordHit build_hit(const Candidate& c) {
    KeywordHit hit;
    hit.memory_id = c.memory_id;
    hit.chunk_id = c.chunk_id;
    std::vector<ByteSpan> spans;
    spans.reserve(c.spans.size());
    for (const auto& s : c.spans) spans.push_back(s.first);
    hit.snippet = pattern_snippet(c.text, std::move(spans));
    hit.pass = 0;
    if (c.kind == "transcript") {
        const auto starts = char_starts(c.text);
        std::vector<TermHit> hits;
        for (const auto& [span, group] : c.spans) {
            hits.emplace_back(static_cast<int64_t>(char_index(starts, span.first)), group);
        }
        std::optional<std::span<const uint8_t>> marks;
        if (c.marks) marks = std::span<const uint8_t>(*c.marks);
        const auto position = tightest_hit_span(hits);
        hit.transcript_moment_ms =
            position ? moment_from_marks(c.start_ms, marks, *position) : c.start_ms;
    } else if (c.kind == "sound") {
        hit.sound_start_ms = c.start_ms;
    } else if (c.kind == "ocr") {
        hit.is_ocr = true;
        hit.ocr_start_ms = c.start_ms;
    }
    return hit;
}

}  // namespace

std::vector<ByteSpan> match_term(const QueryTerm& term, std::string_view text, bool match_case) {
    return match_folded(term, FoldedPassage(text, match_case), match_case);
}

namespace {

std::vector<ByteSpan> match_folded(const QueryTerm& term, const FoldedPassage& passage,
                                   bool match_case) {
    const std::vector<FoldedChar>& folded = passage.records;
    const std::u32string& chars = passage.chars;
    const std::u32string needle = fold_for_match(term.text, match_case);

    std::vector<CharSpan> spans;
    switch (term.kind) {
        case TermKind::phrase:
            spans = whole_occurrences(chars, needle);
            break;
        case TermKind::word:
            if (match_case || std::all_of(needle.begin(), needle.end(), is_word_char)) {
                spans = whole_occurrences(chars, needle);
            } else {
                spans = word_run_sequences(chars, needle);
            }
            break;
        case TermKind::pattern:
            spans = pattern_spans(chars, needle);
            break;
    }
    return to_bytes(folded, spans);
}

}  // namespace

std::string pattern_snippet(std::string_view text, std::vector<ByteSpan> spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<ByteSpan> merged;
    for (const ByteSpan& s : spans) {
        if (!merged.empty() && s.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, s.second);
        } else {
            merged.push_back(s);
        }
    }
    const auto starts = char_starts(text);
    const std::size_t total = starts.size() - 1;
    const std::size_t first = merged.empty() ? 0 : char_index(starts, merged.front().first);
    auto white_at = [&](std::size_t k) {
        std::size_t pos = starts[k];
        return utf8::is_white_space(utf8::next(text, pos));
    };

    std::size_t win_start = 0;
    if (first > kContextChars) {
        win_start = first - kContextChars;
        for (std::size_t k = first - kContextChars; k < first; ++k) {
            if (white_at(k)) {
                win_start = k + 1;
                break;
            }
        }
    }
    std::size_t win_end = std::min(total, win_start + kWindowChars);
    if (win_end < total) {
        for (std::size_t k = win_end; k-- > first + 1;) {
            if (white_at(k)) {
                win_end = k;
                break;
            }
        }
    }

    const std::size_t b_start = starts[win_start];
    const std::size_t b_end = starts[win_end];
    std::string out;
    if (win_start > 0) out += "…";
    std::size_t at = b_start;
    for (const ByteSpan& s : merged) {
        const std::size_t from = std::max(s.first, b_start);
        const std::size_t to = std::min(s.second, b_end);
        if (from >= to) continue;
        out.append(text.substr(at, from - at));
        out += kHighlightStartUtf8;
        out.append(text.substr(from, to - from));
        out += kHighlightEndUtf8;
        at = to;
    }
    if (at < b_end) out.append(text.substr(at, b_end - at));
    if (win_end < total) out += "…";
    return std::string(utf8::trim(out));
}

bool pattern_candidate_sql(const std::vector<QueryTerm>& group, std::string& sql,
                           std::vector<std::string>& params) {
    bool used_trigram = false;
    sql += "SELECT rowid FROM (";
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) sql += " UNION ";
        MatchTerm m = fts_match_expression(group[i]);
        switch (m.kind) {
            case MatchTerm::Kind::fts:
                sql += "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?";
                params.push_back(std::move(m.text));
                break;
            case MatchTerm::Kind::trigram:
                sql += "SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ?";
                params.push_back(std::move(m.text));
                used_trigram = true;
                break;
            case MatchTerm::Kind::unusable:
                // Named, so that a leading empty alternative cannot let the outer `rowid`
                // resolve to the passage's own.
                sql += "SELECT NULL AS rowid WHERE 0";
                break;
        }
    }
    sql += ")";
    return used_trigram;
}

Result<std::optional<float>> trigram_backfill_state(Library& library) {
    return trigram_backfill_state(library.conn());
}

Result<std::optional<float>> trigram_backfill_state(db::Connection& conn) {
    auto stmt = conn.prepare_cached("SELECT first_id, next_id, end_id FROM partial_index_backfill");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(DbError{SQLITE_DONE, "query returned no rows"});
    const __int128 first = stmt->column_int64(0);
    const __int128 next = stmt->column_int64(1);
    const __int128 end = stmt->column_int64(2);
    if (next >= end) return std::optional<float>{};
    const float done = static_cast<float>(next - first);
    const float span = static_cast<float>(std::max<__int128>(end - first, 1));
    float progress = done / span;
    if (progress < 0.0f) progress = 0.0f;
    if (progress > 0.99f) progress = 0.99f;
    return std::optional<float>{progress};
}

namespace {

// A passage checked against every group: the candidate when it matches them all. The row's
// columns: id, memory id, kind, text, start, capture time, marks.
std::optional<Candidate> check_passage(const SearchQuery& query, db::Statement& stmt) {
    Candidate c;
    c.text = without_highlight_marks(stmt.column_text(3));
    const FoldedPassage passage(c.text, query.match_case);
    for (std::size_t g = 0; g < query.groups.size(); ++g) {
        const std::size_t before = c.spans.size();
        for (const QueryTerm& term : query.groups[g]) {
            for (const ByteSpan& s : match_folded(term, passage, query.match_case)) {
                c.spans.emplace_back(s, static_cast<int64_t>(g));
            }
        }
        if (c.spans.size() == before) return std::nullopt;
    }
    c.chunk_id = stmt.column_int64(0);
    c.memory_id = stmt.column_text(1);
    c.kind = stmt.column_text(2);
    c.start_ms = stmt.column_optional_int64(4);
    c.captured_at = stmt.column_int64(5);
    if (!stmt.is_null(6)) {
        auto blob = stmt.column_blob(6);
        c.marks.emplace(blob.begin(), blob.end());
    }
    return c;
}

// What the read form keeps of a matching passage while it checks them: its text, spans and the
// rest are read again for the few shown.
struct Checked {
    int64_t chunk_id = 0;
    int64_t captured_at = 0;
    std::string memory_id;
    std::size_t span_count = 0;
};

std::size_t span_count(const Candidate& c) {
    return c.spans.size();
}
std::size_t span_count(const Checked& c) {
    return c.span_count;
}

// Keeps, of the matching passages taken in the order of the walk, each memory's passage that
// matches most.
template <typename Record>
class BestPassages {
  public:
    void keep(Record c) {
        auto found = index_.find(c.memory_id);
        if (found == index_.end()) {
            index_.emplace(c.memory_id, best_.size());
            best_.push_back(std::move(c));
        } else if (span_count(best_[found->second]) < span_count(c)) {
            // On equal span counts the earlier row (newer capture, smaller chunk id) stays.
            best_[found->second] = std::move(c);
        }
    }

    std::vector<Record>& best() { return best_; }

  private:
    std::vector<Record> best_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Exclusions, then the final order (most spans first, then newest, then by memory id) cut at the
// limit; true when an exclusion needed the trigram index.
template <typename Record>
Result<bool> exclude_and_order(db::Connection& conn, const SearchQuery& query,
                               std::vector<Record>& best, std::size_t limit) {
    bool used_trigram = false;
    if (!query.exclusions.empty() && !best.empty()) {
        auto r = apply_exclusions(conn, query, best);
        if (!r) return fail(r.error());
        used_trigram = *r;
    }
    std::stable_sort(best.begin(), best.end(), [](const Record& a, const Record& b) {
        if (span_count(a) != span_count(b)) return span_count(a) > span_count(b);
        if (a.captured_at != b.captured_at) return a.captured_at > b.captured_at;
        return a.memory_id < b.memory_id;
    });
    if (best.size() > limit) best.resize(limit);
    return used_trigram;
}

constexpr std::string_view kPassageColumns =
    "SELECT c.id, c.memory_id, c.kind, c.text, c.start_ms, m.captured_at, c.marks "
    "FROM chunks c JOIN memories m ON m.id = c.memory_id ";

// The candidate selects of every group, intersected.
bool candidate_sql(const SearchQuery& query, std::string& sql, std::vector<std::string>& params) {
    bool used_trigram = false;
    for (std::size_t g = 0; g < query.groups.size(); ++g) {
        if (g > 0) sql += " INTERSECT ";
        used_trigram |= pattern_candidate_sql(query.groups[g], sql, params);
    }
    return used_trigram;
}

Result<void> add_preparing(db::Connection& conn, bool used_trigram, PatternResult& result) {
    if (!used_trigram) return {};
    auto state = trigram_backfill_state(conn);
    if (!state) return fail(state.error());
    result.preparing = *state;
    return {};
}

// Exclusions, then the final order and the hits.
Result<PatternResult> finish(db::Connection& conn, const SearchQuery& query, std::size_t limit,
                             std::vector<Candidate>& best, bool used_trigram) {
    auto excluded = exclude_and_order(conn, query, best, limit);
    if (!excluded) return fail(excluded.error());
    used_trigram |= *excluded;
    PatternResult result;
    result.hits.reserve(best.size());
    for (const Candidate& c : best) result.hits.push_back(build_hit(c));
    if (auto r = add_preparing(conn, used_trigram, result); !r) return fail(r.error());
    return result;
}

Result<std::vector<int64_t>> read_ids(db::Statement& stmt) {
    std::vector<int64_t> ids;
    while (true) {
        auto row = stmt.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        ids.push_back(stmt.column_int64(0));
    }
    return ids;
}

// Below this many passages to check a thread of its own does not pay for itself.
constexpr std::size_t kChecksPerThread = 128;
constexpr std::size_t kMaxCheckThreads = 8;

// Reads and checks batches of passages, on the search's own connection and on helper threads with
// connections of their own that read what it reads. Batches go round the threads in turn, so that a
// search made again gives each connection the passages its page cache kept. A batch reads its
// passages in one statement in id order, so that neighbours share pages.
class ParallelCheck {
  public:
    ParallelCheck(Readers& readers, SearchRead& read, const SearchQuery& query)
        : readers_(readers),
          read_(read),
          query_(query),
          sql_(std::string(kPassageColumns) + "WHERE c.id IN (SELECT value FROM json_each(?1))" +
               read.filter) {}

    ParallelCheck(const ParallelCheck&) = delete;
    ParallelCheck& operator=(const ParallelCheck&) = delete;
    ~ParallelCheck() { stop(); }

    // Takes connections for up to `helpers` threads, which start with launch().
    Result<void> plan(std::size_t helpers) {
        helpers = std::min({helpers, kMaxCheckThreads - 1,
                            std::size_t{std::max(1u, std::thread::hardware_concurrency()) - 1}});
        for (std::size_t i = 0; i < helpers; ++i) {
            auto lease = readers_.take();
            if (!lease) return fail(lease.error());
            leases_.push_back(std::move(*lease));
        }
        queues_.resize(helpers + 1);
        found_.resize(helpers + 1);
        outcome_.assign(helpers + 1, Result<void>{});
        return {};
    }

    void launch() {
        for (std::size_t i = 0; i < leases_.size(); ++i) {
            try {
                threads_.emplace_back([this, i] { help(i + 1); });
            } catch (const std::system_error&) {
                break;  // the batches of this one and the rest are checked in finish()
            }
        }
    }

    void add(std::vector<int64_t> batch) {
        if (batch.empty()) return;
        std::sort(batch.begin(), batch.end());
        const std::size_t slots = leases_.size() + 1;
        {
            std::lock_guard lock(mutex_);
            queues_[added_++ % slots].push_back(std::move(batch));
        }
        wake_.notify_all();
    }

    // Checks this thread's batches and any a helper could not, waits for the helpers; the matching
    // passages newest first, then by id: the order of the walk.
    Result<std::vector<Checked>> finish() {
        check_queue(0);
        stop();
        for (std::size_t slot = threads_.size() + 1; slot < queues_.size(); ++slot)
            check_queue(slot);  // of helpers never started
        for (auto& r : outcome_)
            if (!r) return fail(r.error());
        std::vector<Checked> all;
        for (auto& part : found_) std::move(part.begin(), part.end(), std::back_inserter(all));
        std::sort(all.begin(), all.end(), [](const Checked& a, const Checked& b) {
            if (a.captured_at != b.captured_at) return a.captured_at > b.captured_at;
            return a.chunk_id < b.chunk_id;
        });
        return all;
    }

  private:
    // The slot's next batch, waiting for one until the adding is over.
    std::optional<std::vector<int64_t>> next(std::size_t slot) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queues_[slot].empty() || closed_; });
        if (queues_[slot].empty()) return std::nullopt;
        auto batch = std::move(queues_[slot].front());
        queues_[slot].pop_front();
        return batch;
    }

    // On this thread and its connection, which read what the search reads.
    void check_queue(std::size_t slot) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        while (auto batch = next(slot)) {
            if (outcome_[0]) outcome_[0] = check(read_.lease.conn(), *batch, found_[0]);
        }
    }

    void help(std::size_t slot) {
        db::Connection& on = leases_[slot - 1].conn();
        auto joined = ReadSnapshot::begin(on, read_.view);
        if (!joined) outcome_[slot] = fail(joined.error());
        while (auto batch = next(slot)) {
            if (outcome_[slot]) outcome_[slot] = check(on, *batch, found_[slot]);
        }
    }

    Result<void> check(db::Connection& on, const std::vector<int64_t>& ids,
                       std::vector<Checked>& out) {
        std::string list = "[";
        for (int64_t id : ids) {
            if (list.size() > 1) list += ',';
            list += std::to_string(id);
        }
        list += ']';
        auto stmt = on.prepare_cached(sql_);
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, list);
        auto read = stmt->each_row([&] {
            if (auto c = check_passage(query_, *stmt)) {
                out.push_back(
                    Checked{c->chunk_id, c->captured_at, std::move(c->memory_id), c->spans.size()});
            }
        });
        if (!read) return fail(read.error());
        return {};
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    Readers& readers_;
    SearchRead& read_;
    const SearchQuery& query_;
    const std::string sql_;
    std::vector<Readers::Lease> leases_;
    std::size_t added_ = 0;
    std::vector<std::vector<Checked>> found_;  // [0] this thread's, [i] helper i's
    std::vector<Result<void>> outcome_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::deque<std::vector<int64_t>>> queues_;  // [0] this thread's, [i] helper i's
    bool closed_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// The candidates among the passages of memories captured at `newest` or earlier and, when given,
// after `older_than`: newest first, each capture time's by id, at most `wanted`. Walks the memories
// down their capture-time index and stops as soon as it has them.
Result<std::vector<int64_t>> walk_stretch(db::Connection& conn, const std::string& filter,
                                          const std::vector<int64_t>& sorted_candidates,
                                          int64_t newest, std::optional<int64_t> older_than,
                                          std::size_t wanted) {
    // CROSS JOIN keeps the memories outside, read down their capture-time index.
    auto stmt = conn.prepare(
        "SELECT m.captured_at, c.id FROM memories m CROSS JOIN chunks c ON c.memory_id = m.id "
        "WHERE m.captured_at <= ?1" +
        std::string(older_than ? " AND m.captured_at > ?2" : "") + filter +
        " ORDER BY m.captured_at DESC");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, newest);
    if (older_than) stmt->bind(2, *older_than);
    std::vector<int64_t> order;
    std::vector<int64_t> group;  // the candidates of one capture time, taken by id at its end
    std::optional<int64_t> group_time;
    auto close_group = [&] {
        std::sort(group.begin(), group.end());
        for (int64_t id : group) {
            if (order.size() >= wanted) break;
            order.push_back(id);
        }
        group.clear();
    };
    while (order.size() < wanted) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const int64_t at = stmt->column_int64(0);
        if (group_time && *group_time != at) close_group();
        group_time = at;
        const int64_t id = stmt->column_int64(1);
        if (std::binary_search(sorted_candidates.begin(), sorted_candidates.end(), id))
            group.push_back(id);
    }
    close_group();
    return order;
}

// A thread of its own walks at least this many passages.
constexpr double kWalkPerPiece = 8192;
// The walk's share of the passages is guessed this much larger than the candidates' density says.
constexpr double kWalkSlack = 1.25;

// The first kPatternCandidateLimit candidates newest first (ties by passage id). The newest
// memories are cut into stretches of capture time, each walked on its own connection reading what
// the search reads, sized by supposing captures spread evenly over time; what they do not find
// is walked on from the oldest. A capture time never spans two stretches.
Result<std::vector<int64_t>> walk_newest_first(Readers& readers, SearchRead& read,
                                               const std::vector<int64_t>& sorted_candidates,
                                               double passages, std::size_t forced) {
    db::Connection& conn = read.lease.conn();
    const auto wanted = static_cast<std::size_t>(kPatternCandidateLimit);
    auto times = conn.prepare_cached(
        "SELECT (SELECT max(captured_at) FROM memories), (SELECT min(captured_at) FROM memories)");
    if (!times) return fail(times.error());
    auto got = times->step();
    if (!got) return fail(got.error());
    if (!*got || times->is_null(0)) {
        times->reset();
        return std::vector<int64_t>{};
    }
    const int64_t newest = times->column_int64(0);
    const int64_t oldest = times->column_int64(1);
    times->reset();

    const double found = std::max<double>(1, static_cast<double>(sorted_candidates.size()));
    const double share = std::min(1.0, kWalkSlack * double(wanted) / found);
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    auto pieces = forced > 0 ? forced
                             : static_cast<std::size_t>(std::clamp<double>(
                                   std::floor(share * passages / kWalkPerPiece), 1,
                                   static_cast<double>(std::min(processors, kMaxCheckThreads))));
    // Stretch k holds the capture times in (bound[k + 1], bound[k]]; the lowest bound may be open.
    constexpr int64_t kOpen = std::numeric_limits<int64_t>::min();
    const double span = static_cast<double>(newest) - static_cast<double>(oldest);
    std::vector<int64_t> bound{newest};
    for (std::size_t k = 1; k <= pieces; ++k) {
        const double cut = static_cast<double>(newest) - span * share * double(k) / double(pieces);
        int64_t at = kOpen;
        if (cut >= static_cast<double>(newest))
            at = newest;
        else if (cut > -9.2e18)
            at = std::min(bound.back(), static_cast<int64_t>(cut));
        bound.push_back(share >= 1.0 && k == pieces ? kOpen : at);
        if (bound.back() == kOpen) break;
    }
    pieces = bound.size() - 1;

    std::vector<Result<std::vector<int64_t>>> stretches(pieces, std::vector<int64_t>{});
    std::vector<Readers::Lease> leases;
    for (std::size_t k = 1; k < pieces; ++k) {
        auto lease = readers.take();
        if (!lease) return fail(lease.error());
        leases.push_back(std::move(*lease));
    }
    auto walk_piece = [&](db::Connection& on, std::size_t k) {
        std::optional<int64_t> older_than;
        if (bound[k + 1] != kOpen) older_than = bound[k + 1];
        stretches[k] =
            walk_stretch(on, read.filter, sorted_candidates, bound[k], older_than, wanted);
    };
    {
        std::vector<std::jthread> walkers;
        std::vector<std::size_t> unstarted;
        for (std::size_t k = 1; k < pieces; ++k) {
            try {
                walkers.emplace_back([&, k] {
                    db::Connection& on = leases[k - 1].conn();
                    auto joined = ReadSnapshot::begin(on, read.view);
                    if (!joined) {
                        stretches[k] = fail(joined.error());
                        return;
                    }
                    walk_piece(on, k);
                });
            } catch (const std::system_error&) {
                unstarted.push_back(k);  // walked here instead
            }
        }
        walk_piece(conn, 0);
        for (std::size_t k : unstarted) walk_piece(conn, k);
    }
    std::vector<int64_t> order;
    for (auto& stretch : stretches) {
        if (!stretch) return fail(stretch.error());
        for (int64_t id : *stretch) {
            if (order.size() >= wanted) break;
            order.push_back(id);
        }
    }
    if (order.size() < wanted && bound[pieces] != kOpen) {
        auto rest = walk_stretch(conn, read.filter, sorted_candidates, bound[pieces], std::nullopt,
                                 wanted - order.size());
        if (!rest) return fail(rest.error());
        order.insert(order.end(), rest->begin(), rest->end());
    }
    return order;
}

// Adds `ids` to the check in slices of about kChecksPerThread, one per thread at most.
void add_in_slices(ParallelCheck& check, const std::vector<int64_t>& ids, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
        check.add(std::vector<int64_t>(
            ids.begin() + static_cast<std::ptrdiff_t>(ids.size() * i / threads),
            ids.begin() + static_cast<std::ptrdiff_t>(ids.size() * (i + 1) / threads)));
}

std::size_t threads_for(std::size_t passages) {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(
        std::min({passages / kChecksPerThread, processors, kMaxCheckThreads}), 1, kMaxCheckThreads);
}

}  // namespace

Result<PatternResult> find_pattern_matches(Library& library, const SearchQuery& query,
                                           std::size_t limit) {
    db::Connection& conn = library.conn();
    auto switches = load_feature_switches(conn);
    if (!switches) return fail(switches.error());

    std::string candidates;
    std::vector<std::string> params;
    const bool used_trigram = candidate_sql(query, candidates, params);
    const std::string sql = std::string(kPassageColumns) + "WHERE c.id IN (" + candidates + ")" +
                            chunk_kind_filter_sql(*switches) +
                            " ORDER BY m.captured_at DESC, c.id LIMIT " +
                            std::to_string(kPatternCandidateLimit);
    auto stmt = prepare_bound(conn, sql, params);
    if (!stmt) return fail(stmt.error());

    BestPassages<Candidate> passages;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (auto c = check_passage(query, *stmt)) passages.keep(std::move(*c));
    }
    return finish(conn, query, limit, passages.best(), used_trigram);
}

Result<PatternResult> find_pattern_matches(Readers& readers, const SearchQuery& query,
                                           std::size_t limit, PatternWalk walk,
                                           std::size_t stretches) {
    auto read = begin_search_read(readers);
    if (!read) return fail(read.error());
    db::Connection& conn = read->lease.conn();
    const std::string& filter = read->filter;

    std::string candidates;
    std::vector<std::string> params;
    bool used_trigram = candidate_sql(query, candidates, params);
    auto select = prepare_bound(conn, candidates, params);
    if (!select) return fail(select.error());
    auto ids = read_ids(*select);
    if (!ids) return fail(ids.error());
    // The index gives one term's passages in id order already.
    if (!std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());

    // Up to the limit every candidate is checked, and put in order by what its row says; past it,
    // the newest are found first.
    const bool check_all = walk == PatternWalk::chosen &&
                           ids->size() <= static_cast<std::size_t>(kPatternCandidateLimit);
    double id_span = 0;
    if (!check_all) {
        auto bounds = conn.query_int64(
            "SELECT ifnull((SELECT max(id) FROM chunks) - (SELECT min(id) FROM chunks) + 1, 0)");
        if (!bounds) return fail(bounds.error());
        id_span = static_cast<double>(*bounds);
    }
    if (walk == PatternWalk::chosen && !check_all) {
        // Looking a candidate up reads a page of its own; walking reads each page of the
        // passage index once for the many passages on it. The walk covers about
        // limit x passages / candidates passages before it has what it needs.
        const double found = static_cast<double>(ids->size());
        const double walked = double(kPatternCandidateLimit) * id_span / found;
        walk = walked < kWalkPerLookup * found ? PatternWalk::always : PatternWalk::never;
    }

    std::vector<int64_t> to_check;
    if (check_all) {
        to_check = std::move(*ids);
    } else if (walk == PatternWalk::always) {
        auto walked = walk_newest_first(readers, *read, *ids, id_span, stretches);
        if (!walked) return fail(walked.error());
        to_check = std::move(*walked);
    } else {
        auto sorted = prepare_bound(
            conn,
            "SELECT c.id FROM chunks c JOIN memories m ON m.id = c.memory_id WHERE c.id IN (" +
                candidates + ")" + filter + " ORDER BY m.captured_at DESC, c.id LIMIT " +
                std::to_string(kPatternCandidateLimit),
            params);
        if (!sorted) return fail(sorted.error());
        auto got = read_ids(*sorted);
        if (!got) return fail(got.error());
        to_check = std::move(*got);
    }
    ParallelCheck check(readers, *read, query);
    const std::size_t threads = threads_for(to_check.size());
    if (auto r = check.plan(threads - 1); !r) return fail(r.error());
    add_in_slices(check, to_check, threads);
    check.launch();
    auto checked = check.finish();
    if (!checked) return fail(checked.error());
    BestPassages<Checked> passages;
    for (Checked& c : *checked) passages.keep(std::move(c));
    std::vector<Checked>& best = passages.best();

    auto excluded = exclude_and_order(conn, query, best, limit);
    if (!excluded) return fail(excluded.error());
    used_trigram |= *excluded;

    // The passages shown, read again with all they need.
    PatternResult result;
    result.hits.reserve(best.size());
    auto row = conn.prepare_cached(std::string(kPassageColumns) + "WHERE c.id = ?1");
    if (!row) return fail(row.error());
    for (const Checked& c : best) {
        row->reset();
        row->bind(1, c.chunk_id);
        auto got = row->step();
        if (!got) return fail(got.error());
        if (!*got) continue;
        if (auto full = check_passage(query, *row)) result.hits.push_back(build_hit(*full));
    }
    row->reset();
    if (auto r = add_preparing(conn, used_trigram, result); !r) return fail(r.error());
    return result;
}

}  // namespace fennu::core
