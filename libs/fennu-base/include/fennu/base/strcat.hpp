#pragma once
// Text building without <format>, which GCC 12's library lacks.

#include <concepts>
#include <string>
#include <string_view>

namespace fennu::base {

namespace detail {
template <class Out>
void cat_one(Out& out, std::string_view s) {
    out.append(s);
}
template <class Out>
void cat_one(Out& out, char c) {
    out.append(std::string_view(&c, 1));
}
template <class Out, std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void cat_one(Out& out, T v) {
    out.append(std::to_string(v));
}

inline std::size_t cat_size(std::string_view s) {
    return s.size();
}
inline std::size_t cat_size(char) {
    return 1;
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) std::size_t cat_size(T) {
    return 20;  // the longest 64-bit integer, sign included
}
}  // namespace detail

// Joins texts and integers: cat("version ", 17, " of ", name). Sized once, so that a text built
// from plaintext leaves no outgrown copy behind.
template <typename... Args>
std::string cat(const Args&... args) {
    std::string out;
    out.reserve((std::size_t{0} + ... + detail::cat_size(args)));
    (detail::cat_one(out, args), ...);
    return out;
}

// The same appended to any buffer with append(std::string_view), such as a wiping one.
template <typename Buffer, typename... Args>
void append_cat(Buffer& out, const Args&... args) {
    (detail::cat_one(out, args), ...);
}

}  // namespace fennu::base
