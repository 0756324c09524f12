// Similar and related memories, the timeline and the recently opened items.
#include <algorithm>
#include <array>

#include "fennu/core/related.hpp"
#include "search/search.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::search {

namespace {

using bridge::TimelineFilter;

// The source-type words each filter admits, audio before video.
std::vector<std::string_view> filter_types(TimelineFilter filter) {
    // An empty list means no condition on the type, not that nothing matches: `timeline` then
    // leaves the IN clause out.
    switch (filter) {
        case TimelineFilter::all:
            return {};
        case TimelineFilter::photos:
            return {"image"};
        case TimelineFilter::documents:
            return {"document"};
        case TimelineFilter::recordings:
            return {"audio", "video"};
        case TimelineFilter::screenshots:
            return {"screenshot"};
        case TimelineFilter::voiceNotes:
            return {"voice_note"};
    }
    return {};
}

}  // namespace

// Ranks the other memories against this one by vector and answers with full hits. Each failure has
// its own code, unlike `related_memories`, which answers every failure with an empty list.
Json SearchCommands::find_similar(const std::string& id) {
    if (!is_uuid_any_case(id)) return failed_json("invalid_input");
    stamp_search();
    const auto status =
        seams_.embedding_status ? seams_.embedding_status() : inference::EmbeddingStatus{};
    // A server that could not start is no download away: the page says so instead of sending
    // the user to the settings.
    if (status.kind == inference::EmbeddingStatus::Kind::Unavailable)
        return failed_json("unavailable");
    // Any other state that is not ready, including the default status used when the seam is unset,
    // is reported as missing models.
    if (status.kind != inference::EmbeddingStatus::Kind::Ready || !status.runtime)
        return failed_json("models_missing");
    // Two separate checks: the lock itself can fail, and a lock that was gained can still hold no
    // open library. The third dereference reaches the library.
    auto access = state_.lock_library();
    if (!access) return failed_json("internal");
    if (!**access) return failed_json("library_unavailable");
    core::Library& library = ***access;

    auto pairs = core::related_memories_by_vector(library, *status.runtime, id);
    if (!pairs) {
        log::error(kCommandsTarget, "find similar failed", {{"error", pairs.error().message()}});
        return failed_json("internal");
    }
    // A pair under the floor is skipped rather than ending the loop, so the floor does not depend
    // on the order. The cap does: it keeps the first pairs that pass.
    std::vector<core::RelatedMemory> kept;
    for (const auto& p : *pairs) {
        if (kept.size() >= kMaxSimilar) break;
        if (p.score >= kSimilarFloor) kept.push_back(p);
    }
    std::vector<std::string> ids;
    for (const auto& p : kept) ids.push_back(p.memory_id);
    auto summaries = core::load_memory_summaries(library, ids);
    if (!summaries) {
        log::error(kCommandsTarget, "find similar failed",
                   {{"error", summaries.error().message()}});
        return failed_json("internal");
    }
    Results results;
    results.semantic = true;
    // Walks the ranked pairs, not the summaries, so the hits keep the ranking whatever order the
    // summaries were loaded in. A memory without a summary is left out.
    for (const auto& p : kept) {
        auto it = std::find_if(summaries->begin(), summaries->end(),
                               [&](const auto& s) { return s.id == p.memory_id; });
        if (it == summaries->end()) continue;
        results.hits.push_back(Hit{*it, p.score, {core::HitReason::SimilarItem}, {}, {}});
    }
    return results_json(results);
}

// Like `find_similar`, but with a threshold that follows the best score, and plain summaries
// without scores as the answer.
Json SearchCommands::related_memories(const std::string& id) {
    const Json empty = Json::array();
    if (!is_uuid_any_case(id)) return empty;
    stamp_search();
    const auto status =
        seams_.embedding_status ? seams_.embedding_status() : inference::EmbeddingStatus{};
    if (status.kind != inference::EmbeddingStatus::Kind::Ready || !status.runtime) return empty;
    auto access = state_.lock_library();
    if (!access || !**access) return empty;
    core::Library& library = ***access;

    auto pairs = core::related_memories_by_vector(library, *status.runtime, id);
    if (!pairs) {
        log::error(kTimelineTarget, "related memories failed",
                   {{"error", pairs.error().message()}});
        return empty;
    }
    if (pairs->empty()) return empty;
    // The first pair is taken as the best, so this relies on the pairs coming best first. Were the
    // margin 0.1 and the floor 0.5, a best score of 0.9 would set the threshold to 0.8, while 0.55
    // would set it to the floor, 0.5.
    const float threshold = std::max((*pairs)[0].score - kRelatedMargin, kRelatedFloor);
    std::vector<std::string> ids;
    for (const auto& p : *pairs) {
        if (ids.size() >= kMaxRelated) break;
        if (p.score >= threshold) ids.push_back(p.memory_id);
    }
    // Happens when even the best pair is below the floor.
    if (ids.empty()) return empty;
    auto summaries = core::load_memory_summaries(library, ids);
    if (!summaries) {
        log::error(kTimelineTarget, "related memories failed",
                   {{"error", summaries.error().message()}});
        return empty;
    }
    return summaries_json(*summaries);
}

