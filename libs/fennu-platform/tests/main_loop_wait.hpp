#pragma once
// Waits of window tests on the toolkit's main loop.

#include <glib.h>
#include <gtest/gtest.h>

#include "x11_env.hpp"

namespace fennu::window_tests {

// Runs the main loop, blocking on its events, until `done` holds or the test's deadline comes;
// then says what it waited for. `between` runs before the first turn and after each.
template <typename F, typename G = void (*)()>
bool iterate_until(
    const char* what, F done, G between = +[] {}) {
    bool expired = false;
    guint timer = 0;
    if (const auto left = time_left())
        timer = g_timeout_add(
            static_cast<guint>(left->count()),
            +[](gpointer data) {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &expired);
    between();
    while (!done() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
        between();
    }
    if (timer && !expired) g_source_remove(timer);
    if (!done()) ADD_FAILURE() << "gave up at the test's deadline waiting for " << what;
    return done();
}

}  // namespace fennu::window_tests
