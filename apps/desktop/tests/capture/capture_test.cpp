// The capture flow with a stand-in capture layer, windows that record what is asked of them,
// threads that run when the test says and a toast timer that does not wait.

#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <fstream>
#include <limits>

#include "app/app_fixture.hpp"
#include "capture/exclusions.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "import/import_fixture.hpp"

namespace fennu::desktop::capture {
namespace {

using namespace std::string_literals;
using bridge::Window;
using nlohmann::ordered_json;
using platform::PlatformError;

// The PNG signature followed by a readable tail. No image can be decoded from it, but the tail
// tells one result from another, and equal tails give equal bytes and so the same hash.
std::vector<uint8_t> png_of(std::string_view tail) {
    const std::string bytes = "\x89PNG\r\n\x1a\n"s + std::string(tail);
    return {bytes.begin(), bytes.end()};
}

// Answers from preset fields and records what it was asked. The tests keep a shared pointer to it,
// so they can change the answers between two captures and read the records afterwards.
class FakeCapturer final : public platform::ScreenCapturer {
  public:
    // The answer to has_access, while grant below is the answer to request_access. Both have to be
    // false to play a user who refuses access.
    bool access = true;
    bool grant = true;
    // When set, capture_display returns this error in place of the frame; the call is still
    // counted and its excluded apps recorded.
    std::optional<PlatformError> display_error;
    platform::CaptureFrame frame;
    int access_asked = 0;
    int displays = 0;
    // One list for each capture of a display or a window, in call order. A crop adds none, as it
    // works on pixels already taken.
    std::vector<std::vector<std::string>> excluded_seen;  // the ids
    std::vector<std::array<uint32_t, 4>> crops;

    // Copies the ids, because the span is only borrowed for the length of the call.
    void saw(std::span<const platform::ExcludedLauncher> excluded) {
        auto& ids = excluded_seen.emplace_back();
        for (const auto& app : excluded) ids.push_back(app.id);
    }

    bool has_access() override {
        ++access_asked;
        return access;
    }
    bool request_access() override { return grant; }
    std::expected<platform::CaptureFrame, PlatformError> capture_display(
        std::span<const platform::ExcludedLauncher> excluded) override {
        ++displays;
        saw(excluded);
        if (display_error) return std::unexpected(*display_error);
        return frame;
    }
    std::expected<std::vector<uint8_t>, PlatformError> capture_window(
        uint32_t id, std::span<const platform::ExcludedLauncher> excluded) override {
        // Succeeds for any id and puts it into the bytes. A window that isn't in the frame must
        // therefore be refused by the code under test, not by this fake.
        saw(excluded);
        return png_of("window " + std::to_string(id));
    }
    std::expected<std::vector<uint8_t>, PlatformError> crop(std::span<const uint8_t>, uint32_t x,
                                                            uint32_t y, uint32_t w,
                                                            uint32_t h) override {
        // Ignores the source image and writes the rectangle into the result, for example "crop
        // 20,20 4x200". A test can rebuild the same bytes from the expected pixels and look them
        // up by hash.
        crops.push_back({x, y, w, h});
        return png_of("crop " + std::to_string(x) + "," + std::to_string(y) + " " +
                      std::to_string(w) + "x" + std::to_string(h));
    }
};

// Writes open, hide, show and destroy into one list of strings, so the tests check their order
// across windows as well. Emitted events and zoom changes aren't recorded.
struct FakeWindows final : app::Windows {
    std::vector<std::string> calls;
    // What show_at reports back. The call is recorded either way, so false plays a window that was
    // asked for but didn't appear.
    bool shows = true;
    app::ScreenArea area{0, 0, 1440, 900};
    void open(Window w) override { calls.push_back("open " + label(w)); }
    void hide(Window w) override { calls.push_back("hide " + label(w)); }
    bool is_visible(Window) const override { return false; }
    void emit(Window, std::string_view) override {}
    std::expected<void, std::string> set_zoom(Window, double) override { return {}; }
    bool show_at(Window w, const app::ScreenArea& a, bool focus) override {
        // Coordinates are cut to whole numbers to keep the expected text short, as in "show
        // capture 1440,0 800x600 focus". The word focus at the end tells the picker from the
        // toast, which must not take the keyboard.
        calls.push_back("show " + label(w) + " " + std::to_string(int(a.x)) + "," +
                        std::to_string(int(a.y)) + " " + std::to_string(int(a.width)) + "x" +
                        std::to_string(int(a.height)) + (focus ? " focus" : ""));
        return shows;
    }
    void destroy(Window w) override { calls.push_back("destroy " + label(w)); }
    app::ScreenArea work_area() const override { return area; }
    static std::string label(Window w) { return std::string(bridge::window_label(w)); }
};

// Runs the whole flow on the test's own thread. Started threads wait in a queue until run names
// them, and work posted to the main thread runs at once, so a test steps from begin_capture
// through "capture", the choice and "capture-save" to "capture-toast" with no races.
class CaptureTest : public ::testing::Test, public import::testing::ImportFixture {
  protected:
    CaptureTest() {
        // A second monitor right of the first, at 2 pixels per point.
        capturer->frame.png = png_of("frame");
        capturer->frame.display_frame = {1440, 0, 800, 600};
        capturer->frame.pixel_width = 1600;
        capturer->frame.pixel_height = 1200;
        // Window positions are given in the coordinates of the whole desktop, like the display's
        // own frame. The second window has no title, the case where a name can't be taken for
        // granted.
        capturer->frame.windows = {{7, {1500, 40, 300, 200}, "gedit", "Notes"},
                                   {9, {1440, 0, 800, 600}, "xterm", std::nullopt}};
        capture = std::make_unique<Capture>(*app.state, privacy);
        attach();
    }

