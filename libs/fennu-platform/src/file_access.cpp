/*
 * Remembers files as bookmarks and opens, shows or reads them later through the desktop. A
 * bookmark holds a path with the device and inode found there when it was made; each later use
 * decodes it and compares those numbers with what the path names now, and a mismatch is reported
 * as Gone. Paths become file URIs before they reach the DesktopLauncher, which is passed in so
 * that it can be replaced. Web addresses go to the same launcher after stricter checks of their
 * own.
 */
#include "fennu/platform/file_access.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "bookmark_format.hpp"
#include "glib_util.hpp"

namespace fennu::platform {

namespace bookmark_format {

namespace {
// Lowest byte first: 0x1234 in 2 bytes is written as 0x34, 0x12.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Does no bounds check: the caller makes sure that at + bytes lies inside the input. Each byte is
// widened before the shift, since shifts here reach 56 bits.
uint64_t get_le(std::span<const uint8_t> in, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
    return v;
}
}  // namespace

// Checks nothing itself; make_bookmark has already limited the path to what decode accepts.
std::vector<uint8_t> encode(const Decoded& bookmark) {
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    put_le(out, bookmark.device, 8);
    put_le(out, bookmark.inode, 8);
    put_le(out, bookmark.path.size(), 4);
    out.insert(out.end(), bookmark.path.begin(), bookmark.path.end());
    return out;
}

std::optional<Decoded> decode(std::span<const uint8_t> bytes) {
    // The size is tested first, so the magic comparison and the fixed offsets 4, 12 and 20 below
    // stay inside the input.
    if (bytes.size() < kHeaderSize ||
        !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
        return std::nullopt;
    Decoded d;
    d.device = get_le(bytes, 4, 8);
    d.inode = get_le(bytes, 12, 8);
    const uint64_t len = get_le(bytes, 20, 4);
    // The total must fit exactly: the header is 24 bytes, so the path "/a" needs 26 bytes in all,
    // and 25 or 27 are refused.
    if (len == 0 || len > kMaxPath || bytes.size() != kHeaderSize + len) return std::nullopt;
    d.path.assign(reinterpret_cast<const char*>(bytes.data() + kHeaderSize), len);
    // A NUL would cut the path short in the C calls that use it later. The length is known to be
    // above zero here, so front() is valid.
    if (d.path.front() != '/' || d.path.find('\0') != std::string::npos || !is_valid_utf8(d.path))
        return std::nullopt;
    return d;
}

}  // namespace bookmark_format

// Nothing is searched for: a file moved elsewhere no longer resolves. Editing a file in place
// keeps its inode and the bookmark; putting a new file at the path, as a save by rename does, ends
// it.
std::optional<std::string> resolve_bookmark(std::span<const uint8_t> bookmark) {
    auto decoded = bookmark_format::decode(bookmark);
    if (!decoded) return std::nullopt;
    struct stat st {};
    if (::stat(decoded->path.c_str(), &st) != 0) return std::nullopt;
    if (static_cast<uint64_t>(st.st_dev) != decoded->device ||
        static_cast<uint64_t>(st.st_ino) != decoded->inode)
        return std::nullopt;
    return std::move(decoded->path);
}

namespace {

std::optional<std::string> file_uri(const std::string& path) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

class GioLauncher final : public DesktopLauncher {
  public:
    bool open_uri(const std::string& uri) override {
        GError* error = nullptr;
        const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
        g_clear_error(&error);
        return ok;
    }

    bool show_item(const std::string& uri) override {
        // The file managers' common D-Bus interface selects the item; without one, open its folder.
        GError* error = nullptr;
        // Returns a reference to the shared session connection, so the unref below gives back only
        // this reference.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus) {
            const char* uris[] = {uri.c_str(), nullptr};
            // Blocks for up to 5000 ms. The call takes over the floating variant made by
            // g_variant_new, so it needs no unref.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                return true;
            }
        }
        // Holds at most one error, from the connection or from the call, because the call is made
        // only when connecting succeeded.
        g_clear_error(&error);
        GFile* file = g_file_new_for_uri(uri.c_str());
        GFile* parent = g_file_get_parent(file);
        g_object_unref(file);
        // The root folder has no parent to open.
        if (!parent) return false;
        char* parent_uri = g_file_get_uri(parent);
        g_object_unref(parent);
        const bool ok = open_uri(parent_uri);
        g_free(parent_uri);
        return ok;
    }
};

bool launch_path(DesktopLauncher& launcher, const std::string& path) {
    auto uri = file_uri(path);
    return uri && launcher.open_uri(*uri);
}

}  // namespace

// Created once, on first use, and shared by all callers; C++ makes this initialisation
// thread-safe.
std::shared_ptr<DesktopLauncher> desktop_launcher() {
    static const auto launcher = std::make_shared<GioLauncher>();
    return launcher;
}

LinuxFileAccess::LinuxFileAccess(std::shared_ptr<DesktopLauncher> launcher,
                                 FolderWatchOptions watch_options)
    : launcher_(std::move(launcher)), watch_options_(watch_options) {}

