#pragma once
// The application's name and version, as every window, report and library record shows them.

#include <string_view>

namespace fennu::desktop::app {

inline constexpr std::string_view kAppName = "Fennu";
std::string_view app_version();

}  // namespace fennu::desktop::app