    // Connects the fakes to the current capture object. The state defaults to the fixture's; a
    // test with a closed library passes its own, so that the excluded apps are read from that one.
    void attach(app::AppState* state = nullptr) {
        if (!state) state = app.state.get();
        CaptureSeams seams;
        seams.capturer = capturer;
        // Runs the work before returning and reports it as accepted, so whatever the capture
        // thread posts has happened by the time run returns.
        seams.post_main = [](std::move_only_function<void()> work) {
            work();
            return true;
        };
        // Keeps the body instead of running it, which lets a test look at the state between
        // starting a thread and its work.
        seams.start_thread = [this](std::string name, std::move_only_function<void()> body) {
            threads.emplace_back(std::move(name), std::move(body));
        };
        // Returns at once and notes the time asked for. A timer's body thus runs to its end
        // without waiting.
        seams.sleep = [this](std::chrono::milliseconds t) {
            slept.push_back(t);
            return true;
        };
        seams.play_sound = [this] { ++sounds; };
        seams.notice = [this](std::string_view key) { notices.emplace_back(key); };
        seams.show_main_window = [this] { ++main_shown; };
        seams.open_original = [this](std::string id) { opened.push_back(std::move(id)); };
        // Reads the list anew at each call, so a change in the library counts for the next capture
        // without attaching again.
        seams.excluded_apps = [state] { return read_excluded_apps(*state); };
        capture->attach(windows, std::move(seams));
    }

    // Runs the oldest started thread that has that name.
    bool run(const std::string& name) {
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            if (it->first != name) continue;
            // The body is moved out and its entry erased before it runs, because it may start
            // another thread itself, as a save does for the toast timer. That would add to the
            // deque and invalidate the iterator.
            auto body = std::move(it->second);
            threads.erase(it);
            body();
            return true;
        }
        // False means that no thread of that name was waiting; the privacy test uses this to show
        // that none was started.
        return false;
    }

    void capture_frame(CaptureMode mode = CaptureMode::region) {
        capture->begin_capture(mode);
        // An ASSERT in a helper leaves the helper alone; the test that called it goes on, marked
        // as failed.
        ASSERT_TRUE(run("capture"));
    }

    // A capture, the choice, and its save.
    void capture_and_save(const Choice& choice) {
        capture_frame();
        // Only queues the save. Nothing is in the library until "capture-save" has run.
        capture->finish_capture(choice);
        ASSERT_TRUE(run("capture-save"));
    }

    int64_t memory_count() {
        // The library lock is held to the end of this function, so the count and the read of its
        // column belong to one hold of the lock.
        auto library = app.state->lock_library();
        auto stmt = (**library)->conn().prepare("SELECT count(*) FROM memories");
        EXPECT_TRUE(*stmt->step());
        return stmt->column_int64(0);
    }

    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    privacy::Privacy privacy;
    FakeWindows windows;
    std::unique_ptr<Capture> capture;
    std::deque<std::pair<std::string, std::move_only_function<void()>>> threads;
    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::string> notices;  // hides the fixture's count of library changes
    std::vector<std::string> opened;
    int sounds = 0;
    int main_shown = 0;
};

TEST_F(CaptureTest, AFrameIsListedRelativeToItsDisplayWithItsSerialAndMode) {
    // Without a pending frame the state is JSON null, which is how the picker's page would see
    // that there is nothing to choose from.
    EXPECT_EQ(capture->capture_state(), nullptr);
    capture_frame(CaptureMode::window);
    // The picker covers the captured display, not the first one, and takes the focus.
    EXPECT_EQ(windows.calls, std::vector<std::string>{"show capture 1440,0 800x600 focus"});
    // The default list of password managers goes to the capture layer.
    ASSERT_EQ(capturer->excluded_seen.size(), 1u);
    EXPECT_EQ(
        capturer->excluded_seen[0],
        (std::vector<std::string>{"org.keepassxc.KeePassXC", "org.gnome.seahorse.Application"}));
    // Windows are listed relative to their display: 1500 on the desktop less the display's left
    // edge of 1440 gives x 60. Titles are left out of the list, though the save uses them later.
    const ordered_json want = ordered_json::parse(R"({"mode":"window","serial":1,
        "width":800.0,"height":600.0,"windows":[
        {"id":7,"x":60.0,"y":40.0,"width":300.0,"height":200.0,"app":"gedit"},
        {"id":9,"x":0.0,"y":0.0,"width":800.0,"height":600.0,"app":"xterm"}]})");
    EXPECT_EQ(capture->capture_state(), want);
    auto served = capture->frame();
    // Two checks in one: the call succeeded, and it holds an image. After a cancel the same call
    // succeeds with none.
    ASSERT_TRUE(served && *served);
    EXPECT_EQ(std::vector<uint8_t>((*served)->span().begin(), (*served)->span().end()),
              capturer->frame.png);
}

TEST_F(CaptureTest, ARequestWhileAFrameIsPendingDoesNothing) {
    capture_frame();
    // The second request still starts a thread. That thread has to stop before it asks for access
    // or takes a picture, or it would replace the frame the user is choosing from; the counters
    // staying at 1 and the mode staying "region" show this.
    capture->begin_capture(CaptureMode::window);
    ASSERT_TRUE(run("capture"));
    EXPECT_EQ(capturer->displays, 1);
    EXPECT_EQ(capturer->access_asked, 1);
    EXPECT_EQ(windows.calls.size(), 1u);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(capture->capture_state()["mode"], "region");
}

