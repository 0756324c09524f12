#pragma once
// Plain text of one document held in memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "fennu/platform/document_kind.hpp"
#include "outcome.hpp"

namespace fennu::extract {

inline constexpr std::uint64_t kDocumentInputCap = 52'428'800;  // 50 MiB
inline constexpr std::size_t kTextLimit = 10'485'760;           // 10 MiB of output text

// The document's text, cut to kTextLimit on a character boundary. A document that is not of its
// kind is Failed.
Outcome<std::string> extract_text(platform::DocumentKind kind, std::string_view bytes);

// Shortens `text` to at most kTextLimit bytes without splitting a UTF-8 sequence.
void cut_to_text_limit(std::string& text);

inline bool over_text_limit(const std::string& text) {
    return text.size() > kTextLimit;
}

}  // namespace fennu::extract
