#pragma once

#include <expected>
#include <string>

#include "fennu/models/download.hpp"

namespace fennu::models::detail {

// The probe with the plain-HTTP exception of downloads, for tests against a local server.
[[nodiscard]] std::expected<void, ModelError> probe(const std::string& url, bool allow_local_http);

}  // namespace fennu::models::detail
