#pragma once
// A small file system of its own (a tmpfs), so that a test can fill the disk to the last byte.
// Mounting needs root: without it, mounted() is false and the test skips.

#include <cstdint>
#include <filesystem>
#include <string>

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

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace fennu::base::testing
