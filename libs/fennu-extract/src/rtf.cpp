#include "readers.hpp"

namespace fennu::extract {
Outcome<std::string> rtf_text(std::string_view) {
    return JobFailure::failed("not built yet");
}
}  // namespace fennu::extract
