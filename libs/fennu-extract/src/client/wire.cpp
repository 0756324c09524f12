// Readers of the helper's JSON reports: only the shapes the helper writes are accepted.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "fennu/base/utf8.hpp"
#include "fennu/extract/jobs.hpp"

namespace fennu::extract {
namespace {

using nlohmann::json;

constexpr int64_t kEarliestTakenAt = -2'208'988'800'000;  // 1900-01-01T00:00:00Z
constexpr int64_t kLatestTakenAt = 4'133'980'800'000;     // 2101-01-01T00:00:00Z, excluded
constexpr std::size_t kSoundsLooked = 2000;
constexpr std::size_t kLabelMaxChars = 60;

// One JSON value with white space around it and no key twice in any object.
std::optional<json> parse_strict(std::string_view text) {
    // One key set per object still open, the innermost last. {"a":1,"b":{"a":2}} passes because
    // the inner "a" goes into its own set; {"a":1,"a":2} sets the flag.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                    repeated = true;
                break;
            default:
                break;
        }
        // False would only drop the value from the result, not stop the parse, so a repeated key
        // is remembered in the flag and judged afterwards.
        return true;
    };
    // Without exceptions a syntax error, or text after the value, comes back as a discarded value.
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

// The fields of a record given as an object (known keys only) or as an array in field order.
std::optional<std::vector<const json*>> fields_of(const json& value,
                                                  std::span<const std::string_view> names,
                                                  std::size_t min_array) {
    // Slot i belongs to names[i] and stays null when the member is absent. The pointers lead into
    // value, which must outlive them.
    std::vector<const json*> fields(names.size(), nullptr);
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            auto at = std::find(names.begin(), names.end(), key);
            if (at == names.end()) return std::nullopt;
            fields[static_cast<std::size_t>(at - names.begin())] = &item;
        }
        return fields;
    }
    // min_array lets trailing members be left out of an array: with 7 names and a minimum of 6,
    // six items leave the last slot null. An object may lack any member here, so callers check for
    // themselves.
    if (value.is_array() && value.size() >= min_array && value.size() <= names.size()) {
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
        return fields;
    }
    return std::nullopt;
}

// An absent member and a JSON null count as the same.
bool is_null(const json* field) {
    return field == nullptr || field->is_null();
}

// The outer optional tells whether the type fits, the inner one whether there is a value: 5 gives
// an outer none, null an inner none, "x" fills both.
std::optional<std::optional<std::string>> text_or_null(const json* field) {
    if (is_null(field)) return std::optional<std::string>();
    if (!field->is_string()) return std::nullopt;
    return std::optional<std::string>(field->get<std::string>());
}

// The parser stores whole numbers from 0 up as unsigned, so -1 and 1.5 are refused.
std::optional<std::optional<uint64_t>> unsigned_or_null(const json* field) {
    if (is_null(field)) return std::optional<uint64_t>();
    if (!field->is_number_unsigned()) return std::nullopt;
    return std::optional<uint64_t>(field->get<uint64_t>());
}

