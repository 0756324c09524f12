/*
 * Implements Env with direct POSIX calls and the standard clocks and threads. Paths are opened
 * through open_fd, which hands back an owning UniqueFd, and failed system calls become an IoError
 * through os_error. Reads, writes and flushes that a signal interrupts are taken up again instead
 * of being reported. RealEnv has no fields, so the single object from Env::real carries nothing
 * over from one call to the next.
 */
#include "fennu/base/env.hpp"
#include "fennu/base/try.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace fennu::base {

namespace {

// Reads errno, so it must directly follow the failed call; another system call in between could
// replace the cause.
std::unexpected<IoError> os_error(std::string_view operation) {
    return std::unexpected(IoError::from_errno(errno, operation));
}

std::expected<UniqueFd, IoError> open_fd(const std::filesystem::path& path, int flags, mode_t mode,
                                         std::string_view operation) {
    for (;;) {
        // O_CLOEXEC keeps the descriptor out of programs started later; `mode` counts only when
        // `flags` hold O_CREAT, and the umask is taken off it.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return os_error(operation);
    }
}

FileStat to_file_stat(const struct stat& st) {
    FileStat out;
    out.type = S_ISREG(st.st_mode)   ? FileStat::Type::Regular
               : S_ISDIR(st.st_mode) ? FileStat::Type::Folder
               : S_ISLNK(st.st_mode) ? FileStat::Type::Link
                                     : FileStat::Type::Other;
    out.size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    out.mode = static_cast<uint32_t>(st.st_mode & 07777);
    out.uid = st.st_uid;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return out;
}

std::expected<void, IoError> sync_fd(int fd, std::string_view operation) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_error(operation);
    }
    return {};
}

class RealEnv final : public Env {
  public:
    std::expected<UniqueFd, IoError> open_read(const std::filesystem::path& path) override {
        return open_fd(path, O_RDONLY, 0, "open");
    }

