// The `Wire` report of mode "media" and the rules that turn classifier hits into sound spans.

#include <string>

#include "fennu/base/utf8.hpp"
#include "media.hpp"

namespace fennu::extract {

// Turns classifier hits into merged time spans and writes a media file's facts as one JSON object.
// The two halves share no state: the spans return to the caller, and the report reads its sounds
// from the facts it is given. The JSON is built by hand in one string, and each text value goes
// through the same escaping and byte budget.
std::vector<Sound> sound_spans(const std::vector<SoundHit>& hits) {
    std::vector<Sound> spans;
    for (const SoundHit& hit : hits) {
        if (hit.confidence < kSoundConfidenceThreshold) continue;
        if (hit.label == "speech_synthesizer" || hit.label == "silence" || hit.label == "speech")
            continue;
        std::string label = hit.label;
        for (char& c : label)
            if (c == '_') c = ' ';
        // Only the last span is compared, so two hits of one label with another label's span
        // between them stay apart. A hit that starts exactly kSoundMergeGapMs after the span's end
        // still joins it; one millisecond later opens a new span.
        if (!spans.empty() && spans.back().label == label &&
            spans.back().end_ms + kSoundMergeGapMs >= hit.start_ms) {
            // A hit may end inside the span: for a span up to 5000 and a hit from 2000 to 3000 the
            // end stays 5000.
            spans.back().end_ms = std::max(spans.back().end_ms, hit.end_ms);
            continue;
        }
        // Checked after merging, so a full list can still extend its last span until a hit needs a
        // new one; that hit ends the loop.
        if (spans.size() >= kMaxSoundSpans) break;
        spans.push_back({std::move(label), hit.start_ms, hit.end_ms});
    }
    return spans;
}

namespace {

void append_escaped(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        default:
            break;
    }
    if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        return;
    }
    base::utf8::append(out, c);
}

// A JSON string whose escaped body stays within `budget` bytes, cut between characters.
// Invalid UTF-8 reads as U+FFFD so that the report is always valid JSON.
void append_json_string(std::string& out, std::string_view text, std::size_t budget) {
    out += '"';
    std::string piece;
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        piece.clear();
        append_escaped(piece, base::utf8::next(text, pos));
        // An escape is added whole or not at all, so the cut cannot leave half of one. With a
        // budget of 3, the text ab" gives ab, because the escaped quote needs two bytes. The
        // enclosing quotes are not counted.
        if (used + piece.size() > budget) break;
        used += piece.size();
        out += piece;
    }
    out += '"';
}

void append_optional(std::string& out, const char* key, const std::optional<std::string>& value) {
    // The comma comes first, so a member must already stand before this one. The key is written
    // unescaped.
    out += ",\"";
    out += key;
    out += "\":";
    if (value)
        append_json_string(out, *value, kMetadataJsonBudget);
    else
        out += "null";
}

}  // namespace

std::string write_media_report(const MediaFacts& facts) {
    std::string out = "{\"duration_ms\":";
    out += facts.duration_ms ? std::to_string(*facts.duration_ms) : "null";
    append_optional(out, "title", facts.title);
    append_optional(out, "artist", facts.artist);
    append_optional(out, "album", facts.album);
    out += ",\"has_video\":";
    out += facts.has_video ? "true" : "false";
    out += ",\"has_audio\":";
    out += facts.has_audio ? "true" : "false";
    out += ",\"sounds\":[";
    for (std::size_t i = 0; i < facts.sounds.size(); ++i) {
        const Sound& sound = facts.sounds[i];
        if (i > 0) out += ',';
        out += "{\"label\":";
        append_json_string(out, sound.label, kLabelJsonBudget);
        out += ",\"start_ms\":" + std::to_string(sound.start_ms) +
               ",\"end_ms\":" + std::to_string(sound.end_ms) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace fennu::extract