// Control characters dropped, at most 500 characters, white space trimmed; empty is none.
std::optional<std::string> clean_tag(const std::optional<std::string>& tag) {
    if (!tag) return std::nullopt;
    std::string kept;
    std::size_t pos = 0, count = 0;
    // The limit counts kept characters, not bytes, and dropped ones do not use it up.
    while (pos < tag->size() && count < kMediaTagMaxChars) {
        const char32_t c = base::utf8::next(*tag, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        base::utf8::append(kept, c);
        ++count;
    }
    // Trimmed last, since dropping a control character can bare the white space behind it.
    std::string trimmed(base::utf8::trim(kept));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Keeps ASCII letters, digits and spaces, so bytes equal characters: "Drum-roll" becomes
// "Drumroll". A label with none of these comes back empty, and parse_media_wire skips that sound.
std::string clean_label(std::string_view label) {
    std::string kept;
    for (const char c : label) {
        if (kept.size() == kLabelMaxChars) break;
        if (c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            kept += c;
    }
    return kept;
}

}  // namespace

// A wrong type refuses the whole report, while a number of the right type but out of range only
// leaves its field unset.
std::optional<core::PhotoInfo> parse_photo_wire(std::string_view text) {
    static constexpr std::string_view kNames[] = {"takenAt", "lat", "lon"};
    auto value = parse_strict(text);
    if (!value) return std::nullopt;
    auto fields = fields_of(*value, kNames, 3);
    if (!fields) return std::nullopt;
    const json* taken = (*fields)[0];
    const json* lat = (*fields)[1];
    const json* lon = (*fields)[2];
    if (!is_null(taken) && !taken->is_number_integer()) return std::nullopt;
    // Above the int64_t range the conversion below would wrap: 2^64 - 1 would turn into -1, a
    // moment just before 1970 that passes the range check.
    if (!is_null(taken) && taken->is_number_unsigned() &&
        taken->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    for (const json* degrees : {lat, lon})
        if (!is_null(degrees) && !degrees->is_number()) return std::nullopt;

    core::PhotoInfo info;
    if (!is_null(taken)) {
        const auto ms = taken->get<int64_t>();
        if (ms >= kEarliestTakenAt && ms < kLatestTakenAt) info.taken_at = ms;
    }
    // A location needs both halves; one coordinate alone is dropped.
    if (!is_null(lat) && !is_null(lon)) {
        const double la = lat->get<double>();
        const double lo = lon->get<double>();
        if (std::isfinite(la) && std::isfinite(lo) && std::fabs(la) <= 90 && std::fabs(lo) <= 180)
            info.location = core::PhotoLocation{la, lo};
    }
    return info;
}

std::expected<core::MediaInfo, HelperError> parse_media_wire(std::string_view text) {
    static constexpr std::string_view kNames[] = {"duration_ms", "title",     "artist", "album",
                                                  "has_video",   "has_audio", "sounds"};
    static constexpr std::string_view kSoundNames[] = {"label", "start_ms", "end_ms"};
    const auto damaged = std::unexpected(HelperError::damaged());
    auto value = parse_strict(text);
    if (!value) return damaged;
    auto fields = fields_of(*value, kNames, 6);
    if (!fields) return damaged;
    const auto& f = *fields;

    auto duration = unsigned_or_null(f[0]);
    auto title = text_or_null(f[1]);
    auto artist = text_or_null(f[2]);
    auto album = text_or_null(f[3]);
    // Tests only the outer optionals, that is the types; the inner ones may be empty and are
    // passed on below.
    if (!duration || !title || !artist || !album) return damaged;
    // Unlike the fields above, both flags are required and may not be null.
    if (f[4] == nullptr || !f[4]->is_boolean() || f[5] == nullptr || !f[5]->is_boolean())
        return damaged;

    core::MediaInfo info;
    info.duration_ms = *duration;
    info.title = clean_tag(*title);
    info.artist = clean_tag(*artist);
    info.album = clean_tag(*album);
    info.has_video = f[4]->get<bool>();
    info.has_audio = f[5]->get<bool>();
    // Only an absent "sounds" is accepted; an explicit null fails the array test below.
    if (f[6] == nullptr) return info;
    if (!f[6]->is_array()) return damaged;
    std::size_t looked = 0;
    for (const json& entry : *f[6]) {
        auto sound = fields_of(entry, kSoundNames, 3);
        if (!sound) return damaged;
        const json* label = (*sound)[0];
        const json* start = (*sound)[1];
        const json* end = (*sound)[2];
        if (label == nullptr || !label->is_string() || start == nullptr ||
            !start->is_number_unsigned() || end == nullptr || !end->is_number_unsigned())
            return damaged;
        // Placed after the type checks, so entries past the first 2,000 are not kept but can still
        // make the report damaged.
        if (looked++ >= kSoundsLooked) continue;
        std::string kept = clean_label(label->get_ref<const std::string&>());
        const auto start_ms = start->get<uint64_t>();
        const auto end_ms = end->get<uint64_t>();
        // Costs only this entry, not the report; a sound that starts and ends at the same
        // millisecond stays.
        if (kept.empty() || end_ms < start_ms) continue;
        info.sounds.push_back({start_ms, end_ms, std::move(kept)});
    }
    return info;
}

}  // namespace fennu::extract
