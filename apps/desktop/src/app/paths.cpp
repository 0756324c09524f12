/*
 * Works out the library and log folders from the environment alone, without touching the disk.
 */
#include "app/paths.hpp"

#include <cstdlib>
#include <string_view>

namespace fennu::desktop::app {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, its first character being the terminator.
    if (!value || value[0] != '/') return std::nullopt;  // relative values are ignored, as XDG says
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> base(const char* variable, std::string_view fallback) {
    if (auto dir = absolute_env(variable)) return dir;
    if (auto home = absolute_env("HOME")) return *home / fallback;
    return std::nullopt;
}

}  // namespace

AppPaths resolve_app_paths() {
    AppPaths paths;
    // The two folders are found independently: with only XDG_DATA_HOME set and no HOME, there is a
    // library folder but no log folder.
    if (auto data = base("XDG_DATA_HOME", ".local/share")) paths.data_dir = *data / "fennu";
    if (auto state = base("XDG_STATE_HOME", ".local/state"))
        paths.log_dir = *state / "fennu" / "logs";
    return paths;
}

}  // namespace fennu::desktop::app
