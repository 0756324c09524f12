#pragma once
// The content-security policy every HTML document of the page is served with: the page's own
// files, the three picture and media schemes, and nothing of the network.

#include <expected>
#include <string>
#include <string_view>

#include "fennu/base/random.hpp"

namespace fennu::desktop::bridge {

// The header value with `nonce` admitted for inline scripts and styles, and `media_source` (the
// loopback origin recordings stream from, when there is one) for media elements.
std::string page_csp(std::string_view nonce, std::string_view media_source = {});

// 16 random bytes as 32 lower-case hex digits, fresh for each response.
[[nodiscard]] std::expected<std::string, std::string> new_nonce(base::RandomSource& random);

}  // namespace fennu::desktop::bridge
