#pragma once
// Schema versions of the library database, pre-migration backups and their pruning.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/env.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

inline constexpr int64_t kSchemaVersion = 17;
inline constexpr int64_t kBackupMaxAgeSeconds = 30LL * 24 * 60 * 60;

// Brings the database to the current version, one committed transaction per script. Backs up a
// database that existed at an older version first; a failed backup never blocks the update.
[[nodiscard]] Result<void> migrate_schema(db::Connection& conn,
                                          const std::filesystem::path& db_path,
                                          std::span<const uint8_t> db_key,
                                          base::Env& env = base::Env::real());

// Backups of the database ("<name>.bak-v<N>"), highest version first. Never fails.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& db_path,
                                                base::Env& env = base::Env::real());

// Deletes backups written more than 30 days ago. Never fails.
void prune_backups(const std::filesystem::path& db_path,
                   const base::Clock& clock = base::system_clock(),
                   base::Env& env = base::Env::real());

namespace detail {
// Runs scripts up to `target` only; lets tests build databases of older versions.
[[nodiscard]] Result<void> migrate_schema_to(db::Connection& conn,
                                             const std::filesystem::path& db_path,
                                             std::span<const uint8_t> db_key, int64_t target,
                                             base::Env& env = base::Env::real());
}  // namespace detail

}  // namespace fennu::core
