#pragma once
// Text building without <format>, which GCC 12's library lacks.

#include <concepts>
#include <string>
#include <string_view>

namespace fennu::base {

namespace detail {
inline void cat_one(std::string& out, std::string_view s) {
    out += s;
}
inline void cat_one(std::string& out, const char* s) {
    out += s;
}
inline void cat_one(std::string& out, const std::string& s) {
    out += s;
}
inline void cat_one(std::string& out, char c) {
    out += c;
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void cat_one(std::string& out, T v) {
    out += std::to_string(v);
}
}  // namespace detail

// Joins texts and integers: cat("version ", 17, " of ", name).
template <typename... Args>
std::string cat(const Args&... args) {
    std::string out;
    (detail::cat_one(out, args), ...);
    return out;
}

}  // namespace fennu::base
