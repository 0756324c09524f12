#include "hotkeys/keys.hpp"

#include <array>
#include <vector>

#include "fennu/base/utf8.hpp"

namespace fennu::desktop::hotkeys {

namespace {

struct KeyName {
    std::string code;
    uint32_t keysym;
};

// UI Events code names with their X keysyms (US layout).
const std::vector<KeyName>& key_table() {
    static const std::vector<KeyName> table = [] {
        std::vector<KeyName> t;
        for (char c = 'A'; c <= 'Z'; ++c)
            t.push_back({std::string("Key") + c, static_cast<uint32_t>('a' + (c - 'A'))});
        for (char c = '0'; c <= '9'; ++c)
            t.push_back({std::string("Digit") + c, static_cast<uint32_t>(c)});
        for (int n = 1; n <= 24; ++n)
            t.push_back({"F" + std::to_string(n), static_cast<uint32_t>(0xffbe + n - 1)});
        for (char c = '0'; c <= '9'; ++c)
            t.push_back({std::string("Numpad") + c, static_cast<uint32_t>(0xffb0 + (c - '0'))});
        const std::array<KeyName, 43> fixed{{
            {"Space", 0x20},
            {"Enter", 0xff0d},
            {"Escape", 0xff1b},
            {"Tab", 0xff09},
            {"Backspace", 0xff08},
            {"Delete", 0xffff},
            {"Insert", 0xff63},
            {"Home", 0xff50},
            {"End", 0xff57},
            {"PageUp", 0xff55},
            {"PageDown", 0xff56},
            {"ArrowLeft", 0xff51},
            {"ArrowUp", 0xff52},
            {"ArrowRight", 0xff53},
            {"ArrowDown", 0xff54},
            {"Minus", 0x2d},
            {"Equal", 0x3d},
            {"BracketLeft", 0x5b},
            {"BracketRight", 0x5d},
            {"Backslash", 0x5c},
            {"Semicolon", 0x3b},
            {"Quote", 0x27},
            {"Backquote", 0x60},
            {"Comma", 0x2c},
            {"Period", 0x2e},
            {"Slash", 0x2f},
            {"NumpadAdd", 0xffab},
            {"NumpadSubtract", 0xffad},
            {"NumpadMultiply", 0xffaa},
            {"NumpadDivide", 0xffaf},
            {"NumpadDecimal", 0xffae},
            {"NumpadEnter", 0xff8d},
            {"PrintScreen", 0xff61},
            {"Pause", 0xff13},
            {"ScrollLock", 0xff14},
            {"NumLock", 0xff7f},
            {"ContextMenu", 0xff67},
            {"AltLeft", 0xffe9},
            {"AltRight", 0xffea},
            {"ControlLeft", 0xffe3},
            {"ControlRight", 0xffe4},
            {"MetaLeft", 0xffeb},
            {"MetaRight", 0xffec},
        }};
        t.insert(t.end(), fixed.begin(), fixed.end());
        t.push_back({"ShiftLeft", 0xffe1});
        t.push_back({"ShiftRight", 0xffe2});
        t.push_back({"CapsLock", 0xffe5});
        t.push_back({"Fn", 0});
        return t;
    }();
    return table;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<uint8_t> modifier_of(std::string_view word) {
    const std::string w = lower(word);
    if (w == "shift") return kShift;
    if (w == "control" || w == "ctrl") return kControl;
    if (w == "alt" || w == "option") return kAlt;
    if (w == "super" || w == "cmd" || w == "command" || w == "cmdorctrl" || w == "cmdorcontrol" ||
        w == "commandorctrl" || w == "commandorcontrol")
        return kSuper;
    return std::nullopt;
}

// The code names in any case, and the usual shorter spellings of the accelerator syntax.
const KeyName* key_of(std::string_view word) {
    std::string w = lower(word);
    if (w.size() == 1 && w[0] >= 'a' && w[0] <= 'z')
        w = "key" + w;
    else if (w.size() == 1 && w[0] >= '0' && w[0] <= '9')
        w = "digit" + w;
    else if (w == "up" || w == "down" || w == "left" || w == "right")
        w = "arrow" + w;
    else if (w == "esc")
        w = "escape";
    else if (w == "return")
        w = "enter";
    else if (w == "del")
        w = "delete";
    else if (w == "pgup")
        w = "pageup";
    else if (w == "pgdn")
        w = "pagedown";
    for (const KeyName& k : key_table())
        if (lower(k.code) == w) return &k;
    return nullptr;
}

bool is_modifier_or_lock(std::string_view code) {
    for (std::string_view refused :
         {"AltLeft", "AltRight", "ControlLeft", "ControlRight", "MetaLeft", "MetaRight",
          "ShiftLeft", "ShiftRight", "CapsLock", "Fn"})
        if (code == refused) return true;
    return false;
}

}  // namespace

std::string ShortcutKey::canonical() const {
    std::string out;
    if (modifiers & kShift) out += "shift+";
    if (modifiers & kControl) out += "control+";
    if (modifiers & kAlt) out += "alt+";
    if (modifiers & kSuper) out += "super+";
    return out + code;
}

std::optional<ShortcutKey> parse_shortcut(std::string_view text) {
    if (text.empty() || base::utf8::count_chars(text) > kMaxShortcutChars) return std::nullopt;
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        pieces.push_back(base::utf8::trim(text.substr(start, plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    ShortcutKey key;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto modifier = modifier_of(pieces[i]);
        if (!modifier) return std::nullopt;
        key.modifiers |= *modifier;
    }
    const KeyName* named = key_of(pieces.back());
    if (!named) return std::nullopt;
    if (!(key.modifiers & (kAlt | kControl | kSuper))) return std::nullopt;
    if (is_modifier_or_lock(named->code)) return std::nullopt;
    key.code = named->code;
    key.keysym = named->keysym;
    return key;
}

std::optional<ShortcutKey> key_for_keysym(uint8_t modifiers, uint32_t keysym) {
    for (const KeyName& k : key_table())
        if (k.keysym == keysym && keysym != 0) return ShortcutKey{modifiers, k.code, k.keysym};
    return std::nullopt;
}

}  // namespace fennu::desktop::hotkeys
