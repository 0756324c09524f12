#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fennu/platform/global_shortcuts.hpp"

namespace fennu::platform {

namespace {

// Xlib reports errors through one process-wide handler. While a grab is checked ours is in place
// and takes the errors of our own connection; errors of other connections (the toolkit's) go on
// to the handler that was there before.
std::mutex g_trap_mutex;
Display* g_trapped_display = nullptr;
int g_trapped_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_errors(Display* display, XErrorEvent* event) {
    if (display == g_trapped_display) {
        if (g_trapped_error == 0) g_trapped_error = event->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

unsigned modifier_mask_of(Display* display, KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && mask == 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == code) {
                mask = 1u << mod;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

struct X11Hotkeys::Impl {
    struct Grab {
        Hotkey key;
        KeyCode code;
        unsigned mask;
    };

    Display* display = nullptr;
    Window root = 0;
    Handler handler;
    bool detectable = false;
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = 0;
    unsigned scroll_lock = 0;
    mutable std::mutex mutex;  // guards the connection and the grabs
    std::vector<Grab> grabs;
    std::optional<Grab> down;  // the combination pressed and not yet released
    std::atomic<bool> stop{false};
    std::thread reader;

    unsigned mask_of(uint8_t modifiers) const {
        unsigned mask = 0;
        if (modifiers & kHotkeyShift) mask |= ShiftMask;
        if (modifiers & kHotkeyControl) mask |= ControlMask;
        if (modifiers & kHotkeyAlt) mask |= alt;
        if (modifiers & kHotkeySuper) mask |= super;
        return mask;
    }

    std::vector<unsigned> lock_variants() const {
        std::vector<unsigned> out;
        for (unsigned caps : {0u, unsigned(LockMask)})
            for (unsigned num : {0u, num_lock})
                for (unsigned scroll : {0u, scroll_lock}) {
                    const unsigned m = caps | num | scroll;
                    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
                }
        return out;
    }

    // Under `mutex`.
    int grab(KeyCode code, unsigned mask, bool on) {
        std::lock_guard trap(g_trap_mutex);
        g_trapped_display = display;
        g_trapped_error = 0;
        g_previous_handler = XSetErrorHandler(trap_errors);
        for (unsigned locks : lock_variants()) {
            if (on)
                XGrabKey(display, code, mask | locks, root, False, GrabModeAsync, GrabModeAsync);
            else
                XUngrabKey(display, code, mask | locks, root);
        }
        XSync(display, False);
        XSetErrorHandler(g_previous_handler);
        g_trapped_display = nullptr;
        return g_trapped_error;
    }

    void read_events() {
        const int fd = ConnectionNumber(display);
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            std::vector<std::pair<Hotkey, bool>> fired;
            {
                std::lock_guard lock(mutex);
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type != KeyPress && event.type != KeyRelease) continue;
                    const XKeyEvent& key = event.xkey;
                    if (event.type == KeyRelease) {
                        if (!detectable && XEventsQueued(display, QueuedAfterReading) > 0) {
                            XEvent next;
                            XPeekEvent(display, &next);
                            if (next.type == KeyPress && next.xkey.keycode == key.keycode &&
                                next.xkey.time == key.time) {
                                XNextEvent(display, &next);  // an auto-repeat pair
                                continue;
                            }
                        }
                        if (down && down->code == key.keycode) {
                            fired.emplace_back(down->key, false);
                            down.reset();
                        }
                        continue;
                    }
                    if (down) continue;  // auto-repeat, or another key during the grab
                    const unsigned wanted = key.state & (ShiftMask | ControlMask | alt | super);
                    for (const Grab& g : grabs)
                        if (g.code == key.keycode && g.mask == wanted) {
                            down = g;
                            fired.emplace_back(g.key, true);
                            break;
                        }
                }
            }
            for (const auto& [key, pressed] : fired) handler(key, pressed);
        }
    }
};

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<X11Hotkeys>, std::string> X11Hotkeys::open(
    Handler handler, const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return std::unexpected("no X display is reachable");
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = DefaultRootWindow(display);
    impl->handler = std::move(handler);
    Bool supported = False;
    impl->detectable = XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
    if (unsigned m = modifier_mask_of(display, XK_Alt_L)) impl->alt = m;
    if (unsigned m = modifier_mask_of(display, XK_Super_L)) impl->super = m;
    impl->num_lock = modifier_mask_of(display, XK_Num_Lock);
    impl->scroll_lock = modifier_mask_of(display, XK_Scroll_Lock);
    XSelectInput(display, impl->root, KeyPressMask | KeyReleaseMask);
    XSync(display, False);
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] { raw->read_events(); });
    return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(impl)));
}

X11Hotkeys::~X11Hotkeys() {
    impl_->stop.store(true);
    if (impl_->reader.joinable()) impl_->reader.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& g : impl_->grabs) impl_->grab(g.code, g.mask, false);
    }
    XCloseDisplay(impl_->display);
}

std::expected<void, std::string> X11Hotkeys::register_key(const Hotkey& key) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& g : impl_->grabs)
        if (g.key == key) return {};
    const KeyCode code = XKeysymToKeycode(impl_->display, key.keysym);
    if (code == 0) return std::unexpected("no such key");
    const unsigned mask = impl_->mask_of(key.modifiers);
    if (impl_->grab(code, mask, true) != 0) {
        // Some variants may have been taken before the refusal: give them back.
        impl_->grab(code, mask, false);
        return std::unexpected("unavailable");
    }
    impl_->grabs.push_back({key, code, mask});
    return {};
}

void X11Hotkeys::unregister_key(const Hotkey& key) {
    std::lock_guard lock(impl_->mutex);
    auto it = std::find_if(impl_->grabs.begin(), impl_->grabs.end(),
                           [&key](const auto& g) { return g.key == key; });
    if (it == impl_->grabs.end()) return;
    impl_->grab(it->code, it->mask, false);
    impl_->grabs.erase(it);
}

bool X11Hotkeys::is_registered(const Hotkey& key) const {
    std::lock_guard lock(impl_->mutex);
    return std::any_of(impl_->grabs.begin(), impl_->grabs.end(),
                       [&key](const auto& g) { return g.key == key; });
}

bool X11Hotkeys::detectable_auto_repeat() const {
    return impl_->detectable;
}

}  // namespace fennu::platform
