#pragma once
// The library side of watched folders: the folder rows and what the last scan saw in them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/random.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

// The settings row that hides a folder while its files are being dropped.
inline constexpr std::string_view kWatchRemovingPrefix = "watch.removing.";

struct WatchedFolder {
    std::string id;
    std::string name;
    std::vector<uint8_t> bookmark;
    bool keep_copy = false;

    bool operator==(const WatchedFolder&) const = default;
};

struct WatchedFile {
    int64_t size = 0;
    int64_t modified = 0;
    std::optional<std::string> memory_id;
    bool in_place = false;  // the memory exists and has no stored copy

    bool operator==(const WatchedFile&) const = default;
};

// Deletes its file when released (errors ignored), so a half-written copy never survives.
class FileRemovalGuard {
  public:
    // Removes through `env`, which must outlive the guard.
    explicit FileRemovalGuard(std::filesystem::path path, base::Env& env = base::Env::real())
        : path_(std::move(path)), env_(&env) {}
    ~FileRemovalGuard();
    FileRemovalGuard(const FileRemovalGuard&) = delete;
    FileRemovalGuard& operator=(const FileRemovalGuard&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    base::Env* env_;
};

// All operations run under the library lock.
[[nodiscard]] Result<std::string> insert_watched_folder(
    Library& library, std::span<const uint8_t> bookmark, std::string_view name,
    const base::Clock& clock = base::system_clock(),
    base::RandomSource& random = base::system_random());

// Oldest first, without the folders being removed.
[[nodiscard]] Result<std::vector<WatchedFolder>> list_watched_folders(Library& library);

[[nodiscard]] Result<std::unordered_map<std::string, WatchedFile>> watched_files_of_folder(
    Library& library, std::string_view folder_id);

// Drops one file's record and forgets its memory when nothing else needs it: a memory read in
// place, or (with drop_owned_copy) one whose copy was made for this file.
[[nodiscard]] Result<void> unwatch_file(Library& library, std::string_view folder_id,
                                        std::string_view path, bool drop_owned_copy);

// Retires the memory recorded for a file that changed; kept chats that cited it move to the
// replacement.
[[nodiscard]] Result<void> replace_watched_file(Library& library, std::string_view folder_id,
                                                std::string_view path,
                                                std::optional<std::string_view> replacement);

}  // namespace fennu::core
