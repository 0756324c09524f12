#pragma once
// Forgetting a memory with everything derived from it.

#include <functional>
#include <string_view>

#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;
namespace db {
class Connection;
}

// True when the memory was forgotten, false when there was none. Its rows go in one transaction
// (passages, their word-index entries, vectors, jobs, kept-chat citations); its files are removed
// after the commit. Runs under the library lock and outside any open transaction.
[[nodiscard]] Result<bool> erase_memory(Library& library, std::string_view memory_id);
// The same, with `first` run in the erase's transaction before it (again when the erase is tried
// again): what it changes commits with the erase, or not at all.
[[nodiscard]] Result<bool> erase_memory(Library& library, std::string_view memory_id,
                                        const std::function<Result<void>(db::Connection&)>& first);

}  // namespace fennu::core
