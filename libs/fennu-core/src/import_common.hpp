#pragma once
// Pieces shared by document and media import.

#include <functional>
#include <string>
#include <string_view>

#include "fennu/core/asset_store.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

namespace import_common {

inline constexpr std::string_view kMedia = "fennu_core::media";

std::string ascii_lower(std::string_view text);

// Sets whether the memory keeps an encrypted copy of its original.
[[nodiscard]] Result<void> mark_stored_copy(Library& library, std::string_view memory_id,
                                            bool stored);

// Gives a memory kept only in place the encrypted copy that `write` records, in one
// transaction; nothing when it already has one.
[[nodiscard]] Result<void> add_missing_copy(Library& library, std::string_view memory_id,
                                            const std::function<Result<PendingAssetFile>()>& write);

}  // namespace import_common
}  // namespace fennu::core
