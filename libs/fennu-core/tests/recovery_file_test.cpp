/*
 * Exercises the 113-byte recovery file from end to end: sealing a master key under a typed secret,
 * parsing, opening, and replacing the file on disk. Several tests let seal make a real file at a
 * cheap Argon2 cost, alter some bytes or the secret, and pass the result to open_bytes, which
 * parses before it unseals. The error kind tells which stage refused: the reader reports
 * RecoveryCorrupt, a failed unseal RecoveryWrong. A parsed file holds views into the sealed bytes,
 * so those bytes must outlive it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fennu/core/rck1_format.hpp"
#include "fennu/core/recovery_file.hpp"
#include "recovery_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::SecretBuffer;
using base::system_random;

namespace {

using base::testing::TempDir;
using testing::bytes_of;
using testing::ScriptedRandom;

using FileBytes = std::array<uint8_t, rck1::kFileSize>;

// Small enough for many derivations per test; p = 2 and t = 2 let single-bit changes stay in
// bounds.
constexpr Argon2Cost kTestCost{32, 2, 2};
// Does not fit in 32 bits, so cutting the stored time to four bytes would show up in the round
// trip.
constexpr int64_t kCreated = 1'765'000'000'123;
constexpr std::string_view kPassphrase = "correct horse battery staple";
// Ends in the check code 9VC3; with 4 as its last character, as in WrongSecretsAreRefused, it
// counts as a typo.
constexpr std::string_view kKey = "000G-40R4-0M30-E209-185G-R38E-9VC3";

// The bytes 0xa0 to 0xbf are all different, so a reordered or shortened key cannot compare equal
// after opening.
std::vector<uint8_t> master_key() {
    std::vector<uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
    return key;
}

// Salt and nonce are drawn afresh on each call, so tests that need known bytes call
// seal_recovery_file with a ScriptedRandom instead.
FileBytes seal(const RecoverySecret& secret, Argon2Cost cost = kTestCost) {
    auto sealed = seal_recovery_file(master_key(), secret, kCreated, system_random(), cost);
    // EXPECT rather than ASSERT, because gtest's fatal checks need a void function. After a
    // failure the caller gets a zero-filled array and carries on.
    EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().debug());
    return sealed.value_or(FileBytes{});
}

// Opens the bytes as a reader would: parse, then unseal.
Result<SecretBuffer> open_bytes(std::span<const uint8_t> bytes, const RecoverySecret& secret) {
    auto file = parse_recovery_file(bytes);
    // The reader's error is passed on unchanged, which lets tests tell damage from a wrong secret.
    if (!file) return fail(file.error());
    return open_recovery_file(*file, secret);
}

// Stores the lowest byte first, as the file does with its costs: 1048577 (0x00100001) becomes 01
// 00 10 00. The caller must keep at + 3 inside the file.
void put_u32(FileBytes& file, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Success maps to KeyMissing, a kind no test here expects, so a file that opens when it should not
// still fails the comparison.
LibraryError::Kind error_kind(const Result<SecretBuffer>& r) {
    return r ? LibraryError::Kind::KeyMissing : r.error().kind();
}

TEST(RecoveryFile, SealedFileHasTheFormatAndOpensWithEitherSecret) {
    struct Case {
        RecoverySecret sealed_with;
        RecoverySecret opened_with;
        uint8_t kind;
    };
    // Each pair spells one secret in two ways: the key loses its dashes and has o for 0 and l for
    // 1, the passphrase has a decomposed and a composed accent. Opening works only if both
    // spellings reduce to the same bytes before the derivation.
    Case cases[] = {
        {RecoverySecret::key(kKey), RecoverySecret::key("004s04j8de27c449t88oq21l6lf2"), 1},
        {RecoverySecret::passphrase("Cafe\u0301 au lait, sans sucre"),
         RecoverySecret::passphrase("Caf\u00e9 au lait, sans sucre"), 2},
    };
    for (auto& c : cases) {
        // Made anew for each case because the source keeps its position between calls; a shared
        // one could start the second salt at another byte.
        ScriptedRandom random({0x11, 0x22, 0x33});
        auto sealed = seal_recovery_file(master_key(), c.sealed_with, kCreated, random, kTestCost);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
        const FileBytes& bytes = *sealed;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RCK1");
        EXPECT_EQ(bytes[4], c.kind);

        auto file = parse_recovery_file(bytes);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->kind, static_cast<RecoveryKind>(c.kind));
        EXPECT_EQ(file->created, kCreated);
        EXPECT_EQ((Argon2Cost{file->m_cost, file->t_cost, file->p_cost}), kTestCost);
        // The header is a view of the caller's array, not a copy.
        EXPECT_EQ(file->header.data(), bytes.data());
        EXPECT_EQ(file->salt[0], 0x11);
        EXPECT_EQ(file->nonce[0], 0x22);  // salt 16 bytes = 5 turns of 3, plus one
        EXPECT_EQ(file->sealed.data(), bytes.data() + 65);

        auto opened = open_recovery_file(*file, c.opened_with);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        EXPECT_EQ(bytes_of(*opened), master_key());
    }
}

TEST(RecoveryFile, RealCostRoundTripMeasured) {
    const auto start = std::chrono::steady_clock::now();
    FileBytes bytes = seal(RecoverySecret::passphrase(kPassphrase), Argon2Cost{});
    const auto sealed_at = std::chrono::steady_clock::now();
    // The three default costs as stored from offset 5, four bytes each: memory 0x00020000 =
    // 131072, then 3 passes and 1 lane.
    const uint8_t costs[] = {0x00, 0x00, 0x02, 0x00, 0x03, 0x00,
                             0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes.data() + 5, costs, sizeof costs), 0);

    auto opened = open_bytes(bytes, RecoverySecret::passphrase(kPassphrase));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_EQ(bytes_of(*opened), master_key());
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // Timings go into the test report without being checked, so a slow machine cannot fail the
    // test.
    RecordProperty("seal_ms", std::to_string(ms(sealed_at - start)));
    RecordProperty("open_ms", std::to_string(ms(std::chrono::steady_clock::now() - sealed_at)));
}

TEST(RecoveryFile, EveryChangedByteFailsToOpen) {
    const FileBytes good = seal(RecoverySecret::key(kKey));
    // Shows that the untouched file opens, so each refusal below comes from the one flipped bit.
    ASSERT_TRUE(open_bytes(good, RecoverySecret::key(kKey)).has_value());
    for (std::size_t at = 0; at < good.size(); ++at) {
        FileBytes bad = good;
        // In the low byte of a cost the flip adds 1: memory 32 becomes 33, passes and lanes go
        // from 2 to 3, all within bounds. Higher up it adds more: byte 7 gives 65568, still
        // allowed, but byte 8 gives 16777248, above the limit of 1048576. Passes become at least
        // 258 from byte 10 on, as do lanes from byte 14 on.
        bad[at] ^= 0x01;
        const auto kind = error_kind(open_bytes(bad, RecoverySecret::key(kKey)));
        // Magic, kind and cost bytes whose change leaves the reader's bounds are damage; every
        // other change (costs within bounds, time, salt, nonce, sealed key) fails the seal.
        const bool out_of_bounds =
            at < 5 || at == 8 || (at >= 10 && at <= 12) || (at >= 14 && at <= 16);
        EXPECT_EQ(kind, out_of_bounds ? LibraryError::Kind::RecoveryCorrupt
                                      : LibraryError::Kind::RecoveryWrong)
            << "byte " << at;
    }
}

TEST(RecoveryFile, KindIsBoundToTheSeal) {
    // The same 15 password bytes, once as a passphrase and once as a key.
    const std::string text = "kQ7#mZ2!pL9xVb4";
    const std::vector<uint8_t> text_bytes(text.begin(), text.end());
    FileBytes bytes = seal(RecoverySecret::passphrase(text));
    // The file now claims to be sealed with a key, so the reader and the kind check both accept
    // it. The secret's bytes are the same as before, which leaves only the binding of the kind
    // byte to refuse it.
    bytes[rck1::kKindOffset] = rck1::kKindKey;
    const auto key = format_recovery_key(text_bytes);
    EXPECT_EQ(error_kind(open_bytes(bytes, RecoverySecret::key(key.view()))),
              LibraryError::Kind::RecoveryWrong);
}

TEST(RecoveryFile, WrongSecretsAreRefused) {
    const FileBytes key_file = seal(RecoverySecret::key(kKey));
    const FileBytes passphrase_file = seal(RecoverySecret::passphrase(kPassphrase));
    // Carries a correct check code, so it gets past the typo check and is refused only when
    // unsealing.
    const std::string other_key =
        std::string(format_recovery_key(std::vector<uint8_t>(15, 7)).view());
    using K = LibraryError::Kind;
    struct Case {
        const FileBytes* file;
        RecoverySecret secret;
        K expected;
    };
    Case cases[] = {
        {&key_file, RecoverySecret::key(other_key), K::RecoveryWrong},
        {&key_file, RecoverySecret::key("000G-40R4-0M30-E209-185G-R38E-9VC4"), K::RecoveryTypo},
        {&key_file, RecoverySecret::passphrase(kKey), K::RecoveryWrong},  // other kind
        {&passphrase_file, RecoverySecret::key(kKey), K::RecoveryWrong},  // other kind
        {&passphrase_file, RecoverySecret::passphrase("correct horse battery stapler"),
         K::RecoveryWrong},
        {&passphrase_file, RecoverySecret::passphrase(""), K::RecoveryWrong},
    };
    for (auto& c : cases) EXPECT_EQ(error_kind(open_bytes(*c.file, c.secret)), c.expected);
}

TEST(RecoveryFile, KindIsCheckedBeforeTheKeyDerivation) {
    FileBytes bytes = seal(RecoverySecret::key(kKey));
    put_u32(bytes, rck1::kMCostOffset, 0);  // the reader lets it through; Argon2id refuses it
    auto file = parse_recovery_file(bytes);
    ASSERT_TRUE(file.has_value());
    // If the derivation ran first, the zero memory cost would surface here as Io.
    EXPECT_EQ(error_kind(open_recovery_file(*file, RecoverySecret::passphrase(kPassphrase))),
              LibraryError::Kind::RecoveryWrong);
    auto refused = open_recovery_file(*file, RecoverySecret::key(kKey));
    // The matching kind does reach the derivation and fails there, which proves that the check
    // above was answered earlier.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), LibraryError::Kind::Io);
}

TEST(RecoveryFile, ReaderBounds) {
    const FileBytes good = seal(RecoverySecret::key(kKey));
    struct Field {
        std::size_t offset;
        std::vector<uint32_t> accepted;
        std::vector<uint32_t> refused;
    };
    // Values sit on both sides of each limit: memory up to 1048576, passes 1 to 10, lanes 1 to 4.
    // Changed costs still parse because the reader checks ranges and leaves the seal to
    // open_recovery_file.
    const Field fields[] = {
        {rck1::kMCostOffset, {0, 1, 1048576}, {1048577, 0xffffffff}},
        {rck1::kTCostOffset, {1, 10}, {0, 11}},
        {rck1::kPCostOffset, {1, 4}, {0, 5}},
    };
    for (const auto& f : fields) {
        for (uint32_t v : f.accepted) {
            FileBytes b = good;
            put_u32(b, f.offset, v);
            EXPECT_TRUE(parse_recovery_file(b).has_value()) << f.offset << "=" << v;
        }
        for (uint32_t v : f.refused) {
            FileBytes b = good;
            put_u32(b, f.offset, v);
            auto parsed = parse_recovery_file(b);
            ASSERT_FALSE(parsed.has_value()) << f.offset << "=" << v;
            EXPECT_EQ(parsed.error().kind(), LibraryError::Kind::RecoveryCorrupt);
        }
    }
    for (uint8_t kind : {0, 1, 2, 3, 0xff}) {
        FileBytes b = good;
        b[rck1::kKindOffset] = kind;
        EXPECT_EQ(parse_recovery_file(b).has_value(), kind == 1 || kind == 2) << int(kind);
    }
    // The length must match exactly: 114, 112 and 0 bytes are refused, and so is a full-length
    // file with another magic.
    std::vector<uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    FileBytes rck2 = good;
    rck2[3] = '2';
    // These spans own nothing, so good, longer and rck2 must stay alive and unresized until the
    // loop ends.
    const std::vector<std::span<const uint8_t>> damaged = {
        std::span(good).first(112), longer, rck2, {}};
    for (auto bytes : damaged) {
        auto parsed = parse_recovery_file(bytes);
        ASSERT_FALSE(parsed.has_value()) << bytes.size();
        EXPECT_EQ(parsed.error().kind(), LibraryError::Kind::RecoveryCorrupt);
    }
}

TEST(RecoveryFile, SealRefusals) {
    using K = LibraryError::Kind;
    auto failing = ScriptedRandom::failing();
    // A fatal check leaves only the lambda, so the remaining cases still run.
    const auto expect = [](Result<FileBytes> r, K kind) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), kind);
    };
    const auto key = master_key();
    // Three passphrases are weak for different reasons: 15 characters but easy to guess, 11
    // characters where 12 are needed, and 1025 bytes where 1024 are allowed.
    expect(seal_recovery_file(key, RecoverySecret::passphrase("fennufennufennu"), kCreated),
           K::PassphraseWeak);
    expect(seal_recovery_file(key, RecoverySecret::passphrase("kQ7#mZ2!pL9"), kCreated),
           K::PassphraseWeak);
    expect(seal_recovery_file(key, RecoverySecret::passphrase(std::string(1025, 'x')), kCreated),
           K::PassphraseWeak);
    expect(seal_recovery_file(key, RecoverySecret::key("000G-40R4"), kCreated), K::RecoveryTypo);
    expect(seal_recovery_file(key, RecoverySecret::key(kKey), kCreated, failing), K::Random);
    expect(seal_recovery_file(std::span(key).first(31), RecoverySecret::key(kKey), kCreated),
           K::InvalidKey);
    // 11 passes is one more than the reader accepts, so a file sealed at this cost could not be
    // opened again.
    expect(seal_recovery_file(key, RecoverySecret::key(kKey), kCreated, system_random(),
                              Argon2Cost{32, 11, 1}),
           K::InvalidKey);
}

// A negative time is raised to 0 rather than refused, so sealing still succeeds.
TEST(RecoveryFile, TimeBefore1970IsWrittenAsZero) {
    auto sealed =
        seal_recovery_file(master_key(), RecoverySecret::key(kKey), -5, system_random(), kTestCost);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(parse_recovery_file(*sealed)->created, 0);
}

// A file that cannot be opened reads as empty, which the comparisons below then report as a
// mismatch.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RecoveryFile, ReplaceWritesOneFileInOneStep) {
    TempDir dir;
    const auto path = dir / "recovery-v1.rck";
    const auto temp = dir / "recovery-v1.rck.new";
    // Neither content starts with the magic, yet both are saved: replacing does not parse what it
    // writes.
    const std::vector<uint8_t> first(113, 1), second(113, 2);

    ASSERT_TRUE(replace_recovery_file(dir.path(), first).has_value());
    EXPECT_EQ(read_file(path), first);
    EXPECT_EQ(base::testing::mode_of(path), 0600);

    // The unnamed stream closes at the end of this statement, so the leftover is on disk before
    // the save starts.
    std::ofstream(temp) << "leftover of an interrupted save";
    ASSERT_TRUE(replace_recovery_file(dir.path(), second).has_value());
    EXPECT_EQ(read_file(path), second);
    EXPECT_FALSE(std::filesystem::exists(temp));

    // A ".new" that cannot be removed stops the save and leaves the current file alone.
    std::filesystem::create_directories(temp / "blocker");
    // The temporary name is now a directory with something in it, which a plain remove refuses to
    // delete.
    auto blocked = replace_recovery_file(dir.path(), first);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), LibraryError::Kind::Io);
    EXPECT_EQ(read_file(path), second);

    // The target directory is not created on demand; its absence is an Io error.
    auto missing = replace_recovery_file(dir / "absent", first);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), LibraryError::Kind::Io);
}

}  // namespace
}  // namespace fennu::core
