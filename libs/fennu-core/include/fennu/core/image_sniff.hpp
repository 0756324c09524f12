#pragma once
// What a stored picture is, from its first bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace fennu::core {

// The MIME type of a PNG, JPEG, GIF, WebP, BMP or HEIC picture; nothing for anything else.
std::optional<std::string_view> sniff_image_mime(std::span<const uint8_t> bytes);
// Width and height from a WebP file's first chunk header.
std::optional<std::pair<uint32_t, uint32_t>> webp_dimensions(std::span<const uint8_t> bytes);

}  // namespace fennu::core
