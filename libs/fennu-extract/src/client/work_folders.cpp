#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "fennu/core/strcat.hpp"
#include "fennu/core/utf8.hpp"
#include "fennu/extract/helper.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;
using core::IoError;

constexpr std::string_view kStalePrefix = "fennu-media-";

struct Overrides {
    std::mutex lock;
    std::optional<fs::path> temp_base;
    std::optional<fs::path> helper_path;
};

Overrides& overrides() {
    static Overrides instance;
    return instance;
}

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

std::optional<fs::path> overridden_base() {
    std::lock_guard held(overrides().lock);
    return overrides().temp_base;
}

// The bases in order of preference; the first is where sockets and small files go.
std::vector<fs::path> temp_bases() {
    if (auto base = overridden_base()) return {*base};
    std::vector<fs::path> bases;
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) bases.push_back(*runtime / "fennu");
    if (auto cache = cache_home()) {
        fs::path base = *cache / "fennu";
        if (bases.empty() || bases.front() != base) bases.push_back(std::move(base));
    }
    return bases;
}

// Work folders hold media copies and speech audio of up to gigabytes: the runtime folder is held
// in memory and usually capped at a tenth of it, so they go to the cache folder on disk.
std::optional<fs::path> work_base() {
    if (auto base = overridden_base()) return base;
    if (auto cache = cache_home()) return *cache / "fennu";
    return std::nullopt;
}

// A folder of ours that no one else may enter: made 0700 when missing, refused when it is a
// link, another user's, or not a folder.
std::expected<void, IoError> own_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(IoError::from_errno(errno, core::cat("create ", path.string())));
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(IoError::from_errno(errno, core::cat("inspect ", path.string())));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(IoError::other(core::cat("not a private folder: ", path.string())));
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(IoError::from_errno(errno, core::cat("protect ", path.string())));
    return {};
}

bool valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (core::utf8::next(text, pos) == U'\uFFFD' && text.substr(at, 3) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

// Counts a failed removal; a folder already gone is no failure.
void remove_counting(const fs::path& path, std::size_t& failures) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error && error != std::errc::no_such_file_or_directory) ++failures;
}

// Makes the base and its missing parents, and checks that the base itself is ours alone.
std::expected<fs::path, IoError> own_base(const fs::path& base) {
    std::error_code error;
    fs::create_directories(base.parent_path(), error);
    if (error)
        return std::unexpected(
            IoError::from_errno(error.value(), core::cat("create ", base.parent_path().string())));
    if (auto owned = own_private_folder(base); !owned) return std::unexpected(owned.error());
    return base;
}

}  // namespace

std::expected<fs::path, IoError> private_temp_base() {
    const std::vector<fs::path> bases = temp_bases();
    if (bases.empty()) return std::unexpected(IoError::other("no private temporary folder"));
    return own_base(bases.front());
}

void override_temp_base(std::optional<fs::path> base) {
    std::lock_guard held(overrides().lock);
    overrides().temp_base = std::move(base);
}

std::expected<fs::path, IoError> make_work_folder(std::string_view group) {
    static std::atomic<uint64_t> counter{0};
    const std::optional<fs::path> where = work_base();
    if (!where) return std::unexpected(IoError::other("no private work folder"));
    auto base = own_base(*where);
    if (!base) return std::unexpected(base.error());
    const fs::path group_folder = *base / std::string(group);
    if (auto owned = own_private_folder(group_folder); !owned)
        return std::unexpected(owned.error());

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nanos = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const fs::path folder =
        group_folder / core::cat(static_cast<int64_t>(::getpid()), "-", nanos, "-",
                                 counter.fetch_add(1, std::memory_order_relaxed));
    if (::mkdir(folder.c_str(), 0700) != 0)
        return std::unexpected(IoError::from_errno(errno, core::cat("create ", folder.string())));
    return folder;
}

std::size_t remove_stale_work_folders() {
    std::size_t failures = 0;
    for (const fs::path& base : temp_bases()) {
        for (std::string_view group : {kMediaGroup, kSpeechGroup, kVoiceGroup})
            remove_counting(base / std::string(group), failures);
        std::error_code error;
        fs::directory_iterator entries(base, error);
        if (error) continue;  // no base, nothing left over
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 12 || !name.starts_with(kStalePrefix) || !valid_utf8(name)) continue;
            std::error_code kind_error;
            if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
            remove_counting(entry.path(), failures);
        }
    }
    return failures;
}

std::optional<fs::path> extract_helper_path() {
    std::optional<fs::path> path;
    {
        std::lock_guard held(overrides().lock);
        path = overrides().helper_path;
    }
    if (!path) {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (error || self.empty()) return std::nullopt;
        path = self.parent_path() / "fennu-extract";
    }
    std::error_code error;
    if (!fs::is_regular_file(*path, error)) return std::nullopt;
    return path;
}

void override_extract_helper_path(std::optional<fs::path> path) {
    std::lock_guard held(overrides().lock);
    overrides().helper_path = std::move(path);
}

}  // namespace fennu::extract
