#pragma once
// Pieces shared by document and media import.

#include <string>
#include <string_view>

#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

namespace import_common {

inline constexpr std::string_view kMedia = "fennu_core::media";

std::string ascii_lower(std::string_view text);

// Sets whether the memory keeps an encrypted copy of its original.
[[nodiscard]] Result<void> mark_stored_copy(Library& library, std::string_view memory_id,
                                            bool stored);

}  // namespace import_common
}  // namespace fennu::core
