#pragma once
// Reaching the user's own files later through bookmarks made when the user chose them.
//
// A bookmark here is our own byte string: the file's absolute path together with its device and
// inode at the time it was made. A bookmark resolves only while that same file is still at that
// path; anything else (removed, replaced, unreadable bytes) reads as gone.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/unique_fd.hpp"
#include "fennu/platform/error.hpp"
#include "fennu/platform/folder_watch.hpp"

namespace fennu::platform {

using base::UniqueFd;

using Bookmark = std::vector<uint8_t>;

// How files, folders and web pages are handed to other applications: never through a shell,
// never by running the file itself.
class DesktopLauncher {
  public:
    virtual ~DesktopLauncher() = default;
    // Opens a file:// or https:// URI with the user's default application for it.
    virtual bool open_uri(const std::string& uri) = 0;
    // Shows the file in a file manager window, selected.
    virtual bool show_item(const std::string& uri) = 0;
};

// The GIO launcher of the desktop session.
std::shared_ptr<DesktopLauncher> desktop_launcher();

class FileAccess {
  public:
    virtual ~FileAccess() = default;
    [[nodiscard]] virtual std::expected<Bookmark, PlatformError> make_bookmark(
        std::string_view path) = 0;
    virtual bool is_reachable(std::span<const uint8_t> bookmark) = 0;
    [[nodiscard]] virtual std::expected<void, PlatformError> reveal(
        std::span<const uint8_t> bookmark) = 0;
    [[nodiscard]] virtual std::expected<void, PlatformError> open_bookmarked(
        std::span<const uint8_t> bookmark) = 0;
    // A path the application can already reach, such as a temporary decrypted copy.
    [[nodiscard]] virtual std::expected<void, PlatformError> open_path(std::string_view path) = 0;
    // A read-only descriptor that belongs to the caller.
    [[nodiscard]] virtual std::expected<UniqueFd, PlatformError> open_file(
        std::span<const uint8_t> bookmark) = 0;
    // Calls the visitor once with the file's path.
    [[nodiscard]] virtual std::expected<void, PlatformError> with_path(
        std::span<const uint8_t> bookmark,
        const std::function<void(const std::string&)>& visitor) = 0;
    // Folders whose bookmark no longer resolves are left out; Gone when none is left.
    [[nodiscard]] virtual std::expected<std::unique_ptr<FolderWatch>, PlatformError> watch_folders(
        std::span<const Bookmark> bookmarks, std::function<void()> on_change) = 0;
};

class LinuxFileAccess final : public FileAccess {
  public:
    explicit LinuxFileAccess(std::shared_ptr<DesktopLauncher> launcher = desktop_launcher(),
                             FolderWatchOptions watch_options = {});

    std::expected<Bookmark, PlatformError> make_bookmark(std::string_view path) override;
    bool is_reachable(std::span<const uint8_t> bookmark) override;
    std::expected<void, PlatformError> reveal(std::span<const uint8_t> bookmark) override;
    std::expected<void, PlatformError> open_bookmarked(std::span<const uint8_t> bookmark) override;
    std::expected<void, PlatformError> open_path(std::string_view path) override;
    std::expected<UniqueFd, PlatformError> open_file(std::span<const uint8_t> bookmark) override;
    std::expected<void, PlatformError> with_path(
        std::span<const uint8_t> bookmark,
        const std::function<void(const std::string&)>& visitor) override;
    std::expected<std::unique_ptr<FolderWatch>, PlatformError> watch_folders(
        std::span<const Bookmark> bookmarks, std::function<void()> on_change) override;

  private:
    std::shared_ptr<DesktopLauncher> launcher_;
    FolderWatchOptions watch_options_;
};

// The path a bookmark resolves to now, or nothing when it is gone.
std::optional<std::string> resolve_bookmark(std::span<const uint8_t> bookmark);

// Opens an https:// address in the user's browser; anything else is refused without a call.
bool open_web_url(std::string_view url, DesktopLauncher& launcher);
bool open_web_url(std::string_view url);

}  // namespace fennu::platform
