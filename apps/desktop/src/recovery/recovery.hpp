#pragma once
// The recovery file as the application uses it: its status, saving a new one under the open
// library's key, and restoring the key store from it while no library is open.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "fennu/base/clock.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/base/random.hpp"
#include "fennu/core/recovery_file.hpp"

namespace fennu::desktop::recovery {

// A file is never read past this: one byte more than the format, so a longer one is told apart.
inline constexpr std::size_t kReadCap = core::rck1::kFileSize + 1;
inline constexpr std::size_t kMaxSecretChars = 512;

struct Seams {
    core::Argon2Cost cost;  // tests make the derivation cheap
    const base::Clock* clock = &base::system_clock();
    base::Env* env = &base::Env::real();
    base::RandomSource* random = &base::system_random();  // the bytes of new recovery keys
};

// The file's bytes (at most kReadCap), none when there is no file; RecoveryCorrupt for a link or
// anything but a regular file, Io for other failures. Links are never followed.
[[nodiscard]] core::Result<std::optional<std::vector<uint8_t>>> read_recovery_bytes(
    const std::filesystem::path& library_folder);

// recovery_status's answer.
nlohmann::ordered_json recovery_status(const app::AppState& state);

struct SaveOutcome {
    enum class Kind { Saved, Weak, Failed };
    Kind kind = Kind::Failed;
    int64_t created = 0;
};

// Seals the open library's master key under the secret and replaces the file durably, holding
// the library lock throughout; records the audit event after the file is in place.
SaveOutcome write_recovery_file(app::AppState& state, const core::RecoverySecret& secret,
                                const Seams& seams);

// Unseals the master key, proves it on the library's database (which must exist), records the
// restore there and stores the key; RecoveryMissing, RecoveryTypo, RecoveryWrong and
// RecoveryCorrupt are the user's outcomes, other errors failures.
[[nodiscard]] core::Result<void> restore_from_recovery(const core::RecoverySecret& secret,
                                                       const std::filesystem::path& library_folder,
                                                       base::KeyStore& key_store,
                                                       const Seams& seams);

}  // namespace fennu::desktop::recovery
