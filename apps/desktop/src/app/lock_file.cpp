#include "app/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/folders.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib";

LockResult not_taken(std::string error) {
    log::warn(kLogTarget, "could not take the library lock", {{"error", std::move(error)}});
    return {LockResult::Kind::NotTaken, std::nullopt};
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
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return not_taken(std::strerror(errno));

    const auto start = seams.now();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return {LockResult::Kind::Held, LibraryLock(std::move(fd))};
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return not_taken(std::strerror(err));
        const auto now = seams.now();
        const auto elapsed =
            now < start ? std::chrono::steady_clock::duration::zero() : now - start;
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 2) {
            fd.reset();
            log::warn(kLogTarget, "another copy of Fennu is using this library; quitting");
            return {LockResult::Kind::AnotherCopy, std::nullopt};
        }
        seams.sleep(kLockRetry);
    }
}

}  // namespace fennu::desktop::app
