#pragma once
// The five global shortcuts: their defaults and settings keys, the cache of stored texts, the
// commands that read and change them, and the handler that turns a press or release into an
// action. The operating system's side is a `Registrar`.

#include <array>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "bridge/command_args.hpp"
#include "fennu/base/poison.hpp"
#include "hotkeys/keys.hpp"

namespace fennu::desktop::hotkeys {

using ShortcutAction = bridge::ShortcutAction;

struct ActionInfo {
    ShortcutAction action;
    std::string_view json_name;
    std::string_view debug_name;
    std::string_view settings_key;
    std::string_view default_text;
};

inline constexpr std::array<ActionInfo, 5> kActions{{
    {ShortcutAction::quickSearch, "quickSearch", "QuickSearch", "shortcut.quick_search",
     "alt+shift+Space"},
    {ShortcutAction::captureRegion, "captureRegion", "CaptureRegion", "shortcut.capture_region",
     "control+alt+Digit4"},
    {ShortcutAction::captureWindow, "captureWindow", "CaptureWindow", "shortcut.capture_window",
     "control+alt+Digit3"},
    {ShortcutAction::voiceNote, "voiceNote", "VoiceNote", "shortcut.voice_note",
     "control+alt+KeyV"},
    {ShortcutAction::privacyMode, "privacyMode", "PrivacyMode", "shortcut.privacy_mode",
     "control+alt+super+KeyP"},
}};

const ActionInfo& info_of(ShortcutAction action);

// The system's global-shortcut facility.
class Registrar {
  public:
    virtual ~Registrar() = default;
    // Fails when the system or another client already holds the combination.
    virtual std::expected<void, std::string> register_key(const ShortcutKey& key) = 0;
    virtual void unregister_key(const ShortcutKey& key) = 0;
    virtual bool is_registered(const ShortcutKey& key) const = 0;
    // The keysym the key of `code` types in the keyboard's current layout; none where unknown.
    virtual std::optional<uint32_t> keysym_of(std::string_view code) const {
        (void)code;
        return std::nullopt;
    }
    // Runs `changed` on any thread each time keys may type something else (another layout or
    // active group); empty stops it.
    virtual void on_layout_change(std::function<void()> changed) { (void)changed; }
};

// Where there is no X display: every registration is refused.
class UnsupportedRegistrar final : public Registrar {
  public:
    std::expected<void, std::string> register_key(const ShortcutKey&) override {
        return std::unexpected("global shortcuts are not supported without X11");
    }
    void unregister_key(const ShortcutKey&) override {}
    bool is_registered(const ShortcutKey&) const override { return false; }
};

class Shortcuts {
  public:
    // `state` and `registrar` outlive this. `quick_search_changed` runs after a new quick-search
    // shortcut was stored (the menu shows it as an accelerator).
    Shortcuts(
        app::AppState& state, Registrar& registrar,
        std::function<void()> quick_search_changed = [] {});

    std::optional<ShortcutKey> shortcut_for_action(ShortcutAction action);
    void remember_shortcut(ShortcutAction action, std::optional<std::string> text);

    // {"state": "saved", "shortcut": …} | {"state": "invalid"} | {"state": "unavailable"}.
    // Null or the empty text switches the action off.
    nlohmann::ordered_json set_shortcut(ShortcutAction action,
                                        const std::optional<std::string>& text);
    // The five actions' current keys in canonical form, null where switched off, and under
    // "keyText" what each of their keys types in the current layout, where the registrar knows.
    nlohmann::ordered_json shortcuts();
    // The first action, in table order, whose current key is `fired`.
    std::optional<ShortcutAction> action_for(const ShortcutKey& fired);
    // Set-up: each action's key registered in order; a refusal is logged.
    void register_all();

    Registrar& registrar() { return registrar_; }

  private:
    app::AppState& state_;
    Registrar& registrar_;
    std::function<void()> quick_search_changed_;
    base::PoisonableMutex<std::vector<std::pair<ShortcutAction, std::optional<std::string>>>>
        cache_;
};

// What the shortcuts do.
struct ShortcutHandlers {
    std::function<void()> toggle_quick_search = [] {};
    std::function<void(bridge::CaptureMode)> begin_capture = [](auto) {};
    std::function<void()> voice_note_pressed = [] {};
    std::function<void()> voice_note_released = [] {};
    std::function<void()> toggle_privacy_mode = [] {};
};

// Presses act for every action; releases only end a held voice note.
void on_global_shortcut(Shortcuts& shortcuts, const ShortcutKey& fired, bool pressed,
                        const ShortcutHandlers& handlers);

}  // namespace fennu::desktop::hotkeys
