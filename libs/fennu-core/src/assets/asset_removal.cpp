#include "assets/asset_removal.hpp"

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

void remove_asset_files(const AssetStore& store, const std::vector<std::string>& relative_paths,
                        std::string_view target, std::string_view message) {
    for (const std::string& relative : relative_paths) {
        auto path = resolve_asset_path(store.folder, relative);
        if (!path) continue;
        auto removed = store.env->remove(*path);
        if (removed) continue;
        const int err = removed.error().os_error;
        if (err != ENOENT)
            log::warn(target, message, {{"error", IoError::from_errno(err).message}});
    }
}

}  // namespace fennu::core
