/*
 * Checks the four texts of a confirmation one after another and gives up at the first that fails.
 */
#include "app/confirm.hpp"

#include "fennu/base/utf8.hpp"

namespace fennu::desktop::app {

namespace {

bool fits(std::string_view text, std::size_t limit) {
    // Forty spaces fail as blank, although 40 is within the button limit.
    return !base::utf8::trim(text).empty() && base::utf8::count_chars(text) <= limit;
}

}  // namespace

std::optional<bridge::Confirm> validated(bridge::Confirm texts) {
    if (!fits(texts.title, kConfirmTitleChars) || !fits(texts.message, kConfirmMessageChars) ||
        !fits(texts.confirm, kConfirmButtonChars) || !fits(texts.cancel, kConfirmButtonChars))
        return std::nullopt;
    return texts;
}

}  // namespace fennu::desktop::app
