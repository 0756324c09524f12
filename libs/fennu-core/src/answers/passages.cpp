/*
 * Turns a question into labelled passages for an answer, and meaning hits into fuller material for
 * a second look. gather_answer_passages runs three stages in order: begin_answer_search does the
 * meaning search and packs its hits with the readers and environment, answer_word_hits runs the
 * pattern or keyword search from that pack alone, and answer_passages_of goes back to the library
 * for labels and chunk text. second_look_material is a separate path that loads a chunk's text or
 * the original picture. A failed row read ends the call with an error, while a missing row is
 * skipped or gives an empty value.
 */
#include "fennu/core/passages.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/pattern_search.hpp"
#include "fennu/core/settings.hpp"

namespace fennu::core {

using base::cat;
using base::SecretBuffer;
using base::wipe_text;
namespace utf8 = base::utf8;

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr std::size_t kMeaningCandidates = 20;

std::string two_digits(unsigned v) {
    return cat(v < 10 ? "0" : "", v);
}

// The UTC calendar date of a time in ms, "YYYY-MM-DD".
std::string utc_date(int64_t ms) {
    // Division rounds toward zero, so a time before 1970 that is not a whole number of days needs
    // one day taken off. For ms = -1 the quotient is 0 and the remainder negative, giving day -1,
    // 1969-12-31.
    int64_t days = ms / kDayMs;
    if (ms % kDayMs < 0) --days;
    std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    int year = static_cast<int>(date.year());
    std::string y = std::to_string(year < 0 ? -year : year);
    if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
    return cat(year < 0 ? "-" : "", y, "-", two_digits(static_cast<unsigned>(date.month())), "-",
               two_digits(static_cast<unsigned>(date.day())));
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8::next(text, pos);
    return text.substr(0, pos);
}

}  // namespace

// Each word here starts with a consonant sound, which passage_text relies on when it puts "A " in
// front.
std::string_view kind_word(SourceType type) {
    switch (type) {
        case SourceType::Document:
            return "document";
        case SourceType::Image:
            return "photo";
        case SourceType::Audio:
            return "recording";
        case SourceType::Screenshot:
            return "screenshot";
        case SourceType::VoiceNote:
            return "voice note";
        case SourceType::Video:
            return "video";
    }
    return "document";
}

// The taken time wins over the captured time, and a place brings its own comma. A photo titled
// Beach, taken on 2024-05-01 in Lisbon, gives "Beach (photo, 2024-05-01, Lisbon)"; without title
// or place it gives "untitled (photo, 2024-05-01)".
std::string passage_label(const MemorySummary& summary) {
    const std::string_view title = summary.title ? std::string_view(*summary.title) : "untitled";
    const std::string_view place = summary.place ? std::string_view(*summary.place) : "";
    return cat(title, " (", kind_word(summary.source_type), ", ",
               utc_date(summary.taken_at.value_or(summary.captured_at)), summary.place ? ", " : "",
               place, ")");
}

// Absent or blank chunk text gives a sentence naming the kind instead. The trim only decides
// between the two cases: the text returned is the untrimmed start, counted in characters and not
// bytes.
std::string passage_text(const std::optional<std::string>& chunk_text, SourceType type) {
    if (chunk_text && !utf8::trim(*chunk_text).empty())
        return std::string(first_chars(*chunk_text, kPassageChars));
    return cat("A ", kind_word(type), " that matches the question by what it shows.");
}

// A hit must pass two tests: the fixed floor, and closeness to the best score of this same list.
// Were the margin 0.1 and the best 0.8, a hit at 0.65 would be dropped even with a floor of 0.5.
// Hits keep their order, NaN scores are left out, and an empty list stays empty.
std::vector<MeaningHit> passage_meaning_hits(std::span<const MeaningHit> hits) {
    float best = -INFINITY;
    for (const MeaningHit& hit : hits)
        if (!std::isnan(hit.score)) best = std::max(best, hit.score);
    std::vector<MeaningHit> kept;
    for (const MeaningHit& hit : hits) {
        if (std::isnan(hit.score)) continue;
        if (hit.score >= kPassageMeaningFloor && hit.score >= best - kPassageMeaningMargin)
            kept.push_back(hit);
    }
    return kept;
}