TEST_F(CaptureTest, CancelAndAFinishWithoutAFrameOnlyHideThePicker) {
    capture_frame();
    capture->cancel_capture();
    EXPECT_EQ(capture->capture_state(), nullptr);
    EXPECT_EQ(capture->frame().value(), std::nullopt);
    // With the frame gone, a late choice from the picker hides it once more but plays no sound and
    // starts no save.
    capture->finish_capture(Choice{Choice::Screen{}});
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"show capture 1440,0 800x600 focus",
                                                       "hide capture", "hide capture"}));
    EXPECT_EQ(sounds, 0);
    EXPECT_TRUE(threads.empty());
    // The next request captures again, under the next serial.
    capture_frame();
    // The cancelled frame used up serial 1. Serials aren't given out again, so a page can tell a
    // new frame from an old one.
    EXPECT_EQ(capture->capture_state()["serial"], 2);
}

// The disk filled while the user chose what to keep: the save is refused and the user told why.
TEST_F(CaptureTest, ASaveOnAFullDiskSaysTheDiskIsFull) {
    capture_frame();
    base::testing::FaultEnv full;
    {
        // The lock ends with this block, before the save runs on this same thread. The space
        // reserve is given up while the real environment is still in place, and the fault is armed
        // after that, so the write that fails belongs to the save.
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::give_up_space_reserve(***access));
        (***access).set_env(full);
    }
    full.fail(base::testing::FaultOp::Write, ENOSPC);
    capture->finish_capture(Choice{Choice::Screen{}});
    ASSERT_TRUE(run("capture-save"));
    // A full disk has its own notice; other failed saves say "capture.failed".
    EXPECT_EQ(notices, std::vector<std::string>{"library.diskFull"});
    EXPECT_EQ(memory_count(), 0);
    // The library belongs to the fixture and outlives this test's local fault environment, so the
    // real one is put back before that local goes.
    auto access = app.state->lock_library();
    (***access).set_env(base::Env::real());
}

TEST_F(CaptureTest, FailuresOfTheCaptureLayerBecomeNotices) {
    struct Case {
        bool access, grant;
        std::optional<PlatformError> error;
        std::string notice;
    };
    // Refused access and a permission error from the capture itself lead to the same notice, since
    // the user has to do the same about both. The other errors share the general one.
    const Case cases[] = {
        {false, false, std::nullopt, "capture.noAccess"},
        {true, true, PlatformError::Kind::NoPermission, "capture.noAccess"},
        {true, true, PlatformError::Kind::CaptureFailed, "capture.failed"},
        {true, true, PlatformError::Kind::Unsupported, "capture.failed"},
    };
    for (const Case& c : cases) {
        notices.clear();
        capturer->access = c.access;
        capturer->grant = c.grant;
        capturer->display_error = c.error;
        capture_frame();
        // The notices are cleared in each pass, so this also proves that a failure is told once
        // and not twice.
        EXPECT_EQ(notices, std::vector<std::string>{c.notice});
        EXPECT_EQ(capture->capture_state(), nullptr);
    }
    EXPECT_TRUE(windows.calls.empty());
}

TEST_F(CaptureTest, APickerThatCannotShowDropsTheFrame) {
    windows.shows = false;
    capture_frame();
    // A frame kept here would count as pending and make later requests do nothing, with no picker
    // on screen to cancel it.
    EXPECT_EQ(capture->capture_state(), nullptr);
}

// The scale is pixels over points, 1600 / 800 = 2 here. A width of 2.2 points is 4.4 pixels and
// rounds to 4, which is accepted; 1.4 points is 2.8 and rounds to 3, which is too small. The same
// limit holds for the height.
TEST(RegionCut, PointsBecomeClampedPixels) {
    struct Case {
        Choice::Region region;
        std::optional<PixelCut> want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 800 × 600 points at 2 pixels per point.
    const Case cases[] = {
        {{10, 10, 2.2, 100}, PixelCut{20, 20, 4, 200}},
        {{10, 10, 1.4, 100}, std::nullopt},  // 3 pixels wide
        {{10, 10, 100, 1.4}, std::nullopt},
        {{0, 0, 800, 600}, PixelCut{0, 0, 1600, 1200}},
        {{790, 590, 50, 50}, PixelCut{1580, 1180, 20, 20}},  // clamped at the far edges
        {{-20, -20, 30, 30}, PixelCut{0, 0, 20, 20}},        // and at the near ones
        {{900, 10, 50, 50}, std::nullopt},                   // wholly outside
        {{10.25, 10.25, 10, 10}, PixelCut{21, 21, 20, 20}},  // halves away from zero
        {{std::nan(""), 0, 10, 10}, std::nullopt},
        {{0, 0, inf, 10}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.region.x) + "," + std::to_string(c.region.width));
        // Clamping moves the edges, not the size: a region from -20 with width 30 ends at 10
        // points, so it keeps 20 pixels rather than 60. At the far side, 790 + 50 is cut to 800
        // points, which leaves 1600 - 1580 = 20 pixels.
        EXPECT_EQ(region_cut(c.region, 1600, 1200, 800, 600), c.want);
    }
}

