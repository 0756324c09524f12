/*
 * Filters and reorders meaning hits, merges them with keyword hits into one ranked list per
 * memory, and explains a merged hit. The fuse functions filter the meaning hits first and hand the
 * survivors to a keyword search supplied by the caller, whose implementation can finish with the
 * merge here. The merge scores by position in each list, so the order the filter leaves decides
 * the ranking. Explaining a hit comes afterwards and reads the library only for a moment or
 * snippet that the keyword side left unset.
 */
#include "fennu/core/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "fennu/base/utf8.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

// Descending order: the larger score comes first in the sorts that use this.
bool sorts_before(float a, float b) {
    return total_order_key(a) > total_order_key(b);
}

}  // namespace

// Without a second-look score a hit stands or falls by the cut alone. With one, a high enough
// score keeps it even below the cut, and otherwise it must pass both the cut and a floor for its
// kind.
std::vector<MeaningHit> keep_meaning_hits(std::span<const MeaningHit> hits,
                                          const SecondLookScores* second_look) {
    // Stays empty when there are no hits or each score is NaN; the cut is then the plain floor.
    std::optional<float> best;
    for (const auto& h : hits)
        if (!std::isnan(h.score) && (!best || h.score > *best)) best = h.score;
    // The cut follows the best hit down by the margin but never drops below the floor, so a weak
    // best hit can itself be dropped.
    const float cut = best ? std::max(*best - kMeaningMargin, kMeaningFloor) : kMeaningFloor;

    std::vector<MeaningHit> kept;
    std::vector<std::optional<float>> looked;  // the second-look score of each kept hit
    for (const auto& h : hits) {
        // False for a NaN score, so such a hit survives only through the second-look rescue.
        const bool above_cut = h.score >= cut;
        std::optional<SecondLookScore> judged;
        if (second_look) {
            auto it = second_look->find(SecondLookKey{h.memory_id, h.part, h.chunk_id});
            if (it != second_look->end()) judged = it->second;
        }
        bool keep;
        if (!judged) {
            keep = above_cut;
        } else if (judged->score >= kSecondLookRescue) {
            keep = true;
        } else {
            const float floor =
                judged->kind == kSecondLookFrameKind ? kSecondLookFrameFloor : kSecondLookFloor;
            keep = above_cut && judged->score >= floor;
        }
        if (!keep) continue;
        kept.push_back(h);
        looked.push_back(judged ? std::optional<float>(judged->score) : std::nullopt);
    }

    // Judged hits trade places among themselves, best judged first; the others stay put.
    std::vector<std::size_t> slots;
    // Positions in ascending order. `looked` runs parallel to `kept`, so one index serves both.
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (looked[i]) slots.push_back(i);
    std::vector<std::size_t> order = slots;
    // Stable, so hits judged equal keep their incoming order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return sorts_before(*looked[a], *looked[b]);
    });
    std::vector<MeaningHit> out = kept;
    // Reads from `kept` and writes to the copy, so no hit is overwritten before it is moved. With
    // A judged 0.2, B unjudged and C judged 0.9, slots are 0 and 2, order becomes 2 and 0, and the
    // result is C, B, A.
    for (std::size_t i = 0; i < slots.size(); ++i) out[slots[i]] = kept[order[i]];
    return out;
}

// A memory found several times in one list gains score for each occurrence, but keeps only its
// first, best placed hit from that list.
std::vector<FusedHit> merge_keyword_and_meaning_hits(std::span<const KeywordHit> keyword,
                                                     std::span<const MeaningHit> meaning,
                                                     std::size_t limit) {
    std::vector<FusedHit> fused;
    std::unordered_map<std::string, std::size_t> at;
    // The returned reference lasts only until the next call, which may grow `fused` and move its
    // elements.
    auto entry = [&](const std::string& memory_id) -> FusedHit& {
        auto [it, added] = at.try_emplace(memory_id, fused.size());
        if (added) fused.push_back(FusedHit{memory_id, std::nullopt, std::nullopt, 0.0f});
        return fused[it->second];
    };
    auto rank_score = [](std::size_t rank) {
        return 1.0f / ((static_cast<float>(rank) + static_cast<float>(kFusionRankOffset)) + 1.0f);
    };
    for (std::size_t r = 0; r < keyword.size(); ++r) {
        FusedHit& f = entry(keyword[r].memory_id);
        f.score += rank_score(r);
        if (!f.keyword) f.keyword = keyword[r];
    }
    for (std::size_t n = 0; n < meaning.size(); ++n) {
        FusedHit& f = entry(meaning[n].memory_id);
        f.score += rank_score(n);
        if (!f.meaning) f.meaning = meaning[n];
    }

    constexpr float kNoMeaning = std::numeric_limits<float>::lowest();
    // Exact ties are ordinary: a memory at keyword rank 0 and meaning rank 1 sums the same two
    // terms as one at 1 and 0. Having a keyword hit breaks the tie first, then the meaning score,
    // then the id, which is unique here and makes the order repeatable.
    std::stable_sort(fused.begin(), fused.end(), [](const FusedHit& a, const FusedHit& b) {
        if (total_order_key(a.score) != total_order_key(b.score))
            return sorts_before(a.score, b.score);
        if (a.keyword.has_value() != b.keyword.has_value()) return a.keyword.has_value();
        const float ma = a.meaning ? a.meaning->score : kNoMeaning;
        const float mb = b.meaning ? b.meaning->score : kNoMeaning;
        if (total_order_key(ma) != total_order_key(mb)) return sorts_before(ma, mb);
        return a.memory_id < b.memory_id;
    });
    // Cut only after sorting, since a memory low in both lists can outrank one high in a single
    // list.
    if (fused.size() > limit) fused.resize(limit);
    return fused;
}

