#include "app/confirm.hpp"

#include "fennu/base/utf8.hpp"

namespace fennu::desktop::app {

namespace {

bool take(const std::string& text, std::size_t most, std::string& out) {
    const std::string_view trimmed = base::utf8::trim(text);
    if (trimmed.empty() || base::utf8::count_chars(trimmed) > most) return false;
    out = std::string(trimmed);
    return true;
}

}  // namespace

std::optional<ConfirmTexts> validated(const ConfirmTexts& texts) {
    ConfirmTexts out;
    if (!take(texts.title, 300, out.title) || !take(texts.message, 600, out.message) ||
        !take(texts.confirm, 40, out.confirm) || !take(texts.cancel, 40, out.cancel))
        return std::nullopt;
    return out;
}

}  // namespace fennu::desktop::app
