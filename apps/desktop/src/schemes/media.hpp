#pragma once
// fennu-media: one slice of at most 2 MiB of a recording, from its encrypted copy or from the
// user's own file through its bookmark, for the page's media elements.

#include <cstdint>

#include "app/state.hpp"
#include "schemes/request.hpp"

namespace fennu::desktop::schemes {

inline constexpr uint64_t kMediaSlice = 2'097'152;

// On a scheme thread: the library lock is held only to read the row and open the source.
Response serve_media(app::AppState& state, const Request& request);

}  // namespace fennu::desktop::schemes
