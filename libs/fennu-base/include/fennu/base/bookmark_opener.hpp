#pragma once
// Opening the user's own file through the bookmark made when the user chose it. The library
// consumes it and the platform layer can serve it; the application hands one to the other.

#include <cstdint>
#include <expected>
#include <span>

#include "fennu/base/error.hpp"

namespace fennu::base {

// Opens the original of a memory reached through its bookmark; gives a read-only descriptor.
class BookmarkOpener {
  public:
    virtual ~BookmarkOpener() = default;
    [[nodiscard]] virtual std::expected<int, IoError> open(std::span<const uint8_t> bookmark) = 0;
};

}  // namespace fennu::base
