#pragma once
// Stored bytes turned into the text shown for them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/secret.hpp"

namespace fennu::core {

// UTF-8 text, held as plaintext; nothing when the bytes are not text (a zero byte outside
// UTF-16).
std::optional<base::SecretBuffer> decode_text_bytes(std::span<const uint8_t> bytes);
// The text to show for a stored text of this type: HTML becomes plain text.
base::SecretBuffer plain_text_for_mime(std::optional<std::string_view> mime_type,
                                       base::SecretBuffer text);
// Nothing when `text` says the same as `other`.
std::optional<std::string> drop_if_same(std::optional<std::string> text,
                                        const std::optional<std::string>& other);

}  // namespace fennu::core
