/*
 * Serves the system clock from the one real Env object.
 */
#include "fennu/base/clock.hpp"

#include "fennu/base/env.hpp"

namespace fennu::base {

const Clock& system_clock() {
    return Env::real();
}

}  // namespace fennu::base
