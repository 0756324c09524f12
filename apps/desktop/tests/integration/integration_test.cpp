// Desktop integration over a fake registrar and a fake desktop shell: shortcut texts and their
// commands, the menus' texts and entries, menu events, privacy mode and hold-to-talk.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "fennu/core/settings.hpp"
#include "integration/integration.hpp"
#include "voice/voice_fixture.hpp"

namespace fennu::desktop::integration {
namespace {

using namespace std::chrono_literals;
using hotkeys::parse_shortcut;
using hotkeys::ShortcutAction;
using hotkeys::ShortcutKey;
using nlohmann::ordered_json;

// Registrations as a set; combinations in `held` belong to someone else.
struct FakeRegistrar final : hotkeys::Registrar {
    // Kept in registration order, so a test can compare the whole sequence. Nothing removes
    // duplicates on insertion: registering one key twice leaves two entries, and a single
    // unregister takes both away.
    std::vector<std::string> registered;
    std::set<std::string> held;
    // Logs each attempt to register or unregister, refused ones included. Queries such as
    // is_registered are not logged, so an empty list means that no grab was tried or dropped.
    std::vector<std::string> calls;
    std::expected<void, std::string> register_key(const ShortcutKey& key) override {
        calls.push_back("register " + key.canonical());
        // The attempt is already logged at this point, so a held key shows up in `calls` but not
        // in `registered`.
        if (held.contains(key.canonical())) return std::unexpected("unavailable");
        registered.push_back(key.canonical());
        return {};
    }
    void unregister_key(const ShortcutKey& key) override {
        calls.push_back("unregister " + key.canonical());
        std::erase(registered, key.canonical());
    }
    bool is_registered(const ShortcutKey& key) const override {
        return std::find(registered.begin(), registered.end(), key.canonical()) != registered.end();
    }
    // Empty by default, so in a test that sets no layout every lookup finds nothing and the
    // shortcuts show only their own key names. std::less<> lets find() take the string_view
    // without building a string.
    std::map<std::string, uint32_t, std::less<>> layout;  // code -> keysym, where known
    std::optional<uint32_t> keysym_of(std::string_view code) const override {
        auto it = layout.find(code);
        return it == layout.end() ? std::nullopt : std::optional(it->second);
    }
    std::function<void()> layout_changed;
    // Keeps the last callback only. A test plays the user's layout switch by changing `layout`
    // first and then calling layout_changed itself.
    void on_layout_change(std::function<void()> changed) override {
        layout_changed = std::move(changed);
    }
};

// Writes down what the desktop is asked to do. `calls` gives the order and number of requests,
// while `menu` and `tray` hold the last full build as text. The privacy-settings query is answered
// without being logged.
struct FakeShell final : DesktopShell {
    std::vector<std::string> calls;
    std::string menu;
    std::string tray;
    void install_app_menu(const std::vector<MenuEntry>& entries) override {
        calls.push_back("install menu");
        menu = dump_menu(entries);
    }
    void show_tray(const TrayModel& model) override {
        calls.push_back("show tray");
        // The icon and tooltip follow the dumped entries on a line of their own, so one string
        // comparison covers the whole tray, as in "fennu-paused Paused" at the end of the expected
        // text.
        tray = dump_menu(model.entries) + model.icon + " " + model.tooltip;
    }
    // Leaves `tray` as it was, so a refresh can be told from a rebuild. It reads entries[0] as the
    // privacy item, which needs a model with at least one entry and that item in first place.
    void refresh_tray(const TrayModel& model) override {
        calls.push_back("refresh tray " + model.icon + " " + model.tooltip +
                        (model.entries[0].checked ? " checked" : ""));
    }
    bool open_uri(std::string_view uri) override {
        calls.push_back("open " + std::string(uri));
        return true;
    }
    bool can_open_privacy_settings() override { return settings_program; }
    void toggle_quick_search() override { calls.push_back("toggle quick search"); }
    void show_about() override { calls.push_back("about"); }
    bool settings_program = false;
    void send_page_command(std::string_view kind) override {
        calls.push_back("command " + std::string(kind));
    }
    void quit() override { calls.push_back("quit"); }
};

// Exists only to be a base class. VoiceFixture's constructor takes the recorder, and a plain
// member of the test class would not be constructed yet at that moment.
struct Holder {
    std::shared_ptr<voice::testing::FakeRecorder> recorder =
        std::make_shared<voice::testing::FakeRecorder>();
};

// The order of the bases matters: they are constructed as listed, so Holder has made the recorder
// before VoiceFixture receives it. Swapping the two would pass on a shared_ptr that does not exist
// yet.
class IntegrationTest : public ::testing::Test, public Holder, public voice::testing::VoiceFixture {
  protected:
    IntegrationTest() : VoiceFixture(recorder) {
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // fixture's `voice` but never deletes it. The fixture keeps the ownership, so this pointer
        // must not be used after the fixture is gone.
        app.voice = std::shared_ptr<voice::Voice>(std::shared_ptr<voice::Voice>{}, &voice);
        IntegrationSeams seams;
        // Makes a callback that appends its own name to `effects`. The name is captured by value
        // because the callback outlives this constructor, and the order of the entries is the
        // order in which the seams were called.
        auto note = [this](std::string what) { return [this, what] { effects.push_back(what); }; };
        seams.privacy.discard_frame = note("discard frame");
        seams.privacy.hide_capture_picker = note("hide picker");
        seams.privacy.hide_toast = note("hide toast");
        // Records the call and also really drops the recording, so the privacy test can check both
        // that the step ran in its place and that no recording is left.
        seams.privacy.discard_recording = [this] {
            effects.push_back("discard recording");
            voice.dictation->discard_recording();
        };
        seams.privacy.hide_recorder = note("hide recorder");
        seams.privacy.rescan_watcher = note("rescan");
        // Time stands still unless a test moves `clock`, so holds of 0.2 s or 5 s take no real
        // waiting and cannot vary with the load on the machine.
        seams.hold.now = [this] { return clock; };
        // Asks at the moment of each press rather than keeping a copy, so a test that switches
        // privacy mode midway sees the next press refused.
        seams.hold.privacy_paused = [this] { return app.privacy->paused(); };
        seams.hold.show_paused_toast = note("paused toast");
        // Starts a real voice note against the fake recorder, which is why the hold tests can look
        // at held_recording() and at the recorder's count of starts.
        seams.hold.start_note = [this] {
            effects.push_back("start note");
            voice::begin_voice_note(voice, *app.state);
        };
        seams.begin_capture = [this](bridge::CaptureMode m) {
            effects.push_back(m == bridge::CaptureMode::region ? "capture region"
                                                               : "capture window");
        };
        seams.show_main_window = note("show main");
        desktop = std::make_unique<Integration>(app, runtime, registrar, shell, std::move(seams));
    }

