#include "app/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/folders.hpp"
#include "fennu/base/os_error_text.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib";

LockResult not_taken(std::string error) {
    log::warn(kLogTarget, "could not take the library lock", {{"error", std::move(error)}});
    return {LockResult::Kind::NotTaken, std::nullopt};
}

// True when `path` was an entry other than a regular file, owned by this user, and is now gone.
bool replace_unusable_entry(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if (::unlink(path.c_str()) != 0) return false;
    log::warn(kLogTarget, "replaced an unusable library lock entry");
    return true;
}

bool held_under_name(int fd, const std::filesystem::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

void LibraryLock::unlock() {
    if (fd_) (void)::flock(fd_.get(), LOCK_UN);
}

LockResult take_library_lock(const std::optional<std::filesystem::path>& data_dir,
                             const LockSeams& seams) {
    if (!data_dir) return {LockResult::Kind::NotTaken, std::nullopt};
    if (auto made = make_private_folders(*data_dir); !made) return not_taken(made.error());
    const std::filesystem::path path = *data_dir / "fennu.lock";
    base::UniqueFd fd;
    bool replaced = false;
    bool asked = false;
    const auto start = seams.now();
    for (;;) {
        if (!fd) {
            fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd) {
                const int err = errno;
                // A symlink or other odd entry of ours in our own private folder is replaced once;
                // going on without the lock would let a second copy write the same library.
                if (!replaced && replace_unusable_entry(path)) {
                    replaced = true;
                    continue;
                }
                return not_taken(base::os_error_text(err));
            }
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // Another copy may have replaced the entry between our open and our lock: the lock
            // counts only on the file the name holds now.
            if (held_under_name(fd.get(), path))
                return {LockResult::Kind::Held, LibraryLock(std::move(fd))};
            fd.reset();
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return not_taken(base::os_error_text(err));
        if (!asked && seams.hand_over) {
            asked = true;
            if (seams.hand_over()) {
                fd.reset();
                log::warn(kLogTarget, "another copy of Fennu is using this library; quitting");
                return {LockResult::Kind::AnotherCopy, std::nullopt, true};
            }
        }
        const auto now = seams.now();
        const auto elapsed =
            now < start ? std::chrono::steady_clock::duration::zero() : now - start;
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 2) {
            fd.reset();
            log::warn(kLogTarget, "another copy of Fennu is using this library; quitting");
            // That copy may have started listening only since the first request.
            const bool handed_over = seams.hand_over && seams.hand_over();
            return {LockResult::Kind::AnotherCopy, std::nullopt, handed_over};
        }
        seams.sleep(kLockRetry);
    }
}

}  // namespace fennu::desktop::app