// Runs one lookup per id, in the order given. An id with no row, or with a source type that cannot
// be parsed, is dropped without an error, so the result must not be matched to ids by position.
Result<std::vector<MemorySummary>> load_memory_summaries(Library& library,
                                                         std::span<const std::string> ids) {
    auto stmt = library.conn().prepare_cached(
        "SELECT id, source_type, title, application, captured_at, taken_at, place FROM memories "
        "WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    std::vector<MemorySummary> out;
    for (const std::string& id : ids) {
        stmt->reset();
        stmt->bind(1, id);
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) continue;
        auto type = source_type_from_text(stmt->column_text(1));
        if (!type) continue;
        out.push_back({stmt->column_text(0), *type, stmt->column_optional_text(2),
                       stmt->column_optional_text(3), stmt->column_int64(4),
                       stmt->column_optional_int64(5), stmt->column_optional_text(6)});
    }
    return out;
}

Result<std::optional<std::string>> chunk_text_by_id(Library& library, int64_t chunk_id) {
    auto stmt = library.conn().prepare_cached("SELECT text FROM chunks WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, chunk_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
}

// The meaning search runs only with a query vector and no pattern. The result keeps a pointer to
// the library's environment, so that environment must outlive it.
Result<AnswerSearch> begin_answer_search(Library& library,
                                         const std::optional<QueryVector>& query_vector,
                                         std::string_view search_text, bool by_pattern) {
    AnswerSearch search;
    search.readers = library.readers();
    search.env = &library.env();
    if (by_pattern || !query_vector) return search;
    auto switches = load_feature_switches(library);
    // Switches that fail to load count as off, so the answer goes on with word search alone.
    if (switches && (switches->is_on(Feature::Meaning) || switches->is_on(Feature::Visual))) {
        SearchTimings timings;
        auto found =
            search_by_meaning(library, *query_vector, search_text, kMeaningCandidates, timings);
        if (!found) return fail(found.error());
        // Set even when the filter leaves no hits, so the keyword search can tell an empty meaning
        // search from one that did not run.
        search.meaning_ran = true;
        search.meaning = passage_meaning_hits(*found);
    }
    return search;
}

// With a pattern query, its matches are used directly, and search_text and the meaning hits are
// ignored. Otherwise the keyword search fuses its own results with the meaning hits.
Result<std::vector<AnswerHit>> answer_word_hits(const AnswerSearch& search,
                                                std::string_view search_text,
                                                const std::optional<SearchQuery>& pattern_query) {
    std::vector<AnswerHit> hits;
    if (pattern_query) {
        auto matches = find_pattern_matches(*search.readers, *pattern_query, kPassageHits);
        if (!matches) return fail(matches.error());
        for (const KeywordHit& hit : matches->hits) hits.push_back({hit.memory_id, hit.chunk_id});
        return hits;
    }
    std::chrono::nanoseconds elapsed{0};
    auto fused = keyword_search_on(*search.readers, *search.env, search_text, search.meaning,
                                   search.meaning_ran, kPassageHits, elapsed);
    if (!fused) return fail(fused.error());
    for (const FusedHit& hit : *fused) {
        // The chunk found by words is preferred to the one found by meaning. With neither, the id
        // stays empty and passage_text later names the kind.
        std::optional<int64_t> chunk;
        if (hit.keyword)
            chunk = hit.keyword->chunk_id;
        else if (hit.meaning)
            chunk = hit.meaning->chunk_id;
        hits.push_back({hit.memory_id, chunk});
    }
    return hits;
}

Result<std::vector<Passage>> answer_passages_of(Library& library, std::span<const AnswerHit> hits) {
    std::vector<std::string> ids;
    for (const AnswerHit& hit : hits) ids.push_back(hit.memory_id);
    auto summaries = load_memory_summaries(library, ids);
    if (!summaries) return fail(summaries.error());

    std::vector<Passage> passages;
    for (const MemorySummary& summary : *summaries) {
        // Summaries can have gaps, so the hit is found by id and not by position. Each summary was
        // loaded for an id taken from hits, which is why hit is read without an end check.
        auto hit = std::find_if(hits.begin(), hits.end(),
                                [&](const AnswerHit& h) { return h.memory_id == summary.id; });
        std::optional<std::string> text;
        if (hit->chunk_id) {
            auto read = chunk_text_by_id(library, *hit->chunk_id);
            if (!read) return fail(read.error());
            text = std::move(*read);
        }
        passages.emplace_back(hit->memory_id, passage_label(summary),
                              passage_text(text, summary.source_type));
        if (text) wipe_text(*text);
    }
    return passages;
}

Result<std::vector<Passage>> gather_answer_passages(
    Library& library, const std::optional<QueryVector>& query_vector, std::string_view search_text,
    const std::optional<SearchQuery>& pattern_query) {
    auto search =
        begin_answer_search(library, query_vector, search_text, pattern_query.has_value());
    if (!search) return fail(search.error());
    auto hits = answer_word_hits(*search, search_text, pattern_query);
    if (!hits) return fail(hits.error());
    return answer_passages_of(library, *hits);
}

namespace {

// A missing row and a null column both give an empty optional, so callers cannot tell the two
// apart.
Result<std::optional<std::string>> optional_text_row(db::Connection& conn, std::string_view sql,
                                                     const auto& key) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return stmt->column_optional_text(0);
}

// Joins the picture's ocr chunks in ordinal order, each trimmed and on a new line. The size is
// checked before each row, so the last chunk may carry the text past kSecondLookOcrBytes. Wholly
// blank text gives an empty optional.
Result<std::optional<std::string>> picture_text(db::Connection& conn, std::string_view memory_id) {
    auto stmt = conn.prepare_cached(
        "SELECT text FROM chunks WHERE memory_id = ?1 AND kind = 'ocr' ORDER BY ordinal");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    SecretBuffer text;
    while (text.size() < kSecondLookOcrBytes) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        std::string line = stmt->column_text(0);
        if (!text.empty()) text.append("\n");
        text.append(utf8::trim(line));
        wipe_text(line);
    }
    if (utf8::trim(text.view()).empty()) return std::optional<std::string>();
    return std::optional<std::string>(text.view());
}

