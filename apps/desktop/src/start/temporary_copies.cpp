#include "start/temporary_copies.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "fennu/base/os_error_text.hpp"
#include "fennu/base/work_folders.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

namespace fs = std::filesystem;

// The first failure, or none when every base's folder is gone.
std::error_code remove_everywhere(std::string_view folder) {
    std::error_code first;
    for (const fs::path& base : base::private_temp_bases()) {
        std::error_code error;
        // A link in the folder's place is removed as a link: nothing outside the base is touched.
        fs::remove_all(base / std::string(folder), error);
        if (error && error != std::errc::no_such_file_or_directory && !first) first = error;
    }
    return first;
}

}  // namespace

void remove_open_copies() {
    if (auto error = remove_everywhere(kOpenCopiesFolder))
        log::warn("fennu_desktop_lib::originals", "could not remove temporary copies",
                  {{"error", base::os_error_text(error)}});
}

void remove_quick_look_copies() {
    if (auto error = remove_everywhere(kQuickLookFolder))
        log::warn("fennu_desktop_lib::quick_look", "could not remove Quick Look copies",
                  {{"error", base::os_error_text(error)}});
}

}  // namespace fennu::desktop::app
