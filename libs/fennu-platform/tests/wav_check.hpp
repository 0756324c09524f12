#pragma once
// Reads back a recorded WAV file and checks its header against the fixed format.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fennu::platform::testing {

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The samples of a well-formed 16 kHz mono 16-bit PCM file; a test failure otherwise.
inline std::vector<int16_t> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    EXPECT_GE(b.size(), 44u);
    if (b.size() < 44) return samples;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 4), b.size() - 8);
    EXPECT_EQ(le16(b, 20), 1);       // PCM
    EXPECT_EQ(le16(b, 22), 1);       // mono
    EXPECT_EQ(le32(b, 24), 16000u);  // samples per second
    EXPECT_EQ(le32(b, 28), 32000u);  // bytes per second
    EXPECT_EQ(le16(b, 32), 2);
    EXPECT_EQ(le16(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le32(b, 40), b.size() - 44);
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        samples.push_back(static_cast<int16_t>(le16(b, i)));
    return samples;
}

}  // namespace fennu::platform::testing
