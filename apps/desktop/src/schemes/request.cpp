/*
 * Decides who may ask, for which memory, and for which bytes, with no state and no toolkit types.
 * The window checks admit or turn away the asking view, memory_id_of cuts the id out of the path,
 * and parse_range turns a "Range" header into a slice. The slice is not checked against a
 * recording's size, which is unknown here.
 */
#include "schemes/request.hpp"

#include <charconv>

#include "toolkit.hpp"

namespace fennu::desktop::schemes {

std::string_view scheme_name(Scheme scheme) {
    switch (scheme) {
        case Scheme::media:
            return "fennu-media";
        case Scheme::capture:
            return "fennu-capture";
        case Scheme::thumb:
            return "fennu-thumb";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "fennu-thumb";
}

bool trusted_for_thumbnails(std::optional<bridge::Window> window) {
    return window == bridge::Window::main || window == bridge::Window::quick;
}

bool trusted_for_media(std::optional<bridge::Window> window) {
    return window == bridge::Window::main;
}

// The returned view points into `path`, so it must not outlive the caller's string. Anything after
// the UUID, even a closing "/", gives none.
std::optional<std::string_view> memory_id_of(std::string_view path) {
    const auto start = path.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view id = path.substr(start);
    if (!is_uuid_any_case(id)) return std::nullopt;
    return id;
}

namespace {

bool is_visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 32 || c > 126) && c != '\t') return false;
    return true;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t";
    const auto start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(kSpace);
    return text.substr(start, end - start + 1);
}

// A decimal byte position: digits with at most one leading "+", within 64 bits.
std::optional<uint64_t> position(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits must fill the text: "12x" stops early and 2^64 overflows, and both give none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

RangeRequest parse_range(const std::optional<std::string>& header) {
    if (!header || !is_visible_ascii(*header)) return ByteRange{};
    std::string_view value = *header;
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return Unsatisfiable{};
    value.remove_prefix(kUnit.size());
    // With "bytes=0-99, 200-299" this keeps "0-99", which becomes {0, 99}; without a comma find
    // gives npos and substr takes the whole value.
    const std::string_view first_range = trim(value.substr(0, value.find(',')));
    const auto dash = first_range.find('-');
    if (dash == std::string_view::npos) return Unsatisfiable{};
    const auto first = position(first_range.substr(0, dash));
    // A suffix range such as "-500" ends here, as nothing stands before its dash.
    if (!first) return Unsatisfiable{};
    const std::string_view rest = first_range.substr(dash + 1);
    if (rest.empty()) return ByteRange{*first, std::nullopt};
    const auto last = position(rest);
    if (!last || *last < *first) return Unsatisfiable{};
    return ByteRange{*first, *last};
}

bool is_header_value(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c < 32 || c > 126) return false;
    return true;
}

}  // namespace fennu::desktop::schemes
