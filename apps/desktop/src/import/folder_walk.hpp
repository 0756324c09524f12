#pragma once
// Reading a watched folder without ever leaving it: every folder is opened relative to its parent
// and every entry is looked at without following links, so a file or folder swapped for a
// symbolic link is skipped rather than read from wherever the link points.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/unique_fd.hpp"

namespace fennu::desktop::import {

inline constexpr std::size_t kScanFileLimit = 20000;
inline constexpr int kScanDepthLimit = 12;

// The extensions a file must have to be taken, lower-case: the plain-text readers', web pages,
// pictures, documents, audio and video, in that order. The file dialog offers the same list.
std::span<const std::string_view> importable_extensions();

// The extension of a name: the text after its last ".", unless that dot comes first; nothing
// when it is not valid UTF-8. ASCII lower-cased.
std::optional<std::string> name_extension(std::string_view name);

bool is_importable_name(std::string_view name);
// Application bundles and media libraries: folders the walk never enters.
bool is_package_folder_name(std::string_view name);

bool is_valid_utf8(std::string_view text);

struct SeenFile {
    std::string relative_path;  // "a/b.txt"
    std::string absolute_path;
    uint64_t size = 0;
    int64_t modified = 0;  // ms since 1970; 0 before it
    dev_t device = 0;
    ino_t inode = 0;
};

struct FolderWalk {
    std::vector<SeenFile> files;     // in walk order
    std::set<std::string> complete;  // relative paths of fully read folders; "" is the root
};

// The walk of the folder `root` opened (O_DIRECTORY | O_NOFOLLOW) at `root_path`: depth first,
// at most kScanFileLimit files and kScanDepthLimit levels below it.
FolderWalk walk_folder(int root, std::string_view root_path);

// Opens the relative path's folder below `root`, one component at a time without following links.
base::UniqueFd open_folder_below(int root, std::string_view relative_folder);

// Opens the walked file again relative to its folder, without following a link, and only when it
// is still the regular file the walk saw (same device and inode).
base::UniqueFd open_seen_file(int root, const SeenFile& file);

// Opens the watched folder itself, refusing a link in its last component.
base::UniqueFd open_root_folder(const std::string& path);

}  // namespace fennu::desktop::import
