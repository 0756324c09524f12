#pragma once
// Forgetting a memory with everything derived from it.

#include <string_view>

#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

// True when the memory was forgotten, false when there was none. Its rows go in one transaction
// (passages, their word-index entries, vectors, jobs, kept-chat citations); its files are removed
// after the commit. Runs under the library lock and outside any open transaction.
[[nodiscard]] Result<bool> erase_memory(Library& library, std::string_view memory_id);

}  // namespace fennu::core
