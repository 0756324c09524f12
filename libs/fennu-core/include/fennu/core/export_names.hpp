#pragma once
// Safe, unique file names for memories leaving the library, and the cells of `index.csv`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fennu/core/source_type.hpp"

namespace fennu::core {

inline constexpr std::string_view kDefaultExportStem = "Fennu export";
inline constexpr std::size_t kExportStemChars = 120;
// Keeps a numbered name with its extension under the 255-byte name limit of Linux file systems.
inline constexpr std::size_t kExportStemBytes = 200;

// A non-empty name for a file or folder made from a title, valid on FAT, exFAT and NTFS too: its
// last path segment, with characters that file systems and other programs dislike replaced by "-",
// no trailing dot or space, and a Windows device name ("CON", "lpt1.txt") marked with "-" after it.
std::string export_file_stem(std::optional<std::string_view> title);

// The extension for a memory's MIME type (or its kind, without a known type); empty for none.
std::string_view export_extension(std::optional<std::string_view> mime_type, SourceType type);

// A name not yet in `used` (which holds names as `base::file_name_fold` gives them), so unique on a
// case-insensitive disk too; adds it there.
std::string export_file_name(std::optional<std::string_view> title,
                             std::optional<std::string_view> mime_type, SourceType type,
                             std::string_view fallback, std::unordered_set<std::string>& used);

// UTC calendar time "YYYY-MM-DD hh:mm:ss" of a time in ms since 1970.
std::string format_export_time(int64_t ms);

// One cell of `index.csv`, so that a spreadsheet reads it as plain text.
std::string csv_cell(std::string_view text);

}  // namespace fennu::core