    // Two kinds of empty matter here: nullopt means the key has no row, while "" is a stored row.
    // For shortcuts the first reads as the default and the second as switched off. A library that
    // cannot be locked or read makes value() throw, which fails the test.
    std::optional<std::string> setting(std::string_view key) {
        auto access = app.state->lock_library().value();
        return core::get_setting(**access, key).value();
    }
    // Counts over the whole table, so the result is a running total for the test and not the
    // number added by the last step.
    int64_t audits(std::string_view event) {
        auto access = app.state->lock_library().value();
        return (*access)
            ->conn()
            .query_int64("SELECT count(*) FROM audit_events WHERE event = '" + std::string(event) +
                         "'")
            .value();
    }
    // What was posted to the library's worker has run, then what it posted to the main thread.
    void settle() {
        // The wait has to come first: draining the main tasks earlier could miss one that the
        // worker had yet to post. Needed after actions that go through the worker, such as the
        // tray's privacy item.
        std::promise<void> ran;
        auto done = ran.get_future();
        runtime.on_library_worker([&ran] { ran.set_value(); });
        done.wait();
        runtime.run_main_tasks();
    }
    ordered_json set(ShortcutAction action, std::optional<std::string> text) {
        return desktop->shortcuts().set_shortcut(action, text);
    }

    FakeRegistrar registrar;
    FakeShell shell;
    std::vector<std::string> effects;
    voice::Instant clock{};
    // Declared last so that it is destroyed first among these members. Its seams refer to
    // `effects` and `clock`, and it was given the registrar and the shell, so those have to
    // outlive it.
    std::unique_ptr<Integration> desktop;
};

// Covers which texts are accepted and the single form they are stored in: modifiers in the order
// shift, control, alt, super, then the key's code.
TEST(ShortcutText, ParsingAndCanonicalForms) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    // A missing canonical form means the text is refused. Shift alone is not enough of a modifier,
    // a modifier or a lock key cannot be the main key, and an empty part between two plus signs
    // spoils the text. Padding counts towards the length: the last row has 8 + 52 + 4 = 64
    // characters and still parses, and the row before it is longer.
    const std::vector<Case> cases = {
        {"alt+shift+Space", "shift+alt+Space"},
        {"shift+alt+Space", "shift+alt+Space"},
        {" ALT + Shift + space ", "shift+alt+Space"},
        {"control+alt+Digit4", "control+alt+Digit4"},
        {"control+alt+super+KeyP", "control+alt+super+KeyP"},
        {"option+ctrl+k", "control+alt+KeyK"},
        {"CmdOrCtrl+Up", "super+ArrowUp"},
        {"commandorcontrol+F5", "super+F5"},
        {"super+Escape", "super+Escape"},
        {"", std::nullopt},
        {"shift+KeyV", std::nullopt},
        {"KeyV", std::nullopt},
        {"control+ShiftLeft", std::nullopt},
        {"control+CapsLock", std::nullopt},
        {"alt+Fn", std::nullopt},
        {"control+alt", std::nullopt},
        {"control++KeyV", std::nullopt},
        {"hyper+KeyV", std::nullopt},
        {"control+NoSuchKey", std::nullopt},
        {"control+" + std::string(56, ' ') + "KeyV", std::nullopt},    // 65 characters
        {"control+" + std::string(52, ' ') + "KeyV", "control+KeyV"},  // 64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto key = parse_shortcut(c.text);
        // An ASSERT because the lines below dereference both sides: once the two agree on having a
        // value, a parsed key implies an expected text.
        ASSERT_EQ(key.has_value(), c.canonical.has_value());
        if (key) {
            EXPECT_EQ(key->canonical(), *c.canonical);
        }
    }
    // Equality is on the parsed key, not on the text it came from, which is what lets a conflict
    // be found when the case and order differ.
    EXPECT_EQ(parse_shortcut("alt+shift+space"), parse_shortcut("shift+alt+Space"));
    EXPECT_NE(parse_shortcut("alt+shift+Space"), parse_shortcut("control+shift+Space"));
}

// Codes name physical keys: the X layer grabs them by their XKB names, whatever the layout types.
TEST(ShortcutKeys, CodesNameTheirPhysicalKeys) {
    // An empty second value stands for a code with no XKB name. Letters follow the position on the
    // board: KeyQ opens the row AD and KeyP, ten keys along, is AD10.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KeyQ", "AD01"},   {"KeyY", "AD06"},   {"KeyP", "AD10"},      {"KeyA", "AC01"},
        {"KeyL", "AC09"},   {"KeyZ", "AB01"},   {"KeyM", "AB07"},      {"Digit1", "AE01"},
        {"Digit9", "AE09"}, {"Digit0", "AE10"}, {"F1", "FK01"},        {"F12", "FK12"},
        {"F24", "FK24"},    {"Numpad0", "KP0"}, {"Space", "SPCE"},     {"Backslash", "BKSL"},
        {"Minus", "AE11"},  {"Quote", "AC11"},  {"Backquote", "TLDE"}, {"Fn", ""},
        {"NoSuchKey", ""},
    };
    for (const auto& [code, xkb] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(hotkeys::xkb_name_of(code), xkb);
        // Goes back from the name to a code and must land where it started. KeyA gives AC01, and
        // AC01 with control gives a shortcut whose code is KeyA again. An empty name has to give
        // no key at all.
        auto back = hotkeys::key_for_xkb_name(hotkeys::kControl, xkb);
        ASSERT_EQ(back.has_value(), !xkb.empty());
        if (back) {
            EXPECT_EQ(back->code, code);
        }
    }