// Chooses between Nothing, Text and Picture. An Image hit counts as a picture at once; another hit
// does if its memory is an image or screenshot, so a text hit on a screenshot yields the picture
// along with its ocr text.
Result<SecondLookMaterial> material_for(Library& library, const MeaningHit& hit) {
    db::Connection& conn = library.conn();
    std::optional<std::string> kind;
    if (hit.chunk_id) {
        auto read = optional_text_row(conn, "SELECT kind FROM chunks WHERE id = ?1", *hit.chunk_id);
        if (!read) return fail(read.error());
        kind = std::move(*read);
    }
    bool picture = hit.part == VectorPart::Image;
    if (!picture) {
        auto type = optional_text_row(conn, "SELECT source_type FROM memories WHERE id = ?1",
                                      hit.memory_id);
        if (!type) return fail(type.error());
        picture = *type == "image" || *type == "screenshot";
    }
    // This comes before both branches below, so a meta chunk gives Nothing for pictures as well as
    // for text.
    if (kind == "meta") return SecondLookMaterial{SecondLookMaterial::Nothing{}};
    if (!picture) {
        auto stmt = conn.prepare_cached(
            "SELECT m.title, c.text FROM chunks c JOIN memories m ON m.id = c.memory_id\n"
            "                 WHERE c.id = ?1");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, *hit.chunk_id);
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return SecondLookMaterial{SecondLookMaterial::Nothing{}};
        return SecondLookMaterial{SecondLookMaterial::Text{
            stmt->column_text(1), stmt->column_optional_text(0), kind == "sound"}};
    }
    auto original = open_memory_original(library, hit.memory_id);
    auto hash =
        optional_text_row(conn, "SELECT content_hash FROM memories WHERE id = ?1", hit.memory_id);
    if (!hash) return fail(hash.error());
    // An original that cannot be opened is treated like an absent one and gives Nothing, whereas a
    // failed hash query is an error.
    if (!original || !*original || !*hash) return SecondLookMaterial{SecondLookMaterial::Nothing{}};
    auto ocr = picture_text(conn, hit.memory_id);
    if (!ocr) return fail(ocr.error());
    return SecondLookMaterial{SecondLookMaterial::Picture{
        std::move(**hash), std::move(*ocr), std::make_shared<StoredFile>(std::move(**original)),
        library.image_converter()}};
}

}  // namespace

Result<std::vector<SecondLookItem>> second_look_material(Library& library,
                                                         std::span<const MeaningHit> hits) {
    std::vector<SecondLookItem> items;
    for (const MeaningHit& hit : hits) {
        if (hit.part == VectorPart::Frame) continue;
        // For a memory that is not a picture, material_for dereferences the chunk id unchecked, so
        // a text hit without one must be dropped first.
        if (hit.part == VectorPart::Text && !hit.chunk_id) continue;
        auto material = material_for(library, hit);
        if (!material) return fail(material.error());
        items.push_back({hit.chunk_id, hit.memory_id, hit.part, std::move(*material)});
    }
    return items;
}

}  // namespace fennu::core
