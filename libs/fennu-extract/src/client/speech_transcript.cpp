// Reads whisper-cli's JSON transcript: {"transcription": [{"offsets": {"from", "to"}, "text"}]},
// where each object may also come as an array of its members in that order. Only those members
// are read; a missing or repeated one makes the file invalid. Parsed as a stream of events so
// that a repeated key is seen (a document tree keeps only the last) and ignored members cost
// nothing.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "fennu/base/secret.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/extract/speech.hpp"

namespace fennu::extract {
namespace {

using core::SpeechSegment;
using json = nlohmann::json;

// What the next value must be.
enum class Want { Output, Transcription, Segment, Offsets, Text, From, To, Ignored, Nothing };

enum class Shape {
    OutputObject,
    OutputArray,
    Transcription,
    SegmentObject,
    SegmentArray,
    OffsetsObject,
    OffsetsArray,
    Skipped
};

struct RawSegment {
    std::optional<uint64_t> from;
    std::optional<uint64_t> to;
    std::optional<std::string> text;
};

struct Frame {
    Shape shape;
    std::size_t index = 0;         // arrays: the next member's position
    Want pending = Want::Nothing;  // objects: the value after the last key
    bool seen_first = false;       // "transcription", "offsets" or "from"
    bool seen_second = false;      // "text" or "to"
};

bool is_object(Shape shape) {
    return shape == Shape::OutputObject || shape == Shape::SegmentObject ||
           shape == Shape::OffsetsObject;
}

class TranscriptReader final : public nlohmann::json_sax<json> {
  public:
    std::vector<RawSegment> segments;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }  // negative only
    bool number_unsigned(number_unsigned_t value) override {
        const Want want = next_value();
        if (want == Want::From)
            current_segment().from = value;
        else if (want == Want::To)
            current_segment().to = value;
        else
            return want == Want::Ignored;
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        const Want want = next_value();
        if (want == Want::Text) {
            current_segment().text = std::move(value);
            return true;
        }
        return want == Want::Ignored;
    }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override {
        switch (next_value()) {
            case Want::Output:
                return push(Shape::OutputObject);
            case Want::Segment:
                return open_segment(Shape::SegmentObject);
            case Want::Offsets:
                return push(Shape::OffsetsObject);
            case Want::Ignored:
                return push(Shape::Skipped);
            default:
                return false;
        }
    }
    bool start_array(std::size_t) override {
        switch (next_value()) {
            case Want::Output:
                return push(Shape::OutputArray);
            case Want::Transcription:
                return push(Shape::Transcription);
            case Want::Segment:
                return open_segment(Shape::SegmentArray);
            case Want::Offsets:
                return push(Shape::OffsetsArray);
            case Want::Ignored:
                return push(Shape::Skipped);
            default:
                return false;
        }
    }

