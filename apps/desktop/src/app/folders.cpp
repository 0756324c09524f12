/*
 * Builds a folder path component by component, then checks that its end is a directory.
 */
#include "app/folders.hpp"
#include "fennu/base/os_error_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fennu::desktop::app {

std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        // For "/a/b" this tries "/", "/a" and "/a/b". A plain file also gives EEXIST, so the check
        // after the loop is needed.
        if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(base::os_error_text(errno));
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(base::os_error_text(ENOTDIR));
    return {};
}

}  // namespace fennu::desktop::app