TEST_F(CaptureTest, ARegionIsCutAndSavedOnceForTheSamePixels) {
    capture_and_save(Choice{Choice::Region{10, 10, 2.2, 100}});
    EXPECT_EQ(sounds, 1);
    ASSERT_EQ(capturer->crops.size(), 1u);
    EXPECT_EQ(capturer->crops[0], (std::array<uint32_t, 4>{20, 20, 4, 200}));
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(memory_count(), 1);
    // The toast sits 16 points in from the display's right edge and 40 below its top.
    EXPECT_EQ(windows.calls.back(), "show toast 1924,40 300x72");
    // Frames and toasts draw from one counter: the frame took 1, so the toast has 2. The title is
    // null because a region belongs to no window.
    const ordered_json first = capture->toast_state();
    EXPECT_EQ(first, ordered_json::parse(R"({"kind":"saved","serial":2,"title":null})"));
    EXPECT_EQ(capture->capture_state(), nullptr);

    capture_and_save(Choice{Choice::Region{10, 10, 2.2, 100}});
    // The same rectangle gives the same bytes and so the same hash, and the library keeps one
    // memory for both. The toast is still shown, so the user gets an answer the second time too.
    EXPECT_EQ(memory_count(), 1);
    // The second frame took 3 and its toast 4.
    EXPECT_EQ(capture->toast_state()["serial"], 4);
    capture->open_toast();
    ASSERT_EQ(opened.size(), 1u);
    auto library = app.state->lock_library();
    // Finds the memory by the hash of the bytes the fake crop returned, rebuilt here, to show that
    // the toast opens the memory already stored and that it holds the cut image, not the whole
    // frame.
    auto found =
        core::find_memory_by_hash(***library, base::sha256_hex(png_of("crop 20,20 4x200")));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(opened[0], **found);
}

TEST_F(CaptureTest, SavesThatFailNoticeAfterTheSound) {
    // One region is 3 pixels wide, one starts beyond the display's 800 points, and the window's id
    // isn't among the frame's 7 and 9.
    const Choice choices[] = {
        Choice{Choice::Region{10, 10, 1.4, 100}}, Choice{Choice::Region{2000, 10, 50, 50}},
        Choice{Choice::Window{8}},  // not in the frame's list
    };
    int n = 0;
    for (const Choice& choice : choices) {
        SCOPED_TRACE(n++);
        notices.clear();
        capture_and_save(choice);
        EXPECT_EQ(notices, std::vector<std::string>{"capture.failed"});
    }
    // The sound answers the user's choice, so it plays even when the save then fails. The failure
    // is told by the notice, and no toast appears.
    EXPECT_EQ(sounds, 3);
    EXPECT_EQ(memory_count(), 0);
    EXPECT_EQ(capture->toast_state(), nullptr);
}

TEST_F(CaptureTest, AWindowIsCapturedLiveUnderItsTitle) {
    // A window isn't cut out of the frame, where others may cover it, but captured again by its
    // id. Its title and application come from the list that was taken with the frame.
    capture_and_save(Choice{Choice::Window{7}});
    EXPECT_EQ(capture->toast_state(),
              ordered_json::parse(R"({"kind":"saved","serial":2,"title":"Notes"})"));
    EXPECT_EQ(capturer->excluded_seen.size(), 2u);  // read again for the window
    auto library = app.state->lock_library();
    auto stmt = (**library)->conn().prepare("SELECT title, application FROM memories");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "Notes");
    EXPECT_EQ(stmt->column_text(1), "gedit");
    // The toast's picture is the saved window image itself, recognised by the tail that the fake
    // wrote.
    auto image = capture->toast_image();
    ASSERT_TRUE(image && *image);
    EXPECT_EQ(std::string((*image)->view()), "\x89PNG\r\n\x1a\nwindow 7"s);
}

TEST_F(CaptureTest, WithoutALibraryTheFrameStillShowsAndTheSaveFails) {
    // A state with no library, only the error that kept it from opening. Capture and seams are
    // built again on it, since the fixture's are bound to the open one.
    app::AppState closed(std::nullopt, core::LibraryError(core::LibraryError::Kind::KeyMissing),
                         std::nullopt);
    capture = std::make_unique<Capture>(closed, privacy);
    attach(&closed);
    capture_frame();
    // Without a library the list of excluded apps is empty; the default entries are part of what
    // an open library gives.
    EXPECT_EQ(capturer->excluded_seen.back(), std::vector<std::string>{});
    capture->finish_capture(Choice{Choice::Screen{}});
    ASSERT_TRUE(run("capture-save"));
    EXPECT_EQ(notices, std::vector<std::string>{"capture.failed"});
}

TEST_F(CaptureTest, PrivacyModeShowsThePausedToastAndCapturesNothing) {
    privacy.swap(true);
    // The work area starts 24 points down. The toast's place follows from it: x is 1440 - 16 - 300
    // = 1124 and y is 24 + 40 = 64.
    windows.area = {0, 24, 1440, 876};
    capture->begin_capture(CaptureMode::region);
    EXPECT_EQ(capturer->access_asked, 0);
    EXPECT_EQ(capturer->displays, 0);
    // Privacy mode is checked before a thread is started, so neither the access check nor the
    // capture is reached.
    EXPECT_FALSE(run("capture"));
    // A toast window that may still be there is destroyed before the new one is shown, which is
    // why destroy comes first even when there was none.
    EXPECT_EQ(windows.calls,
              (std::vector<std::string>{"destroy toast", "show toast 1124,64 300x72"}));
    EXPECT_EQ(capture->toast_state(), ordered_json::parse(R"({"kind":"paused"})"));
    EXPECT_EQ(capture->toast_image().value(), std::nullopt);
    EXPECT_TRUE(notices.empty());
    // A paused toast has no memory behind it, so opening it brings up the main window instead.
    capture->open_toast();
    EXPECT_EQ(main_shown, 1);
    EXPECT_TRUE(opened.empty());
}

