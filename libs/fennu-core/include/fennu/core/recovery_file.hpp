#pragma once
// The recovery file: the master key sealed under the user's recovery secret (format RCK1).

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "fennu/base/env.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/rck1_format.hpp"
#include "fennu/core/recovery.hpp"

namespace fennu::core {

struct Argon2Cost {
    uint32_t m_cost = rck1::kWrittenMCost;  // KiB
    uint32_t t_cost = rck1::kWrittenTCost;  // passes
    uint32_t p_cost = rck1::kWrittenPCost;  // lanes

    bool operator==(const Argon2Cost&) const = default;
};

// A parsed file; the byte fields refer to the buffer that was parsed.
struct RecoveryFile {
    int64_t created = 0;  // ms since 1970 UTC
    RecoveryKind kind = RecoveryKind::Key;
    std::span<const uint8_t, rck1::kHeaderSize> header;
    std::span<const uint8_t, rck1::kSaltSize> salt;
    std::span<const uint8_t, rck1::kNonceSize> nonce;
    std::span<const uint8_t, rck1::kSealedSize> sealed;
    uint32_t m_cost = 0;
    uint32_t t_cost = 0;
    uint32_t p_cost = 0;
};

// RecoveryCorrupt for a wrong size, magic or kind, or costs outside the reader's bounds.
[[nodiscard]] Result<RecoveryFile> parse_recovery_file(std::span<const uint8_t> bytes);

// Seals the 32-byte master key under the secret: the file's 113 bytes. A passphrase must be
// acceptable (else PassphraseWeak). `created_ms` before 1970 is written as 0. Files are written
// with the default costs; tests may pass smaller ones, which the file records.
[[nodiscard]] Result<std::array<uint8_t, rck1::kFileSize>> seal_recovery_file(
    std::span<const uint8_t> master_key, const RecoverySecret& secret, int64_t created_ms,
    base::RandomSource& random = base::system_random(), Argon2Cost cost = {});

// The master key. RecoveryWrong when the secret is of the other kind (checked before any key
// derivation) or does not open the seal; the secret's own errors pass through; costs the key
// derivation refuses give Io.
[[nodiscard]] Result<base::SecretBuffer> open_recovery_file(const RecoveryFile& file,
                                                            const RecoverySecret& secret);

// Replaces `recovery-v1.rck` in the library folder in one step, durably: a fresh ".new" file
// (mode 0600, exclusive) written whole and flushed, renamed over it, then the folder flushed.
// On failure an earlier file is left as it was and no ".new" file is left behind. A failed folder
// flush after the rename is only logged: the new file is already the one in place.
[[nodiscard]] Result<void> replace_recovery_file(const std::filesystem::path& library_folder,
                                                 std::span<const uint8_t> bytes,
                                                 base::Env& env = base::Env::real());

}  // namespace fennu::core