    // Every key the shortcut texts accept has a name the X server's keycode table knows.
    std::ifstream file("/usr/share/X11/xkb/keycodes/evdev");
    // Placed after the round trips, so those have already run on a machine that lacks the table.
    // Only the comparison with the installed names is skipped.
    if (!file) GTEST_SKIP() << "no XKB keycode table (xkb-data)";
    const std::string evdev{std::istreambuf_iterator<char>(file), {}};
    // Written out by hand, so a code newly accepted by the parser is not checked until it is added
    // here.
    std::vector<std::string> codes;
    for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) {
        codes.push_back(std::string("Digit") + c);
        codes.push_back(std::string("Numpad") + c);
    }
    for (int n = 1; n <= 24; ++n) codes.push_back("F" + std::to_string(n));
    for (const char* code : {"Space",
                             "Enter",
                             "Escape",
                             "Tab",
                             "Backspace",
                             "Delete",
                             "Insert",
                             "Home",
                             "End",
                             "PageUp",
                             "PageDown",
                             "ArrowLeft",
                             "ArrowUp",
                             "ArrowRight",
                             "ArrowDown",
                             "Minus",
                             "Equal",
                             "BracketLeft",
                             "BracketRight",
                             "Backslash",
                             "Semicolon",
                             "Quote",
                             "Backquote",
                             "Comma",
                             "Period",
                             "Slash",
                             "NumpadAdd",
                             "NumpadSubtract",
                             "NumpadMultiply",
                             "NumpadDivide",
                             "NumpadDecimal",
                             "NumpadEnter",
                             "PrintScreen",
                             "Pause",
                             "ScrollLock",
                             "NumLock",
                             "ContextMenu"})
        codes.push_back(code);
    std::set<std::string> names;
    for (const std::string& code : codes) {
        SCOPED_TRACE(code);
        // The prefix is needed because the parser refuses most of these keys without a modifier.
        // ASSERT stops at the first code that does not parse, and the trace names it.
        ASSERT_TRUE(parse_shortcut("control+" + code));
        const std::string name(hotkeys::xkb_name_of(code));
        // Searched with its angle brackets, the way the table writes key names, so a short name
        // cannot match as part of a longer one.
        EXPECT_NE(evdev.find("<" + name + ">"), std::string::npos);
        // insert() reports false for a name already seen. Two codes with one name would grab the
        // same physical key, and the shortcuts on them could not be told apart.
        EXPECT_TRUE(names.insert(name).second) << "two codes on one key";
    }
}

// The page labels a key by what it types in the layout in force: on QWERTZ the key of KeyZ is Y.
TEST_F(IntegrationTest, TheTableNamesWhatEachKeyTypesInTheCurrentLayout) {
    // Only keys used by a current shortcut are listed. KeyV is in the layout, but voice note moves
    // from it to KeyZ, so it drops out; KeyZ gives 0x79, which is y, and Digit4 comes from the
    // region capture default. Space is in use and in the layout, yet gets no label.
    registrar.layout = {{"KeyZ", 0x79}, {"Digit4", 0x34}, {"KeyV", 0x76}, {"Space", 0x20}};
    ASSERT_EQ(
        desktop->shortcuts().set_shortcut(ShortcutAction::voiceNote, "control+alt+KeyZ")["state"],
        "saved");
    EXPECT_EQ(desktop->shortcuts().shortcuts()["keyText"].dump(), R"({"Digit4":"4","KeyZ":"y"})");
    // With no key known to the layout the field is left out rather than sent as an empty object.
    // The layout is asked again on each call, so the earlier labels do not linger.
    registrar.layout.clear();
    EXPECT_FALSE(desktop->shortcuts().shortcuts().contains("keyText"));
}

TEST_F(IntegrationTest, AFreshLibraryReadsTheDefaultsAndSetUpRegistersThem) {
    // The comparison is on the dumped text, so it pins the order of the actions as well as their
    // default keys.
    EXPECT_EQ(desktop->shortcuts().shortcuts().dump(),
              R"({"quickSearch":"shift+alt+Space","captureRegion":"control+alt+Digit4",)"
              R"("captureWindow":"control+alt+Digit3","voiceNote":"control+alt+KeyV",)"
              R"("privacyMode":"control+alt+super+KeyP"})");
    // One default belongs to another program. The refusal must not stop the rest: the other four
    // are still registered, in the order of the actions.
    registrar.held.insert("control+alt+KeyV");
    desktop->shortcuts().register_all();
    EXPECT_EQ(registrar.registered,
              (std::vector<std::string>{"shift+alt+Space", "control+alt+Digit4",
                                        "control+alt+Digit3", "control+alt+super+KeyP"}));
}

