#pragma once

#include <filesystem>
#include <string>

#include "fennu/core/key_store.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core::testing {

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

// A library in a fresh folder with an in-memory key store.
struct TestLibrary {
    TempDir dir;
    MemoryKeyStore keys;
    std::filesystem::path folder = dir / "library";
    Library open();
};

std::string file_prefix(const std::filesystem::path& path, std::size_t n);
int mode_of(const std::filesystem::path& path);

}  // namespace fennu::core::testing
