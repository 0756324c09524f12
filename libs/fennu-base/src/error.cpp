/*
 * Turns errno values and standard error codes into English text and builds IoError values around
 * it. An error made from an errno keeps the raw number beside its message, so callers can still
 * test the number; the other kinds store 0 and the caller's own words. A context is put in front
 * of the message, separated by a colon.
 */
#include "fennu/base/error.hpp"

#include <locale.h>
#include <string.h>

#include "fennu/base/os_error_text.hpp"
#include "fennu/base/strcat.hpp"

namespace fennu::base {

std::string os_error_text(int err) {
    // The toolkit sets the user's locale at start; logs and error words stay in English.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    // Without the "C" locale the text comes from strerror, which follows the process's current
    // locale.
    if (c_locale == locale_t{}) return ::strerror(err);
    return ::strerror_l(err, c_locale);
}

std::string os_error_text(const std::error_code& error) {
    // The values of these two categories are errno numbers here. Another category numbers its
    // errors its own way, so it supplies its own text.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

IoError IoError::from_errno(int err) {
    return IoError{IoKind::Os, err, cat(os_error_text(err), " (os error ", err, ")")};
}

IoError IoError::from_errno(int err, std::string_view context) {
    return IoError{IoKind::Os, err,
                   cat(context, ": ", os_error_text(err), " (os error ", err, ")")};
}

IoError IoError::other(std::string message) {
    return IoError{IoKind::Other, 0, std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
    return IoError{IoKind::InvalidData, 0, std::move(message)};
}

IoError IoError::with_context(std::string_view context) const {
    // Rebuilt from the number, so a new context replaces an earlier one; for the other kinds
    // contexts pile up in front of the message.
    if (kind == IoKind::Os) return from_errno(os_error, context);
    return IoError{kind, os_error, cat(context, ": ", message)};
}

namespace {

const char* io_kind_name(IoKind k) {
    switch (k) {
        case IoKind::Os:
            return "Os";
        case IoKind::InvalidData:
            return "InvalidData";
        case IoKind::Other:
            return "Other";
    }
    return "Other";
}

}  // namespace

std::string IoError::debug() const {
    return cat("IoError { kind: ", io_kind_name(kind), ", message: ", quoted(message), " }");
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The text a"b comes out as "a\"b"; line breaks and control characters pass through
        // unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace fennu::base
