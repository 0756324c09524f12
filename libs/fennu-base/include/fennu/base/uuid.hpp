#pragma once

#include <expected>
#include <string>

#include "fennu/base/random.hpp"

namespace fennu::base {

// A random version-4 UUID as lower-case text with hyphens.
[[nodiscard]] std::expected<std::string, RandomFailure> new_uuid(
    RandomSource& random = system_random());

bool is_uuid(std::string_view text);

}  // namespace fennu::base
