#pragma once
// The toolkit pieces the application takes from the libraries, named once here so that their
// home can move without touching the callers.

#include "fennu/core/log.hpp"
#include "fennu/core/uuid.hpp"

namespace fennu::desktop {

namespace log = fennu::core::log;
using fennu::core::is_uuid_any_case;

}  // namespace fennu::desktop
