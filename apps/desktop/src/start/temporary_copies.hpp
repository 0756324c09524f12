#pragma once
// The folders of decrypted copies that leave the library: those opened in other applications and
// those made for the preview. Both live under the private per-user base and go at start and at
// exit, so a crashed run leaves none behind for long.

#include <string_view>

namespace fennu::desktop::app {

inline constexpr std::string_view kOpenCopiesFolder = "Fennu open copies";
inline constexpr std::string_view kQuickLookFolder = "Fennu Quick Look";

// Each removes its folder under every per-user base an earlier run may have used; a missing
// folder is no failure. A failure is logged as a warning and otherwise ignored.
void remove_open_copies();
void remove_quick_look_copies();

}  // namespace fennu::desktop::app
