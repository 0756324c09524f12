#pragma once
// The desktop's own dialogs and clipboard, as the command bodies see them, without GTK.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "bridge/command_args.hpp"

namespace fennu::desktop::app {

struct SaveChoice {
    enum class Kind { Chosen, Cancelled, NotAPath };
    Kind kind = Kind::Cancelled;
    std::filesystem::path path;  // Chosen only
};

class NativeUi {
  public:
    virtual ~NativeUi() = default;

    // Off the main thread (they wait for the user). A warning alert of the validated texts shown
    // as plain text: true only for its confirm button.
    virtual bool confirm(const bridge::Confirm& texts) = 0;
    // The save panel with a suggested file name and one filter (none for an empty extension).
    virtual SaveChoice choose_save_path(std::string_view suggested_name,
                                        std::string_view filter_name,
                                        std::string_view extension) = 0;

    // On the main thread. Puts a secret text on the clipboard marked for password managers and
    // clears it after `clear_after` unless something else was copied since.
    virtual bool copy_secret(std::string_view text, std::chrono::seconds clear_after) = 0;
};

}  // namespace fennu::desktop::app
