#pragma once
// The custom URI schemes on the windows' web context; only the windows' shell includes this.

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>

#include "bridge/command_table.hpp"
#include "schemes/server.hpp"

namespace fennu::desktop::schemes {

// Registers fennu-media, fennu-capture and fennu-thumb, in that order, as secure schemes whose
// requests `server` answers; `window_of` names the window of a requesting view. Answers are
// finished on the main context, whichever thread made them.
void register_schemes(WebKitWebContext* context, SchemeServer& server,
                      std::function<std::optional<bridge::Window>(WebKitWebView*)> window_of);

}  // namespace fennu::desktop::schemes
