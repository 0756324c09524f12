/*
 * Answers requests for the page from a sorted table of brotli streams held in memory. serve_page
 * resolves the path to an entry, decompresses it, settles its type and, for HTML only, draws a
 * nonce that goes into both the body and the policy. A failure at any of these steps returns an
 * error text instead of a partial response. is_page_uri stands apart from that path: it judges a
 * whole URI, while serve_page takes just the path.
 */
#include "bridge/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "bridge/csp.hpp"

namespace fennu::desktop::bridge {

namespace {

constexpr std::string_view kEntryDocument = "/index.html";

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percent_decode
// takes as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed escape stays as written; it then matches no key.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the text: in "%41" the test is 0 + 2 < 3, and the result is
        // 4 * 16 + 1 = 65, "A". In "%4" it fails and the percent sign is copied as it stands.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::span<const uint8_t> content, std::string_view magic) {
    return content.size() >= magic.size() &&
           std::memcmp(content.data(), magic.data(), magic.size()) == 0;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, as an empty one matches everywhere and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

bool is_page_uri(std::string_view uri) {
    constexpr std::string_view kSeparator = "://";
    if (uri.size() < kPageScheme.size() + kSeparator.size()) return false;
    // Setting bit 0x20 lowers an ASCII letter: "F" is 0x46 and becomes 0x66, "f". This comparison
    // relies on kPageScheme being made of lower-case letters.
    for (std::size_t i = 0; i < kPageScheme.size(); ++i)
        if ((uri[i] | 0x20) != kPageScheme[i]) return false;
    uri.remove_prefix(kPageScheme.size());
    if (!uri.starts_with(kSeparator)) return false;
    uri.remove_prefix(kSeparator.size());
    // The authority ends at the first slash, question mark or hash, or at the end of the text. A
    // port or user stays part of it, so "localhost:80" and "me@localhost" fail the exact
    // comparison.
    const std::string_view authority = uri.substr(0, uri.find_first_of("/?#"));
    return authority == "localhost";
}

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view key) {
    // The binary search finds the first key not less than the wanted one, which may be a different
    // key or the end; hence the check below. It needs the table sorted by the same byte order.
    const auto it =
        std::lower_bound(files.begin(), files.end(), key,
                         [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    if (it == files.end() || it->key != key) return nullptr;
    return &*it;
}

const EmbeddedFile* resolve_request(std::span<const EmbeddedFile> files, std::string_view path) {
    std::string name = percent_decode(path);
    // Trailing slash first: for "/" this already empties the name, so the entry document is
    // chosen. "/notes/" becomes "notes" and is tried as "/notes", "/notes.html" and
    // "/notes/index.html".
    if (name.ends_with('/')) name.pop_back();
    if (name.starts_with('/')) name.erase(0, 1);
    if (name.empty()) name = "index.html";
    const std::string key = "/" + name;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
        if (const EmbeddedFile* file = find_file(files, candidate)) return file;
    return find_file(files, kEntryDocument);
}

std::string_view content_type(std::string_view key, std::span<const uint8_t> content) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kByExtension = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    // The extension decides before the bytes do, and its case matters: "A.PNG" misses here and is
    // recognised by its content instead.
    for (const auto& [extension, type] : kByExtension)
        if (ends_with(key, extension)) return type;
    // The last signature begins with a zero byte, so its length is given; read as a C string it
    // would be empty and match every file.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kByContent = {{
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF8", "image/gif"},
        {"wOF2", "font/woff2"},
        {"wOFF", "font/woff"},
        {"OTTO", "font/otf"},
        {std::string_view("\0\1\0\0", 4), "font/ttf"},
    }};
    for (const auto& [magic, type] : kByContent)
        if (starts_with_bytes(content, magic)) return type;
    // The four bytes between the two marks hold the RIFF size and vary, so WEBP cannot be a plain
    // prefix in the table. The length check covers bytes 8 to 11.
    if (starts_with_bytes(content, "RIFF") && content.size() >= 12 &&
        std::memcmp(content.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
    return "application/octet-stream";
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected("could not start decompressing " + std::string(file.key));
    std::string out;
    size_t available_in = file.brotli.size();
    const uint8_t* next_in = file.brotli.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // With no output space offered, the decoder keeps its output in its own buffer, and each round
    // copies that out before the next call may reuse it. All input is given at the start, so a
    // request for more input means a truncated stream and ends the loop.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = 0;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               nullptr, nullptr);
        size_t size = 0;
        const uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
        out.append(reinterpret_cast<const char*>(chunk), size);
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes left over after a complete stream also count as damage.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return std::unexpected("embedded file " + std::string(file.key) + " is damaged");
    return out;
}

std::expected<PageResponse, std::string> serve_page(std::span<const EmbeddedFile> files,
                                                    std::string_view path,
                                                    base::RandomSource& random,
                                                    std::string_view media_source) {
    const EmbeddedFile* file = resolve_request(files, path);
    if (!file) return std::unexpected("the page has no entry document");
    auto body = decompress(*file);
    if (!body) return std::unexpected(std::move(body.error()));
    PageResponse response{std::move(*body), {}, std::nullopt};
    // The entry's key is used, not the requested path: an unknown "/a.png" answered with the entry
    // document is still typed as HTML and gets its policy.
    response.content_type = content_type(
        file->key,
        std::span(reinterpret_cast<const uint8_t*>(response.body.data()), response.body.size()));
    if (response.content_type == "text/html") {
        auto nonce = new_nonce(random);
        if (!nonce) return std::unexpected(std::move(nonce.error()));
        // Body and policy must carry the same nonce, or the browser engine would refuse the inline
        // elements.
        replace_all(response.body, kNoncePlaceholder, *nonce);
        response.csp = page_csp(*nonce, media_source);
    }
    return response;
}

}  // namespace fennu::desktop::bridge
