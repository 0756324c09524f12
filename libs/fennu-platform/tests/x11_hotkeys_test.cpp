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
    // Waits until `count` events came (or a while passed), then gives what came.
    std::vector<std::pair<Hotkey, bool>> wait_for(std::size_t count,
                                                  std::chrono::milliseconds settle = 300ms) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
        lock.unlock();
        std::this_thread::sleep_for(settle);  // anything spurious arrives meanwhile
        lock.lock();
        return std::exchange(events, {});
    }
    // What came within half a second, for cases where nothing should.
    std::vector<std::pair<Hotkey, bool>> settle() {
        std::this_thread::sleep_for(500ms);
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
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
        ASSERT_TRUE(keyboard.ok());
    }

    Seen seen;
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
        EXPECT_EQ(seen.wait_for(2), press_release);
        for (KeySym lock : c.locks) keyboard.tap(lock);  // back off
    }
}

TEST_F(X11HotkeysTest, OtherCombinationsAndUnregisteredKeysAreNotReported) {
    ASSERT_TRUE(hotkeys->register_key(kCtrlAltV));
    keyboard.chord({XK_Control_L}, XK_v);
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_v);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_TRUE(seen.settle().empty());

    hotkeys->unregister_key(kCtrlAltV);
    EXPECT_FALSE(hotkeys->is_registered(kCtrlAltV));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_v);
    EXPECT_TRUE(seen.settle().empty());
}

TEST_F(X11HotkeysTest, AHeldKeyGivesOnePressAndOneRelease) {
    ASSERT_TRUE(hotkeys->register_key(kCtrlAltV));
    // Longer than the server's repeat delay: the key repeats while held.
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_v, 1500ms);
    const std::vector<std::pair<Hotkey, bool>> once{{kCtrlAltV, true}, {kCtrlAltV, false}};
    EXPECT_EQ(seen.wait_for(2, 500ms), once);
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
    EXPECT_EQ(seen.wait_for(2).size(), 2u);
    EXPECT_TRUE(other_seen.settle().empty());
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
    EXPECT_EQ(seen.wait_for(2).size(), 2u);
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
    {
        Layout german("de");
        ASSERT_TRUE(german.ok()) << "setxkbmap could not load the German layout";
        ASSERT_TRUE(hotkeys->register_key(us_y));
        std::this_thread::sleep_for(300ms);  // the layer hears of the new mapping
        // Labels name the key as the layout in force prints it.
        EXPECT_EQ(hotkeys->keysym_of("AB01"), XK_y);
        EXPECT_EQ(hotkeys->keysym_of("AC10"), XK_odiaeresis);
        Keyboard qwertz;
        qwertz.chord({XK_Control_L, XK_Alt_L}, XK_y);
        EXPECT_EQ(seen.wait_for(2), z_once);
        qwertz.chord({XK_Control_L, XK_Alt_L}, XK_z);
        EXPECT_EQ(seen.wait_for(2), y_once);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hotkeys->keysym_of("AB01"), XK_z);
    Keyboard qwerty;
    qwerty.chord({XK_Control_L, XK_Alt_L}, XK_z);
    EXPECT_EQ(seen.wait_for(2), z_once);
}

// Two layouts in one keymap ("us,de"): switching between them changes only the active group. The
// label follows the group in force, and the layer says each time it changes.
TEST_F(X11HotkeysTest, LabelsFollowTheActiveLayoutOfTwo) {
    std::mutex mutex;
    std::condition_variable told;
    int changes = 0;
    hotkeys->on_layout_change([&] {
        std::lock_guard lock(mutex);
        ++changes;
        told.notify_all();
    });
    // Waits (bounded) until the key of "AB01" is labelled `want` and a change was told since
    // `before`; the label then.
    auto label_after = [&](int before, KeySym want) {
        std::unique_lock lock(mutex);
        told.wait_for(lock, 10s,
                      [&] { return changes > before && hotkeys->keysym_of("AB01") == want; });
        return hotkeys->keysym_of("AB01");
    };
    auto told_so_far = [&] {
        std::lock_guard lock(mutex);
        return changes;
    };
    auto lock_group = [&](unsigned group) {
        ASSERT_TRUE(XkbLockGroup(keyboard.display(), XkbUseCoreKbd, group));
        XSync(keyboard.display(), False);
    };
    Layout both("-layout us,de");
    ASSERT_TRUE(both.ok()) << "setxkbmap could not load two layouts";
    lock_group(0);
    EXPECT_EQ(label_after(0, XK_z), XK_z);

    int before = told_so_far();
    lock_group(1);
    EXPECT_EQ(label_after(before, XK_y), XK_y);  // German, as the key prints it
    EXPECT_EQ(hotkeys->keysym_of("AC10"), XK_odiaeresis);
    before = told_so_far();
    lock_group(0);
    EXPECT_EQ(label_after(before, XK_z), XK_z);
    hotkeys->on_layout_change(nullptr);
}

// The modifier map changes under a registered combination: Super moves to another modifier bit,
// and the combination is taken again with it.
TEST_F(X11HotkeysTest, AChangedModifierMapIsGrabbedAgain) {
    const Hotkey super_v{kHotkeyControl | kHotkeySuper, "AB04"};
    const std::vector<std::pair<Hotkey, bool>> once{{super_v, true}, {super_v, false}};
    ASSERT_TRUE(hotkeys->register_key(super_v));
    keyboard.chord({XK_Control_L, XK_Super_L}, XK_v);
    ASSERT_EQ(seen.wait_for(2), once);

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
    ASSERT_EQ(XSetModifierMapping(d, after), MappingSuccess);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);

    keyboard.chord({XK_Control_L, XK_Super_L}, XK_v);
    EXPECT_EQ(seen.wait_for(2), once);

    ASSERT_EQ(XSetModifierMapping(d, before), MappingSuccess);
    XSync(d, False);
    XFreeModifiermap(after);
    XFreeModifiermap(before);
    std::this_thread::sleep_for(300ms);
    keyboard.chord({XK_Control_L, XK_Super_L}, XK_v);
    EXPECT_EQ(seen.wait_for(2), once);
}

}  // namespace
}  // namespace fennu::platform
