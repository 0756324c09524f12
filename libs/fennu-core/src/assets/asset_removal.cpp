/*
 * Removes asset files, either from a given list or by sweeping the folder for files that no row in
 * assets names. The sweep reads the names from the database, lists the folder, and hands old
 * unmatched files to remove_asset_files. That removal is best effort: unresolvable paths are
 * skipped and failures are logged, not returned.
 */
#include "assets/asset_removal.hpp"

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "assets/asset_format.hpp"
#include "fennu/base/log.hpp"
#include "fennu/core/library.hpp"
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
        // A file that is already gone is the wanted outcome, so ENOENT is not logged.
        const int err = removed.error().os_error;
        if (err != ENOENT)
            log::warn(target, message, {{"error", IoError::from_errno(err).message}});
    }
}

Result<std::size_t> sweep_unnamed_asset_files(Library& library, std::filesystem::file_time_type now,
                                              std::chrono::seconds grace) {
    auto select = library.conn().prepare("SELECT relative_path FROM assets");
    if (!select) return fail(select.error());
    auto named = collect_relative_paths(*select);
    // The sweep must stop here on a failure. Going on without the full list of names would make
    // files that rows still use look unnamed, and they would be deleted.
    if (!named) return fail(named.error());
    const std::unordered_set<std::string> kept(named->begin(), named->end());

    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(library.assets().folder, ec);
    if (ec) {
        // With no assets folder there is nothing to sweep, so this counts as success.
        if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
        return fail(IoError::from_errno(ec.value(), "list assets folder"));
    }
    std::vector<std::string> unnamed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(IoError::from_errno(ec.value(), "list assets folder"));
        const std::string name = it->path().filename().string();
        // Only what an asset writer makes: anything else in the folder is not ours to judge.
        if (!name.ends_with(asset_format::kFileExtension) || !is_valid_relative_path(name))
            continue;
        if (kept.contains(name)) continue;
        std::error_code stat_ec;
        if (!it->is_regular_file(stat_ec) || stat_ec) continue;
        // A file still being written, or written and not yet recorded, is young.
        const auto written = it->last_write_time(stat_ec);
        // The names were read before the folder was listed, so a file recorded in between also
        // looks unnamed; the grace period covers it. With a grace of one hour, a file written 30
        // minutes before now stays and one written two hours before goes. An unreadable time also
        // keeps the file.
        if (stat_ec || written > now - grace) continue;
        unnamed.push_back(name);
    }
    remove_asset_files(library.assets(), unnamed, "fennu_core::assets",
                       "could not remove an asset file no row names");
    if (!unnamed.empty())
        log::info("fennu_core::assets", "removed asset files no row names",
                  {{"count", std::to_string(unnamed.size())}});
    return unnamed.size();
}

}  // namespace fennu::core
