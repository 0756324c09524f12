#pragma once
// Limits shared by the "media" mode and the application's reader of its report. The helper cuts
// each tag and label and keeps at most kMediaSoundsMax spans, so that even a long recording's
// report fits within kMediaReportCap, the output cap the application allows it.

#include <cstddef>
#include <cstdint>

namespace fennu::extract {

inline constexpr std::uint64_t kMediaReportCap = 1'048'576;
// Characters of each of "title", "artist" and "album" the helper writes.
inline constexpr std::size_t kMediaTagMaxChars = 500;
// Bytes of each sound label the helper writes, cut at a character boundary.
inline constexpr std::size_t kMediaSoundLabelMaxBytes = 64;
inline constexpr std::size_t kMediaSoundsMax = 2000;

// The largest report: every byte escaped as \u00XX (a character as two \uXXXX at most), both
// times at 20 digits, and the fixed keys.
inline constexpr std::uint64_t kMediaReportWorstCase =
    3 * (16 + kMediaTagMaxChars * 12) +
    kMediaSoundsMax * (40 + kMediaSoundLabelMaxBytes * 6 + 2 * 20) + 128;
static_assert(kMediaReportWorstCase <= kMediaReportCap);

}  // namespace fennu::extract