Result<std::vector<FusedHit>> fuse_word_and_meaning_hits(
    const BoundKeywordSearch& keyword_search, std::string_view query,
    const std::optional<std::vector<MeaningHit>>& meaning, const SecondLookScores* second_look,
    std::size_t limit, std::chrono::nanoseconds& keyword_time) {
    // No meaning search at all is passed on as false, unlike a search whose hits were all dropped,
    // which still passes true. The keyword search uses the flag to decide whether it may fall back
    // to matching any single word.
    if (!meaning) return keyword_search(query, {}, false, limit, keyword_time);
    const auto kept = keep_meaning_hits(*meaning, second_look);
    return keyword_search(query, kept, true, limit, keyword_time);
}

Result<std::vector<FusedHit>> fuse_word_and_meaning_hits(
    const KeywordSearch& keyword_search, Library& library, std::string_view query,
    const std::optional<std::vector<MeaningHit>>& meaning, const SecondLookScores* second_look,
    std::size_t limit, std::chrono::nanoseconds& keyword_time) {
    return fuse_word_and_meaning_hits(
        [&](std::string_view text, std::span<const MeaningHit> kept, bool took_part, std::size_t n,
            std::chrono::nanoseconds& elapsed) {
            return keyword_search(library, text, kept, took_part, n, elapsed);
        },
        query, meaning, second_look, limit, keyword_time);
}

// Empty when the id is unknown, the passage is of another kind, or its start is null.
Result<std::optional<int64_t>> chunk_start_ms(Library& library, int64_t chunk_id) {
    auto stmt = library.conn().prepare_cached(
        "SELECT start_ms FROM chunks WHERE id = ?1 AND kind IN ('transcript', 'ocr')");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, chunk_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<int64_t>{};
    return stmt->column_optional_int64(0);
}

std::string_view hit_reason_name(HitReason reason) {
    switch (reason) {
        case HitReason::ExactWords:
            return "exact_words";
        case HitReason::SomeWords:
            return "some_words";
        case HitReason::TextInImage:
            return "text_in_image";
        case HitReason::TextInVideo:
            return "text_in_video";
        case HitReason::SaidInRecording:
            return "said_in_recording";
        case HitReason::HeardInRecording:
            return "heard_in_recording";
        case HitReason::SimilarMeaning:
            return "similar_meaning";
        case HitReason::LooksSimilar:
            return "looks_similar";
        case HitReason::ShownInVideo:
            return "shown_in_video";
        case HitReason::SimilarItem:
            return "similar_item";
    }
    // Reached only by a value outside the named reasons.
    return "";
}

namespace {

// The first characters of a passage, or nothing when there is no such passage.
Result<std::optional<std::string>> chunk_text_head(Library& library, int64_t chunk_id,
                                                   std::size_t chars) {
    auto stmt = library.conn().prepare_cached("SELECT text FROM chunks WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, chunk_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    auto text = stmt->column_optional_text(0);
    if (!text) return std::optional<std::string>{};
    std::size_t pos = 0;
    // Steps over whole characters, so the cut never splits a UTF-8 sequence: 3 characters of
    // "héllo" end at byte 4. A shorter text is kept whole.
    for (std::size_t n = 0; n < chars && pos < text->size(); ++n) (void)utf8::next(*text, pos);
    text->resize(pos);
    return text;
}

}  // namespace

Result<HitExplanation> explain_hit(Library& library, const FusedHit& hit) {
    HitExplanation out;
    if (const auto& k = hit.keyword) {
        // The timed case must be tested before `is_ocr`, which is also true for text read from a
        // video. The pass matters only when no recording or image case applies: pass 0 matched all
        // the words, a later one only some.
        if (k->ocr_start_ms)
            out.reasons.push_back(HitReason::TextInVideo);
        else if (k->is_ocr)
            out.reasons.push_back(HitReason::TextInImage);
        else if (k->transcript_moment_ms)
            out.reasons.push_back(HitReason::SaidInRecording);
        else if (k->sound_start_ms)
            out.reasons.push_back(HitReason::HeardInRecording);
        else
            out.reasons.push_back(k->pass == 0 ? HitReason::ExactWords : HitReason::SomeWords);
        if (k->transcript_moment_ms)
            out.moment_ms = k->transcript_moment_ms;
        else if (k->sound_start_ms)
            out.moment_ms = k->sound_start_ms;
        else
            out.moment_ms = k->ocr_start_ms;
        out.snippet = k->snippet;
    }
    // Adds its reason after the keyword one, and fills the moment and snippet only where they are
    // still empty, so the keyword hit's values win.
    if (const auto& m = hit.meaning) {
        switch (m->part) {
            case VectorPart::Text:
                out.reasons.push_back(HitReason::SimilarMeaning);
                if (m->chunk_id && !out.moment_ms) {
                    auto start = chunk_start_ms(library, *m->chunk_id);
                    if (!start) return fail(start.error());
                    out.moment_ms = *start;
                }
                if (m->chunk_id && !out.snippet) {
                    auto head = chunk_text_head(library, *m->chunk_id, kSnippetChars);
                    if (!head) return fail(head.error());
                    out.snippet = std::move(*head);
                }
                break;
            case VectorPart::Image:
                out.reasons.push_back(HitReason::LooksSimilar);
                break;
            case VectorPart::Frame:
                out.reasons.push_back(HitReason::ShownInVideo);
                if (!out.moment_ms) out.moment_ms = m->start_ms;
                break;
        }
    }
    return out;
}

}  // namespace fennu::core
