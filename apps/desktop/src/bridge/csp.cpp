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

// The command transport is a script message handler, not a URL: `connect-src` admits only the
// media scheme, whose bytes the page hands to the media player as a blob (the player cannot load
// a custom scheme itself).
constexpr std::array<Directive, 11> kDirectives = {{
    {"base-uri", "'none'", false},
    {"connect-src", "fennu-media:", false},
    {"default-src", "'self'", false},
    {"font-src", "'self'", false},
    {"form-action", "'none'", false},
    {"frame-ancestors", "'none'", false},
    {"img-src", "'self' data: fennu-capture: fennu-thumb:", false},
    {"media-src", "'self' fennu-media: blob:", false},
    {"object-src", "'none'", false},
    {"script-src", "'self'", true},
    {"style-src", "'self'", true},
}};

}  // namespace

std::string page_csp(std::string_view nonce) {
    std::string header;
    for (const Directive& d : kDirectives) {
        if (!header.empty()) header += "; ";
        header.append(d.name).append(" ").append(d.sources);
        if (d.nonce) header.append(" 'nonce-").append(nonce).append("'");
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
