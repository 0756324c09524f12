#pragma once
// The error of the file system and of byte streams, shared by every library.

#include <string>
#include <string_view>

namespace fennu::base {

enum class IoKind { Os, InvalidData, Other };

// An error of the file system or of a byte stream.
struct IoError {
    IoKind kind = IoKind::Other;
    int os_error = 0;  // errno when kind is Os
    std::string message;

    static IoError from_errno(int err);
    // Adds what was being done to the OS text ("create folder: Permission denied").
    static IoError from_errno(int err, std::string_view context);
    static IoError other(std::string message);
    static IoError invalid_data(std::string message);

    // The same error with what was being done in front: "write asset file: No space left ...".
    IoError with_context(std::string_view context) const;

    // For logs: "IoError { kind: Os, message: \"...\" }".
    std::string debug() const;

    bool operator==(const IoError&) const = default;
};

// The text in double quotes, with quotes and backslashes escaped: for debug forms of errors.
std::string quoted(std::string_view text);

}  // namespace fennu::base