TEST_F(IntegrationTest, SetShortcutOutcomes) {
    desktop->shortcuts().register_all();
    struct Case {
        ShortcutAction action;
        std::optional<std::string> text;
        std::string reply;
    };
    // All of these must be turned down before the registrar is asked. The row of x's makes 8 + 57
    // = 65 characters. The last row is a valid key that another action already has, so its answer
    // is unavailable and not invalid.
    const std::vector<Case> cases = {
        {ShortcutAction::voiceNote, "shift+KeyV", R"({"state":"invalid"})"},
        {ShortcutAction::voiceNote, "KeyV", R"({"state":"invalid"})"},
        {ShortcutAction::voiceNote, "control+ShiftLeft", R"({"state":"invalid"})"},
        {ShortcutAction::voiceNote, "control+" + std::string(57, 'x'), R"({"state":"invalid"})"},
        // Equal to quick search's key, whatever the case and order.
        {ShortcutAction::captureWindow, "alt+shift+space", R"({"state":"unavailable"})"},
    };
    for (const Case& c : cases) {
        // Dereferences the text, so each row of this table needs one. Switching off with null is
        // tried separately further down.
        SCOPED_TRACE(*c.text);
        registrar.calls.clear();
        EXPECT_EQ(set(c.action, c.text).dump(), c.reply);
        EXPECT_TRUE(registrar.calls.empty());
    }
    // No row at all, rather than a row with the default in it: the refused attempts wrote nothing.
    EXPECT_EQ(setting("shortcut.voice_note"), std::nullopt);

    // The action's own key: saved, nothing registered or given back.
    registrar.calls.clear();
    EXPECT_EQ(set(ShortcutAction::voiceNote, "alt+control+KeyV").dump(),
              R"({"state":"saved","shortcut":"control+alt+KeyV"})");
    EXPECT_TRUE(registrar.calls.empty());

    // A new key: the new one registered, stored canonical, the old one given back.
    registrar.calls.clear();
    EXPECT_EQ(set(ShortcutAction::voiceNote, "ctrl+shift+KeyM").dump(),
              R"({"state":"saved","shortcut":"shift+control+KeyM"})");
    // The order is the point: the new key is taken before the old one is let go. Were it the other
    // way round, a refused registration would leave the action with no key.
    EXPECT_EQ(registrar.calls, (std::vector<std::string>{"register shift+control+KeyM",
                                                         "unregister control+alt+KeyV"}));
    EXPECT_EQ(setting("shortcut.voice_note"), "shift+control+KeyM");

    // Held by another program: unavailable, the old key kept.
    registrar.held.insert("control+alt+KeyJ");
    EXPECT_EQ(set(ShortcutAction::voiceNote, "control+alt+KeyJ").dump(),
              R"({"state":"unavailable"})");
    EXPECT_TRUE(registrar.is_registered(*parse_shortcut("shift+control+KeyM")));
    EXPECT_EQ(setting("shortcut.voice_note"), "shift+control+KeyM");

    // Switched off by null or by the empty text.
    for (std::optional<std::string> off :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_EQ(set(ShortcutAction::voiceNote, off).dump(),
                  R"({"state":"saved","shortcut":null})");
        // Off is stored as an empty row, not by deleting the row, because a missing row would read
        // as the default again. The second round switches off an action that is already off and is
        // still answered with saved.
        EXPECT_EQ(setting("shortcut.voice_note"), "");
        EXPECT_EQ(desktop->shortcuts().shortcuts()["voiceNote"], nullptr);
    }
    EXPECT_FALSE(registrar.is_registered(*parse_shortcut("shift+control+KeyM")));
}

// Registration succeeds here and only the storing fails, so set_shortcut has to undo a grab it
// already made.
TEST_F(IntegrationTest, AFailedStoreGivesTheNewKeyBackAndKeepsTheOld) {
    desktop->shortcuts().register_all();
    (void)desktop->shortcuts().shortcuts();  // cached while the library is open
    {
        auto access = app.state->lock_library().value();
        // Empties the library behind the lock, so the write that follows finds nothing to write
        // to. The enclosing block ends the access before set_shortcut needs the library.
        access->reset();  // the library closes
    }
    // The key itself was free. The page gets the same answer as for a key held elsewhere, although
    // the cause is the store.
    EXPECT_EQ(set(ShortcutAction::captureRegion, "control+alt+KeyR").dump(),
              R"({"state":"unavailable"})");
    EXPECT_FALSE(registrar.is_registered(*parse_shortcut("control+alt+KeyR")));
    EXPECT_TRUE(registrar.is_registered(*parse_shortcut("control+alt+Digit4")));
    EXPECT_EQ(desktop->shortcuts().shortcuts()["captureRegion"], "control+alt+Digit4");
}

TEST_F(IntegrationTest, StoredRowsAndAClosedLibrary) {
    {
        // Writes the rows directly, past the checks of set_shortcut, and before the first read,
        // because the table is cached once it has been read. A text that does not parse falls back
        // to the action's default, an empty one means off, and a valid one is used.
        auto access = app.state->lock_library().value();
        ASSERT_TRUE(core::set_setting(**access, "shortcut.capture_window", "not a key"));
        ASSERT_TRUE(core::set_setting(**access, "shortcut.privacy_mode", ""));
        ASSERT_TRUE(core::set_setting(**access, "shortcut.capture_region", "super+KeyR"));
    }
    auto all = desktop->shortcuts().shortcuts();
    EXPECT_EQ(all["captureWindow"], "control+alt+Digit3");
    EXPECT_EQ(all["privacyMode"], nullptr);
    EXPECT_EQ(all["captureRegion"], "super+KeyR");

    // Closed before anything was cached: the defaults, and nothing is remembered.
    FakeRegistrar other;
    // An application state with no library from the start, so the shortcut table has neither
    // stored rows nor a cache to draw on.
    app::AppState closed(std::nullopt, std::nullopt, "");
    hotkeys::Shortcuts fresh(closed, other);
    EXPECT_EQ(fresh.shortcuts()["captureRegion"], "control+alt+Digit4");
}

