#pragma once
// Where the application keeps its library and its log, after the XDG base folders.

#include <filesystem>
#include <optional>

namespace fennu::desktop::app {

struct AppPaths {
    std::optional<std::filesystem::path> data_dir;  // the library folder
    std::optional<std::filesystem::path> log_dir;
};

// "$XDG_DATA_HOME/fennu" (else ~/.local/share/fennu) and "$XDG_STATE_HOME/fennu/logs" (else
// ~/.local/state/fennu/logs); none where neither the variable nor HOME is an absolute path.
AppPaths resolve_app_paths();

}  // namespace fennu::desktop::app
