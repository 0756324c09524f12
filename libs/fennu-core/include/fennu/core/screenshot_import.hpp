#pragma once
// A screenshot the user took becomes a memory: its PNG as the encrypted original, its window's
// title and application as passages; the same pixels twice give one memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/clock.hpp"
#include "fennu/base/random.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core {

inline constexpr std::size_t kScreenshotTextChars = 300;

// Trimmed and cut to its first 300 characters; an empty result is none.
std::optional<std::string> clean_screenshot_text(const std::optional<std::string>& text);

// The memory of a PNG (the caller checked that it is one), or the one already holding these
// bytes. Nothing is left behind when it fails. The caller holds the library lock.
[[nodiscard]] Result<StoreOutcome> store_screenshot(
    Library& library, std::span<const uint8_t> png, const std::optional<std::string>& title,
    const std::optional<std::string>& application,
    base::RandomSource& random = base::system_random(),
    const base::Clock& clock = base::system_clock());

}  // namespace fennu::core
