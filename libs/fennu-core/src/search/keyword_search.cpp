#include "fennu/core/keyword_search.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "fennu/base/utf8.hpp"
#include "fennu/core/query.hpp"
#include "fennu/core/transcript_marks.hpp"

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

Result<std::vector<KeywordHit>> keyword_search_rows(Library& library, std::string_view match,
                                                    std::size_t memory_cap, int pass) {
    auto switches = load_feature_switches(library);
    if (!switches) return fail(switches.error());
    // `rank` is the index's unweighted bm25 (the table never configures another): ordering by it
    // lets the index sort the matches itself, so snippets are made only for the rows read.
    const std::string sql =
        "SELECT c.memory_id, c.id, snippet(chunks_fts, 0, char(57344), char(57345), '…', 16), "
        "c.kind = 'ocr', CASE WHEN c.kind = 'transcript' THEN c.start_ms END, "
        "CASE WHEN c.kind = 'sound' THEN c.start_ms END, "
        "CASE WHEN c.kind = 'ocr' THEN c.start_ms END, "
        "CASE WHEN c.kind = 'transcript' THEN highlight(chunks_fts, 0, char(57344), char(57345)) "
        "END, CASE WHEN c.kind = 'transcript' THEN c.marks END "
        "FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid "
        "WHERE chunks_fts MATCH ?1" +
        chunk_kind_filter_sql(*switches) + " ORDER BY rank LIMIT ?2";
    auto stmt = library.conn().prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, match).bind(2, static_cast<int64_t>(memory_cap * kRowsPerMemory));

    std::vector<KeywordHit> hits;
    std::unordered_set<std::string> seen;
    while (hits.size() < memory_cap) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        std::string memory_id = stmt->column_text(0);
        if (!seen.insert(memory_id).second) continue;
        KeywordHit hit;
        hit.memory_id = std::move(memory_id);
        hit.chunk_id = stmt->column_int64(1);
        hit.snippet = stmt->column_text(2);
        hit.is_ocr = stmt->column_int64(3) != 0;
        hit.sound_start_ms = stmt->column_optional_int64(5);
        hit.ocr_start_ms = stmt->column_optional_int64(6);
        hit.pass = pass;
        if (auto highlighted = stmt->column_optional_text(7)) {
            std::optional<std::span<const uint8_t>> marks;
            if (!stmt->is_null(8)) marks = stmt->column_blob(8);
            hit.transcript_moment_ms =
                highlighted_moment(*highlighted, stmt->column_optional_int64(4), marks);
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

Result<std::vector<KeywordHit>> keyword_search_passes(Library& library, std::string_view text,
                                                      bool meaning_took_part, std::size_t limit,
                                                      std::chrono::microseconds& elapsed) {
    const auto started = library.env().monotonic_now();
    const std::size_t cap = keyword_memory_cap(limit);
    std::vector<KeywordHit> hits;
    const auto words = keyword_words(text);
    if (!words.empty()) {
        auto first = keyword_search_rows(library, all_words_match(words), cap, 0);
        if (!first) return fail(first.error());
        hits = std::move(*first);
    }
    if (hits.empty() && !meaning_took_part) {
        const std::string any = any_word_match(text);
        if (!any.empty()) {
            auto second = keyword_search_rows(library, any, cap, 1);
            if (!second) return fail(second.error());
            hits = std::move(*second);
        }
    }
    elapsed = std::chrono::duration_cast<std::chrono::microseconds>(library.env().monotonic_now() -
                                                                    started);
    return hits;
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

}  // namespace fennu::core
