/*
 * Checks the printed form of a recovery key in both directions. Fifteen bytes become 24 base32
 * characters, a four-character check code follows, and the 28 characters are shown in dashed
 * groups of four. Parsing undoes this, forgiving case, look-alike letters and several separators,
 * and reports anything else as RecoveryTypo. Expected texts are written out as literals, since
 * values computed by the code under test would change along with it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fennu/core/recovery.hpp"
#include "recovery_test_support.hpp"

namespace fennu::core {
namespace {

using testing::bytes_of;
using testing::ScriptedRandom;
using testing::text_of;

// Counting bytes make the text easy to trace: the last bit of 0x01 and the top four bits of 0x02
// form 10000 = 16, the G in fourth place.
const std::vector<uint8_t> kKeyBytes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
// Pinned: a changed check-code label would orphan every key ever shown.
constexpr std::string_view kKeyText = "000G40R40M30E209185GR38E9VC3";
// 28 characters and six dashes make 34, the length the new-key test expects.
constexpr std::string_view kKeyDisplay = "000G-40R4-0M30-E209-185G-R38E-9VC3";

TEST(CrockfordBase32, EncodesFiveBitsACharacterWithZeroPadding) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Bits are taken from the top and the last group is filled with zeros: 0xff splits into 11111
    // and 111 + 00, that is 31 and 28, or Z and W. Fifteen bytes are 120 bits, exactly 24
    // characters, so keys need no padding.
    const Case cases[] = {
        {{}, ""},
        {{0xff}, "ZW"},
        {{0xff, 0x00, 0xff}, "ZW0FY"},
        {std::vector<uint8_t>(15, 0), std::string(24, '0')},
        {std::vector<uint8_t>(15, 0xff), std::string(24, 'Z')},
        {kKeyBytes, std::string(kKeyText.substr(0, 24))},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(crockford_base32(c.bytes)), c.text);

    // The values 0 to 31 in order give the whole alphabet.
    std::vector<uint8_t> ramp(20, 0);
    // Packs each value into five bits, highest first, so 32 values fill the 20 bytes exactly. For
    // v = 3 (00011) bits 18 and 19 are set, which are masks 0x20 and 0x10 of byte 2.
    for (unsigned v = 0; v < 32; ++v)
        for (unsigned bit = 0; bit < 5; ++bit)
            if (v & (16u >> bit))
                ramp[(v * 5 + bit) / 8] |= static_cast<uint8_t>(0x80 >> ((v * 5 + bit) % 8));
    EXPECT_EQ(text_of(crockford_base32(ramp)), kCrockfordAlphabet);
}

TEST(RecoveryKey, CheckCodeIsPinned) {
    EXPECT_EQ(text_of(recovery_key_check_code(kKeyBytes)), "9VC3");
    const std::vector<uint8_t> other = {0x00, 0xff, 0x10, 0xf0, 0x00, 0x00, 0x00, 0xff,
                                        0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
    // A second key with unrelated bytes guards against a code that is right for one input only.
    EXPECT_EQ(text_of(recovery_key_check_code(other)), "YZXE");
    EXPECT_EQ(text_of(format_recovery_key(other)), "03ZH-1W00-000F-ZVPX-SJXT-N6C8-YZXE");
}

TEST(RecoveryKey, TypedFormsParseToTheSameBytes) {
    const std::string forms[] = {
        std::string(kKeyText),
        std::string(kKeyDisplay),
        "000g-40r4-0m30-e209-185g-r38e-9vc3",
        // o for zero, l and i for one, en dashes between groups.
        "ooog\u201340r4\u2013om3o\u2013e2o9\u2013l85g\u2013r38e\u20139vc3",
        "OOOG 40R4 0M30 E2O9 I85G R38E 9VC3",
        "000G\u221240R4\u20100M30\u2015E209\t185G\r\nR38E-9VC3\n",
        " 000G40R40M30E209185GR38E9VC3 ",
    };
    // Only the decoded bytes are compared, so all spellings must lead to the same key whatever
    // dash, white space or letter case they use.
    for (const auto& form : forms) {
        auto parsed = parse_recovery_key(form);
        ASSERT_TRUE(parsed.has_value()) << form;
        EXPECT_EQ(bytes_of(*parsed), kKeyBytes) << form;
    }
}

TEST(RecoveryKey, TyposAreRefused) {
    const std::string key(kKeyText);
    // Covers wrong lengths, the letter U, which the alphabet lacks, and characters that are not
    // accepted as separators.
    std::vector<std::string> typos = {
        "",
        key.substr(0, 27),
        key + "0",
        key.substr(0, 27) + "U",
        "U" + key.substr(1),
        key.substr(0, 10) + "U" + key.substr(11),
        key.substr(0, 10) + "." + key.substr(10),
        key.substr(0, 10) + "_" + key.substr(10),
        key.substr(0, 10) + "\u00e9" + key.substr(10),
        key.substr(0, 10) + "\uff10" + key.substr(10),  // full-width zero
        key.substr(0, 10) + "\xff" + key.substr(10),    // not UTF-8
        key.substr(0, 14) + "\u00a0" + key.substr(14),  // no-break space is not a separator
    };
    // Every single-character change, in the data and in the check code.
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Tries the 31 other characters at each of 28 places, 868 keys in all. The result holds
        // for this key; four check characters have only 32^4 = 1048576 values, so they cannot rule
        // out all errors.
        for (char c : kCrockfordAlphabet) {
            // Putting the same character back would give the valid key.
            if (c == key[i]) continue;
            std::string changed = key;
            changed[i] = c;
            typos.push_back(changed);
        }
    }
    for (const auto& typo : typos) {
        auto parsed = parse_recovery_key(typo);
        ASSERT_FALSE(parsed.has_value()) << typo;
        EXPECT_EQ(parsed.error().kind(), LibraryError::Kind::RecoveryTypo) << typo;
    }
}

TEST(RecoveryKey, NewKeyIsSevenGroupsThatParseBack) {
    // The source hands out exactly the 15 key bytes in order, so the new key's text is known in
    // advance.
    ScriptedRandom random(kKeyBytes);
    auto key = new_recovery_key(random);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(text_of(*key), kKeyDisplay);
    EXPECT_EQ(key->size(), kRecoveryKeyDisplayChars);

    std::set<std::string> seen;
    // Without an argument the default random source is used, so only the shape, the check code and
    // the difference between two keys can be tested.
    for (int i = 0; i < 2; ++i) {
        auto fresh = new_recovery_key();
        ASSERT_TRUE(fresh.has_value());
        const std::string text = text_of(*fresh);
        ASSERT_EQ(text.size(), 34u);
        for (std::size_t at = 0; at < text.size(); ++at) {
            // Groups of four plus a dash repeat every five characters: dashes fall at 4, 9, 14,
            // 19, 24 and 29, and the text ends at 33 without one.
            if (at % 5 == 4)
                EXPECT_EQ(text[at], '-') << text;
            else
                EXPECT_NE(kCrockfordAlphabet.find(text[at]), std::string_view::npos) << text;
        }
        EXPECT_TRUE(parse_recovery_key(text).has_value()) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 2u);
}

// A failed draw must end in an error, not in a key made from a buffer that was never filled.
TEST(RecoveryKey, NoRandomBytesGivesRandomError) {
    auto random = ScriptedRandom::failing();
    auto key = new_recovery_key(random);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), LibraryError::Kind::Random);
}

}  // namespace
}  // namespace fennu::core
