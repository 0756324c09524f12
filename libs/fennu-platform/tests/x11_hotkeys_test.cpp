// The global-shortcut layer on a private X server, driven by XTest key events.

#include <gtest/gtest.h>
// After the test framework, whose names the X macros would replace.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fennu/platform/global_shortcuts.hpp"
#include "x11_env.hpp"

#undef None
#undef Bool

namespace fennu::platform {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Hotkey, bool>> events;

    void add(const Hotkey& key, bool pressed) {
        std::lock_guard lock(mutex);
        events.emplace_back(key, pressed);
        changed.notify_all();
    }
    // Waits until `key` is released (or the test's deadline comes, which it reports), then gives
    // what came before: `key` is typed after the keys under test as a marker, and the server hands
    // the layer events in the order it took the keys, so anything they gave, spurious events
    // included, came before it.
    std::vector<std::pair<Hotkey, bool>> before_marker(const Hotkey& key) {
        const std::pair<Hotkey, bool> pressed{key, true}, released{key, false};
        std::unique_lock lock(mutex);
        if (!changed.wait_until(lock, fennu::window_tests::test_deadline(),
                                [&] { return !events.empty() && events.back() == released; })) {
            ADD_FAILURE() << "gave up at the test's deadline waiting for the marker key's release";
            return std::exchange(events, {});
        }
        auto given = std::exchange(events, {});
        given.pop_back();
        EXPECT_TRUE(!given.empty() && given.back() == pressed) << "the marker key's press";
        if (!given.empty()) given.pop_back();
        return given;
    }
};

// A second client that types through XTest. Keysyms are found in the layout in force when it
// connects.
class Keyboard {
  public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False,
                          CurrentTime);
        XSync(display_, False);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    void chord(std::initializer_list<KeySym> mods, KeySym sym,
               std::chrono::milliseconds hold = 0ms) {
        for (KeySym m : mods) key(m, true);
        key(sym, true);
        std::this_thread::sleep_for(hold);
        key(sym, false);
        for (KeySym m : mods) key(m, false);
    }

    Display* display() const { return display_; }

  private:
    Display* display_;
};

// The key a US layout types "v" with.
const Hotkey kCtrlAltV{kHotkeyControl | kHotkeyAlt, "AB04"};
// Typed after the keys under test, to know they have all been heard: the key of "m" in the
// layouts the tests use, which no test types otherwise.
const Hotkey kMarker{kHotkeyControl | kHotkeyAlt, "AB07"};

// Sets the server's layout, and the US one back at the end.
class Layout {
  public:
    explicit Layout(const std::string& name) {
        ok_ = std::system(("setxkbmap " + name).c_str()) == 0;
    }
    ~Layout() { (void)std::system("setxkbmap us"); }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

class X11HotkeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FENNU_REQUIRE_X();
        auto opened = X11Hotkeys::open([this](const Hotkey& k, bool p) { seen.add(k, p); });
        ASSERT_TRUE(opened) << opened.error().message();
        hotkeys = std::move(*opened);
        hotkeys->on_layout_change([this] {
            std::lock_guard lock(changes_mutex);
            ++changes;
            changes_told.notify_all();
        });
        ASSERT_TRUE(keyboard.ok());
        ASSERT_TRUE(hotkeys->register_key(kMarker));
    }

    // What the layer reported for the keys typed since last asked: the marker is typed, and what
    // came before it is given.
    std::vector<std::pair<Hotkey, bool>> reported() {
        keyboard.chord({XK_Control_L, XK_Alt_L}, XK_m);
        return seen.before_marker(kMarker);
    }

    int changes_so_far() {
        std::lock_guard lock(changes_mutex);
        return changes;
    }
    // Waits until the layer has told of a keyboard change since `before` and `done` holds (or
    // the test's deadline comes, which it reports).
    bool wait_for_change(
        int before, const std::function<bool()>& done = [] { return true; }) {
        std::unique_lock lock(changes_mutex);
        if (changes_told.wait_until(lock, fennu::window_tests::test_deadline(),
                                    [&] { return changes > before && done(); }))
            return true;
        ADD_FAILURE() << "gave up at the test's deadline waiting for the layer to hear of the new "
                         "keyboard";
        return false;
    }
    // The label of the key of "AB01" once the layer has heard of a change since `before` and
    // labels it `want`.
    std::optional<uint32_t> label_after(int before, KeySym want) {
        wait_for_change(before, [&] { return hotkeys->keysym_of("AB01") == want; });
        return hotkeys->keysym_of("AB01");
    }

    Seen seen;
    std::mutex changes_mutex;
    std::condition_variable changes_told;
    int changes = 0;
    Keyboard keyboard;
    std::unique_ptr<X11Hotkeys> hotkeys;
};