// Each toast starts its own timer, and a timer closes the window only if the serial it was started
// with is still the current one. Without that check the first timer would take the second toast
// away too early.
TEST_F(CaptureTest, TwoToastsHideOnlyOnTheSecondTimer) {
    capture->show_toast({0, 0, 1440, 900}, PausedToast{});
    capture->show_toast({0, 0, 1440, 900}, PausedToast{});
    windows.calls.clear();
    ASSERT_TRUE(run("capture-toast"));  // the first toast's timer finds a newer serial
    EXPECT_TRUE(windows.calls.empty());
    ASSERT_TRUE(run("capture-toast"));
    EXPECT_EQ(windows.calls, std::vector<std::string>{"destroy toast"});
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{kToastTime, kToastTime}));
    // The slot keeps the toast after its window went.
    EXPECT_EQ(capture->toast_state(), ordered_json::parse(R"({"kind":"paused"})"));
}

TEST(Privacy, TheStoredSettingAndTheSwap) {
    // Nothing but the exact text "1" turns privacy mode on. A missing value, "true" and " 1" with
    // a space all count as off.
    EXPECT_TRUE(privacy::Privacy::paused_by_setting("1"));
    for (const std::optional<std::string>& other :
         {std::optional<std::string>(), std::optional<std::string>("0"),
          std::optional<std::string>("true"), std::optional<std::string>(" 1")})
        EXPECT_FALSE(privacy::Privacy::paused_by_setting(other));
    // swap returns the value that was there before, so a caller can tell a real change from a
    // repeated one.
    privacy::Privacy p;
    EXPECT_FALSE(p.swap(true));  // was off: leaving nothing, wakes nothing
    EXPECT_TRUE(p.swap(true));   // no change the second time
    EXPECT_TRUE(p.paused());
    EXPECT_TRUE(p.swap(false));  // was on: the caller wakes the watcher
    EXPECT_FALSE(p.paused());
}

TEST_F(CaptureTest, SetUpReadsPrivacyModeFromTheLibrary) {
    EXPECT_FALSE(app.privacy->paused());
    EXPECT_FALSE(app::stored_privacy_mode(*app.state));
    const std::pair<std::string, bool> cases[] = {{"1", true}, {"0", false}, {"yes", false}};
    for (const auto& [stored, on] : cases) {
        {
            // The lock ends with this block, because stored_privacy_mode below gets at the library
            // through the same state.
            auto library = app.state->lock_library();
            ASSERT_TRUE(core::set_setting(***library, privacy::kPrivacySetting, stored));
        }
        EXPECT_EQ(app::stored_privacy_mode(*app.state), on) << stored;
    }
}

// ---- excluded apps

class ExcludedAppsTest : public ::testing::Test, public import::testing::ImportFixture {
  protected:
    // Writes a launcher file into the fixture's folder and returns the path as a picker would. The
    // stream is a temporary and closes at the end of its statement, so the file is complete when
    // it is read. A subfolder in the name has to exist already.
    std::string entry(const std::string& file, const std::string& text) {
        const auto path = dir / file;
        std::ofstream(path) << text;
        return path.string();
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& a : excluded_apps(*app.state)) out.push_back(a["bundleId"]);
        return out;
    }
    import::testing::ScriptedPickers picks;
};

TEST_F(ExcludedAppsTest, AddAndRemoveThroughTheLaunchers) {
    EXPECT_EQ(excluded_apps(*app.state),
              ordered_json::parse(R"([{"bundleId":"org.keepassxc.KeePassXC","name":"KeePassXC"},
                {"bundleId":"org.gnome.seahorse.Application","name":"Passwords and Keys"}])"));
    // Built to mislead a simple reader: a Name in an action group ahead of the main group, a
    // carriage return after the right name and a translated name behind it. The stored name has to
    // be plain "Vault".
    const std::string vault = entry("com.example.Vault.desktop",
                                    "[Desktop Action new]\nName=Not this\n[Desktop Entry]\n"
                                    "Type=Application\nName=Vault\r\nName[de]=Tresor\n");
    struct Case {
        std::optional<std::vector<std::string>> files;
        std::string want;
    };
    // The order matters, as the cases share one library: the vault is "done" the first time and a
    // "duplicate" the second. The text file has the right content but the wrong ending, and the
    // link has the right ending but the wrong type.
    const Case cases[] = {
        {std::nullopt, "cancelled"},
        {std::vector<std::string>{""}, "failed"},
        {std::vector<std::string>{entry("notes.txt", "[Desktop Entry]\nType=Application\n")},
         "notAnApp"},
        {std::vector<std::string>{entry("link.desktop", "[Desktop Entry]\nType=Link\n")},
         "notAnApp"},
        {std::vector<std::string>{
             entry("odd\tname.desktop", "[Desktop Entry]\nType=Application\n")},
         "badName"},  // a tab would split the stored line
        {std::vector<std::string>{
             entry("firefox_firefox.desktop", "[Desktop Entry]\nType=Application\nName=Firefox\n")},
         "done"},  // a snap launcher
        {std::vector<std::string>{vault}, "done"},
        {std::vector<std::string>{vault}, "duplicate"},
    };
    for (const Case& c : cases) {
        picks.files = c.files;
        EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", c.want}})) << c.want;
    }
    // The library keeps the list in the order of the names.
    EXPECT_EQ(excluded_apps(*app.state)[0],
              ordered_json::parse(R"({"bundleId":"firefox_firefox","name":"Firefox"})"));
    // The four entries are now Firefox, KeePassXC, Passwords and Keys, and Vault. Sorted by id,
    // com.example.Vault would have come first.
    EXPECT_EQ(excluded_apps(*app.state)[3],
              ordered_json::parse(R"({"bundleId":"com.example.Vault","name":"Vault"})"));

    // An id that isn't in the list, an empty one included, reports false and leaves the list as it
    // was.
    EXPECT_FALSE(remove_excluded_app(*app.state, ""));
    EXPECT_FALSE(remove_excluded_app(*app.state, "odd name"));
    EXPECT_FALSE(remove_excluded_app(*app.state, "org.example.Absent"));
    for (const std::string id : {"com.example.Vault", "firefox_firefox", "org.keepassxc.KeePassXC",
                                 "org.gnome.seahorse.Application"})
        EXPECT_TRUE(remove_excluded_app(*app.state, id)) << id;
    // Once emptied the list stays empty: the defaults do not come back.
    EXPECT_EQ(excluded_apps(*app.state), ordered_json::array());
    EXPECT_TRUE(read_excluded_apps(*app.state).empty());
}