std::expected<Bookmark, PlatformError> LinuxFileAccess::make_bookmark(std::string_view path) {
    if (path.empty() || !is_valid_utf8(path) || path.find('\0') != std::string_view::npos)
        return std::unexpected(PlatformError::Kind::Refused);
    // The real path, so that a bookmark names the file itself and not a link to it.
    char* real = ::realpath(std::string(path).c_str(), nullptr);
    if (!real) return std::unexpected(PlatformError::Kind::Refused);
    std::string resolved(real);
    std::free(real);
    struct stat st {};
    // The resolved path is checked again: links can lead from a short UTF-8 path to one that is
    // too long or not UTF-8.
    if (::stat(resolved.c_str(), &st) != 0 || !is_valid_utf8(resolved) ||
        resolved.size() > bookmark_format::kMaxPath)
        return std::unexpected(PlatformError::Kind::Refused);
    return bookmark_format::encode(
        {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::move(resolved)});
}

bool LinuxFileAccess::is_reachable(std::span<const uint8_t> bookmark) {
    return resolve_bookmark(bookmark).has_value();
}

std::expected<void, PlatformError> LinuxFileAccess::reveal(std::span<const uint8_t> bookmark) {
    auto path = resolve_bookmark(bookmark);
    if (!path) return std::unexpected(PlatformError::Kind::Gone);
    // Whatever the file manager then does is not ours to report.
    if (auto uri = file_uri(*path)) launcher_->show_item(*uri);
    return {};
}

std::expected<void, PlatformError> LinuxFileAccess::open_bookmarked(
    std::span<const uint8_t> bookmark) {
    auto path = resolve_bookmark(bookmark);
    if (!path) return std::unexpected(PlatformError::Kind::Gone);
    if (!launch_path(*launcher_, *path)) return std::unexpected(PlatformError::Kind::Refused);
    return {};
}

std::expected<void, PlatformError> LinuxFileAccess::open_path(std::string_view path) {
    if (path.empty() || !is_valid_utf8(path) || path.find('\0') != std::string_view::npos)
        return std::unexpected(PlatformError::Kind::Refused);
    // An absolute path goes on unchanged, links included. A relative one is resolved against the
    // current working directory, because file_uri needs an absolute path, and must exist for that.
    std::string absolute(path);
    if (absolute.front() != '/') {
        char* real = ::realpath(absolute.c_str(), nullptr);
        if (!real) return std::unexpected(PlatformError::Kind::Refused);
        absolute = real;
        std::free(real);
    }
    if (!launch_path(*launcher_, absolute)) return std::unexpected(PlatformError::Kind::Refused);
    return {};
}

std::expected<UniqueFd, PlatformError> LinuxFileAccess::open_file(
    std::span<const uint8_t> bookmark) {
    // Decoded here as well because resolve_bookmark returns only the path, while the check after
    // the open needs the device and inode.
    auto decoded = bookmark_format::decode(bookmark);
    if (!decoded || !resolve_bookmark(bookmark)) return std::unexpected(PlatformError::Kind::Gone);
    // Non-blocking, so that a pipe put at the path cannot hang the caller in open().
    UniqueFd fd(::open(decoded->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return std::unexpected(errno == ENOENT ? PlatformError::Kind::Gone
                                               : PlatformError::Kind::Refused);
    }
    // The file may have been swapped between the check and the open.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(PlatformError::Kind::Refused);
    if (static_cast<uint64_t>(st.st_dev) != decoded->device ||
        static_cast<uint64_t>(st.st_ino) != decoded->inode)
        return std::unexpected(PlatformError::Kind::Gone);
    // Only a regular file has contents to read: a folder, pipe or device is refused.
    if (!S_ISREG(st.st_mode)) return std::unexpected(PlatformError::Kind::Refused);
    // The non-blocking mode was only for the open; it is cleared, with the other flags kept, so
    // the caller gets an ordinary blocking descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(PlatformError::Kind::Refused);
    return fd;
}

// The visitor runs before this returns, and not at all when the bookmark is Gone.
std::expected<void, PlatformError> LinuxFileAccess::with_path(
    std::span<const uint8_t> bookmark, const std::function<void(const std::string&)>& visitor) {
    auto path = resolve_bookmark(bookmark);
    if (!path) return std::unexpected(PlatformError::Kind::Gone);
    visitor(*path);
    return {};
}

bool open_web_url(std::string_view url, DesktopLauncher& launcher) {
    if (url.size() < 8 || !url.starts_with("https://")) return false;
    const std::string text(url);
    // A browser address never holds spaces or control characters; refuse rather than guess.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    // The loop lets bytes from 0x80 up through, so their encoding is checked here. It also refused
    // NUL, so c_str() below shows the parser the whole text.
    if (!is_valid_utf8(text)) return false;
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return false;
    }
    const char* host = g_uri_get_host(uri);
    const bool has_host = host && *host;
    g_uri_unref(uri);
    return has_host && launcher.open_uri(text);
}

bool open_web_url(std::string_view url) {
    return open_web_url(url, *desktop_launcher());
}

}  // namespace fennu::platform
