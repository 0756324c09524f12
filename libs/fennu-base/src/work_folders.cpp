#include "fennu/base/work_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"

namespace fennu::base {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> cache_home() {
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return cache;
    if (auto home = absolute_env("HOME")) return *home / ".cache";
    if (const passwd* entry = ::getpwuid(::geteuid());
        entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return fs::path(entry->pw_dir) / ".cache";
    return std::nullopt;
}

// A folder of ours that no one else may enter: made 0700 when missing, refused when it is a
// link, another user's, or not a folder.
std::expected<void, IoError> own_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(IoError::from_errno(errno, cat("create ", path.string())));
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(IoError::from_errno(errno, cat("inspect ", path.string())));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(IoError::other(cat("not a private folder: ", path.string())));
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(IoError::from_errno(errno, cat("protect ", path.string())));
    return {};
}

// Makes the base and its missing parents, and checks that the base itself is ours alone.
std::expected<fs::path, IoError> own_base(const fs::path& base) {
    std::error_code error;
    fs::create_directories(base.parent_path(), error);
    if (error)
        return std::unexpected(
            IoError::from_errno(error.value(), cat("create ", base.parent_path().string())));
    FENNU_TRY(own_private_folder(base));
    return base;
}

}  // namespace

// Work folders hold media copies and speech audio of up to gigabytes: the runtime folder is held
// in memory and usually capped at a tenth of it, so they go to the cache folder on disk.
std::optional<fs::path> work_folders_base() {
    if (auto cache = cache_home()) return *cache / "fennu";
    return std::nullopt;
}

std::vector<fs::path> private_temp_bases() {
    std::vector<fs::path> bases;
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) bases.push_back(*runtime / "fennu");
    if (auto base = work_folders_base())
        if (bases.empty() || bases.front() != *base) bases.push_back(std::move(*base));
    return bases;
}

std::expected<fs::path, IoError> private_temp_base() {
    const std::vector<fs::path> bases = private_temp_bases();
    if (bases.empty()) return std::unexpected(IoError::other("no private temporary folder"));
    return own_base(bases.front());
}

std::expected<fs::path, IoError> private_cache_base() {
    const std::optional<fs::path> where = work_folders_base();
    if (!where) return std::unexpected(IoError::other("no private cache folder"));
    return own_base(*where);
}

std::expected<fs::path, IoError> make_work_folder(std::string_view group) {
    static std::atomic<uint64_t> counter{0};
    const fs::path base = FENNU_TRY(private_cache_base());
    const fs::path group_folder = base / std::string(group);
    FENNU_TRY(own_private_folder(group_folder));

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nanos = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const fs::path folder = group_folder / cat(static_cast<int64_t>(::getpid()), "-", nanos, "-",
                                               counter.fetch_add(1, std::memory_order_relaxed));
    if (::mkdir(folder.c_str(), 0700) != 0)
        return std::unexpected(IoError::from_errno(errno, cat("create ", folder.string())));
    return folder;
}

}  // namespace fennu::base
