#pragma once
// The page's files, embedded in the executable at build time as brotli streams, and how a request
// path of the app scheme finds one of them. No file of the page is read from disk at run time.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/random.hpp"

namespace fennu::desktop::bridge {

// The page's one origin: the app scheme on its one host.
inline constexpr std::string_view kPageScheme = "fennu";
// The origin of the page in every window.
inline constexpr std::string_view kPageOrigin = "fennu://localhost";
inline constexpr std::string_view kPageUri = "fennu://localhost/";

// Whether a URI is part of the page: the app scheme (any case) with the host "localhost" exactly,
// no user, no port. Views load nothing else.
bool is_page_uri(std::string_view uri);

struct EmbeddedFile {
    std::string_view key;  // the path below the page folder, with one leading "/"
    std::span<const uint8_t> brotli;
};

// The embedded page, sorted by key; generated from the built page folder.
std::span<const EmbeddedFile> embedded_page();

// The entry of exactly this key (case matters), or none.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view key);

// The entry a request path is answered with: the path percent-decoded, one trailing "/" and the
// leading "/" dropped (empty means the entry document); then the path, the path with ".html", the
// path with "/index.html", and at last the entry document, so an unknown path is never an error.
// None only when the table has no entry document.
const EmbeddedFile* resolve_request(std::span<const EmbeddedFile> files, std::string_view path);

// The content type of a file: by its extension for the common web types, else by its leading bytes
// (pictures and fonts), else "application/octet-stream".
std::string_view content_type(std::string_view key, std::span<const uint8_t> content);

[[nodiscard]] std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

// The text inline script and style elements carry in place of the response's nonce.
inline constexpr std::string_view kNoncePlaceholder = "__FENNU_CSP_NONCE__";

struct PageResponse {
    std::string body;
    std::string_view content_type;
    std::optional<std::string> csp;  // set for every HTML document
};

// One request of the app scheme: the decoded file with its type, and for an HTML document the
// policy header with a nonce drawn fresh from `random` (also put in place of the placeholders)
// and `media_source` admitted for media.
[[nodiscard]] std::expected<PageResponse, std::string> serve_page(
    std::span<const EmbeddedFile> files, std::string_view path, base::RandomSource& random,
    std::string_view media_source = {});

}  // namespace fennu::desktop::bridge
