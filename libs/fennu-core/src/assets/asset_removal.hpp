#pragma once
// Removing the files of asset rows that a committed transaction deleted.

#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/asset_store.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

// The relative paths of the rows a statement selects in its first column.
[[nodiscard]] Result<std::vector<std::string>> collect_relative_paths(db::Statement& rows);

// Removes each file whose relative path passes resolve_asset_path (others are skipped silently).
// A file already gone is no failure; other failures are logged as `message` under `target`.
void remove_asset_files(const AssetStore& store, const std::vector<std::string>& relative_paths,
                        std::string_view target, std::string_view message);

}  // namespace fennu::core