TEST_F(IntegrationTest, PressesAndReleasesReachTheirActions) {
    struct Case {
        std::string key;
        bool pressed;
        std::vector<std::string> effects;
    };
    // Captures act on the press and ignore the release. control+alt+KeyB belongs to no action and
    // must do nothing. None of the keys were registered first, so the dispatch goes by the
    // shortcut table and not by what the registrar holds.
    const std::vector<Case> cases = {
        {"control+alt+Digit4", true, {"capture region"}},
        {"control+alt+Digit4", false, {}},
        {"control+alt+Digit3", true, {"capture window"}},
        {"control+alt+KeyB", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        effects.clear();
        desktop->on_global_shortcut(*parse_shortcut(c.key), c.pressed);
        EXPECT_EQ(effects, c.effects);
    }
    shell.calls.clear();
    desktop->on_global_shortcut(*parse_shortcut("alt+shift+Space"), true);
    desktop->on_global_shortcut(*parse_shortcut("alt+shift+Space"), false);
    // One entry for a press and a release: were the release to act as well, quick search would
    // open and close again at once.
    EXPECT_EQ(shell.calls, std::vector<std::string>{"toggle quick search"});
    desktop->on_global_shortcut(*parse_shortcut("control+alt+super+KeyP"), true);
    // Checked without settle(): by the time the key press returns, the mode has changed. The
    // tray's item takes the way through the worker instead.
    EXPECT_TRUE(app.privacy->paused());

    // Two actions with one key (a row edited outside): the first in order acts.
    {
        auto access = app.state->lock_library().value();
        ASSERT_TRUE(core::set_setting(**access, "shortcut.voice_note", "control+alt+Digit3"));
    }
    // A new table is needed because the one inside `desktop` was read and cached before the row
    // changed. Digit3 is the default of the window capture, so the edited voice note row now
    // collides with it.
    hotkeys::Shortcuts fresh(*app.state, registrar);
    EXPECT_EQ(fresh.action_for(*parse_shortcut("control+alt+Digit3")),
              ShortcutAction::captureWindow);
}

// Walks one key through both uses, hold to talk and tap to toggle. The lengths tried put the
// border between them somewhere above 200 ms and at or below 600 ms.
TEST_F(IntegrationTest, HoldToTalk) {
    // A 0.8 s hold stops on release.
    desktop->voice_note_pressed();
    EXPECT_EQ(recorder->starts, 1);
    clock += 800ms;
    desktop->voice_note_released();
    EXPECT_TRUE(voice.dictation->held_recording()->stop_requested);
    // Drops the stopped recording so that the next press starts a new one instead of meeting the
    // one still held.
    voice.dictation->discard_recording();

    // A 0.2 s tap keeps recording until the next press; that press's release does nothing.
    desktop->voice_note_pressed();
    clock += 200ms;
    desktop->voice_note_released();
    EXPECT_FALSE(voice.dictation->held_recording()->stop_requested);
    clock += 5s;
    desktop->voice_note_pressed();
    EXPECT_TRUE(voice.dictation->held_recording()->stop_requested);
    // A second would count as a hold if this release were measured. The press before it was the
    // stopping one, so the release must neither start nor stop anything, and the count of starts
    // stays at two.
    clock += 1s;
    desktop->voice_note_released();
    EXPECT_EQ(recorder->starts, 2);
    voice.dictation->discard_recording();

    // Released after a hold but before the recording started: it stops once started.
    effects.clear();
    // The state of a press whose recording is still on its way is built by hand: no release noted,
    // and the press time set to now.
    voice.dictation->release_pending = false;
    {
        // The block drops the guard on pressed_at before the release handler runs, since the
        // handler has to work out how long the key was down.
        auto pressed = voice.dictation->pressed_at.lock();
        **pressed = clock;
    }
    clock += 600ms;
    desktop->voice_note_released();
    // The late start. The release above found no recording to stop, so it has to be remembered,
    // and beginning the note is where it takes effect.
    voice::begin_voice_note(voice, *app.state);
    EXPECT_TRUE(voice.dictation->held_recording()->stop_requested);
    voice.dictation->discard_recording();

    // A dictation is left alone; in privacy mode a press only shows the paused toast.
    ASSERT_EQ(voice.dictation->start_recording(voice::RecordingMode::Dictation),
              voice::StartOutcome::Listening);
    // The key belongs to voice notes only, so a recording begun as a dictation must not be stopped
    // by it.
    desktop->voice_note_pressed();
    EXPECT_FALSE(voice.dictation->held_recording()->stop_requested);
    voice.dictation->discard_recording();
    // Sets the flag directly instead of going through apply_privacy_mode, so none of the clearing
    // steps run and `effects` shows only what the press causes.
    app.privacy->swap(true);
    effects.clear();
    const int starts = recorder->starts;
    desktop->voice_note_pressed();
    EXPECT_EQ(effects, std::vector<std::string>{"paused toast"});
    EXPECT_EQ(recorder->starts, starts);
}

TEST_F(IntegrationTest, PrivacyMode) {
    // The order is checked too, since whole vectors are compared.
    const std::vector<std::string> clear_all = {"discard frame", "hide picker", "hide toast",
                                                "discard recording", "hide recorder"};
    struct Case {
        bool on;
        std::vector<std::string> effects;
        int64_t on_audits;
        int64_t off_audits;
    };
    // The audit numbers are running totals. Switching on clears everything even when the mode was
    // on already, but is audited once. Switching off rescans only if the mode really changed, so
    // the last row expects no effect and the same totals.
    const std::vector<Case> cases = {
        {true, clear_all, 1, 0},
        {true, clear_all, 1, 0},  // again: the row is written, no audit
        {false, {"rescan"}, 1, 1},
        {false, {}, 1, 1},
    };
    // Gives the discarding step something to discard. The check after the loop then shows that the
    // recording is really gone, not merely that the seam was called.
    ASSERT_EQ(voice.dictation->start_recording(voice::RecordingMode::VoiceNote),
              voice::StartOutcome::Listening);
    for (const Case& c : cases) {
        effects.clear();
        {
            auto access = app.state->lock_library().value();
            // A marker no switch would write. If it is gone afterwards, the row was rewritten,
            // which could not be seen otherwise when the mode stays the same.
            ASSERT_TRUE(core::set_setting(**access, "privacy_mode", "x"));
        }
        desktop->apply_privacy_mode(c.on);
        EXPECT_EQ(app.privacy->paused(), c.on);
        EXPECT_EQ(effects, c.effects);
        EXPECT_EQ(setting("privacy_mode"), c.on ? "1" : "");
        EXPECT_EQ(audits("privacy_on"), c.on_audits);
        EXPECT_EQ(audits("privacy_off"), c.off_audits);
    }
    EXPECT_FALSE(voice.dictation->held_recording());
}

// The order is part of the data: an array of texts is decoded by position, so each key must stand
// where its field stands in AppMenuText. The decoding test would fail on a swapped pair, because
// it compares the array form with the object form.
constexpr std::array<const char*, 38> kMenuKeys = {"about",         "checkUpdates",
                                                   "settings",      "services",
                                                   "hide",          "hideOthers",
                                                   "showAll",       "quit",
                                                   "file",          "addFiles",
                                                   "newVoiceNote",  "quickLook",
                                                   "exportLibrary", "closeWindow",
                                                   "edit",          "undo",
                                                   "redo",          "cut",
                                                   "copy",          "paste",
                                                   "selectAll",     "view",
                                                   "search",        "timeline",
                                                   "sidebar",       "palette",
                                                   "fullScreen",    "exitFullScreen",
                                                   "window",        "minimize",
                                                   "zoom",          "unzoom",
                                                   "quickSearch",   "bringAllToFront",
                                                   "help",          "searchTips",
                                                   "privacyPolicy", "support"};

// Gives each text its own key as its value, so a text that lands in the wrong place shows up by
// name.
bridge::AppMenuText menu_texts() {
    nlohmann::json names = nlohmann::json::array();
    for (const char* key : kMenuKeys) names.push_back(key);
    return bridge::args::SetAppMenu::decode({{"text", names}}).value().text;
}

TEST(AppMenuText, Decoding) {
    auto decode = [](nlohmann::json text) {
        return bridge::args::SetAppMenu::decode({{"text", std::move(text)}});
    };
    nlohmann::json array = nlohmann::json::array();
    nlohmann::json object = nlohmann::json::object();
    for (int i = 0; i < 38; ++i) array.push_back("t" + std::to_string(i));
    const auto from_array = decode(array);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->text.support, "t37");
    EXPECT_EQ(from_array->text.about, "t0");

    nlohmann::json short_array = array;
    // Removes the element at index 37, the last, which leaves 37 of 38. The message has to give
    // both numbers.
    short_array.erase(37);
    EXPECT_NE(decode(short_array)
                  .error()
                  .find("invalid length 37, expected struct AppMenuText with 38 elements"),
              std::string::npos)
        << decode(short_array).error();
    nlohmann::json long_array = array;
    long_array.push_back("more");
    EXPECT_NE(decode(long_array).error().find("fewer elements in array"), std::string::npos)
        << decode(long_array).error();

    // Starts from an unknown key, so the object decoded below has 39 entries and shows that extras
    // are ignored.
    object = nlohmann::json::parse(R"({"extra": 1})");
    // An object with every key plus others is accepted; one key missing names it.

    for (int i = 0; i < 38; ++i) object[kMenuKeys[i]] = "t" + std::to_string(i);
    ASSERT_TRUE(decode(object));
    // Ties the two forms together: entry i of the array and the key at position i of kMenuKeys
    // must fill the same field.
    EXPECT_EQ(decode(object)->text, from_array->text);
    object.erase("zoom");
    EXPECT_NE(decode(object).error().find("missing field `zoom`"), std::string::npos)
        << decode(object).error();
    EXPECT_FALSE(decode("menu"));
}

