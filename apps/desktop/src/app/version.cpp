/*
 * Gives the text of the FENNU_VERSION macro as a view.
 */
#include "app/version.hpp"

namespace fennu::desktop::app {

std::string_view app_version() {
    return FENNU_VERSION;
}

}  // namespace fennu::desktop::app
