/*
 * Tests the indexing rules that work on plain values, without a library: reading picture sizes
 * from header bytes, dropping video frames whose text repeats, and grouping speech segments into
 * passages. Small builders put together the binary inputs and the expected mark bytes, so the
 * tables can state sizes and times as numbers. The expected values sit close to the limits, and
 * moving a threshold or a byte order should break a case.
 */
#include "fennu/core/indexing_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fennu::core {

namespace {

using namespace std::string_view_literals;
using Bytes = std::vector<uint8_t>;
using Size = std::optional<std::pair<uint32_t, uint32_t>>;

// Writes the high byte first: 8000 is 0x1F40 and becomes 00 00 1F 40. The buffer must already
// reach at + 4, as nothing is grown here.
void put_be32(Bytes& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Just enough of a PNG to read its size: signature, chunk length and type fill bytes 0 to 15, then
// come the width at 16 and the height at 20.
Bytes png(uint32_t w, uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    b.resize(24);
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    return b;
}

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes heif_with(std::vector<std::pair<uint32_t, uint32_t>> boxes) {
    // The sv suffix keeps the zero bytes, where a plain C string would end at the first one. The
    // literal is split because "f" is a hex digit and would be taken into the \x18 escape.
    Bytes b = bytes(
        "\0\0\0\x18"
        "ftypheic"sv);
    for (auto [w, h] : boxes) {
        // The size field 0x14 is 20 bytes: 12 written here, then the width at 12 and the height at
        // 16 after the resize.
        Bytes box = bytes("\0\0\0\x14ispe\0\0\0\0"sv);
        box.resize(20);
        put_be32(box, 12, w);
        put_be32(box, 16, h);
        b.insert(b.end(), box.begin(), box.end());
    }
    return b;
}

TEST(ImageDimensions, ReadsEachHeaderFormat) {
    // A JPEG frame header stores the height before the width: 0x01E0 is 480 and 0x0280 is 640. The
    // FF E0 segment in front has to be skipped by its length to reach it.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 17, 8, 0x01, 0xE0, 0x02, 0x80};
    Bytes jpeg_scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0, 4, 0, 0, 0xFF, 0xC0, 0, 17, 8, 1, 2, 3, 4};
    Bytes bmp = bytes("BM");
    bmp.resize(26);
    bmp[18] = 0x10;                                      // width 16
    bmp[22] = 0xF0, bmp[23] = bmp[24] = bmp[25] = 0xFF;  // height -16 (bottom-up)
    Bytes gif = bytes("GIF89a");
    // GIF sizes are little-endian, so 20 01 is 0x0120, or 288, and 10 00 is 16.
    gif.insert(gif.end(), {0x20, 0x01, 0x10, 0x00});
    Bytes short_png = png(1, 1);
    // Cut after the width, so the height is missing and no size may be given.
    short_png.resize(20);

    // A negative BMP height is expected as its absolute value. With two size boxes in the HEIF
    // case, 4032 by 3024 is expected and not the 512 by 512 listed first.
    const std::vector<std::pair<Bytes, Size>> cases = {
        {png(8000, 8000), std::pair(8000u, 8000u)},
        {short_png, std::nullopt},
        {jpeg, std::pair(640u, 480u)},
        {jpeg_scan_first, std::nullopt},  // start of scan before any frame: size unknown
        {bmp, std::pair(16u, 16u)},
        {gif, std::pair(288u, 16u)},
        {heif_with({{512, 512}, {4032, 3024}}), std::pair(4032u, 3024u)},
        {bytes("not a picture at all"), std::nullopt},
        {Bytes{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(image_dimensions(cases[i].first), cases[i].second) << "case " << i;
}

TEST(FrameText, RepeatedTextIsDroppedByItsShareOfWords) {
    // Words are lowercased, stripped of punctuation and listed once, in order of first appearance:
    // the second "quarterly" adds nothing. The next line shows that lowercasing reaches beyond
    // ASCII and that "½" and "²" count as parts of words.
    EXPECT_EQ(frame_words("Quarterly Report 2024, quarterly!"),
              (std::vector<std::string>{"quarterly", "report", "2024"}));
    EXPECT_EQ(frame_words("ÉTÉ ½ x²"), (std::vector<std::string>{"été", "½", "x²"}));

    // The numbers on the right are indexes of the frames kept. In the last case neighbours share
    // 5/6, 6/7 and 7/8 of their words, all above 0.75, so they are dropped. Measured against the
    // first frame, the third would share just 5/7 and be kept.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::size_t>>> cases = {
        // 3/3 repeats; 3/4 = 0.75 is new.
        {{"Quarterly Report 2024", "quarterly report 2024!", "Quarterly Report 2024 Q3"}, {0, 2}},
        // A frame of punctuation only leaves the comparison set as it was.
        {{"alpha beta gamma", "?!.", "alpha beta gamma"}, {0}},
        // 4 shared of a union of 6: 0.67, both kept.
        {{"a b c d e", "a b c d f"}, {0, 1}},
        {{"", "  "}, {}},
        // Compared with the previous frame that had words, not the last one kept.
        {{"a b c d e", "a b c d e f", "a b c d e f g", "a b c d e f g h"}, {0}},
    };
    for (const auto& [texts, kept] : cases) EXPECT_EQ(frames_with_new_text(texts), kept);
}

// Builds the expected mark bytes, eight for each segment: the text offset, then the time in
// milliseconds, both little-endian. The pair {2, 1000} becomes 02 00 00 00 E8 03 00 00.
std::vector<uint8_t> marks(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    std::vector<uint8_t> out;
    for (auto [offset, ms] : pairs)
        for (uint32_t v : {offset, ms})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

TEST(TranscriptChunks, GroupsSegmentsUnder800Bytes) {
    const std::vector<SpeechSegment> letters = {{0, 900, "a"}, {1000, 1500, "b"}};
    // Segments are joined by one space, so "b" starts at offset 2. The passage runs from the first
    // segment's start to the last one's end.
    EXPECT_EQ(transcript_chunks(letters),
              (std::vector<TranscriptPassage>{{"a b", marks({{0, 0}, {2, 1000}}), 0, 1500}}));

    std::vector<SpeechSegment> twenty;
    for (uint64_t i = 0; i < 20; ++i) twenty.push_back({i * 10, i * 10 + 5, std::string(50, 'x')});
    const auto passages = transcript_chunks(twenty);
    ASSERT_EQ(passages.size(), 2u);
    // Fifteen segments of 50 bytes and 14 spaces make 764. A sixteenth would bring it to 815, past
    // 800, so it opens the second passage.
    EXPECT_EQ(passages[0].text.size(), 764u);
    EXPECT_EQ(passages[0].marks.size(), 15u * 8);
    EXPECT_EQ(passages[1].marks.size(), 5u * 8);
    // The second passage starts with segment 15, at 15 * 10 = 150, and ends with segment 19, at 19
    // * 10 + 5 = 195.
    EXPECT_EQ(passages[1].start_ms, 150u);
    EXPECT_EQ(passages[1].end_ms, 195u);

    // A long segment opens a passage of its own; the offsets count characters, not bytes.
    const std::vector<SpeechSegment> mixed = {
        {0, 1, std::string(10, 'y')}, {5, 6, std::string(900, 'z')}, {7, 8, "é"}, {9, 10, "f"}};
    const auto parts = transcript_chunks(mixed);
    // The ten y's, the 900 z's and "é f" stand apart: the long segment neither joins what came
    // before nor takes in what follows.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].text, "é f");
    // "é" is two bytes but one character, so "f" is at 2; counting bytes would give 3.
    EXPECT_EQ(parts[2].marks, marks({{0, 7}, {2, 9}}));

    // Past 2 MiB of text the rest is left out.
    const std::vector<SpeechSegment> huge = {{0, 1, std::string(kTranscriptTextMax, 'h')},
                                             {2, 3, "lost"}};
    // The first segment uses up the whole limit, so the second does not even get a passage of its
    // own.
    EXPECT_EQ(transcript_chunks(huge).size(), 1u);
    EXPECT_TRUE(transcript_chunks({}).empty());
}

}  // namespace

}  // namespace fennu::core
