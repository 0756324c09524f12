#pragma once
// The system's description of an errno value in English, whatever locale the toolkit set at start
// ("Permission denied"): log lines and error words stay in one language.

#include <string>
#include <system_error>

namespace fennu::base {

std::string os_error_text(int err);
// The same for an error code of the system's or the generic category (a file-system call's); the
// code's own message for any other.
std::string os_error_text(const std::error_code& error);

}  // namespace fennu::base
