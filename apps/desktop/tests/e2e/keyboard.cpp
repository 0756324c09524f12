// The keyboard of a desktop with several layouts, as its user has it:
//   keyboard group <n>           makes group (layout) n the active one, as a layout switcher does,
//                                and fails unless the server then holds it;
//   keyboard key <keys>...       presses each combination ("ctrl+alt+z", "Return") on the keys
//                                where the active group has them, and releases it.
// xdotool, for a key it first finds in another group, switches to that group around the press:
// each switch is a real layout change to the application, which a user typing never makes.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int active_group(Display* display) {
    XkbStateRec state{};
    return XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : -1;
}

int lock_group(Display* display, int group) {
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success || state.locked_group != group ||
        state.group != group) {
        std::fprintf(stderr, "keyboard: group %d asked, the server holds %d\n", group,
                     static_cast<int>(state.group));
        return 1;
    }
    return 0;
}

KeySym keysym_named(const std::string& name) {
    static const std::pair<const char*, const char*> kShort[] = {
        {"ctrl", "Control_L"}, {"alt", "Alt_L"}, {"shift", "Shift_L"}, {"super", "Super_L"}};
    for (const auto& [word, full] : kShort)
        if (name == word) return XStringToKeysym(full);
    return XStringToKeysym(name.c_str());
}

// The key and whether Shift reaches its symbol, in `group` (a key of fewer groups wraps).
bool find_key(XkbDescPtr xkb, KeySym sym, int group, KeyCode& code, bool& shifted) {
    for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
        const int groups = XkbKeyNumGroups(xkb, k);
        if (groups <= 0) continue;
        const int g = group % groups;
        const int levels = std::min<int>(XkbKeyGroupWidth(xkb, k, g), 2);
        for (int level = 0; level < levels; ++level)
            if (XkbKeySymEntry(xkb, k, level, g) == sym) {
                code = static_cast<KeyCode>(k);
                shifted = level == 1;
                return true;
            }
    }
    return false;
}

int press(Display* display, const std::string& combination) {
    const int group = active_group(display);
    XkbDescPtr xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (group < 0 || !xkb) {
        std::fputs("keyboard: the keymap could not be read\n", stderr);
        return 1;
    }
    std::vector<KeyCode> keys;
    std::size_t start = 0;
    while (start <= combination.size()) {
        std::size_t end = combination.find('+', start);
        if (end == std::string::npos) end = combination.size();
        const std::string name = combination.substr(start, end - start);
        start = end + 1;
        const KeySym sym = keysym_named(name);
        KeyCode code = 0;
        bool shifted = false;
        if (sym == NoSymbol || !find_key(xkb, sym, group, code, shifted)) {
            std::fprintf(stderr, "keyboard: group %d has no key \"%s\"\n", group, name.c_str());
            XkbFreeKeyboard(xkb, 0, True);
            return 1;
        }
        KeyCode shift = 0;
        bool unused = false;
        if (shifted && find_key(xkb, XStringToKeysym("Shift_L"), group, shift, unused))
            keys.push_back(shift);
        keys.push_back(code);
    }
    XkbFreeKeyboard(xkb, 0, True);
    for (KeyCode code : keys) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool group = argc == 3 && std::strcmp(argv[1], "group") == 0;
    const bool key = argc >= 3 && std::strcmp(argv[1], "key") == 0;
    if (!group && !key) {
        std::fputs("usage: keyboard group <n> | keyboard key <keys>...\n", stderr);
        return 2;
    }
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int reason = 0;
    Display* display = XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, &reason);
    if (!display) {
        std::fprintf(stderr, "keyboard: no display with the keyboard extension (%d)\n", reason);
        return 1;
    }
    int status = 0;
    if (group) {
        status = lock_group(display, std::atoi(argv[2]));
    } else {
        for (int i = 2; i < argc && status == 0; ++i) status = press(display, argv[i]);
    }
    XCloseDisplay(display);
    return status;
}