TEST(AppMenuText, BlankAndLongTexts) {
    struct Case {
        std::string text;
        bool ok;
    };
    std::string sixty;
    // Two bytes each in UTF-8, so the text is 120 bytes long and still within the limit of 60. A
    // check by bytes would refuse it.
    for (int i = 0; i < 60; ++i) sixty += "é";
    // Blank means nothing but white space, and the ideographic space counts as such. Spaces around
    // a real text are accepted. The combining accent shows that scalar values are counted, not
    // what the eye sees.
    const std::vector<Case> cases = {
        {"", false},
        {"   ", false},
        {"\u3000", false},
        {sixty, true},
        {sixty + "e", false},
        {std::string(59, 'e') + "e\u0301", false},  // 61 scalar values, 60 visible
        {"  About  ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto texts = menu_texts();
        // Only this one text varies while the other 37 stay valid, so the verdict depends on it
        // alone. One bad text is enough to refuse the whole set.
        texts.zoom = c.text;
        EXPECT_EQ(app_menu_text_ok(texts), c.ok);
    }
    // Tray texts have a limit of their own, with 80 as the last accepted length, so a text too
    // long for the menu can still suit the tray.
    EXPECT_TRUE(menu_text_ok(std::string(80, 'x'), kTrayTextChars));
    EXPECT_FALSE(menu_text_ok(std::string(81, 'x'), kTrayTextChars));
}

// Runs a command in its two steps, as the main window: prepare checks the arguments and gives a
// job, and the job gives the reply. A failed prepare comes back in the same form as a failed job,
// so a test reads one error() for both.
bridge::Reply call(const bridge::CommandRegistry& registry, bridge::Command command,
                   const nlohmann::json& args) {
    auto job = registry.prepare(command, args);
    if (!job) return std::unexpected(job.error());
    return (*job)(bridge::Caller{bridge::Window::main});
}

nlohmann::json menu_object() {
    nlohmann::json object = nlohmann::json::object();
    for (const char* key : kMenuKeys) object[key] = key;
    return object;
}

// The whole menu as dump_menu writes it, with each text standing for its own key. QUICK marks the
// place of the quick-search shortcut, the only part that changes. checkUpdates has no line: the
// text is required, but no item shows it. Two texts around a slash belong to one item.
const char* const kMenuDump = R"(menu "Fennu"
  item app.about "about"
  ---
  item app.settings "settings" control+Comma
  ---
  system services "services"
  ---
  system hide "hide"
  system hideOthers "hideOthers"
  system showAll "showAll"
  ---
  system quit "quit" control+KeyQ
menu "file"
  item app.add_files "addFiles"
  item app.new_voice_note "newVoiceNote" shift+control+KeyN
  ---
  item app.quick_look "quickLook" control+KeyY
  ---
  item app.export_library "exportLibrary"
  ---
  system closeWindow "closeWindow" control+KeyW
menu "edit"
  system undo "undo"
  system redo "redo"
  ---
  system cut "cut"
  system copy "copy"
  system paste "paste"
  system selectAll "selectAll"
menu "view"
  item app.search "search" control+Digit1
  item app.timeline "timeline" control+Digit2
  ---
  item app.sidebar "sidebar" control+KeyS
  ---
  item app.palette "palette" control+KeyK
  ---
  system fullScreen "fullScreen" / "exitFullScreen"
menu "window"
  system minimize "minimize"
  system zoom "zoom" / "unzoom"
  ---
  item app.quick_search "quickSearch" QUICK
  ---
  system bringAllToFront "bringAllToFront"
menu "help"
  item app.search_tips "searchTips"
  ---
  item app.privacy_policy "privacyPolicy"
  item app.support "support"
)";

