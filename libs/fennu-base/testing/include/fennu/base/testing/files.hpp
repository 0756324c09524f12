#pragma once
// Folders, files and bytes for the tests of every library.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennu::base::testing {

// A fresh private folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string file_prefix(const std::filesystem::path& path, std::size_t n);
int mode_of(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> file_names(const std::filesystem::path& folder);

inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace fennu::base::testing
