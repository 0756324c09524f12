/*
 * Keeps each action's shortcut in step between the settings, a cache of stored texts and the
 * registrar. shortcut_for_action is the one place that decides an action's current key, and
 * listing, set-up, matching a fired key and the clash check all go through it. set_shortcut
 * registers the new key first, then saves, then updates the cache and lets the old key go, so a
 * failure on the way leaves the old key in force.
 */
#include "hotkeys/shortcuts.hpp"

#include "fennu/core/settings.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::hotkeys {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::hotkeys";

nlohmann::ordered_json state_reply(std::string_view word) {
    nlohmann::ordered_json out;
    out["state"] = word;
    return out;
}

}  // namespace

// Indexes by the enum's value, so kActions must list the actions in the order of their values.
const ActionInfo& info_of(ShortcutAction action) {
    return kActions[static_cast<std::size_t>(action)];
}

Shortcuts::Shortcuts(app::AppState& state, Registrar& registrar,
                     std::function<void()> quick_search_changed)
    : state_(state),
      registrar_(registrar),
      quick_search_changed_(std::move(quick_search_changed)) {}

// Replaces the action's entry, keeping one per action. No text means nothing is stored and the
// default applies; an empty text means switched off. Without the lock the cache is left as it was.
void Shortcuts::remember_shortcut(ShortcutAction action, std::optional<std::string> text) {
    auto cache = cache_.lock();
    if (!cache) return;
    std::erase_if(**cache, [action](const auto& entry) { return entry.first == action; });
    (*cache)->emplace_back(action, std::move(text));
}

std::optional<ShortcutKey> Shortcuts::shortcut_for_action(ShortcutAction action) {
    const ActionInfo& info = info_of(action);
    // The outer optional says whether the cache has an entry, the inner one whether a text was
    // stored.
    std::optional<std::optional<std::string>> found;
    if (auto cache = cache_.lock()) {
        for (const auto& [a, text] : **cache)
            if (a == action) found = text;
    }
    if (!found) {
        std::optional<std::string> stored;
        {
            auto access = state_.lock_library();
            // Returns before remember_shortcut, so the default is not cached and a later call can
            // still read the stored setting once the library is open.
            if (!access || !**access) return parse_shortcut(info.default_text);
            if (auto read = core::get_setting(***access, info.settings_key)) stored = *read;
        }
        remember_shortcut(action, stored);
        found = std::move(stored);
    }
    if (!*found) return parse_shortcut(info.default_text);
    // Only the empty text switches an action off; a stored text that no longer parses falls back
    // to the default below.
    if ((*found)->empty()) return std::nullopt;
    if (auto key = parse_shortcut(**found)) return key;
    return parse_shortcut(info.default_text);
}

nlohmann::ordered_json Shortcuts::set_shortcut(ShortcutAction action,
                                               const std::optional<std::string>& text) {
    std::optional<ShortcutKey> next;
    if (text && !text->empty()) {
        next = parse_shortcut(*text);
        if (!next) return state_reply("invalid");
        // The action itself is skipped so that its present key can be set again. `next` holds a
        // key here, so actions that are switched off cannot clash.
        for (const ActionInfo& other : kActions) {
            if (other.action == action) continue;
            if (shortcut_for_action(other.action) == next) return state_reply("unavailable");
        }
    }
    std::optional<ShortcutKey> old = shortcut_for_action(action);
    // A key the registrar does not hold counts as no old key. Setting the same text again then
    // tries to register it, and nothing is released that was not held.
    if (old && !registrar_.is_registered(*old)) old.reset();
    bool registered_new = false;
    if (next && next != old) {
        if (auto r = registrar_.register_key(*next); !r) return state_reply("unavailable");
        registered_new = true;
    }
    const std::string stored = next ? next->canonical() : std::string();
    bool saved = false;
    {
        auto access = state_.lock_library();
        if (access && **access) {
            if (auto r = core::set_setting(***access, info_of(action).settings_key, stored))
                saved = true;
            else
                log::error(kLogTarget, "shortcut could not be saved",
                           {{"error", r.error().message()}});
        }
    }
    if (!saved) {
        // Takes back only a registration made by this call; a key that was already held stays.
        if (registered_new) registrar_.unregister_key(*next);
        return state_reply("unavailable");
    }
    remember_shortcut(action, stored);
    if (old && old != next) registrar_.unregister_key(*old);
    // Runs after the cache has the new text, so a callback that asks for the shortcut gets the new
    // one.
    if (action == ShortcutAction::quickSearch) quick_search_changed_();
    auto out = state_reply("saved");
    out["shortcut"] = next ? nlohmann::ordered_json(stored) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json Shortcuts::shortcuts() {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    nlohmann::ordered_json texts = nlohmann::ordered_json::object();
    for (const ActionInfo& info : kActions) {
        auto key = shortcut_for_action(info.action);
        out[std::string(info.json_name)] =
            key ? nlohmann::ordered_json(key->canonical()) : nlohmann::ordered_json(nullptr);
        if (!key) continue;
        // Keyed by code, not by action. Keys with an unknown keysym or no visible character are
        // left out, and without any entry "keyText" is missing altogether.
        if (auto sym = registrar_.keysym_of(key->code))
            if (auto text = key_text_of(*sym)) texts[key->code] = *text;
    }
    if (!texts.empty()) out["keyText"] = std::move(texts);
    return out;
}

std::optional<ShortcutAction> Shortcuts::action_for(const ShortcutKey& fired) {
    // Equality covers modifiers, code and keysym, so `fired` must carry the table's keysym, as
    // key_for_xkb_name supplies it.
    for (const ActionInfo& info : kActions)
        if (shortcut_for_action(info.action) == fired) return info.action;
    return std::nullopt;
}

void Shortcuts::register_all() {
    for (const ActionInfo& info : kActions) {
        auto key = shortcut_for_action(info.action);
        if (!key) continue;
        // A refusal does not stop the loop, so the remaining actions still get their keys.
        if (auto r = registrar_.register_key(*key); !r)
            log::warn(kLogTarget, "a shortcut is unavailable",
                      {{"error", r.error()}, {"action", std::string(info.debug_name)}});
    }
}

void on_global_shortcut(Shortcuts& shortcuts, const ShortcutKey& fired, bool pressed,
                        const ShortcutHandlers& handlers) {
    auto action = shortcuts.action_for(fired);
    if (!action) return;
    switch (*action) {
        case ShortcutAction::quickSearch:
            if (pressed) handlers.toggle_quick_search();
            break;
        case ShortcutAction::captureRegion:
            if (pressed) handlers.begin_capture(bridge::CaptureMode::region);
            break;
        case ShortcutAction::captureWindow:
            if (pressed) handlers.begin_capture(bridge::CaptureMode::window);
            break;
        case ShortcutAction::voiceNote:
            if (pressed)
                handlers.voice_note_pressed();
            else
                handlers.voice_note_released();
            break;
        case ShortcutAction::privacyMode:
            if (pressed) handlers.toggle_privacy_mode();
            break;
    }
}

}  // namespace fennu::desktop::hotkeys
