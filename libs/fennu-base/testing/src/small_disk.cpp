/*
 * Mounts a tmpfs of a chosen size so that tests can run out of disk space, and samples how low the
 * free space falls. One file named filler takes up the room: filling grows it, leaving room cuts
 * it back, and emptying removes it. The watcher polls from its own thread until its result is
 * asked for or it is destroyed.
 */
#include "fennu/base/testing/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>

#include "fennu/base/disk_room.hpp"

namespace fennu::base::testing {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& where, const std::string& size) : path_(where) {
    fs::create_directories(path_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // A lazy unmount succeeds even while files on the disk are still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
    const int fd =
        ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(1 << 20, 'x');
    // A failed write halves the block, from 1 MiB down to 1 byte; the loop ends when not even one
    // byte fits.
    for (std::size_t size = block.size(); size > 0;) {
        if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
    return true;
}

bool SmallDisk::leave_free(uint64_t bytes) {
    if (!fill()) return false;
    std::error_code ec;
    const uintmax_t size = fs::file_size(path_ / "filler", ec);
    if (ec || size < bytes) return false;
    // Cutting the tail gives the room back: a filler of 8 MiB with 1 MiB asked for shrinks to 7
    // MiB.
    fs::resize_file(path_ / "filler", size - bytes, ec);
    return !ec;
}

namespace {

uint64_t free_at(const fs::path& path) {
    return free_room(path).value_or(0);
}

}  // namespace

uint64_t SmallDisk::free() const {
    return free_at(path_);
}

RoomWatch::RoomWatch(const fs::path& path) : least_(free_at(path)) {
    thread_ = std::thread([this, path] {
        while (!stop_.load()) {
            const uint64_t now = free_at(path);
            // While the thread runs it is the one writer of least_, so a separate load and store
            // lose no update.
            if (now < least_.load()) least_.store(now);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
}

RoomWatch::~RoomWatch() {
    (void)least();
}

uint64_t RoomWatch::least() {
    stop_.store(true);
    // Joining before the read makes the result final; the joinable check lets the destructor call
    // this again.
    if (thread_.joinable()) thread_.join();
    return least_.load();
}

void SmallDisk::empty() {
    std::error_code ec;
    fs::remove(path_ / "filler", ec);
}

}  // namespace fennu::base::testing