// Wine and Steam name a launcher after its menu entry. Such a launcher is excluded like any
// other: listed, its windows hidden, removed again; what the list cannot hold is refused as such.
TEST_F(ExcludedAppsTest, ALauncherNamedAfterItsMenuEntryIsExcludedLikeAnyOther) {
    // Starts from an empty list, so the defaults are gone and ids() shows just the launcher added
    // in each pass.
    ASSERT_TRUE(core::save_excluded_apps(**app.state->lock_library().value(), {}));
    struct Case {
        std::string file;
        std::string body;
        std::string id;
        platform::WindowIdentity window;
    };
    // The id is the file's name without ".desktop", spaces and plus signs included. The raw string
    // keeps the backslashes of the Wine command as they would stand in the file.
    const Case cases[] = {
        {"Notepad++.desktop",
         "Name=Notepad++\n"
         R"(Exec=env WINEPREFIX="/home/me/.wine" wine C:\\\\Program\\ Files\\\\Notepad++\\\\notepad++.exe)"
         "\nStartupWMClass=notepad++.exe\n",
         "Notepad++",
         {"notepad++.exe", "notepad++.exe", "", std::nullopt}},
        {"KeePass 2.desktop",
         "Name=KeePass 2\nExec=keepass2 %f\n",
         "KeePass 2",
         {"KeePass2", "keepass2", "", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        picks.files =
            std::vector<std::string>{entry(c.file, "[Desktop Entry]\nType=Application\n" + c.body)};
        EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", "done"}}));
        EXPECT_EQ(ids(), std::vector<std::string>{c.id});
        EXPECT_TRUE(platform::is_excluded(c.window, read_excluded_apps(*app.state), 1));
        EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", "duplicate"}}));
        EXPECT_TRUE(remove_excluded_app(*app.state, c.id));
        EXPECT_TRUE(ids().empty());
        // The same window is tested before and after the removal, so the match above came from
        // this entry and from nothing else.
        EXPECT_FALSE(platform::is_excluded(c.window, read_excluded_apps(*app.state), 1));
    }

    // A name that would break the stored lines, or is no text, is refused for what it is.
    for (const std::string file : {"Two\nLines.desktop", "Latin\xe9.desktop"}) {
        // The line break would split the stored entry, and the single byte \xe9 is not valid
        // UTF-8. The file's Name is fine in both, so the refusal comes from the id.
        picks.files =
            std::vector<std::string>{entry(file, "[Desktop Entry]\nType=Application\nName=Odd\n")};
        EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", "badName"}}));
    }
    std::vector<core::ExcludedApp> hundred;
    // Fills the list to its limit of 100. The next launcher is refused as "full", though its file
    // is valid, and the list keeps its 100 entries.
    for (int i = 0; i < 100; ++i) hundred.push_back({"app" + std::to_string(i), "App"});
    ASSERT_TRUE(core::save_excluded_apps(**app.state->lock_library().value(), hundred));
    picks.files = std::vector<std::string>{
        entry("Notepad++.desktop", "[Desktop Entry]\nType=Application\nName=Notepad++\n")};
    EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", "full"}}));
    EXPECT_EQ(ids().size(), 100u);
}

// The picker records the dialog it was asked for.
class FilterPickers final : public import::Pickers {
  public:
    std::optional<import::FileFilter> asked;
    std::optional<std::vector<std::string>> pick_files(const import::FileFilter& f) override {
        // Keeps the filter for the test and answers as a closed dialog would, so the list in the
        // library isn't touched.
        asked = f;
        return std::nullopt;
    }
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    bool confirm(const app::ConfirmTexts&) override { return false; }
};

TEST_F(ExcludedAppsTest, ThePickerOffersTheUsersAndFlatpaksLaunchers) {
    namespace fs = std::filesystem;
    const auto data = dir / "data";
    fs::create_directories(data / "applications");
    fs::create_directories(data / "flatpak/exports/share/applications");
    base::testing::ScopedVariable xdg("XDG_DATA_HOME", data);
    FilterPickers pickers;
    EXPECT_EQ(add_excluded_app(*app.state, pickers), ordered_json({{"state", "cancelled"}}));
    ASSERT_TRUE(pickers.asked);
    EXPECT_EQ(pickers.asked->start_folder, "/usr/share/applications");
    const auto& offered = pickers.asked->shortcut_folders;
    // At least two, because the machine running the test may add launcher folders of its own
    // behind these.
    ASSERT_GE(offered.size(), 2u);
    EXPECT_EQ(offered[0], (data / "applications").string());
    EXPECT_EQ(offered[1], (data / "flatpak/exports/share/applications").string());
    for (const auto& folder : offered) EXPECT_TRUE(fs::is_directory(folder)) << folder;

    // Without the folders nothing of the user's is offered.
    fs::remove_all(data);
    // The folders are looked for again at each call, so those just deleted must be missing from
    // the new filter. Others from the system may still be offered, hence the check by prefix
    // alone.
    EXPECT_EQ(add_excluded_app(*app.state, pickers), ordered_json({{"state", "cancelled"}}));
    for (const auto& folder : pickers.asked->shortcut_folders)
        EXPECT_FALSE(folder.starts_with(data.string())) << folder;
}

TEST_F(ExcludedAppsTest, AClosedLibraryListsNothingAndChangesNothing) {
    app::AppState closed(std::nullopt, core::LibraryError(core::LibraryError::Kind::KeyMissing),
                         std::nullopt);
    // The launcher is a valid one, so "failed" can come only from the closed library and not from
    // the file.
    picks.files = std::vector<std::string>{
        entry("org.example.App.desktop", "[Desktop Entry]\nType=Application\nName=App\n")};
    EXPECT_EQ(excluded_apps(closed), ordered_json::array());
    EXPECT_FALSE(remove_excluded_app(closed, "org.keepassxc.KeePassXC"));
    EXPECT_EQ(add_excluded_app(closed, picks), ordered_json({{"state", "failed"}}));
}

// Each kind of launcher the picker offers, as it lies on disk, against the windows its app
// really shows: the stored id alone names none of them.
TEST_F(ExcludedAppsTest, EveryKindOfLauncherHidesTheWindowsItsAppShows) {
    namespace fs = std::filesystem;
    const fs::path user = dir / "data/applications";
    const fs::path flatpak = dir / "flatpak/exports/share/applications";
    const fs::path snap = dir / "snapd/desktop/applications";
    const fs::path system = dir / "usr/share/applications";
    for (const auto& folder : {user, flatpak, snap, system}) fs::create_directories(folder);
    // Writes a launcher under its id with the group header and type that all of them share; the
    // body adds the lines that differ from one kind to the next.
    auto launcher = [](const fs::path& folder, const std::string& id, const std::string& body) {
        std::ofstream(folder / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << body;
    };
    // The user's: a web app installed from the browser.
    launcher(user, "chrome-hnjalnkld-Default",
             "Name=Vault Web\nExec=/opt/google/chrome/google-chrome --profile-directory=Default "
             "--app-id=hnjalnkld\nStartupWMClass=crx_hnjalnkld\n");
    // Flatpak's: `flatpak run` starts the app's own command.
    launcher(flatpak, "com.bitwarden.desktop",
             "Name=Bitwarden\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 "
             "--command=bitwarden --file-forwarding com.bitwarden.desktop @@u %U @@\n"
             "StartupWMClass=Bitwarden\nX-Flatpak=com.bitwarden.desktop\n");
    launcher(flatpak, "org.example.Notes",
             "Name=Notes\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 "
             "--command=notes-app org.example.Notes\n");
    // Snap's: the program behind env and snap's own wrapper.
    launcher(
        snap, "keepassxc_keepassxc",
        "X-SnapInstanceName=keepassxc\nName=KeePassXC\nExec=env "
        "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/keepassxc_keepassxc.desktop"
        " /snap/bin/keepassxc %f\n");
    // The system's.
    launcher(
        system, "signal-desktop",
        "Name=Signal\nExec=/opt/Signal/signal-desktop --no-sandbox %U\nStartupWMClass=Signal\n");
    launcher(system, "debian-xterm", "Name=XTerm\nExec=\"xterm\"\n");

    // The cases below refer to these by position, and describe_launchers returns one result per id
    // in the same order, so new ids belong at the end.
    const std::vector<std::string> ids{"chrome-hnjalnkld-Default", "com.bitwarden.desktop",
                                       "org.example.Notes",        "keepassxc_keepassxc",
                                       "signal-desktop",           "debian-xterm"};
    const std::vector<fs::path> folders{user, flatpak, snap, system};
    const auto launchers = describe_launchers(ids, folders);
    ASSERT_EQ(launchers.size(), ids.size());
    // The parts are the id, the StartupWMClass and the program. The program comes from --command,
    // as flatpak itself would say nothing about the app. This id ends in ".desktop" itself, so its
    // file carries the ending twice.
    EXPECT_EQ(launchers[1],
              (platform::ExcludedLauncher{"com.bitwarden.desktop", "Bitwarden", "bitwarden"}));
    // The middle part is empty because the file has no StartupWMClass. The program is what remains
    // after env, its assignment and the /snap/bin path are taken off.
    EXPECT_EQ(launchers[3], (platform::ExcludedLauncher{"keepassxc_keepassxc", "", "keepassxc"}));
    EXPECT_EQ(launchers[5], (platform::ExcludedLauncher{"debian-xterm", "", "xterm"}));

    struct Case {
        std::string kind;
        std::size_t app;  // into `ids`
        platform::WindowIdentity window;
        bool hidden;
    };
    // The browser's own window must stay visible although the web app's launcher runs the same
    // program, so its StartupWMClass has to decide. UXTerm shows that names are compared whole:
    // "uxterm" contains "xterm" but is another app.
    const Case cases[] = {
        {"user", 0, {"Google-chrome", "crx_hnjalnkld", "", std::nullopt}, true},
        {"user", 0, {"Google-chrome", "google-chrome", "", std::nullopt}, false},  // the browser
        {"Flatpak", 1, {"Bitwarden", "bitwarden", "", std::nullopt}, true},
        {"Flatpak", 2, {"Notes-app", "notes-app", "", std::nullopt}, true},
        {"snap", 3, {"KeePassXC", "keepassxc", "", std::nullopt}, true},
        {"system", 4, {"Signal", "signal", "", std::nullopt}, true},
        {"system", 5, {"XTerm", "xterm", "", std::nullopt}, true},
        {"system", 5, {"UXTerm", "uxterm", "", std::nullopt}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + ids[c.app] + " " + c.window.instance_name);
        // Passes a single launcher, so a window can't be hidden by the entry of another app in the
        // list.
        EXPECT_EQ(platform::is_excluded(c.window, std::span(&launchers[c.app], 1), 1), c.hidden);
        // Without its launcher only what the id itself says is left.
        const platform::ExcludedLauncher bare{ids[c.app], "", ""};
        // Snaps are left out because their id does name the app: "keepassxc_keepassxc" holds the
        // window's name after the underscore.
        if (c.kind != "snap") {
            EXPECT_FALSE(platform::is_excluded(c.window, std::span(&bare, 1), 1));
        }
    }
    // A snap whose launcher has gone is still known by its app part.
    const auto gone = describe_launchers(std::vector<std::string>{"keepassxc_keepassxc"}, {});
    EXPECT_TRUE(platform::is_excluded({"KeePassXC", "keepassxc", "", std::nullopt}, gone, 1));
}

// A launcher no lookup by its id finds: one in a subfolder of the user's launchers, as a Windows
// program's are, and one picked from a download folder. What each file said when it was picked
// still hides its app's windows, after the list is read back from the library.
TEST_F(ExcludedAppsTest, ALauncherPickedFromASubfolderOrElsewhereHidesItsWindows) {
    namespace fs = std::filesystem;
    const fs::path data = dir / "data";
    const fs::path wine = data / "applications/wine/Programs/Vault";
    const fs::path downloads = dir / "Downloads";
    for (const auto& folder : {wine, downloads}) fs::create_directories(folder);
    // An installed launcher of the same id as a picked one, which says otherwise.
    std::ofstream(data / "applications/diary.desktop")
        << "[Desktop Entry]\nType=Application\nName=Diary\nExec=diary\n";
    base::testing::ScopedVariable xdg("XDG_DATA_HOME", data);
    // Points the system's launcher folders into the test's own folder, so that launchers installed
    // on the machine can't change the result.
    base::testing::ScopedVariable dirs("XDG_DATA_DIRS", dir / "share");
    picks.files = std::vector<std::string>{
        entry("data/applications/wine/Programs/Vault/vault-keeper.desktop",
              "[Desktop Entry]\nType=Application\nName=Vault Keeper\nExec=env "
              "WINEPREFIX=\"/home/me/.wine\" wine vault.exe\nStartupWMClass=vault.exe\n")};
    EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", "done"}}));
    // Shares the id "diary" with the installed launcher but runs another program, from a quoted
    // path with a space in it. A lookup by id alone would find the installed file and miss
    // secret-diary.
    picks.files = std::vector<std::string>{
        entry("Downloads/diary.desktop",
              "[Desktop Entry]\nType=Application\nName=Diary\n"
              "Exec=\"/home/me/Apps/Secret Diary/secret-diary\" --private %U\n")};
    EXPECT_EQ(add_excluded_app(*app.state, picks), ordered_json({{"state", "done"}}));

    const auto launchers = read_excluded_apps(*app.state);
    struct Case {
        platform::WindowIdentity window;
        bool hidden;
    };
    // The Wine launcher is matched by its StartupWMClass, vault.exe; going by the program wine
    // would hide explorer.exe too. The window named diary is hidden as well as secret-diary, so
    // what the picked file said adds to what the id gives.
    const Case cases[] = {
        {{"vault.exe", "vault.exe", "", std::nullopt}, true},
        {{"explorer.exe", "explorer.exe", "", std::nullopt}, false},  // another Windows program
        {{"Secret-diary", "secret-diary", "", std::nullopt}, true},
        {{"Diary", "diary", "", std::nullopt}, true},
        {{"Firefox", "Navigator", "", std::nullopt}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::is_excluded(c.window, launchers, 1), c.hidden) << c.window.class_name;
}

// The result is the bare file name of the program: quotes and folders go, and so do env's
// assignments and options along with the values they take, such as X after -u and /tmp after -C.
TEST(ExecProgramTest, TheProgramALauncherRuns) {
    const std::pair<std::string, std::string> cases[] = {
        {"keepassxc %f", "keepassxc"},
        {"/opt/Signal/signal-desktop --no-sandbox %U", "signal-desktop"},
        {"\"/opt/My Apps/vault\" %u", "vault"},
        {"env A=1 B=2 /snap/bin/bitwarden %U", "bitwarden"},
        {"env -u X -C /tmp /usr/bin/tool", "tool"},
        {"/usr/bin/flatpak run --command=bitwarden com.bitwarden.desktop", "bitwarden"},
        {"flatpak run org.example.App", ""},
        {"env A=1", ""},
        {"", ""},
    };
    // An empty result means that the line names no program of the app's own: flatpak run without
    // --command, env with nothing after its assignments, or an empty line. Returning "flatpak" or
    // "env" would tie unrelated apps together.
    for (const auto& [exec, want] : cases) EXPECT_EQ(exec_program(exec), want) << exec;
}

}  // namespace
}  // namespace fennu::desktop::capture
