#pragma once
// The desktop integration's toolkit side over the windows' shell: the application menu bar, the
// tray item, the quick-search and about windows, window drags and the desktop's handlers.

#include <functional>
#include <memory>
#include <string>

#include "hotkeys/shortcuts.hpp"
#include "integration/integration.hpp"
#include "windows/shell.hpp"

namespace fennu::desktop::desktop {

// `shell` outlives the result; made and used on the main thread.
std::unique_ptr<integration::DesktopShell> make_desktop_shell(windows::Shell& shell,
                                                              integration::ShellHooks hooks);

// The X11 key grabs, or a refusing registrar where no X display is reachable. `on_key` is called
// on the grabs' own thread.
std::unique_ptr<hotkeys::Registrar> make_registrar(
    std::function<void(const hotkeys::ShortcutKey&, bool pressed)> on_key);

}  // namespace fennu::desktop::desktop
