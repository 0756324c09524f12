#pragma once
// The RPLC place block: the offline gazetteer compiled into the program.
//
// All integers little-endian, texts UTF-8:
//   header      "RPLC", u32 version, u32 country count
//   countries   per country: 2-byte ASCII code, u8 name length, name
//   regions     u32 region count; per region: u8 name length, name
//   places      u32 place count n, then n x i32 latitude, n x i32 longitude (degrees x 100,000),
//               n x u16 country index, n x u16 region index (kNoRegion for none),
//               n x u32 end of the place's name in the pool
//   name pool   the place names back to back; it ends exactly at the end of the block
// Places are stored from south to north.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fennu::core::place_format {

inline constexpr std::string_view kMagic = "RPLC";
inline constexpr uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kCountryCodeSize = 2;
inline constexpr uint16_t kNoRegion = 0xffff;
// Stored coordinates are degrees times this.
inline constexpr int32_t kCoordinateScale = 100000;

}  // namespace fennu::core::place_format
