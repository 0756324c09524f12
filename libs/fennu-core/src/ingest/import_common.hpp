#pragma once
// Pieces shared by document and media import.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fennu/base/env.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

namespace import_common {

inline constexpr std::string_view kMedia = "fennu_core::media";

std::string ascii_lower(std::string_view text);

// A file to import, opened once: its status and every byte read come from this descriptor, so
// the file cannot be swapped between looking at it and reading it.
struct OpenedFile {
    base::UniqueFd file;
    base::FileStat status;
};

// Nothing when the path names anything but a regular file: a symbolic link is not followed, and
// a FIFO or device is opened without waiting and refused on its status.
[[nodiscard]] Result<std::optional<OpenedFile>> open_regular_file(
    base::Env& env, const std::filesystem::path& path);
// The same check over a descriptor the caller opened.
[[nodiscard]] Result<std::optional<OpenedFile>> regular_file(base::Env& env, base::UniqueFd file);
// The file's modification time in ms; nothing before 1970.
std::optional<int64_t> modified_ms(const base::FileStat& status);

// Sets whether the memory keeps an encrypted copy of its original.
[[nodiscard]] Result<void> mark_stored_copy(Library& library, std::string_view memory_id,
                                            bool stored);

// Gives a memory kept only in place the encrypted copy that `write` records, in one
// transaction; nothing when it already has one.
[[nodiscard]] Result<void> add_missing_copy(Library& library, std::string_view memory_id,
                                            const std::function<Result<PendingAssetFile>()>& write);

}  // namespace import_common
}  // namespace fennu::core
