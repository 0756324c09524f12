#pragma once
// The text form of a global shortcut: modifier words and one key named by its UI Events code,
// joined by "+", and the parsed key that the registrar and the menu use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennu::desktop::hotkeys {

enum Modifier : uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

inline constexpr std::size_t kMaxShortcutChars = 64;

struct ShortcutKey {
    uint8_t modifiers = 0;  // Modifier bits
    std::string code;       // the key's UI Events code, as the table spells it
    uint32_t keysym = 0;    // the X keysym of that key on a US layout, for the menu
    bool operator==(const ShortcutKey&) const = default;

    // Modifiers in the order shift, control, alt, super, then the code.
    std::string canonical() const;
};

// Nothing for the empty text, more than 64 characters, a text that does not parse, no Alt,
// Control or Super, or a modifier or lock key as the key.
std::optional<ShortcutKey> parse_shortcut(std::string_view text);

// The character a keysym types, as UTF-8; none for a key that types no visible character.
std::optional<std::string> key_text_of(uint32_t keysym);

// The XKB name of the physical key a code names ("KeyZ" is "AB01" in every layout), which the
// X layer grabs; empty for codes not in the table.
std::string_view xkb_name_of(std::string_view code);

// The key of that XKB name, as the X layer reports it back; none for keys not in the table.
std::optional<ShortcutKey> key_for_xkb_name(uint8_t modifiers, std::string_view xkb);

}  // namespace fennu::desktop::hotkeys
