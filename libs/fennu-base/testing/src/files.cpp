/*
 * Helpers for file tests: a uniquely named folder that lives as long as its object, and readers
 * for a file's first bytes, its mode and a folder's names.
 */
#include "fennu/base/testing/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fennu::base::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fennu-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string file_prefix(const std::filesystem::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    // Cut to what was read: 3 bytes from a 3-byte file when n is 8, none when it cannot be opened.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Drops the file type bits: 0100600 becomes 0600.
    return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> file_names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace fennu::base::testing
