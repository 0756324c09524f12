#pragma once
// The bytes of a bookmark: "FNB1", the device and inode (u64 little-endian each), the path's
// length (u32 little-endian) and the absolute path in UTF-8. Nothing follows the path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fennu::platform::bookmark_format {

inline constexpr uint8_t kMagic[4] = {'F', 'N', 'B', '1'};
inline constexpr std::size_t kHeaderSize = 4 + 8 + 8 + 4;
inline constexpr std::size_t kMaxPath = 4096;

struct Decoded {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string path;
};

std::vector<uint8_t> encode(const Decoded& bookmark);
std::optional<Decoded> decode(std::span<const uint8_t> bytes);

}  // namespace fennu::platform::bookmark_format
