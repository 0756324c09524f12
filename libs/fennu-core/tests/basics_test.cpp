/*
 * Checks the core library's small building blocks: key derivation, the secret byte buffer, UUIDs,
 * the poisonable mutex, the in-memory key store and the UTF-8 helpers. The tests share no state,
 * and the two hex helpers serve only the key derivation test, which keeps its vectors as hex text.
 * Many calls return a wrapped result, so checks ask first whether the call worked and then what it
 * gave.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fennu/core/hkdf.hpp"
#include "fennu/core/key_store.hpp"
#include "fennu/core/poison.hpp"
#include "fennu/core/secret.hpp"
#include "fennu/core/utf8.hpp"
#include "fennu/core/uuid.hpp"

namespace fennu::core {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    // The bound is i + 1 < size because size - 1 would wrap around for empty input. "0b0c" gives
    // {0x0b, 0x0c}; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    return std::string(to_hex_secret(bytes).view());
}

TEST(Hkdf, MatchesRfc5869Vectors) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        std::size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b"
         "2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b"
         "8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadb"
         "dcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // Salt goes before the input key here, though the table lists ikm first. Lengths 42 and 82
        // need two and three 32-byte SHA-256 blocks, so both the chaining of blocks and the cut of
        // the last one are covered.
        auto okm = hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), c.length);
        EXPECT_EQ(hex(okm.span()), c.okm);
    }
}

TEST(SecretBuffer, GrowsKeepsBytesAndComparesByContent) {
    SecretBuffer b;
    b.append("abc");
    for (int i = 0; i < 100; ++i) b.append("x");
    EXPECT_EQ(b.size(), 103u);
    EXPECT_EQ(b.view().substr(0, 4), "abcx");
    SecretBuffer c = b.clone();
    EXPECT_TRUE(c.equals(b.span()));
    // A write through the clone must leave b alone; with shared storage the two would still
    // compare equal.
    c[0] = 'z';
    EXPECT_FALSE(c.equals(b.span()));
    b.resize(2);
    EXPECT_EQ(b.view(), "ab");
    SecretBuffer moved = std::move(b);
    EXPECT_EQ(moved.view(), "ab");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
}

TEST(Uuid, IsVersion4LowerCaseAndRandom) {
    auto a = new_uuid();
    auto b = new_uuid();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_uuid(*a)) << *a;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth and holds the variant, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ((*a)[14], '4');
    EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(is_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
}

TEST(Uuid, AnyCaseFormTakesUpperHexOnly) {
    EXPECT_TRUE(is_uuid_any_case("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(is_uuid_any_case("6f9619ff-8B86-d011-B42D-00c04fc964ff"));
    // The first entry still has 36 characters and four dashes, so only a check of the dash
    // positions can refuse it.
    for (const char* bad : {
             "6F9619FF8-B86-D011-B42D-00C04FC964FF",  // a dash one place late
             "6F9619FF8B86D011B42D00C04FC964FF",      // 32 digits, no dashes
             "6F9619FF-8B86-D011-B42D-00C04FC964FG",  // not a hex digit
             "6F9619FF-8B86-D011-B42D-00C04FC964F",   // one short
             "6F9619FF-8B86-D011-B42D-00C04FC964FF0",
         })
        EXPECT_FALSE(is_uuid_any_case(bad)) << bad;
}

TEST(Uuid, RandomFailureIsAnError) {
    struct Broken : RandomSource {
        std::expected<void, RandomFailure> fill(std::span<uint8_t>) override {
            return std::unexpected(RandomFailure{});
        }
    } broken;
    EXPECT_FALSE(new_uuid(broken).has_value());
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsForGood) {
    PoisonableMutex<int> m(5);
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 6;
    }
    EXPECT_EQ(**m.lock(), 6);
    try {
        // This guard is still held when the exception leaves the block, so unwinding destroys it,
        // and that has to set the mark. The guard in the first block was released normally and set
        // none.
        auto g = m.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock().has_value());
    // Asked a second time because a refused lock must not clear the mark.
    EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonableMutex, ExplicitPoison) {
    PoisonableMutex<std::string> m;
    m.lock()->poison();
    EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonableMutex, RebuildingHolderClearsTheMark) {
    PoisonableMutex<std::string> m("half-changed");
    m.lock()->poison();
    {
        auto g = m.lock_for_rebuild();
        EXPECT_TRUE(g.poisoned());
        *g = "fresh";
        // Cleared after the new value is in place, so a throw during the rebuild would not leave a
        // half-made value unmarked.
        g.clear_poison();
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(**m.lock(), "fresh");
}

TEST(MemoryKeyStore, GetPutRemove) {
    MemoryKeyStore store;
    // The outer result tells whether the store worked, the inner one whether the key exists.
    EXPECT_FALSE(store.get("a")->has_value());
    ASSERT_TRUE(store.put("a", std::vector<uint8_t>{}));
    auto empty = store.get("a");
    ASSERT_TRUE(empty && empty->has_value());  // an empty value is present, not missing
    EXPECT_TRUE((*empty)->empty());
    ASSERT_TRUE(store.put("a", std::vector<uint8_t>{1, 2}));
    EXPECT_EQ((*store.get("a"))->size(), 2u);
    ASSERT_TRUE(store.remove("a"));
    ASSERT_TRUE(store.remove("a"));
    EXPECT_FALSE(store.get("a")->has_value());
}

TEST(Utf8, TrimAndCount) {
    EXPECT_EQ(utf8::trim("\u3000 a b\u00a0\t"), "a b");
    EXPECT_EQ(utf8::trim("   "), "");
    // Nine bytes but five characters: three ASCII letters, one two-byte letter and one four-byte
    // emoji.
    EXPECT_EQ(utf8::count_chars("caf\u00e9\U0001F600"), 5u);
    EXPECT_EQ(utf8::count_chars("\xff\xfe"), 2u);  // each invalid byte is one replacement
}

}  // namespace
}  // namespace fennu::core
