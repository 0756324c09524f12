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

// Retires the memory recorded for a file that changed. When that memory is erased (nothing else
// needs it), kept chats that cited it move to the replacement and its id is given back; a memory
// that stays keeps its citations, and none is given back.
[[nodiscard]] Result<std::optional<std::string>> replace_watched_file(
    Library& library, std::string_view folder_id, std::string_view path,
    std::optional<std::string_view> replacement);

// What the last scan recorded for one file; none when it has no row.
[[nodiscard]] Result<std::optional<WatchedFile>> watched_file_of(Library& library,
                                                                 std::string_view folder_id,
                                                                 std::string_view path);

// Records what a scan saw of one file (inserted or updated by folder and path).
struct WatchedFileRecord {
    std::string_view folder_id;
    std::string_view path;
    int64_t size = 0;
    int64_t modified = 0;
    std::optional<std::string_view> memory_id;
    bool owns_copy = false;  // the memory's copy was made because of the folder's keep-copy
};
[[nodiscard]] Result<void> record_watched_file(Library& library, const WatchedFileRecord& record);

// The folder's keep-copy switch as it stands now; none when no folder has that id.
[[nodiscard]] Result<std::optional<bool>> watched_folder_keep_copy(Library& library,
                                                                   std::string_view folder_id);

// Stores the folder's keep-copy switch; false when no folder has that id.
[[nodiscard]] Result<bool> set_watched_folder_keep_copy(Library& library,
                                                        std::string_view folder_id, bool on);

// Drops the encrypted copies the folder made whose memories can still be read through their
// bookmark, in one transaction; their files are deleted once it has committed.
[[nodiscard]] Result<void> release_owned_copies(Library& library, std::string_view folder_id);

// One file still recorded for the folder, if any.
[[nodiscard]] Result<std::optional<std::string>> next_watched_file(Library& library,
                                                                   std::string_view folder_id);

// The last step of a removal: the folder row and its tombstone go, with a folder_unwatched
// audit row, in one transaction.
[[nodiscard]] Result<void> drop_watched_folder(Library& library, std::string_view folder_id);

// Folders whose removal was started and not finished (their row still exists).
[[nodiscard]] Result<std::vector<std::string>> folders_being_removed(Library& library);

}  // namespace fennu::core
