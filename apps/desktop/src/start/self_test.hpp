#pragma once
// The start-up self-test (FENNU_SMOKE_TEST=1): every mode of the extraction helper the
// application relies on, tried on fixed samples, with marker lines on standard error.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fennu::desktop::app {

// Exactly "1" turns it on.
bool self_test_requested(const char* value);

// Runs every check in order over `helper` (none: every helper check fails) and prints each line
// through `print` (a line feed is added).
void run_start_up_self_test(const std::function<void(std::string_view)>& print,
                            const std::optional<std::filesystem::path>& helper);

}  // namespace fennu::desktop::app
