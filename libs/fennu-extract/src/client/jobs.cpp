/*
 * Turns single helper runs into typed results: document text, photo details, media details, a JPEG
 * image or a list of video frames. Each job checks the input size against its cap, calls
 * run_helper with a mode, an output cap and a timeout, and then checks or parses the collected
 * bytes before handing them on. The factories choose between the classes that run the helper and
 * null ones that refuse the work when no helper path is given.
 */
#include "fennu/extract/jobs.hpp"

#include <algorithm>
#include <cstring>

#include "fennu/base/log.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::extract {
namespace {

using core::DocumentError;
using core::MediaInfo;
using core::PhotoInfo;

constexpr std::string_view kLogTarget = "fennu_extract::documents";
// Eight bytes of time and four of length, as parse_frame_records reads them.
constexpr std::size_t kFrameHeader = 12;
constexpr uint32_t kFrameMaxBytes = 4'194'304;
constexpr std::size_t kFramesMax = 360;

// Whole seconds only, as the division rounds down: a length below per_second adds nothing.
std::chrono::seconds grow(std::chrono::seconds base, uint64_t length, uint64_t per_second) {
    return base + std::chrono::seconds(static_cast<int64_t>(length / per_second));
}

// Invalid sequences become U+FFFD; then cut at a character boundary within `max` bytes.
std::string lossy_text(std::span<const uint8_t> bytes, std::size_t max) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string text;
    text.reserve(std::min(raw.size(), max));
    std::size_t pos = 0;
    while (pos < raw.size()) base::utf8::append(text, base::utf8::next(raw, pos));
    // Cut after the replacement, not before, because one invalid byte grows to the three bytes of
    // U+FFFD.
    if (text.size() > max) {
        // Steps back while the first byte to be dropped is a continuation byte. With max 4, "abcé"
        // has 5 bytes and byte 4 is the second half of é, so the cut moves to 3 and leaves "abc".
        std::size_t cut = max;
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

// Least significant byte first: 2C 01 00 00 gives 300. The size may be at most 8, since a shift of
// 64 or more is undefined.
uint64_t read_le(const uint8_t* at, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

class HelperExtractor final : public core::DocumentExtractor {
  public:
    explicit HelperExtractor(ExtractHelper helper) : helper_(std::move(helper)) {}

    std::expected<std::string, DocumentError> extract_document_text(
        platform::DocumentKind kind, std::span<const uint8_t> bytes) const override {
        if (bytes.size() > kDocumentInputCap) return std::unexpected(DocumentError::too_large());
        SpanReader input(bytes);
        BufferSink output;
        // The kind's extension serves as the helper's mode. Too much output from the helper is an
        // error here, while text beyond kDocumentTextMax is merely cut below.
        FENNU_TRY(run_helper(helper_, kind.extension(), input, output, kDocumentOutputCap,
                             helper_.timeout));
        return lossy_text(output.bytes().span(), kDocumentTextMax);
    }

    // Photo details are optional, so an oversized input and any failed run give nullopt without a
    // reason.
    std::optional<PhotoInfo> read_photo_info(std::span<const uint8_t> bytes) const override {
        if (bytes.size() > kImageInputCap) return std::nullopt;
        // The helper's general timeout may shorten this job but not stretch it beyond
        // kPhotoInfoTimeoutMax.
        const auto timeout =
            std::min<std::chrono::nanoseconds>(helper_.timeout, kPhotoInfoTimeoutMax);
        SpanReader input(bytes);
        BufferSink output;
        if (!run_helper(helper_, "photo-info", input, output, kPhotoInfoOutputCap, timeout))
            return std::nullopt;
        return parse_photo_wire(output.bytes().view());
    }

  private:
    ExtractHelper helper_;
};

class HelperProber final : public core::MediaProber {
  public:
    explicit HelperProber(ExtractHelper helper) : helper_(std::move(helper)) {}

    std::expected<MediaInfo, DocumentError> probe_media(core::ByteReader& input,
                                                        uint64_t length) const override {
        if (length > kMediaInputCap) return std::unexpected(DocumentError::too_large());
        BufferSink output;
        // The length serves twice, for the timeout and as the room to ask for in the work folder,
        // so it must match what input yields. The helper's own timeout plays no part.
        FENNU_TRY(run_helper(helper_, "media", input, output, kMediaReportCap,
                             media_timeout(length), length));
        return parse_media_wire(output.bytes().view());
    }

  private:
    ExtractHelper helper_;
};

// Used when there is no helper: callers get a normal refusal and need no null check.
class NullExtractor final : public core::DocumentExtractor {
  public:
    std::expected<std::string, DocumentError> extract_document_text(
        platform::DocumentKind, std::span<const uint8_t>) const override {
        return std::unexpected(DocumentError::unsupported());
    }
    std::optional<PhotoInfo> read_photo_info(std::span<const uint8_t>) const override {
        return std::nullopt;
    }
};

class NullProber final : public core::MediaProber {
  public:
    std::expected<MediaInfo, DocumentError> probe_media(core::ByteReader&,
                                                        uint64_t) const override {
        return std::unexpected(DocumentError::unsupported());
    }
};

}  // namespace

// For 1 GiB the division gives 20, so the timeout is 80 s.
std::chrono::seconds media_timeout(uint64_t length) {
    return grow(std::chrono::seconds(60), length, 52'428'800);
}
std::chrono::seconds frames_timeout(uint64_t length) {
    return grow(std::chrono::seconds(180), length, 20'971'520);
}
// The same growth as for frames on a longer base: 1 GiB adds 51 s and gives 951 s.
std::chrono::seconds ocr_frames_timeout(uint64_t length) {
    return grow(std::chrono::seconds(900), length, 20'971'520);
}
std::chrono::seconds speech_wav_timeout(uint64_t length) {
    return grow(std::chrono::seconds(120), length, 20'971'520);
}

std::unique_ptr<core::DocumentExtractor> helper_document_extractor(ExtractHelper helper) {
    return std::make_unique<HelperExtractor>(std::move(helper));
}

std::unique_ptr<core::MediaProber> helper_media_prober(ExtractHelper helper) {
    return std::make_unique<HelperProber>(std::move(helper));
}

// Never returns null. The warning is logged on each call without a helper, not once per process.
std::unique_ptr<core::DocumentExtractor> document_extractor(
    const std::optional<std::filesystem::path>& helper) {
    if (helper) return helper_document_extractor({.path = *helper, .timeout = kHelperTimeout});
    base::log::warn(kLogTarget, "document helper not found; PDF and Word import disabled");
    return std::make_unique<NullExtractor>();
}

std::unique_ptr<core::MediaProber> media_prober(
    const std::optional<std::filesystem::path>& helper) {
    if (helper) return helper_media_prober({.path = *helper, .timeout = kHelperTimeout});
    base::log::warn(kLogTarget, "document helper not found; media is kept without details");
    return std::make_unique<NullProber>();
}

// For modes whose output is a JPEG image. The mode decides inside run_helper whether the run waits
// for the OCR lock.
std::expected<base::SecretBuffer, HelperError> run_image_mode(const ExtractHelper& helper,
                                                              std::string_view mode,
                                                              std::span<const uint8_t> bytes,
                                                              uint64_t output_cap) {
    if (bytes.size() > kImageInputCap) return std::unexpected(HelperError::too_large());
    SpanReader input(bytes);
    BufferSink output;
    FENNU_TRY(run_helper(helper, mode, input, output, output_cap, helper.timeout));
    const auto& jpeg = output.bytes();
    // An exit code of 0 does not prove that an image came out, so the three bytes that open a JPEG
    // are checked. The rest is not decoded here.
    if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF)
        return std::unexpected(HelperError::damaged());
    return std::move(output.bytes());
}

// As in probe_media, length sets the cap check, the timeout and the room asked for the helper's
// copy.
std::expected<std::vector<VideoFrame>, HelperError> extract_video_frames(
    const ExtractHelper& helper, core::ByteReader& input, uint64_t length) {
    if (length > kMediaInputCap) return std::unexpected(HelperError::too_large());
    BufferSink output;
    FENNU_TRY(run_helper(helper, "frames", input, output, kFramesOutputCap, frames_timeout(length),
                         length));
    return parse_frame_records(output.bytes().span());
}

// Reads records laid end to end, each a header followed by its image bytes. One bad record rejects
// the whole output, including the frames before it; empty input gives an empty list.
std::expected<std::vector<VideoFrame>, HelperError> parse_frame_records(
    std::span<const uint8_t> bytes) {
    std::vector<VideoFrame> frames;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Tested at the start of a record, so exactly kFramesMax frames pass and the next one is
        // refused.
        if (bytes.size() - pos < kFrameHeader || frames.size() == kFramesMax)
            return std::unexpected(HelperError::damaged());
        const uint64_t time_ms = read_le(bytes.data() + pos, 8);
        const uint64_t length = read_le(bytes.data() + pos + 8, 4);
        // The check above keeps the subtraction from going below zero, and no sum with the
        // untrusted length is needed: with 20 bytes left, a frame may have at most 8.
        if (length == 0 || length > kFrameMaxBytes || length > bytes.size() - pos - kFrameHeader)
            return std::unexpected(HelperError::damaged());
        pos += kFrameHeader;
        frames.push_back({time_ms, base::SecretBuffer(bytes.subspan(pos, length))});
        pos += length;
    }
    return frames;
}

// Splits at each newline and keeps empty lines, so "a\n" gives "a" and an empty line. Empty input
// gives no lines at all.
std::vector<std::string> helper_text_lines(std::span<const uint8_t> bytes) {
    std::vector<std::string> lines;
    if (bytes.empty()) return lines;
    // SIZE_MAX turns the cut off, leaving just the replacement of invalid bytes.
    const std::string text = lossy_text(bytes, SIZE_MAX);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace fennu::extract