TEST_F(X11HotkeysTest, PressAndReleaseWithAndWithoutLocks) {
    ASSERT_TRUE(hotkeys->register_key(kCtrlAltV));
    EXPECT_TRUE(hotkeys->is_registered(kCtrlAltV));
    const std::vector<std::pair<Hotkey, bool>> press_release{{kCtrlAltV, true}, {kCtrlAltV, false}};
    struct Case {
        const char* name;
        std::vector<KeySym> locks;
    };
    for (const Case& c :
         {Case{"plain", {}}, Case{"num lock", {XK_Num_Lock}}, Case{"caps lock", {XK_Caps_Lock}},
          Case{"both", {XK_Num_Lock, XK_Caps_Lock}}}) {
        SCOPED_TRACE(c.name);
        for (KeySym lock : c.locks) keyboard.tap(lock);
        keyboard.chord({XK_Control_L, XK_Alt_L}, XK_v);
        EXPECT_EQ(reported(), press_release);
        for (KeySym lock : c.locks) keyboard.tap(lock);  // back off
    }
}

TEST_F(X11HotkeysTest, OtherCombinationsAndUnregisteredKeysAreNotReported) {
    ASSERT_TRUE(hotkeys->register_key(kCtrlAltV));
    keyboard.chord({XK_Control_L}, XK_v);
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_v);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_TRUE(reported().empty());

    hotkeys->unregister_key(kCtrlAltV);
    EXPECT_FALSE(hotkeys->is_registered(kCtrlAltV));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_v);
    EXPECT_TRUE(reported().empty());
}

TEST_F(X11HotkeysTest, AHeldKeyGivesOnePressAndOneRelease) {
    ASSERT_TRUE(hotkeys->register_key(kCtrlAltV));
    // Longer than the server's repeat delay: the key repeats while held.
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_v, 1500ms);
    const std::vector<std::pair<Hotkey, bool>> once{{kCtrlAltV, true}, {kCtrlAltV, false}};
    EXPECT_EQ(reported(), once);
}

TEST_F(X11HotkeysTest, ACombinationAnotherClientHoldsIsUnavailable) {
    Seen other_seen;
    auto other = X11Hotkeys::open([&](const Hotkey& k, bool p) { other_seen.add(k, p); });
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->register_key(kCtrlAltV));
    auto refused = hotkeys->register_key(kCtrlAltV);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PlatformError::Kind::ShortcutTaken);
    EXPECT_FALSE(hotkeys->is_registered(kCtrlAltV));

    // Once released there, it can be taken here.
    (*other)->unregister_key(kCtrlAltV);
    EXPECT_TRUE(hotkeys->register_key(kCtrlAltV));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_v);
    EXPECT_EQ(reported().size(), 2u);
    // The other client heard nothing before its own marker.
    const Hotkey other_marker{kHotkeyControl | kHotkeyAlt, "AB06"};
    ASSERT_TRUE((*other)->register_key(other_marker));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_n);
    EXPECT_TRUE(other_seen.before_marker(other_marker).empty());
}

TEST_F(X11HotkeysTest, ANameWithoutAKeyIsRefused) {
    for (const char* name : {"ZZZZ", "", "AB0", "AB011"}) {
        SCOPED_TRACE(name);
        auto refused = hotkeys->register_key({kHotkeyControl, name});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), PlatformError::Kind::NoSuchKey);
    }
    // An alias names the key it stands for.
    EXPECT_TRUE(hotkeys->register_key({kHotkeyControl | kHotkeyAlt, "AC12"}));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_backslash);
    EXPECT_EQ(reported().size(), 2u);
}

