#pragma once
// The fixed samples the start-up self-test hands the extraction helper, compiled in from the
// files of apps/desktop/self-test-samples.

#include <cstdint>
#include <span>
#include <string_view>

namespace fennu::desktop::app::samples {

extern const std::span<const uint8_t> kDocxSample;  // "Fennu smoke document"
extern const std::span<const uint8_t> kPdfSample;   // "Quarterly subnet review B42"
extern const std::span<const uint8_t> kRtfSample;   // "Fennu smoke été"
extern const std::span<const uint8_t> kJpegSample;  // 16 x 16, Exif time and place
extern const std::span<const uint8_t> kWavSample;   // one second of silence, 8 kHz mono
extern const std::span<const uint8_t> kMp4Sample;   // 12 s of H.264 in two scenes, no sound
extern const std::string_view kWebpSampleBase64;    // 4 x 3 lossy WebP

}  // namespace fennu::desktop::app::samples