std::string menu_dump(std::string_view quick) {
    std::string out = kMenuDump;
    const auto at = out.find(" QUICK");
    // The six characters replaced include the space before QUICK, so an action without a shortcut
    // leaves no trailing space on its line.
    out.replace(at, 6, quick.empty() ? "" : " " + std::string(quick));
    return out;
}

// The page offers "Open Settings" beside a notice only where a settings panel can be opened.
TEST_F(IntegrationTest, PermissionsTellWhetherASettingsPanelCanBeOpened) {
    bridge::CommandRegistry registry;
    desktop->register_commands(registry);
    // The commands are registered once and asked twice, so the shell has to be consulted on each
    // call and not at registration.
    for (const bool program : {false, true}) {
        shell.settings_program = program;
        auto answer = call(registry, bridge::Command::permissions, nlohmann::json::object());
        ASSERT_TRUE(answer);
        EXPECT_EQ(
            answer->dump(),
            std::string(R"({"screenRecording":"allowed","microphone":"allowed","openSettings":)") +
                (program ? "true" : "false") + "}");
    }
}

TEST_F(IntegrationTest, TheMenuFollowsItsTextsAndTheQuickSearchShortcut) {
    bridge::CommandRegistry registry;
    desktop->register_commands(registry);
    desktop->shortcuts().register_all();
    // Before any texts came, a new quick-search key rebuilds nothing.
    EXPECT_EQ(set(ShortcutAction::quickSearch, "control+alt+KeyQ")["state"], "saved");
    EXPECT_TRUE(shell.calls.empty());

    auto sent = call(registry, bridge::Command::set_app_menu, {{"text", menu_object()}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, true);
    // The key set before the texts came is not lost: the first build already shows it instead of
    // the default.
    EXPECT_EQ(shell.menu, menu_dump("control+alt+KeyQ"));

    shell.calls.clear();
    EXPECT_EQ(set(ShortcutAction::quickSearch, "alt+shift+Space")["state"], "saved");
    EXPECT_EQ(shell.menu, menu_dump("shift+alt+Space"));
    EXPECT_EQ(set(ShortcutAction::quickSearch, std::nullopt)["state"], "saved");
    EXPECT_EQ(shell.menu, menu_dump(""));
    // One install for each change of the quick-search key, two since the list was cleared.
    EXPECT_EQ(shell.calls.size(), 2u);
    EXPECT_EQ(set(ShortcutAction::voiceNote, "control+alt+KeyN")["state"], "saved");
    EXPECT_EQ(shell.calls.size(), 2u);  // other actions leave the menu alone

    // Refused texts change nothing; the same texts twice rebuild twice.
    auto blank = menu_object();
    blank["zoom"] = "  ";
    // A blank text decodes well and is refused afterwards, so the answer is false and not an
    // error.
    EXPECT_EQ(*call(registry, bridge::Command::set_app_menu, {{"text", blank}}), false);
    EXPECT_EQ(shell.calls.size(), 2u);
    EXPECT_EQ(*call(registry, bridge::Command::set_app_menu, {{"text", menu_object()}}), true);
    EXPECT_EQ(*call(registry, bridge::Command::set_app_menu, {{"text", menu_object()}}), true);
    EXPECT_EQ(shell.calls.size(), 4u);
}

// A QWERTZ layout: the key a US layout calls Y types z. The menu shows what the key types, as the
// shortcut settings do; the other items keep their own keys.
TEST_F(IntegrationTest, TheMenuShowsTheQuickSearchKeyAsTheLayoutTypesIt) {
    // 0x7a is z and 0x6b is k. KeyK is here because the palette item uses it: its line must stay
    // plain control+KeyK, which shows that only the quick-search item is labelled by layout.
    registrar.layout = {{"KeyY", 0x7a}, {"KeyK", 0x6b}};
    bridge::CommandRegistry registry;
    desktop->register_commands(registry);
    EXPECT_EQ(set(ShortcutAction::quickSearch, "control+alt+KeyY")["state"], "saved");
    ASSERT_TRUE(call(registry, bridge::Command::set_app_menu, {{"text", menu_object()}}));
    EXPECT_EQ(shell.menu, menu_dump("control+alt+KeyY types 0x7a"));
    // A key the layout does not know keeps the shortcut's own.
    EXPECT_EQ(set(ShortcutAction::quickSearch, "control+alt+KeyQ")["state"], "saved");
    EXPECT_EQ(shell.menu, menu_dump("control+alt+KeyQ"));

    // The user switches to another layout of the keyboard: the menu follows at once.
    EXPECT_EQ(set(ShortcutAction::quickSearch, "control+alt+KeyY")["state"], "saved");
    registrar.layout = {{"KeyY", 0x79}};
    // Shows that something subscribed to layout changes. It is an ASSERT because calling an empty
    // std::function would throw.
    ASSERT_TRUE(registrar.layout_changed);
    registrar.layout_changed();
    // The same shortcut with a new label: the stored key did not change, only what the layout
    // types with it, from z to y.
    EXPECT_EQ(shell.menu, menu_dump("control+alt+KeyY types 0x79"));
}

TEST_F(IntegrationTest, MenuEvents) {
    struct Case {
        std::string id;
        std::vector<std::string> shell;
        std::vector<std::string> effects;
    };
    // Items handled by the page bring up the main window and send it a command; the others act in
    // the shell and leave the window alone. Ids must match exactly, so a capital letter or a
    // trailing space does nothing. `quit` and `privacy` are tray ids and mean nothing here.
    const std::vector<Case> cases = {
        {"app.settings", {"command goSettings"}, {"show main"}},
        {"app.search", {"command goSearch"}, {"show main"}},
        {"app.timeline", {"command goTimeline"}, {"show main"}},
        {"app.add_files", {"command goAddFiles"}, {"show main"}},
        {"app.new_voice_note", {"command goNewVoiceNote"}, {"show main"}},
        {"app.export_library", {"command goExportLibrary"}, {"show main"}},
        {"app.sidebar", {"command toggleSidebar"}, {"show main"}},
        {"app.palette", {"command openPalette"}, {"show main"}},
        {"app.quick_look", {"command quickLook"}, {"show main"}},
        {"app.search_tips", {"command searchTips"}, {"show main"}},
        {"app.about", {"about"}, {}},
        {"app.quick_search", {"toggle quick search"}, {}},
        {"app.privacy_policy", {"open https://fennu.org/privacy"}, {}},
        {"app.support", {"open https://fennu.org/support"}, {}},
        {"app.check_updates", {}, {}},
        {"app.Settings", {}, {}},
        {"app.settings ", {}, {}},
        {"quit", {}, {}},
        {"privacy", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        shell.calls.clear();
        effects.clear();
        desktop->on_menu_event(c.id);
        // The shell's calls and the seams' effects are kept in separate lists, so the order
        // between showing the window and sending the command is not checked.
        EXPECT_EQ(shell.calls, c.shell);
        EXPECT_EQ(effects, c.effects);
    }
}

TEST_F(IntegrationTest, TrayFollowsPrivacyModeWithoutARebuild) {
    bridge::CommandRegistry registry;
    desktop->register_commands(registry);
    nlohmann::json texts = {{"privacyMode", "Privacy"},
                            {"quickSearch", "Quick"},
                            {"captureRegion", "Region"},
                            {"captureWindow", "Window"},
                            {"voiceNote", "Note"},
                            {"open", "Open"},
                            {"quit", "Quit"},
                            {"tooltip", "Fennu"},
                            {"tooltipPaused", "Paused"}};
    desktop->apply_privacy_mode(true);  // before the texts came: nothing to refresh
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_EQ(*call(registry, bridge::Command::set_menu_text, {{"text", texts}}), true);
    // The mode was switched on before the tray existed, and the first build must already show it:
    // the item is checked, and the paused icon and tooltip are used.
    EXPECT_EQ(shell.tray, R"([x] privacy "Privacy"
---
item quick "Quick"
item region "Region"
item window "Window"
item note "Note"
---
item open "Open"
item quit "Quit"
fennu-paused Paused)");
    desktop->apply_privacy_mode(false);
    // The list has not been cleared since the start, so it proves that the tray was built once and
    // that the switch only refreshed it.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show tray", "refresh tray fennu Fennu"}));
    desktop->on_tray_menu_event("privacy");
    // The tray's item hands its work to the library's worker, so neither the mode nor the tray can
    // be relied on until both queues have run.
    settle();
    EXPECT_TRUE(app.privacy->paused());
    EXPECT_EQ(shell.calls.back(), "refresh tray fennu-paused Paused checked");

    auto long_text = texts;
    long_text["quit"] = std::string(81, 'q');
    // 81 characters, one over the tray's limit. The text is well formed, so the answer is false,
    // while the missing field below is an error.
    EXPECT_EQ(*call(registry, bridge::Command::set_menu_text, {{"text", long_text}}), false);
    texts.erase("open");
    EXPECT_NE(call(registry, bridge::Command::set_menu_text, {{"text", texts}})
                  .error()
                  .find("missing field `open`"),
              std::string::npos);

    effects.clear();
    shell.calls.clear();
    // Each id ends up in one of the two lists, region, window and open in `effects`, quick and
    // quit in the shell's calls. app.about belongs to the application menu and must be ignored by
    // the tray.
    for (const char* id : {"region", "window", "open", "quick", "quit", "app.about"})
        desktop->on_tray_menu_event(id);
    EXPECT_EQ(effects, (std::vector<std::string>{"capture region", "capture window", "show main"}));
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"toggle quick search", "quit"}));
}

