/*
 * Judges how strong a passphrase is and turns a recovery secret into the bytes the sealing key is
 * derived from. The assessment counts characters after NFKC normalisation but estimates guesses on
 * the text as typed, and both must reach their minimum. For unlocking, a recovery key goes to its
 * parser, while a passphrase is normalised so that different Unicode spellings of the same text
 * give the same bytes.
 */
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <zxcvbn.h>

#include <cmath>
#include <vector>

#include "fennu/base/utf8.hpp"
#include "fennu/core/recovery.hpp"

namespace fennu::core {

using base::IoError;
using base::SecretBuffer;
using base::wipe_text;
namespace utf8 = base::utf8;

namespace {

// The product word and a second word the user is known to type; estimators treat both as cheap.
constexpr std::string_view kUserInputs[] = {"fennu", "vaxo"};

// NFKC grows UTF-16 text at most 18-fold. Sizing every buffer up front keeps ICU from
// reallocating into memory we cannot wipe.
constexpr std::size_t kNfkcMaxExpansion = 18;

// The count is of code points after normalisation, not bytes. The default value stands for empty
// text.
struct NfkcText {
    SecretBuffer utf8;
    std::size_t chars = 0;
};

// ICU lengths count UTF-16 units, so a buffer seen through this must be sized as units times
// sizeof(UChar).
UChar* as_uchars(SecretBuffer& buffer) {
    return reinterpret_cast<UChar*>(buffer.data());
}

// Gives nullopt only when ICU reports an error. Malformed UTF-8 is no error: it is replaced by
// U+FFFD.
std::optional<NfkcText> nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status)) return std::nullopt;
    if (text.empty()) return NfkcText{};

    // A UTF-8 byte never gives more than one UTF-16 unit.
    const std::size_t units_cap = text.size();
    SecretBuffer utf16(units_cap * sizeof(UChar));
    int32_t utf16_len = 0;
    u_strFromUTF8WithSub(as_uchars(utf16), static_cast<int32_t>(units_cap), &utf16_len, text.data(),
                         static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
    // ASCII text fills the buffer exactly, leaving no room for a terminator. ICU reports that as a
    // warning, which U_FAILURE does not count, and the code goes by lengths throughout.
    if (U_FAILURE(status)) return std::nullopt;

    // The worst case is real: the single unit U+FDFA normalises to 18.
    const std::size_t norm_cap = static_cast<std::size_t>(utf16_len) * kNfkcMaxExpansion;
    SecretBuffer normal(norm_cap * sizeof(UChar));
    int32_t normal_len =
        unorm2_normalize(normalizer, as_uchars(utf16), utf16_len, as_uchars(normal),
                         static_cast<int32_t>(norm_cap), &status);
    if (U_FAILURE(status)) return std::nullopt;

    NfkcText out;
    out.chars = static_cast<std::size_t>(u_countChar32(as_uchars(normal), normal_len));
    // One unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two units.
    const std::size_t bytes_cap = static_cast<std::size_t>(normal_len) * 3;
    out.utf8.resize(bytes_cap);
    int32_t bytes_len = 0;
    u_strToUTF8WithSub(reinterpret_cast<char*>(out.utf8.data()), static_cast<int32_t>(bytes_cap),
                       &bytes_len, as_uchars(normal), normal_len, 0xfffd, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.utf8.resize(static_cast<std::size_t>(bytes_len));
    return out;
}

class ZxcvbnEstimator final : public StrengthEstimator {
  public:
    double guesses(std::string_view text,
                   std::span<const std::string_view> user_inputs) const override {
        // zxcvbn reads C strings: a NUL inside the text ends what it judges, which only lowers
        // the estimate.
        SecretBuffer password;
        password.append(text);
        password.append(std::string_view("\0", 1));
        // Owned copies, because a string_view need not end in NUL; they must outlive the pointers
        // in dict, whose null entry marks its end.
        std::vector<std::string> words(user_inputs.begin(), user_inputs.end());
        std::vector<const char*> dict;
        for (const auto& w : words) dict.push_back(w.c_str());
        dict.push_back(nullptr);
        double bits =
            ZxcvbnMatch(reinterpret_cast<const char*>(password.data()), dict.data(), nullptr);
        // zxcvbn reports bits, and score_of expects a number of guesses: 10 bits become 1024,
        // which scores 1.
        return std::exp2(bits);
    }
};

// Each limit is a power of ten plus 5 and belongs to the higher score: exactly 1,005 guesses score
// 1.
int score_of(double guesses) {
    if (guesses < 1'005.0) return 0;
    if (guesses < 1'000'005.0) return 1;
    if (guesses < 100'000'005.0) return 2;
    if (guesses < 10'000'000'005.0) return 3;
    return 4;
}

// The bytes of the text's first `n` characters.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // Steps by whole characters, so the cut never splits one; a text shorter than n is returned
    // whole.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8::next(text, pos);
    return text.substr(0, pos);
}

}  // namespace

const StrengthEstimator& zxcvbn_estimator() {
    // Built on first use, once even if several threads call at the same time, and shared by all
    // callers.
    static const ZxcvbnEstimator estimator;
    return estimator;
}

std::string_view passphrase_problem_name(PassphraseProblem problem) {
    switch (problem) {
        case PassphraseProblem::TooLong:
            return "too_long";
        case PassphraseProblem::TooShort:
            return "too_short";
        case PassphraseProblem::TooGuessable:
            return "too_guessable";
    }
    // Reached only by a value outside the enumerators.
    return "too_guessable";
}

PassphraseAssessment assess_passphrase(std::string_view passphrase,
                                       const StrengthEstimator& estimator) {
    // Checked before normalising: the verdict does not depend on the count, and it bounds the work.
    if (passphrase.size() > kPassphraseMaxBytes) return {PassphraseProblem::TooLong, 0, false};

    auto normal = nfkc(passphrase);
    // A failed normalisation counts as no characters, which the length rule below rejects.
    const std::size_t chars = normal ? normal->chars : 0;
    normal.reset();

    int score = 0;
    // Text of nothing but white space keeps score 0 without asking the estimator, which otherwise
    // sees at most kEstimatorMaxChars characters.
    if (!utf8::trim(passphrase).empty())
        score =
            score_of(estimator.guesses(first_chars(passphrase, kEstimatorMaxChars), kUserInputs));

    PassphraseAssessment verdict;
    verdict.score = score;
    verdict.acceptable = chars >= kPassphraseMinChars && score >= kPassphraseMinScore;
    // Length is reported first: a passphrase both short and easy to guess is TooShort.
    if (chars < kPassphraseMinChars)
        verdict.problem = PassphraseProblem::TooShort;
    else if (score < kPassphraseMinScore)
        verdict.problem = PassphraseProblem::TooGuessable;
    return verdict;
}

// Wipes the caller's string, so the text cannot be used after this call.
PassphraseAssessment passphrase_strength(std::string& passphrase) {
    PassphraseAssessment verdict = assess_passphrase(passphrase);
    wipe_text(passphrase);
    return verdict;
}

// Sealing and opening both go through here. A change to the resulting bytes would leave existing
// passphrase files impossible to open.
Result<SecretBuffer> unlock_secret_bytes(const RecoverySecret& secret) {
    if (secret.kind() == RecoveryKind::Key) return parse_recovery_key(secret.text());
    auto normal = nfkc(secret.text());
    if (!normal) return fail(IoError::other("unicode normalisation failed"));
    // Such a passphrase cannot have sealed a file, since sealing meets the same test, so it is
    // reported as wrong before any derivation.
    if (normal->utf8.empty() || normal->utf8.size() > kPassphraseMaxBytes)
        return fail(LibraryError::Kind::RecoveryWrong);
    return std::move(normal->utf8);
}

}  // namespace fennu::core
