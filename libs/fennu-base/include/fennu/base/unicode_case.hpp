#pragma once

#include <string>
#include <string_view>

namespace fennu::base {

// Full Unicode lower-casing, independent of the user's locale.
std::string lower_case(std::string_view text);

}  // namespace fennu::base