    bool key(string_t& name) override {
        Frame& top = frames_.back();
        if (top.shape == Shape::Skipped) return true;
        top.pending = Want::Ignored;
        auto take = [&](bool& seen, Want want) {
            if (seen) return false;  // repeated member
            seen = true;
            top.pending = want;
            return true;
        };
        switch (top.shape) {
            case Shape::OutputObject:
                if (name == "transcription") return take(top.seen_first, Want::Transcription);
                break;
            case Shape::SegmentObject:
                if (name == "offsets") return take(top.seen_first, Want::Offsets);
                if (name == "text") return take(top.seen_second, Want::Text);
                break;
            case Shape::OffsetsObject:
                if (name == "from") return take(top.seen_first, Want::From);
                if (name == "to") return take(top.seen_second, Want::To);
                break;
            default:
                return false;
        }
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool complete() const { return finished_; }

  private:
    std::vector<Frame> frames_;
    bool finished_ = false;

    bool scalar() { return next_value() == Want::Ignored; }

    bool push(Shape shape) {
        frames_.push_back({shape});
        return true;
    }

    bool open_segment(Shape shape) {
        segments.emplace_back();
        return push(shape);
    }

    RawSegment& current_segment() { return segments.back(); }

    // Consumes the slot of the value that is starting and says what it must be.
    Want next_value() {
        if (frames_.empty()) {
            if (finished_) return Want::Nothing;
            finished_ = true;  // the document is this one value
            return Want::Output;
        }
        Frame& top = frames_.back();
        if (is_object(top.shape)) return std::exchange(top.pending, Want::Nothing);
        const std::size_t at = top.index++;
        switch (top.shape) {
            case Shape::Skipped:
                return Want::Ignored;
            case Shape::Transcription:
                return Want::Segment;
            case Shape::OutputArray:
                return at == 0 ? Want::Transcription : Want::Nothing;
            case Shape::SegmentArray:
                return at == 0 ? Want::Offsets : at == 1 ? Want::Text : Want::Nothing;
            case Shape::OffsetsArray:
                return at == 0 ? Want::From : at == 1 ? Want::To : Want::Nothing;
            default:
                return Want::Nothing;
        }
    }

    // Every member present; an array form holds exactly its members.
    bool close() {
        const Frame top = frames_.back();
        frames_.pop_back();
        switch (top.shape) {
            case Shape::Skipped:
            case Shape::Transcription:
                return true;
            case Shape::OutputObject:
                return top.seen_first;
            case Shape::OutputArray:
                return top.index == 1;
            case Shape::SegmentObject:
            case Shape::OffsetsObject:
                return top.seen_first && top.seen_second;
            case Shape::SegmentArray:
            case Shape::OffsetsArray:
                return top.index == 2;
        }
        return false;
    }
};

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The segment's text without outer white space and control characters, at most 2,000
// characters; none when nothing is left or it is only a bracketed note such as "[Music]".
std::optional<std::string> clean_text(std::string_view raw) {
    const std::string_view trimmed = base::utf8::trim(raw);
    std::string copy;
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < trimmed.size() && copied < kMaxSegmentChars;) {
        const char32_t c = base::utf8::next(trimmed, pos);
        if (is_control(c)) continue;
        base::utf8::append(copy, c);
        ++copied;
    }
    const bool noted = (copy.starts_with('(') && copy.ends_with(')')) ||
                       (copy.starts_with('[') && copy.ends_with(']'));
    if (copy.empty() || noted) {
        base::wipe(copy.data(), copy.size());
        return std::nullopt;
    }
    return copy;
}

// Calls `raw(i)` for each control byte inside a string: JSON allows none there.
template <typename F>
void for_each_raw_control(std::string_view text, F&& raw) {
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = in_string;
        else if (c == '"')
            in_string = !in_string;
        else if (in_string && static_cast<unsigned char>(c) < 0x20)
            raw(i);
    }
}

// whisper-cli escapes only quotes and backslashes, so a token such as a newline or a tab reaches
// the file raw inside its string: such bytes become escapes rather than the whole recording's
// transcript being refused. The old buffer is wiped: it holds user speech.
void escape_raw_controls(std::string& text) {
    std::size_t count = 0;
    for_each_raw_control(text, [&](std::size_t) { ++count; });
    if (count == 0) return;
    std::string out;
    out.reserve(text.size() + 5 * count);
    std::size_t copied = 0;
    for_each_raw_control(text, [&](std::size_t at) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(text[at]);
        out.append(text, copied, at - copied);
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
        copied = at + 1;
    });
    out.append(text, copied);
    base::wipe(text.data(), text.size());
    text.swap(out);
}

// Clears user text before its storage goes back to the allocator.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { base::wipe(text.data(), text.size()); }
};

}  // namespace

std::expected<std::vector<SpeechSegment>, HelperError> parse_transcript(std::string_view bytes) {
    std::string text = base::utf8::decode_lossy(bytes);
    WipeOnExit wipe_text{text};
    escape_raw_controls(text);
    TranscriptReader reader;
    bool parsed = false;
    try {
        parsed = json::sax_parse(text.begin(), text.end(), &reader) && reader.complete();
    } catch (const json::exception&) {
        parsed = false;
    }
    std::vector<SpeechSegment> kept;
    for (RawSegment& raw : reader.segments) {
        if (parsed) {
            auto cleaned = clean_text(*raw.text);
            if (cleaned && *raw.to >= *raw.from)
                kept.push_back(
                    {.start_ms = *raw.from, .end_ms = *raw.to, .text = std::move(*cleaned)});
        }
        if (raw.text) base::wipe(raw.text->data(), raw.text->size());
    }
    if (!parsed) return std::unexpected(HelperError::damaged());
    std::stable_sort(kept.begin(), kept.end(), [](const SpeechSegment& a, const SpeechSegment& b) {
        return a.start_ms < b.start_ms;
    });
    return kept;
}

}  // namespace fennu::extract
