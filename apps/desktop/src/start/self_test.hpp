#pragma once
// The start-up self-test (FENNU_SMOKE_TEST=1): every mode of the extraction helper the
// application relies on, tried on fixed samples, with marker lines on standard error.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennu::desktop::app {

// Exactly "1" turns it on.
bool self_test_requested(const char* value);

// The sound files a capture plays, in the order the sound theme is searched: the freedesktop
// theme's screen-capture sound, else its camera shutter, in each folder of XDG_DATA_DIRS.
std::vector<std::filesystem::path> capture_sound_files(const char* data_dirs);

// Runs every check in order over `helper` (none: every helper check fails) and prints each line
// through `print` (a line feed is added). The sound check passes when one of `sound_files`
// exists; with none given it prints nothing.
void run_start_up_self_test(const std::function<void(std::string_view)>& print,
                            const std::optional<std::filesystem::path>& helper,
                            const std::vector<std::filesystem::path>& sound_files = {});

}  // namespace fennu::desktop::app
