#pragma once
// The printable recovery kit: one A4 page of PDF 1.4 written byte by byte with the three standard
// Type 1 fonts in WinAnsiEncoding, so no layout engine ever sees the key.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_args.hpp"
#include "fennu/base/secret.hpp"

namespace fennu::desktop::recovery {

inline constexpr std::size_t kKitNameChars = 80;
inline constexpr std::size_t kKitIntroChars = 600;
inline constexpr std::size_t kKitCreatedChars = 120;
inline constexpr std::size_t kKitStepChars = 300;
inline constexpr std::size_t kKitMaxSteps = 8;
inline constexpr std::size_t kKitWarningChars = 600;

// Every text non-blank and within its limit (counted untrimmed), one to eight steps.
bool kit_text_valid(const bridge::KitText& text);

// Words split at white space, joined by single spaces on lines of at most `width` characters;
// a longer word stands alone.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// The content stream, as text (WinAnsi mapping happens when the file is built).
base::SecretBuffer kit_content_stream(const bridge::KitText& text, std::string_view key);

// The whole file.
base::SecretBuffer recovery_kit_pdf(const bridge::KitText& text, std::string_view key);

}  // namespace fennu::desktop::recovery
