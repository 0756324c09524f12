/*
 * Turns shortcut texts into keys and translates keys between UI Events codes, X keysyms and XKB
 * names. One table, built on first use and constant afterwards, backs the parser and both XKB
 * lookups, which scan it from the start. parse_shortcut cuts the text at each plus, reads the
 * leading pieces as modifiers and the last as the key, and copies the spelling from the table, so
 * differently written texts give equal results. key_text_of needs no table and works on the
 * keysym's number alone.
 */
#include "hotkeys/keys.hpp"

#include <array>
#include <vector>

#include "fennu/base/utf8.hpp"

namespace fennu::desktop::hotkeys {

namespace {

// One key in its three spellings. The xkb field may be empty, as it is for Fn, and
// key_for_xkb_name must not match on that.
struct KeyName {
    std::string code;
    uint32_t keysym;
    std::string xkb;
};

// The XKB names of the letter keys, row by row from the top, in US order.
constexpr std::array<std::string_view, 3> kLetterRows = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};

// The key's position: "AC01" is row C, first key.
std::string xkb_position(char row, std::size_t index) {
    // The index counts from 1 and is padded to two digits: row 'D' with 1 gives "AD01", with 10
    // "AD10".
    const std::string n = std::to_string(index);
    return std::string("A") + row + (n.size() < 2 ? "0" : "") + n;
}

// UI Events code names with their X keysyms on a US layout (the menu's accelerators) and the XKB
// names of their physical keys (the global grabs).
const std::vector<KeyName>& key_table() {
    // Built once, by the first caller. Because the table is static and const, the pointers from
    // key_of and the views from xkb_name_of stay valid after the call.
    static const std::vector<KeyName> table = [] {
        std::vector<KeyName> t;
        for (char c = 'A'; c <= 'Z'; ++c) {
            std::string xkb;
            // Rows count down from 'D' and columns up from 1: V is at index 3 of the third row, so
            // it becomes 'D' - 2 = 'B' and 3 + 1 = 4, "AB04".
            for (std::size_t row = 0; row < kLetterRows.size() && xkb.empty(); ++row)
                if (auto at = kLetterRows[row].find(c); at != std::string_view::npos)
                    xkb = xkb_position(static_cast<char>('D' - row), at + 1);
            t.push_back({std::string("Key") + c, static_cast<uint32_t>('a' + (c - 'A')), xkb});
        }
        // The 0 key sits to the right of 9, so it takes position 10: Digit4 is "AE04" but Digit0
        // is "AE10".
        for (char c = '0'; c <= '9'; ++c)
            t.push_back({std::string("Digit") + c, static_cast<uint32_t>(c),
                         xkb_position('E', c == '0' ? 10 : static_cast<std::size_t>(c - '0'))});
        // F keysyms run on without a gap: F1 is 0xffbe and F24 is 0xffbe + 23 = 0xffd5.
        for (int n = 1; n <= 24; ++n)
            t.push_back({"F" + std::to_string(n), static_cast<uint32_t>(0xffbe + n - 1),
                         std::string(n < 10 ? "FK0" : "FK") + std::to_string(n)});
        for (char c = '0'; c <= '9'; ++c)
            t.push_back({std::string("Numpad") + c, static_cast<uint32_t>(0xffb0 + (c - '0')),
                         std::string("KP") + c});
        // The size must equal the number of rows. A larger one would add entries with an empty
        // code, and key_of would then accept the empty key of "alt+".
        const std::array<KeyName, 43> fixed{{
            {"Space", 0x20, "SPCE"},
            {"Enter", 0xff0d, "RTRN"},
            {"Escape", 0xff1b, "ESC"},
            {"Tab", 0xff09, "TAB"},
            {"Backspace", 0xff08, "BKSP"},
            {"Delete", 0xffff, "DELE"},
            {"Insert", 0xff63, "INS"},
            {"Home", 0xff50, "HOME"},
            {"End", 0xff57, "END"},
            {"PageUp", 0xff55, "PGUP"},
            {"PageDown", 0xff56, "PGDN"},
            {"ArrowLeft", 0xff51, "LEFT"},
            {"ArrowUp", 0xff52, "UP"},
            {"ArrowRight", 0xff53, "RGHT"},
            {"ArrowDown", 0xff54, "DOWN"},
            {"Minus", 0x2d, "AE11"},
            {"Equal", 0x3d, "AE12"},
            {"BracketLeft", 0x5b, "AD11"},
            {"BracketRight", 0x5d, "AD12"},
            {"Backslash", 0x5c, "BKSL"},
            {"Semicolon", 0x3b, "AC10"},
            {"Quote", 0x27, "AC11"},
            {"Backquote", 0x60, "TLDE"},
            {"Comma", 0x2c, "AB08"},
            {"Period", 0x2e, "AB09"},
            {"Slash", 0x2f, "AB10"},
            {"NumpadAdd", 0xffab, "KPAD"},
            {"NumpadSubtract", 0xffad, "KPSU"},
            {"NumpadMultiply", 0xffaa, "KPMU"},
            {"NumpadDivide", 0xffaf, "KPDV"},
            {"NumpadDecimal", 0xffae, "KPDL"},
            {"NumpadEnter", 0xff8d, "KPEN"},
            {"PrintScreen", 0xff61, "PRSC"},
            {"Pause", 0xff13, "PAUS"},
            {"ScrollLock", 0xff14, "SCLK"},
            {"NumLock", 0xff7f, "NMLK"},
            {"ContextMenu", 0xff67, "COMP"},
            {"AltLeft", 0xffe9, "LALT"},
            {"AltRight", 0xffea, "RALT"},
            {"ControlLeft", 0xffe3, "LCTL"},
            {"ControlRight", 0xffe4, "RCTL"},
            {"MetaLeft", 0xffeb, "LWIN"},
            {"MetaRight", 0xffec, "RWIN"},
        }};
        t.insert(t.end(), fixed.begin(), fixed.end());
        t.push_back({"ShiftLeft", 0xffe1, "LFSH"});
        t.push_back({"ShiftRight", 0xffe2, "RTSH"});
        t.push_back({"CapsLock", 0xffe5, "CAPS"});
        t.push_back({"Fn", 0, ""});
        return t;
    }();
    return table;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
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
    // The "command or control" spellings give Super here, not Control.
    if (w == "super" || w == "cmd" || w == "command" || w == "cmdorctrl" || w == "cmdorcontrol" ||
        w == "commandorctrl" || w == "commandorcontrol")
        return kSuper;
    return std::nullopt;
}

// The code names in any case, and the usual shorter spellings of the accelerator syntax.
const KeyName* key_of(std::string_view word) {
    std::string w = lower(word);
    // A lone letter or digit gets the prefix of its code: "V" becomes "keyv" and matches KeyV. "4"
    // means Digit4, so a numpad key has to be written out as "Numpad4".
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
    // Codes are lowered for the comparison only; the entry returned keeps the table's spelling. An
    // unknown or empty word gives null.
    for (const KeyName& k : key_table())
        if (lower(k.code) == w) return &k;
    return nullptr;
}

// Compares in exact case, so it expects a code taken from the table, not the user's text.
bool is_modifier_or_lock(std::string_view code) {
    for (std::string_view refused :
         {"AltLeft", "AltRight", "ControlLeft", "ControlRight", "MetaLeft", "MetaRight",
          "ShiftLeft", "ShiftRight", "CapsLock", "Fn"})
        if (code == refused) return true;
    return false;
}

}  // namespace

