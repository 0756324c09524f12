#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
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

// The server's keyboard description with what the layer reads from it: key names and aliases,
// symbols and the modifier map. Null when the server has no XKB.
XkbDescPtr read_keymap(Display* display) {
    XkbDescPtr xkb =
        XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb) return nullptr;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) != Success) {
        XkbFreeKeyboard(xkb, 0, True);
        return nullptr;
    }
    return xkb;
}

std::string_view name_of(const char (&name)[XkbKeyNameLength]) {
    return {name, ::strnlen(name, XkbKeyNameLength)};
}

// The keycode of the key the keymap calls `name`, directly or through an alias; 0 for none.
KeyCode keycode_of(XkbDescPtr xkb, std::string_view name) {
    if (!xkb || !xkb->names || !xkb->names->keys || name.empty()) return 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
            if (name_of(xkb->names->keys[code].name) == name) return static_cast<KeyCode>(code);
        // Not a key's own name: perhaps an alias of one ("AC12" for "BKSL").
        if (pass == 1 || !xkb->names->key_aliases) break;
        std::string_view real;
        for (int i = 0; i < xkb->names->num_key_aliases && real.empty(); ++i)
            if (name_of(xkb->names->key_aliases[i].alias) == name)
                real = name_of(xkb->names->key_aliases[i].real);
        if (real.empty()) break;
        name = real;
    }
    return 0;
}

// The modifier bit a key typing `keysym` sets, from the keymap's modifier map; 0 for none.
unsigned modifier_mask_of(XkbDescPtr xkb, KeySym keysym) {
    if (!xkb || !xkb->map || !xkb->map->modmap) return 0;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const unsigned mods = xkb->map->modmap[code];
        if (mods == 0) continue;
        const int count = XkbKeyNumSyms(xkb, code);
        const KeySym* syms = XkbKeySymsPtr(xkb, code);
        for (int i = 0; i < count; ++i)
            if (syms[i] == keysym) return mods & (~mods + 1);  // the lowest bit
    }
    return 0;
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
    int xkb_event = -1;                    // the XKB extension's event type, when it has one
    XkbDescPtr keymap = nullptr;           // under `mutex`
    int group = 0;                         // the active group (layout), under `mutex`
    std::function<void()> layout_changed;  // under `mutex`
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

    // Under `mutex`: reads the keymap again, with the modifiers the combinations use.
    void read_mapping() {
        if (keymap) XkbFreeKeyboard(keymap, 0, True);
        keymap = read_keymap(display);
        alt = Mod1Mask;
        super = Mod4Mask;
        if (unsigned m = modifier_mask_of(keymap, XK_Alt_L)) alt = m;
        if (unsigned m = modifier_mask_of(keymap, XK_Super_L)) super = m;
        num_lock = modifier_mask_of(keymap, XK_Num_Lock);
        scroll_lock = modifier_mask_of(keymap, XK_Scroll_Lock);
    }

    // Under `mutex`: after the keyboard's mapping changed, each combination whose key or
    // modifiers moved is taken again where they now are. The others are left alone: a press
    // made while a grab is given back and taken again would be lost, and the server says the
    // mapping changed each time another keyboard is used. A combination whose key went away
    // stays registered, ungrabbed until a mapping has the key again.
    void remap() {
        const std::vector<unsigned> old_locks = lock_variants();
        read_mapping();
        const std::vector<unsigned> locks = lock_variants();
        for (Grab& g : grabs) {
            const KeyCode code = keycode_of(keymap, g.key.key);
            const unsigned mask = mask_of(g.key.modifiers);
            if (code == g.code && mask == g.mask && locks == old_locks) continue;
            if (g.code != 0) grab(g.code, g.mask, false, old_locks);
            g.code = code;
            g.mask = mask;
            if (code != 0 && grab(code, mask, true, locks) != 0) {
                grab(code, mask, false, locks);
                g.code = 0;
            }
        }
    }

    // Under `mutex`.
    int grab(KeyCode code, unsigned mask, bool on) { return grab(code, mask, on, lock_variants()); }

    int grab(KeyCode code, unsigned mask, bool on, const std::vector<unsigned>& locks) {
        std::lock_guard trap(g_trap_mutex);
        g_trapped_display = display;
        g_trapped_error = 0;
        g_previous_handler = XSetErrorHandler(trap_errors);
        for (unsigned variant : locks) {
            if (on)
                XGrabKey(display, code, mask | variant, root, False, GrabModeAsync, GrabModeAsync);
            else
                XUngrabKey(display, code, mask | variant, root);
        }
        XSync(display, False);
        XSetErrorHandler(g_previous_handler);
        g_trapped_display = nullptr;
        return g_trapped_error;
    }

    // Under `mutex`: the group the server has active now.
    void read_group() {
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) group = state.group;
    }

    void read_events() {
        const int fd = ConnectionNumber(display);
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            std::vector<std::pair<Hotkey, bool>> fired;
            std::function<void()> changed;
            {
                std::lock_guard lock(mutex);
                bool layout = false;
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type == MappingNotify) {
                        XRefreshKeyboardMapping(&event.xmapping);
                        if (event.xmapping.request != MappingPointer) {
                            remap();
                            layout = true;
                        }
                        continue;
                    }
                    if (xkb_event >= 0 && event.type == xkb_event) {
                        auto* xkb = reinterpret_cast<XkbEvent*>(&event);
                        if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
                        if (xkb->any.xkb_type == XkbMapNotify ||
                            xkb->any.xkb_type == XkbNewKeyboardNotify) {
                            remap();
                            read_group();  // a new keymap may start in another group
                            layout = true;
                        }
                        if (xkb->any.xkb_type == XkbStateNotify && xkb->state.group != group) {
                            group = xkb->state.group;
                            layout = true;
                        }
                        continue;
                    }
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
                if (layout) changed = layout_changed;
            }
            for (const auto& [key, pressed] : fired) handler(key, pressed);
            if (changed) changed();
        }
    }
};

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<X11Hotkeys>, PlatformError> X11Hotkeys::open(
    Handler handler, const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return std::unexpected(PlatformError::Kind::NoDisplay);
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = DefaultRootWindow(display);
    impl->handler = std::move(handler);
    Bool supported = False;
    impl->detectable = XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
        impl->xkb_event = event;
        // A new layout or keycode set moves keys: hear of it to grab them again.
        constexpr unsigned long kChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display, XkbUseCoreKbd, kChanges, kChanges);
        // Switching between the layouts of one keymap changes only the active group.
        XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                              XkbGroupStateMask);
    }
    impl->read_mapping();
    impl->read_group();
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
        for (const auto& g : impl_->grabs)
            if (g.code != 0) impl_->grab(g.code, g.mask, false);
        if (impl_->keymap) XkbFreeKeyboard(impl_->keymap, 0, True);
    }
    XCloseDisplay(impl_->display);
}

