#pragma once
// A parsed draft as a Word document (.docx), built in memory.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

// The package bytes, or the ZIP writer's error unchanged.
[[nodiscard]] std::expected<std::vector<uint8_t>, DocError> write_docx(
    const DocDraft& draft, std::string_view sources_heading);

}  // namespace fennu::docs
