#pragma once
// A small file system of its own (a tmpfs), so that a test can fill the disk to the last byte.
// Mounting needs root: without it, mounted() is false and the test skips.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace fennu::base::testing {

class SmallDisk {
  public:
    explicit SmallDisk(const std::filesystem::path& where, const std::string& size = "24m");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Writes a filler file until not one more byte fits; false when it cannot be made.
    bool fill();
    // Fills the disk, then gives back `bytes` of the filler: that much is left free.
    bool leave_free(uint64_t bytes);
    // Removes the filler: room comes back from outside the application.
    void empty();

    // The bytes free on it now.
    uint64_t free() const;

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// Watches the free room of the disk holding a path from a thread of its own, as often as it can,
// while it lives: the least it saw tells whether a write took the disk below a line, however
// briefly. A moment between two looks can be missed, never one that did not happen.
class RoomWatch {
  public:
    explicit RoomWatch(const std::filesystem::path& path);
    ~RoomWatch();
    RoomWatch(const RoomWatch&) = delete;
    RoomWatch& operator=(const RoomWatch&) = delete;

    // Stops watching; the least free room seen.
    uint64_t least();

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> least_;
    std::thread thread_;
};

}  // namespace fennu::base::testing
