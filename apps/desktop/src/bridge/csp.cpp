#include "bridge/csp.hpp"

#include <array>
#include <cstdint>

namespace fennu::desktop::bridge {

namespace {

struct Directive {
    std::string_view name;
    std::string_view sources;
    bool nonce;  // inline elements of this kind may carry the response's nonce
};

// The command transport is a script message handler, not a URL, and the page fetches nothing.
// Media elements play from the loopback stream, whose exact origin is added per response.
constexpr std::array<Directive, 11> kDirectives = {{
    {"base-uri", "'none'", false},
    {"connect-src", "'none'", false},
    {"default-src", "'self'", false},
    {"font-src", "'self'", false},
    {"form-action", "'none'", false},
    {"frame-ancestors", "'none'", false},
    {"img-src", "'self' data: fennu-capture: fennu-thumb:", false},
    {"media-src", "'self' fennu-media:", false},
    {"object-src", "'none'", false},
    {"script-src", "'self'", true},
    {"style-src", "'self'", true},
}};

}  // namespace

std::string page_csp(std::string_view nonce, std::string_view media_source) {
    std::string header;
    for (const Directive& d : kDirectives) {
        if (!header.empty()) header += "; ";
        header.append(d.name).append(" ").append(d.sources);
        if (d.nonce) header.append(" 'nonce-").append(nonce).append("'");
        if (d.name == "media-src" && !media_source.empty()) header.append(" ").append(media_source);
    }
    return header;
}

std::expected<std::string, std::string> new_nonce(base::RandomSource& random) {
    std::array<uint8_t, 16> bytes{};
    if (!random.fill(bytes)) return std::unexpected("could not draw a nonce");
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string nonce;
    nonce.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        nonce += kHex[b >> 4];
        nonce += kHex[b & 0xf];
    }
    return nonce;
}

}  // namespace fennu::desktop::bridge
