/*
 * Tests how a passphrase is judged when chosen and how a typed secret becomes the bytes that
 * unlock a file. Judging combines length limits with a guess estimate; FakeEstimator fixes that
 * estimate and records its input, so the limits can be tested apart from the real estimator.
 * Unlocking has no strength rule: it normalises a passphrase or decodes a key, and refuses only
 * what is empty, too long or mistyped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennu/core/recovery.hpp"
#include "recovery_test_support.hpp"

namespace fennu::core {
namespace {

using testing::bytes_of;
using testing::text_of;

// Answers a fixed number of guesses and remembers what it was asked.
class FakeEstimator final : public StrengthEstimator {
  public:
    explicit FakeEstimator(double guesses) : guesses_(guesses) {}
    // The interface makes this method const, hence the mutable fields that record the call.
    double guesses(std::string_view text,
                   std::span<const std::string_view> user_inputs) const override {
        ++calls;
        // Copied, because a view might not outlive the call while the tests read this afterwards.
        last_text = text;
        last_inputs.assign(user_inputs.begin(), user_inputs.end());
        return guesses_;
    }

    mutable int calls = 0;
    mutable std::string last_text;
    mutable std::vector<std::string> last_inputs;

  private:
    double guesses_;
};

// Above the top band's limit of 10000000005, so the score is 4 wherever the estimate decides.
constexpr double kStrong = 1e12;

// Repeats whole pieces, so n counts pieces, not bytes: a two-byte letter repeated 513 times gives
// 1026 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(Passphrase, ScoreBandsFollowTheGuessCount) {
    // The bands start at a power of ten plus 5, and the limit itself belongs to the higher band:
    // 1004.99 scores 0, 1005 scores 1.
    const std::pair<double, int> bands[] = {
        {0, 0},           {1004.99, 0},   {1005, 1},        {1000004.9, 1},   {1000005, 2},
        {100000004.9, 2}, {100000005, 3}, {10000000004, 3}, {10000000005, 4}, {1e30, 4},
    };
    for (auto [guesses, score] : bands) {
        FakeEstimator estimator(guesses);
        // The text is exactly 12 characters long, the minimum, so the length rule cannot hide the
        // verdict on guesses.
        auto verdict = assess_passphrase("twelve chars", estimator);
        EXPECT_EQ(verdict.score, score) << guesses;
        EXPECT_EQ(verdict.acceptable, score >= 3) << guesses;
        if (score >= 3)
            EXPECT_FALSE(verdict.problem.has_value());
        else
            EXPECT_EQ(verdict.problem, PassphraseProblem::TooGuessable);
    }
}

TEST(Passphrase, JudgementTable) {
    using P = PassphraseProblem;
    struct Case {
        std::string passphrase;
        std::optional<P> problem;
        int score;
        bool estimator_called;
    };
    // The minimum counts characters and the maximum counts bytes. Text that is too long, or only
    // white space, is settled without the estimator; other short text is still scored, so the
    // score can be 4 while the verdict is TooShort.
    const Case cases[] = {
        {"", P::TooShort, 0, false},
        {" \t\u3000\n ", P::TooShort, 0, false},
        {repeat(" ", 20), P::TooGuessable, 0, false},  // white space only scores 0
        {"kQ7#mZ2!pL9", P::TooShort, 4, true},         // 11 strong characters keep their score
        {"kQ7#mZ2!pL9x", std::nullopt, 4, true},
        // Counted after NFKC: six e + combining acute compose to six characters.
        {repeat("e\u0301", 6), P::TooShort, 4, true},
        // ...and six ligatures expand to twelve.
        {repeat("\ufb01", 6), std::nullopt, 4, true},
        {repeat("a", 1024), std::nullopt, 4, true},  // exactly 1024 bytes is judged
        {repeat("a", 1025), P::TooLong, 0, false},
        {repeat("\u00e9", 513), P::TooLong, 0, false},  // 1026 bytes, 513 characters
    };
    for (const auto& c : cases) {
        // A fresh estimator per case starts its call count at 0, which the last check relies on.
        FakeEstimator estimator(kStrong);
        auto verdict = assess_passphrase(c.passphrase, estimator);
        EXPECT_EQ(verdict.problem, c.problem) << c.passphrase;
        EXPECT_EQ(verdict.score, c.score) << c.passphrase;
        EXPECT_EQ(verdict.acceptable, !c.problem.has_value()) << c.passphrase;
        EXPECT_EQ(estimator.calls > 0, c.estimator_called) << c.passphrase;
    }
}

TEST(Passphrase, EstimatorSeesTheFirstHundredCharactersAsTyped) {
    FakeEstimator estimator(kStrong);
    // Decomposed accents stay decomposed: the estimator gets the text as passed.
    const std::string text = repeat("e\u0301", 60) + repeat("x", 10);
    (void)assess_passphrase(text, estimator);
    // The limit counts code points: 50 pairs of letter and accent make 100, although they take 150
    // bytes. The other ten pairs and the x's are cut off.
    EXPECT_EQ(estimator.last_text, repeat("e\u0301", 50));
    // The product words go along as user inputs, which lets an estimator rate them as easy
    // guesses.
    EXPECT_EQ(estimator.last_inputs, (std::vector<std::string>{"fennu", "vaxo"}));
}

TEST(Passphrase, ZxcvbnScoresRealPassphrases) {
    using P = PassphraseProblem;
    struct Case {
        const char* passphrase;
        std::optional<P> problem;
    };
    // The one-argument call uses the default estimator, so these verdicts can move when its word
    // lists or rules change.
    const Case cases[] = {
        {"fennufennufennu", P::TooGuessable},  // mostly the product word
        {"Fennu2024Fennu!", P::TooGuessable},
        {"vaxofennuvaxo", P::TooGuessable},
        {"password123456", P::TooGuessable},
        {"aaaaaaaaaaaaaaaa", P::TooGuessable},
        {"correct horse battery staple", std::nullopt},
        {"kQ7#mZ2!pL9x", std::nullopt},
        {"short", P::TooShort},
    };
    for (const auto& c : cases) {
        auto verdict = assess_passphrase(c.passphrase);
        EXPECT_EQ(verdict.problem, c.problem) << c.passphrase;
        EXPECT_EQ(verdict.acceptable, !c.problem.has_value()) << c.passphrase;
    }
    EXPECT_EQ(assess_passphrase("fennufennufennu").score, 0);
    EXPECT_EQ(assess_passphrase("correct horse battery staple").score, 4);
}

// The function empties the caller's string, so a caller that still needs the text must copy it
// first.
TEST(Passphrase, StrengthJudgesThenWipesTheText) {
    std::string typed = "correct horse battery staple";
    auto verdict = passphrase_strength(typed);
    EXPECT_TRUE(verdict.acceptable);
    EXPECT_TRUE(typed.empty());
    // The names are pinned by exact spelling, so renaming an enumerator must not change them.
    EXPECT_EQ(passphrase_problem_name(PassphraseProblem::TooLong), "too_long");
    EXPECT_EQ(passphrase_problem_name(PassphraseProblem::TooShort), "too_short");
    EXPECT_EQ(passphrase_problem_name(PassphraseProblem::TooGuessable), "too_guessable");
}

TEST(UnlockSecretBytes, PassphrasesAreTheirNfkcBytes) {
    struct Case {
        std::string typed;
        std::string bytes;
    };
    // The limit applies to the normalised text: 256 syllables of three bytes plus 256 letters make
    // exactly 1024. A single space passes untrimmed, weak as it is, because strength is judged
    // only when sealing.
    const Case cases[] = {
        {"caf\u00e9 au lait", "caf\u00e9 au lait"},
        {"cafe\u0301 au lait", "caf\u00e9 au lait"},  // NFKC-equivalent forms unlock alike
        {"\ufb01ne \u2460", "fine 1"},
        {" ", " "},
        {repeat("a", 1024), repeat("a", 1024)},
        // 1536 bytes typed, 1024 after composition.
        {repeat("\u1100\u1161", 256) + repeat("a", 256), repeat("\uac00", 256) + repeat("a", 256)},
    };
    for (const auto& c : cases) {
        auto bytes = unlock_secret_bytes(RecoverySecret::passphrase(c.typed));
        ASSERT_TRUE(bytes.has_value()) << c.typed;
        EXPECT_EQ(text_of(*bytes), c.bytes) << c.typed;
    }
    // Empty, too long as typed, and too long only once normalised (33 bytes each).
    for (const std::string& bad : {std::string(), repeat("a", 1025), repeat("\ufdfa", 32)}) {
        // The last text is just 96 bytes as typed but grows to 32 * 33 = 1056. All three give the
        // same error as a wrong passphrase.
        auto bytes = unlock_secret_bytes(RecoverySecret::passphrase(bad));
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().kind(), LibraryError::Kind::RecoveryWrong);
    }
}

TEST(UnlockSecretBytes, KeysAreTheirFifteenBytes) {
    auto bytes = unlock_secret_bytes(RecoverySecret::key("000g 40r4 om30 e209 185g r38e 9vc3"));
    ASSERT_TRUE(bytes.has_value());
    // The check code is verified and then dropped; what unlocks the file is the 15 raw bytes, not
    // the typed text.
    EXPECT_EQ(bytes_of(*bytes),
              (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    auto typo = unlock_secret_bytes(RecoverySecret::key("000G-40R4-0M30-E209-185G-R38E-9VC4"));
    ASSERT_FALSE(typo.has_value());
    EXPECT_EQ(typo.error().kind(), LibraryError::Kind::RecoveryTypo);
}

}  // namespace
}  // namespace fennu::core
