/*
 * Holds `access` until the core has answered, so the library stays locked throughout the question.
 */
#include "app/disk_room.hpp"

#include "fennu/core/space_reserve.hpp"

namespace fennu::desktop::app {

bool room_for_new_content(AppState& state) {
    auto access = state.lock_library();
    if (!access || !**access) return true;
    return core::room_for_new_content(***access).has_value();
}

}  // namespace fennu::desktop::app