// The fixed order gives one text per combination: "Alt+Shift+space" parses and comes back as
// "shift+alt+Space", which parse_shortcut reads to the same key.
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
    // Runs once per piece and stops after the one with no plus behind it. There `plus - start` is
    // a huge count, which substr cuts to the rest of the text. A trailing plus leaves an empty
    // last piece, which key_of refuses.
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        pieces.push_back(base::utf8::trim(text.substr(start, plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    ShortcutKey key;
    // A repeated modifier just sets its bit again, while an empty piece, as in "alt++K", is no
    // modifier and fails the whole text.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto modifier = modifier_of(pieces[i]);
        if (!modifier) return std::nullopt;
        key.modifiers |= *modifier;
    }
    const KeyName* named = key_of(pieces.back());
    if (!named) return std::nullopt;
    // Shift alone does not count: "shift+KeyA" is refused, "shift+alt+KeyA" is accepted.
    if (!(key.modifiers & (kAlt | kControl | kSuper))) return std::nullopt;
    if (is_modifier_or_lock(named->code)) return std::nullopt;
    key.code = named->code;
    key.keysym = named->keysym;
    return key;
}

std::optional<std::string> key_text_of(uint32_t keysym) {
    // Latin-1 keysyms are their code points; the rest of Unicode is offset by 0x01000000.
    uint32_t cp = 0;
    // Leaves out the space, the control codes and the no-break space 0xa0. Keysyms such as Enter's
    // 0xff0d fall in neither range and leave cp at 0.
    if ((keysym >= 0x21 && keysym <= 0x7e) || (keysym >= 0xa1 && keysym <= 0xff))
        cp = keysym;
    else if (keysym >= 0x010000a1 && keysym <= 0x0110ffff)
        cp = keysym - 0x01000000;
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    std::string out;
    // Each branch writes all bytes but the last, which the shared line at the end adds. For 0xe9
    // that is 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
    if (cp < 0x800) {
        if (cp < 0x80) return std::string(1, static_cast<char>(cp));
        out += static_cast<char>(0xc0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    }
    out += static_cast<char>(0x80 | (cp & 0x3f));
    return out;
}

std::string_view xkb_name_of(std::string_view code) {
    for (const KeyName& k : key_table())
        if (k.code == code) return k.xkb;
    return {};
}

// The modifiers are passed through unchecked. An empty name is refused because it would otherwise
// match Fn.
std::optional<ShortcutKey> key_for_xkb_name(uint8_t modifiers, std::string_view xkb) {
    for (const KeyName& k : key_table())
        if (k.xkb == xkb && !xkb.empty()) return ShortcutKey{modifiers, k.code, k.keysym};
    return std::nullopt;
}

}  // namespace fennu::desktop::hotkeys
