#pragma once
// The toolkit pieces the application takes from the libraries, named once here so that their
// home can move without touching the callers.

#include "fennu/base/log.hpp"
#include "fennu/base/uuid.hpp"

namespace fennu::desktop {

namespace log = fennu::base::log;
using fennu::base::is_uuid_any_case;

}  // namespace fennu::desktop
