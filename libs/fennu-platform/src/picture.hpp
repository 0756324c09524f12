#pragma once
// An RGBA picture in memory and its PNG form.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace fennu::platform {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel

    uint8_t* pixel(uint32_t x, uint32_t y) {
        return rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    }
};

// Pictures larger than this are refused rather than decoded.
inline constexpr uint64_t kMaxPicturePixels = 100'000'000;

std::expected<std::vector<uint8_t>, int> encode_png(const Picture& picture);
std::expected<Picture, int> decode_png(std::span<const uint8_t> png);

}  // namespace fennu::platform
