#pragma once

#include <expected>
#include <string>

#include "fennu/base/random.hpp"

namespace fennu::base {

// A random version-4 UUID as lower-case text with hyphens.
[[nodiscard]] std::expected<std::string, RandomFailure> new_uuid(
    RandomSource& random = system_random());

// The 8-4-4-4-12 text form with lower-case hexadecimal, as this library writes ids.
bool is_uuid(std::string_view text);

// The same form with hexadecimal digits of either case, for ids that arrive from outside.
bool is_uuid_any_case(std::string_view text);

}  // namespace fennu::base
