#pragma once
// One wrapper per kind of extraction job: its mode, caps and time-out, and the check of what the
// helper wrote; and the operation sets the library reaches the helper through.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/secret.hpp"
#include "fennu/core/extractor.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/media_report.hpp"

namespace fennu::extract {

// Caps in bytes; input caps are inclusive.
inline constexpr uint64_t kDocumentInputCap = 52'428'800;
inline constexpr uint64_t kDocumentOutputCap = 20'971'520;
inline constexpr std::size_t kDocumentTextMax = 10'485'760;
inline constexpr uint64_t kImageInputCap = 67'108'864;
inline constexpr uint64_t kPhotoInfoOutputCap = 512;
inline constexpr std::chrono::seconds kPhotoInfoTimeoutMax{15};
inline constexpr uint64_t kMediaInputCap = 2'147'483'648;
inline constexpr uint64_t kThumbnailOutputCap = 524'288;
inline constexpr uint64_t kImageJpegOutputCap = 16'777'216;
inline constexpr uint64_t kFramesOutputCap = 268'435'456;
// The modes the indexer runs itself.
inline constexpr uint64_t kOcrInputCap = 67'108'864;
inline constexpr uint64_t kOcrOutputCap = 1'048'576;
inline constexpr std::chrono::seconds kOcrTimeout{120};
inline constexpr uint64_t kOcrScansInputCap = 52'428'800;
inline constexpr uint64_t kOcrScansOutputCap = 10'485'760;
inline constexpr std::chrono::seconds kOcrScansTimeout{1'120};
inline constexpr uint64_t kOcrFramesOutputCap = 23'597'280;
inline constexpr uint64_t kSpeechWavOutputCap = 460'800'044;  // 4 h of 16 kHz mono 16-bit + header

// Time-outs that grow with the input's length in bytes.
std::chrono::seconds media_timeout(uint64_t length);       // 60 s + 1 s per 50 MiB
std::chrono::seconds frames_timeout(uint64_t length);      // 180 s + 1 s per 20 MiB
std::chrono::seconds ocr_frames_timeout(uint64_t length);  // 900 s + 1 s per 20 MiB
std::chrono::seconds speech_wav_timeout(uint64_t length);  // 120 s + 1 s per 20 MiB

// The operation sets over `helper` (by default the one beside the executable); without one, a
// warning and the null sets (documents without text, photos without facts, media without
// details).
std::unique_ptr<core::DocumentExtractor> document_extractor(
    const std::optional<std::filesystem::path>& helper = extract_helper_path());
std::unique_ptr<core::MediaProber> media_prober(
    const std::optional<std::filesystem::path>& helper = extract_helper_path());
// The same over a given handle.
std::unique_ptr<core::DocumentExtractor> helper_document_extractor(ExtractHelper helper);
std::unique_ptr<core::MediaProber> helper_media_prober(ExtractHelper helper);

// Mode "image-jpeg" or "image-thumbnail": the JPEG, checked to start FF D8 FF.
[[nodiscard]] std::expected<base::SecretBuffer, HelperError> run_image_mode(
    const ExtractHelper& helper, std::string_view mode, std::span<const uint8_t> bytes,
    uint64_t output_cap);

// One record of a "frames" or "ocr-frames" stream: a JPEG, or the text read in the picture.
struct VideoFrame {
    uint64_t time_ms = 0;
    base::SecretBuffer bytes;
};

[[nodiscard]] std::expected<std::vector<VideoFrame>, HelperError> extract_video_frames(
    const ExtractHelper& helper, core::ByteReader& input, uint64_t length);

// At most 360 records of 1 to 4 MiB each, filling the bytes exactly; anything else is Damaged.
[[nodiscard]] std::expected<std::vector<VideoFrame>, HelperError> parse_frame_records(
    std::span<const uint8_t> bytes);

// The lines of a text output, invalid UTF-8 replaced; every piece kept, empty ones included.
std::vector<std::string> helper_text_lines(std::span<const uint8_t> bytes);

// The readers of the JSON reports, apart for tests.
std::optional<core::PhotoInfo> parse_photo_wire(std::string_view json);
std::expected<core::MediaInfo, HelperError> parse_media_wire(std::string_view json);

}  // namespace fennu::extract