// The tray's privacy item wrote its setting on the main thread, under the library lock: behind a
// forget that holds the lock, the whole window froze. It is written on the library's worker, as
// every other write.
TEST_F(IntegrationTest, TheTraysPrivacyItemLeavesTheMainThreadFreeWhileTheLibraryIsBusy) {
    std::promise<void> locked;
    std::promise<void> release;
    // Set while the library is still locked. A main thread that had waited for the lock could go
    // on only after that, and would then read true, so the flag tells waiting from not waiting
    // without measuring time.
    std::atomic<bool> let_go{false};
    std::jthread forget([&, until = release.get_future()] {
        // Held until the lambda ends, through the wait and the setting of let_go. It stands for a
        // long operation on the library.
        auto access = app.state->lock_library();
        locked.set_value();
        // Only a main thread stuck on the lock leaves this to its time-out.
        (void)until.wait_for(std::chrono::seconds(10));
        let_go = true;
    });
    // Makes sure that the other thread has the lock before the tray item is chosen. Without this
    // the event could slip in first and the test would prove nothing.
    locked.get_future().wait();
    desktop->on_tray_menu_event("privacy");
    EXPECT_FALSE(let_go) << "the main thread waited for the library";
    release.set_value();
    // The lock is free once the thread has ended. The worker can then finish its write, and
    // settle() waits for it before the results are read.
    forget.join();
    settle();
    EXPECT_TRUE(app.privacy->paused());
    EXPECT_EQ(setting("privacy_mode"), "1");
    EXPECT_EQ(audits("privacy_on"), 1);
}

}  // namespace
}  // namespace fennu::desktop::integration
