#pragma once
// Small UTF-8 helpers for limits counted in characters (Unicode scalar values).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace fennu::base::utf8 {

// Decodes one scalar value at `pos` and advances it; invalid bytes read as U+FFFD, one at a time.
char32_t next(std::string_view text, std::size_t& pos);
// Writes the 1 to 4 bytes of `c` to `out`; gives their count.
std::size_t encode(char32_t c, char* out);
void append(std::string& out, char32_t c);
// The same for any buffer with append(std::string_view), such as a wiping one.
template <class Buffer>
void append(Buffer& out, char32_t c) {
    char bytes[4];
    out.append(std::string_view(bytes, encode(c, bytes)));
}
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic, or a number (Nd, Nl, No); combining marks are not.
bool is_letter_or_digit(char32_t c);
std::string_view trim(std::string_view text);
std::size_t count_chars(std::string_view text);
// Valid UTF-8: each maximal invalid subpart of `text` replaced by one U+FFFD.
std::string decode_lossy(std::string_view text);
// The same text handed to `piece` a run at a time, so that the caller chooses where it is kept.
void decode_lossy(std::string_view text, const std::function<void(std::string_view)>& piece);

}  // namespace fennu::base::utf8
