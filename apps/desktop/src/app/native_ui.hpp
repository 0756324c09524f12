#pragma once
// The desktop's own dialogs and clipboard, as the command bodies see them, without GTK.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/command_args.hpp"

namespace fennu::desktop::app {

struct SaveChoice {
    enum class Kind { Chosen, Cancelled, NotAPath };
    Kind kind = Kind::Cancelled;
    std::filesystem::path path;  // Chosen only
};

// The name a save really writes: the path with exactly `extension` as its extension (compared
// byte for byte, so ".PDF" becomes ".pdf"; another one is replaced, a missing one added). An
// empty extension leaves the path as chosen.
inline std::filesystem::path save_path_with_extension(std::filesystem::path path,
                                                      std::string_view extension) {
    if (extension.empty()) return path;
    const std::string wanted = "." + std::string(extension);
    if (path.extension().string() != wanted) path.replace_extension(wanted);
    return path;
}

class NativeUi {
  public:
    virtual ~NativeUi() = default;

    // Off the main thread (they wait for the user). A warning alert of the validated texts shown
    // as plain text: true only for its confirm button.
    virtual bool confirm(const bridge::Confirm& texts) = 0;
    // The save panel with a suggested file name and one filter (none for an empty extension).
    // The chosen path comes back with the extension set (save_path_with_extension), and the
    // user was asked before a file of that name is replaced.
    virtual SaveChoice choose_save_path(std::string_view suggested_name,
                                        std::string_view filter_name,
                                        std::string_view extension) = 0;

    // On the main thread. Puts a secret text on the clipboard marked for password managers and
    // clears it after `clear_after` unless something else was copied since.
    virtual bool copy_secret(std::string_view text, std::chrono::seconds clear_after) = 0;
};

}  // namespace fennu::desktop::app