std::expected<void, PlatformError> X11Hotkeys::register_key(const Hotkey& key) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& g : impl_->grabs)
        if (g.key == key) return {};
    const KeyCode code = keycode_of(impl_->keymap, key.key);
    if (code == 0) return std::unexpected(PlatformError::Kind::NoSuchKey);
    const unsigned mask = impl_->mask_of(key.modifiers);
    if (impl_->grab(code, mask, true) != 0) {
        // Some variants may have been taken before the refusal: give them back.
        impl_->grab(code, mask, false);
        return std::unexpected(PlatformError::Kind::ShortcutTaken);
    }
    impl_->grabs.push_back({key, code, mask});
    return {};
}

void X11Hotkeys::unregister_key(const Hotkey& key) {
    std::lock_guard lock(impl_->mutex);
    auto it = std::find_if(impl_->grabs.begin(), impl_->grabs.end(),
                           [&key](const auto& g) { return g.key == key; });
    if (it == impl_->grabs.end()) return;
    if (it->code != 0) impl_->grab(it->code, it->mask, false);
    impl_->grabs.erase(it);
}

bool X11Hotkeys::is_registered(const Hotkey& key) const {
    std::lock_guard lock(impl_->mutex);
    return std::any_of(impl_->grabs.begin(), impl_->grabs.end(),
                       [&key](const auto& g) { return g.key == key; });
}

std::optional<uint32_t> X11Hotkeys::keysym_of(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    XkbDescPtr xkb = impl_->keymap;
    const KeyCode code = keycode_of(xkb, key);
    if (code == 0 || !xkb->map || XkbKeyNumSyms(xkb, code) == 0) return std::nullopt;
    const int groups = XkbKeyNumGroups(xkb, code);
    if (groups <= 0) return std::nullopt;
    // A key with fewer groups than the active one maps it as the keymap says, as typing does.
    int group = impl_->group;
    if (group >= groups) {
        const unsigned char info = XkbKeyGroupInfo(xkb, code);
        switch (XkbOutOfRangeGroupAction(info)) {
            case XkbClampIntoRange:
                group = groups - 1;
                break;
            case XkbRedirectIntoRange:
                group = XkbOutOfRangeGroupNumber(info);
                if (group >= groups) group = 0;
                break;
            default:
                group %= groups;
                break;
        }
    }
    const KeySym sym = XkbKeySymEntry(xkb, code, 0, group);
    if (sym == NoSymbol) return std::nullopt;
    return static_cast<uint32_t>(sym);
}

void X11Hotkeys::on_layout_change(std::function<void()> changed) {
    std::lock_guard lock(impl_->mutex);
    impl_->layout_changed = std::move(changed);
}

bool X11Hotkeys::detectable_auto_repeat() const {
    return impl_->detectable;
}

}  // namespace fennu::platform
