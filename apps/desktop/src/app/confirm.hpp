#pragma once
// The texts of a native confirmation that the page sends with each destructive command, checked
// in this one place before any dialog is shown.

#include <optional>

#include "bridge/command_args.hpp"

namespace fennu::desktop::app {

using ConfirmTexts = bridge::Confirm;

// The four texts trimmed; none when one is blank or too long (title 300, message 600, buttons 40
// characters).
std::optional<ConfirmTexts> validated(const ConfirmTexts& texts);

}  // namespace fennu::desktop::app