// Reads one page, newest first, by the time taken or else the time captured. `after` holds the
// time and id of the row the page continues from, so no offset is needed and rows added at the top
// do not shift later pages.
Json SearchCommands::timeline(TimelineFilter filter,
                              const std::optional<bridge::TimelineCursor>& after) {
    const Json failed{{"state", "failed"}};
    auto access = state_.lock_library();
    if (!access || !**access) return failed;
    core::Library& library = ***access;

    // The condition that is always true lets each optional part below start with AND.
    std::string sql =
        "SELECT id, source_type, title, application, captured_at, taken_at, place\n"
        "             FROM memories WHERE 1 = 1";
    // The id breaks ties between equal times. After a cursor of time 1000 and id "b", a row at 999
    // qualifies, and so does one at 1000 with id "a", but not "b" itself. The ORDER BY below must
    // keep the same two keys.
    if (after)
        sql +=
            " AND (COALESCE(taken_at, captured_at) < ? OR (COALESCE(taken_at, captured_at) = ? "
            "AND id < ?))";
    const auto types = filter_types(filter);
    if (!types.empty()) {
        sql += " AND source_type IN (";
        // Only placeholders enter the text; recordings, with two types, give "?, ?".
        for (std::size_t i = 0; i < types.size(); ++i) sql += i ? ", ?" : "?";
        sql += ")";
    }
    sql += " ORDER BY COALESCE(taken_at, captured_at) DESC, id DESC LIMIT ?";

    auto stmt = library.conn().prepare_cached(sql);
    if (!stmt) {
        log::error(kTimelineTarget, "timeline failed", {{"error", stmt.error().message}});
        return failed;
    }
    // Values are bound in the order their placeholders were appended: the cursor's time twice and
    // its id, then the types, then the limit. A change to the text above needs the same change
    // here.
    int at = 1;
    if (after) {
        stmt->bind(at++, after->when);
        stmt->bind(at++, after->when);
        stmt->bind(at++, std::string_view(after->id));
    }
    for (std::string_view type : types) stmt->bind(at++, type);
    // One row more than a page is asked for; it is counted but not shown, and tells that another
    // page follows.
    stmt->bind(at, static_cast<int64_t>(kTimelinePage + 1));

    Json items = Json::array();
    std::size_t read = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            log::error(kTimelineTarget, "timeline failed", {{"error", row.error().message}});
            return failed;
        }
        if (!*row) break;
        auto type = core::source_type_from_text(stmt->column_text(1));
        if (!type) continue;
        ++read;
        if (read > kTimelinePage) continue;
        items.push_back(summary_json(
            core::MemorySummary{stmt->column_text(0), *type, stmt->column_optional_text(2),
                                stmt->column_optional_text(3), stmt->column_int64(4),
                                stmt->column_optional_int64(5), stmt->column_optional_text(6)}));
    }
    Json page = Json::object();
    page["state"] = "page";
    page["items"] = std::move(items);
    page["more"] = read > kTimelinePage;
    return page;
}

// Ids that are not UUIDs are dropped before the cap is counted, so they take no place from good
// ones. With none left, the library is not locked at all.
Json SearchCommands::recent_memories(const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        if (kept.size() >= kMaxRecent) break;
        if (is_uuid_any_case(id)) kept.push_back(id);
    }
    if (kept.empty()) return Json::array();
    auto access = state_.lock_library();
    if (!access || !**access) return Json::array();
    auto summaries = core::load_memory_summaries(***access, kept);
    if (!summaries) {
        log::error(kPaletteTarget, "recent items failed", {{"error", summaries.error().message()}});
        return Json::array();
    }
    return summaries_json(*summaries);
}

}  // namespace fennu::desktop::search
