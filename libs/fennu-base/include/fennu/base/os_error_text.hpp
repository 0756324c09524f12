#pragma once
// The system's description of an errno value in English, whatever locale the toolkit set at start
// ("Permission denied"): log lines and error words stay in one language.

#include <string>

namespace fennu::base {

std::string os_error_text(int err);

}  // namespace fennu::base
