/*
 * Builds the JSON answers of the search commands from plain structs. The builders nest:
 * `results_json` uses `hit_json`, which extends the object made by `summary_json`. Since the JSON
 * type keeps insertion order, the order of the assignments is the order of the keys in the answer.
 */
#include "search/records.hpp"

#include <charconv>
#include <cmath>

#include "fennu/core/source_type.hpp"

namespace fennu::desktop::search {

namespace {

// An absent value is written as null, so the key is there either way.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json optional_int(const std::optional<int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Storing the float directly would widen it to a double, and 0.1f would print as
// 0.10000000149011612. Here it becomes the text "0.1", which is parsed into the double 0.1 and
// prints as 0.1 again. A whole value such as 1.0f becomes "1".
Json float_number(float value) {
    if (!std::isfinite(value)) return nullptr;
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return nullptr;
    // The double nearest this text prints back as the same text: its shortest form.
    return Json::parse(std::string_view(text, static_cast<std::size_t>(end - text)));
}

Json summary_json(const core::MemorySummary& s) {
    Json out = Json::object();
    out["id"] = s.id;
    out["sourceType"] = std::string(core::to_text(s.source_type));
    out["title"] = optional_text(s.title);
    out["application"] = optional_text(s.application);
    out["capturedAt"] = s.captured_at;
    out["takenAt"] = optional_int(s.taken_at);
    out["place"] = optional_text(s.place);
    return out;
}

Json summaries_json(const std::vector<core::MemorySummary>& summaries) {
    Json out = Json::array();
    for (const auto& s : summaries) out.push_back(summary_json(s));
    return out;
}

// The summary's keys come first, at the same level as the hit's own, not in a nested object.
Json hit_json(const Hit& hit) {
    Json out = summary_json(hit.summary);
    out["score"] = float_number(hit.score);
    Json reasons = Json::array();
    for (core::HitReason r : hit.reasons) reasons.push_back(std::string(core::hit_reason_name(r)));
    out["reasons"] = std::move(reasons);
    out["snippet"] = optional_text(hit.snippet);
    out["momentMs"] = optional_int(hit.moment_ms);
    return out;
}

Json notice_json(const core::SearchNotice& notice) {
    using Kind = core::SearchNotice::Kind;
    Json out = Json::object();
    // Only `tooShort` carries a term and only `preparing` a progress; the other kinds are their
    // name alone.
    switch (notice.kind) {
        case Kind::unclosedQuote:
            out["kind"] = "unclosedQuote";
            break;
        case Kind::tooShort:
            out["kind"] = "tooShort";
            out["term"] = notice.term;
            break;
        case Kind::onlyExclusions:
            out["kind"] = "onlyExclusions";
            break;
        case Kind::preparing:
            out["kind"] = "preparing";
            out["progress"] = float_number(notice.progress);
            break;
    }
    return out;
}

Json results_json(const Results& r) {
    Json out = Json::object();
    out["state"] = "results";
    Json hits = Json::array();
    for (const Hit& h : r.hits) hits.push_back(hit_json(h));
    out["hits"] = std::move(hits);
    out["semantic"] = r.semantic;
    out["meaningPending"] = r.meaning_pending;
    out["refining"] = r.refining;
    out["pattern"] = r.pattern;
    out["notice"] = r.notice ? notice_json(*r.notice) : Json(nullptr);
    return out;
}

// Shares the "state" key with `results_json`, so a reader can tell the two apart by that key
// before looking at others.
Json failed_json(std::string_view code) {
    Json out = Json::object();
    out["state"] = "failed";
    out["code"] = std::string(code);
    return out;
}

}  // namespace fennu::desktop::search
