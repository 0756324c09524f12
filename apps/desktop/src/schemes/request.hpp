#pragma once
// What a scheme handler is asked and what it answers, without the toolkit: the WebKit side turns
// its request into a Request and finishes it with the Response.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/command_table.hpp"
#include "fennu/base/secret.hpp"

namespace fennu::desktop::schemes {

enum class Scheme { media, capture, thumb };

// The registration order of the schemes with the web context.
inline constexpr Scheme kSchemes[] = {Scheme::media, Scheme::capture, Scheme::thumb};
std::string_view scheme_name(Scheme scheme);  // "fennu-media", ...

struct Request {
    std::optional<bridge::Window> window;  // none for a view that is no window of ours
    std::string path;                      // the URI's path, query excluded
    std::optional<std::string> range;      // the "Range" header
};

struct Response {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;  // in this order
    base::SecretBuffer body;  // pictures and media are the user's: wiped when released

    static Response empty(int status) { return Response{status, {}, {}}; }
};

// Which windows each scheme serves.
bool trusted_for_thumbnails(std::optional<bridge::Window> window);  // main, quick
bool trusted_for_media(std::optional<bridge::Window> window);       // main

// The memory id of a path: every leading "/" removed, then exactly a UUID in either case.
std::optional<std::string_view> memory_id_of(std::string_view path);

// The slice a "Range" header asks for: its first byte and, when given, its last.
struct ByteRange {
    uint64_t first = 0;
    std::optional<uint64_t> last;
    bool operator==(const ByteRange&) const = default;
};
struct Unsatisfiable {
    bool operator==(const Unsatisfiable&) const = default;
};
using RangeRequest = std::variant<ByteRange, Unsatisfiable>;

// No header, or one that is not visible ASCII, asks from byte 0. Only the first of several
// ranges is served; suffix ranges ("-500") are refused.
RangeRequest parse_range(const std::optional<std::string>& header);

// A media type that may stand in a header as it is: visible ASCII, not empty.
bool is_header_value(std::string_view text);

}  // namespace fennu::desktop::schemes
