#pragma once
// The user's recovery secret: generated recovery keys, typed keys read back, and passphrases
// judged and turned into the bytes that unlock the recovery file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

// Crockford's base32: digits, then the upper-case letters without I, L, O and U.
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kRecoveryKeyBytes = 15;
inline constexpr std::size_t kRecoveryKeyDataChars = 24;
inline constexpr std::size_t kRecoveryKeyCheckChars = 4;
inline constexpr std::size_t kRecoveryKeyChars = kRecoveryKeyDataChars + kRecoveryKeyCheckChars;
// Seven groups of four joined by "-".
inline constexpr std::size_t kRecoveryKeyDisplayChars = kRecoveryKeyChars + 6;

// Passphrase policy.
inline constexpr std::size_t kPassphraseMaxBytes = 1024;
inline constexpr std::size_t kPassphraseMinChars = 12;
inline constexpr int kPassphraseMinScore = 3;
inline constexpr std::size_t kEstimatorMaxChars = 100;

// The bytes' text in the alphabet above, five bits a character, the last one zero-padded.
// Held as a secret: its input is key material.
base::SecretBuffer crockford_base32(std::span<const uint8_t> bytes);

// The 4-character check code of the 15 key bytes.
base::SecretBuffer recovery_key_check_code(std::span<const uint8_t> key_bytes);

// The 15 bytes of a typed key; RecoveryTypo for any wrong character, length or check code.
// Case, I/L for 1, O for 0, white space and dashes are forgiven.
[[nodiscard]] Result<base::SecretBuffer> parse_recovery_key(std::string_view text);

// The 34-character display text ("XXXX-XXXX-...") of the 15 key bytes.
base::SecretBuffer format_recovery_key(std::span<const uint8_t> key_bytes);

// A new key's display text from 15 fresh random bytes; Random when none can be had.
[[nodiscard]] Result<base::SecretBuffer> new_recovery_key(
    base::RandomSource& random = base::system_random());

// Guesses an attacker would need, by a password-strength estimator.
class StrengthEstimator {
  public:
    virtual ~StrengthEstimator() = default;
    // `user_inputs` are words the user's own setting makes likely guesses.
    virtual double guesses(std::string_view text,
                           std::span<const std::string_view> user_inputs) const = 0;
};

// zxcvbn's estimate: 2 to the power of its entropy in bits.
const StrengthEstimator& zxcvbn_estimator();

enum class PassphraseProblem { TooLong, TooShort, TooGuessable };

// "too_long", "too_short", "too_guessable".
std::string_view passphrase_problem_name(PassphraseProblem problem);

struct PassphraseAssessment {
    std::optional<PassphraseProblem> problem;
    int score = 0;  // 0 to 4
    bool acceptable = false;

    bool operator==(const PassphraseAssessment&) const = default;
};

// Never fails; cheap enough to run while the user types.
PassphraseAssessment assess_passphrase(std::string_view passphrase,
                                       const StrengthEstimator& estimator = zxcvbn_estimator());

// Judges a typed passphrase and wipes the text it came in.
PassphraseAssessment passphrase_strength(std::string& passphrase);

enum class RecoveryKind : uint8_t { Key = 1, Passphrase = 2 };

// What the user offers: a recovery key text or a passphrase text. The text is wiped on release.
class RecoverySecret {
  public:
    static RecoverySecret key(std::string_view text) { return {RecoveryKind::Key, text}; }
    static RecoverySecret passphrase(std::string_view text) {
        return {RecoveryKind::Passphrase, text};
    }

    RecoveryKind kind() const { return kind_; }
    std::string_view text() const { return text_.view(); }

  private:
    RecoverySecret(RecoveryKind kind, std::string_view text) : kind_(kind) { text_.append(text); }

    RecoveryKind kind_;
    base::SecretBuffer text_;
};

// The key-derivation password of the secret: a key's 15 bytes (RecoveryTypo when it does not
// parse), or a passphrase's NFKC UTF-8 bytes, which must be 1 to 1024 long (else RecoveryWrong).
[[nodiscard]] Result<base::SecretBuffer> unlock_secret_bytes(const RecoverySecret& secret);

}  // namespace fennu::core