// On QWERTZ the key a US layout types "z" with types "y": a combination recorded there is that
// key, in whichever layout it is registered or pressed.
TEST_F(X11HotkeysTest, AKeyIsTheSamePhysicalKeyInEveryLayout) {
    const Hotkey us_z{kHotkeyControl | kHotkeyAlt, "AB01"};
    const Hotkey us_y{kHotkeyControl | kHotkeyAlt, "AD06"};
    const std::vector<std::pair<Hotkey, bool>> z_once{{us_z, true}, {us_z, false}};
    const std::vector<std::pair<Hotkey, bool>> y_once{{us_y, true}, {us_y, false}};
    ASSERT_TRUE(hotkeys->register_key(us_z));
    EXPECT_EQ(hotkeys->keysym_of("AB01"), XK_z);
    EXPECT_EQ(hotkeys->keysym_of("NONE"), std::nullopt);
    int before = changes_so_far();
    {
        Layout german("de");
        ASSERT_TRUE(german.ok()) << "setxkbmap could not load the German layout";
        ASSERT_TRUE(hotkeys->register_key(us_y));
        // Labels name the key as the layout in force prints it.
        EXPECT_EQ(label_after(before, XK_y), XK_y);
        EXPECT_EQ(hotkeys->keysym_of("AC10"), XK_odiaeresis);
        Keyboard qwertz;
        qwertz.chord({XK_Control_L, XK_Alt_L}, XK_y);
        EXPECT_EQ(reported(), z_once);
        qwertz.chord({XK_Control_L, XK_Alt_L}, XK_z);
        EXPECT_EQ(reported(), y_once);
        before = changes_so_far();
    }
    EXPECT_EQ(label_after(before, XK_z), XK_z);
    Keyboard qwerty;
    qwerty.chord({XK_Control_L, XK_Alt_L}, XK_z);
    EXPECT_EQ(reported(), z_once);
}

// Two layouts in one keymap ("us,de"): switching between them changes only the active group. The
// label follows the group in force, and the layer says each time it changes.
TEST_F(X11HotkeysTest, LabelsFollowTheActiveLayoutOfTwo) {
    auto lock_group = [&](unsigned group) {
        ASSERT_TRUE(XkbLockGroup(keyboard.display(), XkbUseCoreKbd, group));
        XSync(keyboard.display(), False);
    };
    Layout both("-layout us,de");
    ASSERT_TRUE(both.ok()) << "setxkbmap could not load two layouts";
    lock_group(0);
    EXPECT_EQ(label_after(0, XK_z), XK_z);

    int before = changes_so_far();
    lock_group(1);
    EXPECT_EQ(label_after(before, XK_y), XK_y);  // German, as the key prints it
    EXPECT_EQ(hotkeys->keysym_of("AC10"), XK_odiaeresis);
    before = changes_so_far();
    lock_group(0);
    EXPECT_EQ(label_after(before, XK_z), XK_z);
}

// The modifier map changes under a registered combination: Super moves to another modifier bit,
// and the combination is taken again with it.
TEST_F(X11HotkeysTest, AChangedModifierMapIsGrabbedAgain) {
    const Hotkey super_v{kHotkeyControl | kHotkeySuper, "AB04"};
    const std::vector<std::pair<Hotkey, bool>> once{{super_v, true}, {super_v, false}};
    ASSERT_TRUE(hotkeys->register_key(super_v));
    keyboard.chord({XK_Control_L, XK_Super_L}, XK_v);
    ASSERT_EQ(reported(), once);

    Display* d = keyboard.display();
    XModifierKeymap* before = XGetModifierMapping(d);
    ASSERT_NE(before, nullptr);
    XModifierKeymap* after = XGetModifierMapping(d);
    const KeyCode super_key = XKeysymToKeycode(d, XK_Super_L);
    const int width = after->max_keypermod;
    bool moved = false;
    for (int k = 0; k < width; ++k) {
        KeyCode& slot = after->modifiermap[Mod4MapIndex * width + k];
        if (slot == super_key) slot = 0;
    }
    for (int k = 0; k < width && !moved; ++k) {
        KeyCode& slot = after->modifiermap[Mod3MapIndex * width + k];
        if (slot == 0) {
            slot = super_key;
            moved = true;
        }
    }
    ASSERT_TRUE(moved);
    // The layer tells of a keyboard change once it has taken the combination again.
    int told = changes_so_far();
    ASSERT_EQ(XSetModifierMapping(d, after), MappingSuccess);
    XSync(d, False);
    ASSERT_TRUE(wait_for_change(told));
    keyboard.chord({XK_Control_L, XK_Super_L}, XK_v);
    EXPECT_EQ(reported(), once);

    told = changes_so_far();
    ASSERT_EQ(XSetModifierMapping(d, before), MappingSuccess);
    XSync(d, False);
    XFreeModifiermap(after);
    XFreeModifiermap(before);
    ASSERT_TRUE(wait_for_change(told));
    keyboard.chord({XK_Control_L, XK_Super_L}, XK_v);
    EXPECT_EQ(reported(), once);
}

}  // namespace
}  // namespace fennu::platform
