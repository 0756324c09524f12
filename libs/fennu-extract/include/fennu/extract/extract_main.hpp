#pragma once
// One fennu-extract run: the mode on the command line, the input on `in_fd`, the result on
// `out_fd`, the outcome in the returned status.

#include <span>
#include <string_view>

#include "fennu/extract/helper_exit.hpp"

namespace fennu::extract {

// `args` excludes the program name. Never throws and never writes to standard error.
HelperExit extract_main(std::span<const std::string_view> args, int in_fd, int out_fd);

// Resource limits, no new privileges: taken once before any input is read. The limits depend on
// the mode (`args[0]`, if any). Returns false when the process could not be confined.
[[nodiscard]] bool confine_helper(std::span<const std::string_view> args);

}  // namespace fennu::extract
