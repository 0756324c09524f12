#pragma once
// The largest picture the helper decodes.

namespace fennu::extract {

// Decompression bombs: a header that declares more pixels than this is refused before decoding.
inline constexpr double kMaxPicturePixels = 64'000'000;

}  // namespace fennu::extract
