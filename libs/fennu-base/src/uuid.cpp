/*
 * Makes random UUIDs as lowercase text and checks the form of given text. The two checks share one
 * test and differ only in whether A-F passes; neither looks at the version or variant digits.
 */
#include "fennu/base/uuid.hpp"
#include "fennu/base/try.hpp"

#include <array>
#include <cstdint>

namespace fennu::base {

std::expected<std::string, RandomFailure> new_uuid(RandomSource& random) {
    std::array<uint8_t, 16> b{};
    FENNU_TRY(random.fill(b));
    // The low four bits stay random: 0xe7 becomes 0x47, so the character at index 14 is 4.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // i counts bytes, two digits each, which puts the dashes at 8, 13, 18 and 23, where
        // has_uuid_form expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0xf];
    }
    return out;
}

namespace {

bool has_uuid_form(std::string_view text, bool upper_allowed) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                     (upper_allowed && c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_uuid(std::string_view text) {
    return has_uuid_form(text, false);
}

bool is_uuid_any_case(std::string_view text) {
    return has_uuid_form(text, true);
}

}  // namespace fennu::base
