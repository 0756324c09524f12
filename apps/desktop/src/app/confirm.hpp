#pragma once
// The texts of a native confirmation that every destructive command carries from the page, and
// the one check they all apply before a dialog is shown.

#include <optional>

#include "bridge/command_args.hpp"

namespace fennu::desktop::app {

using ConfirmTexts = bridge::Confirm;

inline constexpr std::size_t kConfirmTitleChars = 300;
inline constexpr std::size_t kConfirmMessageChars = 600;
inline constexpr std::size_t kConfirmButtonChars = 40;

// The texts unchanged when each is non-blank and within its limit (counted untrimmed, in
// characters); none otherwise.
std::optional<bridge::Confirm> validated(bridge::Confirm texts);

}  // namespace fennu::desktop::app