    std::expected<UniqueFd, IoError> open_read_no_follow(
        const std::filesystem::path& path) override {
        // Without O_NONBLOCK, opening a named pipe that has no writer would hang. O_NOFOLLOW
        // refuses a link only as the last part of the path; links among its folders are still
        // followed.
        return open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, "open");
    }

    std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path,
                                                mode_t mode) override {
        // O_EXCL makes a taken name fail with EEXIST, even a dangling link, so DurableFile knows
        // that the file it may later remove is its own.
        return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, "create");
    }

    std::expected<UniqueFd, IoError> open_write_existing(
        const std::filesystem::path& path) override {
        // Neither creates nor truncates: a missing file fails, and old bytes beyond the new ones
        // stay until truncate is called.
        return open_fd(path, O_WRONLY | O_NOFOLLOW | O_NOCTTY, 0, "open");
    }

    std::expected<UniqueFd, IoError> open_append(const std::filesystem::path& path,
                                                 mode_t mode) override {
        return open_fd(path, O_WRONLY | O_CREAT | O_APPEND, mode, "open");
    }

    std::expected<void, IoError> write(int fd, std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            // One call may take fewer bytes than asked, so the loop goes on with the rest;
            // 3,000,000,000 bytes start with a request for 2,147,483,647. After an error, part of
            // the content may already be in the file.
            const std::size_t ask = std::min<std::size_t>(bytes.size(), INT_MAX);
            const ssize_t n = ::write(fd, bytes.data(), ask);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error("write");
            }
            // No progress and no error would otherwise loop for ever.
            if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::expected<std::size_t, IoError> read_at(int fd, std::span<uint8_t> out,
                                                uint64_t offset) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::size_t ask = std::min<std::size_t>(out.size() - done, INT_MAX);
            const ssize_t n =
                ::pread(fd, out.data() + done, ask, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error("read");
            }
            // End of file gives a short count, not an error, so callers must compare it with the
            // size of `out`: 10 bytes asked at offset 95 of a 100-byte file give 5.
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    std::expected<void, IoError> truncate(int fd, uint64_t length) override {
        while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
            if (errno != EINTR) return os_error("truncate");
        }
        return {};
    }

    std::expected<void, IoError> sync(int fd) override { return sync_fd(fd, "flush"); }

    std::expected<void, IoError> reserve(int fd, uint64_t length) override {
        // fallocate refuses a zero length with EINVAL.
        if (length == 0) return {};
        for (;;) {
            // FALLOC_FL_KEEP_SIZE sets blocks aside without changing the file's reported size.
            if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EOPNOTSUPP && errno != ENOSYS) return os_error("reserve");
            break;
        }
        // A file system that cannot reserve: its free room, counted against what the file
        // holds already, is the best that can be known.
        struct stat st {};
        struct statvfs fsinfo {};
        if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &fsinfo) != 0) return os_error("reserve");
        const uint64_t held = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
        const uint64_t free_bytes =
            static_cast<uint64_t>(fsinfo.f_bavail) * static_cast<uint64_t>(fsinfo.f_frsize);
        // Only growth needs room: a length of 100 with 30 held asks for 70 free bytes. Unlike
        // fallocate this sets nothing aside, so a later write can still run out.
        if (length > held && length - held > free_bytes)
            return std::unexpected(IoError::from_errno(ENOSPC, "reserve"));
        return {};
    }

    std::expected<void, IoError> close(UniqueFd fd) override {
        // Interrupted, the descriptor is closed all the same and must not be closed again.
        if (::close(fd.release()) != 0 && errno != EINTR) return os_error("close");
        return {};
    }

    std::expected<void, IoError> sync_file_system(const std::filesystem::path& path) override {
        const UniqueFd fd = FENNU_TRY(open_fd(path, O_RDONLY, 0, "open"));
        while (::syncfs(fd.get()) != 0) {
            if (errno != EINTR) return os_error("flush file system");
        }
        return {};
    }

    std::expected<void, IoError> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) override {
        // Replaces an existing `to` in one step, but only within one file system; across two it
        // fails with EXDEV.
        if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename");
        return {};
    }

    std::expected<FileStat, IoError> stat(const std::filesystem::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return os_error("stat");
        return to_file_stat(st);
    }

    std::expected<FileStat, IoError> lstat(const std::filesystem::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return os_error("stat");
        return to_file_stat(st);
    }

    std::expected<FileStat, IoError> fstat(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return os_error("stat");
        return to_file_stat(st);
    }

    std::expected<void, IoError> remove(const std::filesystem::path& path) override {
        // Takes away a name, not a folder; the content lives on while another hard link or an open
        // descriptor holds it.
        if (::unlink(path.c_str()) != 0) return os_error("remove");
        return {};
    }

    std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) override {
        UniqueFd fd = FENNU_TRY(open_fd(folder, O_RDONLY | O_DIRECTORY, 0, "list"));
        // On failure the descriptor still belongs to `fd`, which closes it.
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) return os_error("list");
        fd.release();  // the stream owns it now
        std::vector<std::string> names;
        for (;;) {
            // readdir gives null both at the end and on an error, and leaves errno alone at the
            // end; clearing it first tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) break;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        // Saved before closedir, which may overwrite errno.
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(IoError::from_errno(err, "list"));
        return names;
    }

    std::expected<void, IoError> create_folder(const std::filesystem::path& path,
                                               mode_t mode) override {
        if (::mkdir(path.c_str(), mode) != 0) return os_error("create folder");
        return {};
    }

    std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) override {
        // A new or renamed file's entry lives in its folder, which needs a flush of its own for
        // the name to survive a crash; DurableFile::commit relies on this.
        const UniqueFd fd = FENNU_TRY(open_fd(folder, O_RDONLY | O_DIRECTORY, 0, "open folder"));
        return sync_fd(fd.get(), "flush folder");
    }

    int64_t now_ms() const override {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // A clock set before 1970 reads as 0.
        return ms < 0 ? 0 : ms;
    }

    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::now();
    }

    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }

    std::jthread start_thread(std::function<void()> body) override {
        // Destroying the jthread waits for `body` to return; `body` takes no stop token, so a stop
        // request does not reach it.
        return std::jthread(std::move(body));
    }
};

}  // namespace

Env& Env::real() {
    // Built on first use, and only once even when threads race to it.
    static RealEnv env;
    return env;
}

}  // namespace fennu::base
