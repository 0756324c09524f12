#pragma once
// Room on the library's disk for new content, as every path that adds content asks before it
// begins: without the reserve kept for forgetting and without room to make it again, nothing new
// is added, and the page tells the user so.

#include "app/state.hpp"

namespace fennu::desktop::app {

// Whether new content has room now, the reserve made again when room has come back. Takes the
// library lock; true with no library (nothing can be added then, and no disk to tell about).
bool room_for_new_content(AppState& state);

}  // namespace fennu::desktop::app
