/*
 * Collects asset paths from a query and unlinks the files they name. Removal is best effort: a
 * path that does not resolve is skipped, and a failed unlink is logged without stopping the rest.
 */
#include "asset_removal.hpp"

#include <unistd.h>

#include <cerrno>

#include "fennu/base/log.hpp"
#include "fennu/core/transcripts.hpp"

namespace fennu::core {

using base::IoError;
namespace log = base::log;

Result<std::vector<std::string>> collect_relative_paths(db::Statement& rows) {
    std::vector<std::string> paths;
    while (true) {
        auto row = rows.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        paths.push_back(rows.column_text(0));
    }
    rows.reset();
    return paths;
}

void remove_asset_files(const std::filesystem::path& assets_folder,
                        const std::vector<std::string>& relative_paths, std::string_view target,
                        std::string_view message) {
    for (const std::string& relative : relative_paths) {
        auto path = resolve_asset_path(assets_folder, relative);
        if (!path) continue;
        if (::unlink(path->c_str()) == 0) continue;
        // errno is saved at once, before another call can change it. ENOENT is not logged, since
        // the file is already gone.
        const int err = errno;
        if (err != ENOENT)
            log::warn(target, message, {{"error", IoError::from_errno(err).message}});
    }
}

}  // namespace fennu::core
