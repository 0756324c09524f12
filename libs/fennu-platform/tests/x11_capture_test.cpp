// Screen capture against a real X server with a window manager (run_with_x.sh starts both).

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fennu/platform/screen_capture.hpp"
#include "picture.hpp"
#include "x11_env.hpp"
#include "x11_test_windows.hpp"

namespace fennu::platform {
namespace {

using namespace std::chrono_literals;

using testing::TestWindows;

// Gives the first match in the frame's list order, or null when no window has the title. The
// pointer reaches into frame.windows, so the frame must outlive it.
const CapturedWindow* find_titled(const CaptureFrame& frame, const std::string& title) {
    for (const auto& w : frame.windows)
        if (w.title == title) return &w;
    return nullptr;
}

// Decodes the whole picture on each call, which suits a single sample; a scan over many pixels
// should decode once and call pixel itself. The point must lie inside the picture.
std::array<uint8_t, 3> rgb_at(const std::vector<uint8_t>& png, uint32_t x, uint32_t y) {
    auto p = decode_png(png).value();
    const uint8_t* px = p.pixel(x, y);
    return {px[0], px[1], px[2]};
}

// Waits until the window manager has framed and mapped the window with this title (or the
// test's deadline comes, which it reports).
CaptureFrame capture_when_listed(X11ScreenCapturer& capturer,
                                 const std::vector<ExcludedLauncher>& ex,
                                 const std::string& title) {
    // Taken once, before the loop, so that the attempts share one limit instead of each starting a
    // new one.
    const auto deadline = fennu::window_tests::test_deadline();
    for (;;) {
        auto frame = capturer.capture_display(ex);
        EXPECT_TRUE(frame.has_value());
        if (!frame) return {};
        if (find_titled(*frame, title)) return std::move(*frame);
        // Checked only after a capture and a search, so at least one attempt is made even when the
        // deadline has already passed. The last frame is still returned, and the caller's own null
        // check on the title then ends the test.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "gave up at the test's deadline waiting for the window manager to "
                             "list the window \""
                          << title << "\"";
            return std::move(*frame);
        }
        std::this_thread::sleep_for(20ms);
    }
}

class X11CaptureLive : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running. The capturer is a fixture member, so it is
    // constructed before this check, even when there is no X server.
    void SetUp() override { FENNU_REQUIRE_X(); }
    X11ScreenCapturer capturer;
};

TEST_F(X11CaptureLive, DisplayCaptureHasTheScreenSize) {
    auto frame = capturer.capture_display({});
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->pixel_width, 1024u);
    EXPECT_EQ(frame->pixel_height, 768u);
    EXPECT_EQ(frame->display_frame, (ScreenRect{0, 0, 1024, 768}));
    auto picture = decode_png(frame->png).value();
    EXPECT_EQ(picture.width, 1024u);
    EXPECT_EQ(picture.height, 768u);
}

TEST_F(X11CaptureLive, WindowIsListedAndCapturedAlone) {
    TestWindows windows;
    windows.open("Fennu capture test", "FennuTestViewer", 0x00c000, 100, 120, 300, 200);
    auto frame = capture_when_listed(capturer, {}, "Fennu capture test");
    const CapturedWindow* w = find_titled(frame, "Fennu capture test");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->application_name, "FennuTestViewer");
    // At least, not exactly: the frame may include what the window manager adds around the 300 by
    // 200 that was asked for.
    EXPECT_GE(w->frame.width, 300);
    EXPECT_GE(w->frame.height, 200);
    EXPECT_EQ(frame.windows.front().window_id, w->window_id);  // the newest window is in front

    auto png = capturer.capture_window(w->window_id, {});
    ASSERT_TRUE(png.has_value());
    auto picture = decode_png(*png).value();
    EXPECT_EQ(picture.width, static_cast<uint32_t>(w->frame.width));
    EXPECT_EQ(picture.height, static_cast<uint32_t>(w->frame.height));
    // The middle of the picture keeps clear of any title bar or border at the edges, so the
    // window's own fill, 0x00c000, is what gets sampled.
    const auto centre = rgb_at(*png, picture.width / 2, picture.height / 2);
    EXPECT_EQ(centre, (std::array<uint8_t, 3>{0, 0xc0, 0}));

    EXPECT_EQ(capturer.capture_window(0x7ffffff0, {}).error(), PlatformError::Kind::CaptureFailed);
}

TEST_F(X11CaptureLive, ExcludedAndOwnWindowsArePaintedOverAndNotListed) {
    TestWindows windows;
    // The id is kept because the window cannot be looked up by title once it is excluded.
    const auto vault = windows.open("Vault", "FennuTestVault", 0xff0000, 500, 300, 200, 150);
    // The exclusion list below does not name this window; what sets it apart is that it carries
    // this process's pid.
    windows.open("Fennu itself", "FennuItself", 0x0000ff, 100, 450, 200, 150, /*own_pid=*/true);
    // Opened last, so once it is listed the requests for the other two have already reached the
    // server. The three requested rectangles do not overlap.
    windows.open("Marker", "FennuTestMarker", 0x00ff00, 50, 50, 100, 100);
    const std::vector<ExcludedLauncher> excluded{{"org.example.FennuTestVault", "", ""}};
    auto frame = capture_when_listed(capturer, excluded, "Marker");
    ASSERT_NE(find_titled(frame, "Marker"), nullptr);
    EXPECT_EQ(find_titled(frame, "Vault"), nullptr);
    EXPECT_EQ(find_titled(frame, "Fennu itself"), nullptr);
    // The same id is refused with the list and captured without it, so the refusal comes from the
    // exclusion and not from a missing window.
    EXPECT_EQ(capturer.capture_window(vault, excluded).error(), PlatformError::Kind::CaptureFailed);
    EXPECT_TRUE(capturer.capture_window(vault, {}).has_value());

    // Wherever those windows are, none of their colour shows anywhere in the picture.
    auto picture = decode_png(frame.png).value();
    size_t red = 0, blue = 0, green = 0;
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t* px = picture.pixel(x, y);
            // Each comparison adds 0 or 1, and only the exact fill colour counts, not a blended
            // shade.
            red += px[0] == 0xff && px[1] == 0 && px[2] == 0;
            blue += px[0] == 0 && px[1] == 0 && px[2] == 0xff;
            green += px[0] == 0 && px[1] == 0xff && px[2] == 0;
        }
    EXPECT_EQ(red, 0u);
    EXPECT_EQ(blue, 0u);
    // The marker's 100 by 100 fill gives 10000 pixels. Without this check, an entirely black
    // picture would pass the two zero counts.
    EXPECT_GE(green, 100u * 100u);
}

}  // namespace
}  // namespace fennu::platform
