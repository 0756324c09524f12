#pragma once
// System-wide key combinations on X11: each is grabbed on the root window, also with NumLock,
// CapsLock and ScrollLock held, and reported on press and on release. Key auto-repeat is made
// detectable (XKB), so a held key gives one press and one release. Keys are physical, named as
// XKB names them, so a combination stays on the same key in every layout; when the keyboard's
// mapping changes, every combination is grabbed again where its key now is.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fennu/platform/error.hpp"

namespace fennu::platform {

enum HotkeyModifier : uint8_t {
    kHotkeyShift = 1,
    kHotkeyControl = 2,
    kHotkeyAlt = 4,
    kHotkeySuper = 8,
};

struct Hotkey {
    uint8_t modifiers = 0;  // HotkeyModifier bits
    std::string key;        // the XKB key name: "AC01" is the key a US layout types "a" with
    bool operator==(const Hotkey&) const = default;
};

class X11Hotkeys {
  public:
    // Called on the layer's own thread.
    using Handler = std::function<void(const Hotkey&, bool pressed)>;

    // Its own connection to `display` (the environment's when empty) and a thread that reads
    // it; NoDisplay when no X display is reachable.
    static std::expected<std::unique_ptr<X11Hotkeys>, PlatformError> open(
        Handler handler, const std::string& display = {});
    ~X11Hotkeys();
    X11Hotkeys(const X11Hotkeys&) = delete;
    X11Hotkeys& operator=(const X11Hotkeys&) = delete;

    // ShortcutTaken when another client holds the combination; NoSuchKey when the keyboard has
    // no key of that name. Registering a held key again succeeds.
    std::expected<void, PlatformError> register_key(const Hotkey& key);
    void unregister_key(const Hotkey& key);
    bool is_registered(const Hotkey& key) const;
    // The keysym the key named `key` types unshifted in the keyboard's current layout and its
    // active group (Z for "AB01" on a German keyboard, also as the second of "us,de"); none when
    // the keyboard has no such key.
    std::optional<uint32_t> keysym_of(std::string_view key) const;
    // Runs `changed` on the layer's thread each time what keys type may have changed: another
    // layout, another keymap, another active group. Empty stops it.
    void on_layout_change(std::function<void()> changed);
    // Whether the server made auto-repeat detectable.
    bool detectable_auto_repeat() const;

    struct Impl;

  private:
    explicit X11Hotkeys(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fennu::platform
