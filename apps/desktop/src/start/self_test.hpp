#pragma once
// The start-up self-test (FENNU_SMOKE_TEST=1): every mode of the extraction helper the
// application relies on, tried on fixed samples, with marker lines on standard error.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/models/manifest.hpp"
#include "fennu/models/model_files.hpp"

namespace fennu::desktop::app {

// What the download check asks: the approved model list, the maker's mirror, and one probe of an
// address (the real one fetches the file's first four bytes and wants a model file's magic).
struct DownloadCheck {
    std::function<std::expected<fennu::models::ApprovedManifest, fennu::models::ModelError>()>
        load_manifest;
    std::string mirror_base;
    std::function<std::expected<void, fennu::models::ModelError>(const std::string&)> probe;
};

// The real check over the list and mirror the downloads use.
DownloadCheck download_check(const fennu::models::ModelSetup& setup);

// Exactly "1" turns it on.
bool self_test_requested(const char* value);

// The sound files a capture plays, in the order the sound theme is searched: the freedesktop
// theme's screen-capture sound, else its camera shutter, in each folder of XDG_DATA_DIRS.
std::vector<std::filesystem::path> capture_sound_files(const char* data_dirs);

// Runs every check in order over `helper` (none: every helper check fails) and prints each line
// through `print` (a line feed is added). Every approved model file is probed on the mirror, then
// on the hub when the mirror cannot be reached, until one fails (without `downloads`, not at
// all). The sound check passes when one of `sound_files` exists; with none given it prints
// nothing.
void run_start_up_self_test(const std::function<void(std::string_view)>& print,
                            const std::optional<std::filesystem::path>& helper,
                            const std::vector<std::filesystem::path>& sound_files = {},
                            const std::optional<DownloadCheck>& downloads = std::nullopt);

}  // namespace fennu::desktop::app
