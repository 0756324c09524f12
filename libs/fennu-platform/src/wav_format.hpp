#pragma once
// The voice recording file: a 44-byte RIFF/WAVE header for PCM, 16 kHz, mono, 16-bit
// little-endian, then the samples. The two sizes are written when the recording ends.

#include <array>
#include <cstdint>

namespace fennu::platform::wav_format {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr uint16_t kChannels = 1;
inline constexpr uint16_t kBitsPerSample = 16;
inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::size_t kRiffSizeOffset = 4;
inline constexpr std::size_t kDataSizeOffset = 40;
// The RIFF size field is 32 bits: a recording stops growing before it would overflow.
inline constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderSize - 8) - 1;

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::array<uint8_t, kHeaderSize> header(uint32_t data_bytes) {
    std::array<uint8_t, kHeaderSize> h{};
    const uint16_t block_align = kChannels * kBitsPerSample / 8;
    auto* p = h.data();
    p[0] = 'R', p[1] = 'I', p[2] = 'F', p[3] = 'F';
    put32(p + 4, static_cast<uint32_t>(kHeaderSize - 8 + data_bytes));
    p[8] = 'W', p[9] = 'A', p[10] = 'V', p[11] = 'E';
    p[12] = 'f', p[13] = 'm', p[14] = 't', p[15] = ' ';
    put32(p + 16, 16);  // PCM format block
    put16(p + 20, 1);   // PCM
    put16(p + 22, kChannels);
    put32(p + 24, kSampleRate);
    put32(p + 28, kSampleRate * block_align);
    put16(p + 32, block_align);
    put16(p + 34, kBitsPerSample);
    p[36] = 'd', p[37] = 'a', p[38] = 't', p[39] = 'a';
    put32(p + 40, data_bytes);
    return h;
}

}  // namespace fennu::platform::wav_format
