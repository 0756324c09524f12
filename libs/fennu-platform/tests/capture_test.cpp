// Screen capture parts that need no X server: cropping, the excluded-app rule, no display.

#include <gtest/gtest.h>

#include "capture_geometry.hpp"
#include "fennu/platform/screen_capture.hpp"
#include "picture.hpp"

namespace fennu::platform {
namespace {

// A 4x3 picture whose pixel (x, y) has red = x * 10 and green = y * 10.
std::vector<uint8_t> gradient_png() {
    // Four bytes for each pixel, so 4 * 3 * 4 = 48 bytes in all.
    Picture p{4, 3, std::vector<uint8_t>(4 * 3 * 4)};
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            uint8_t* px = p.pixel(x, y);
            // Red is at most 30 and green at most 20, so the casts lose nothing. Each position has
            // its own red and green pair, so one pixel tells where in the source it came from.
            px[0] = static_cast<uint8_t>(x * 10);
            px[1] = static_cast<uint8_t>(y * 10);
            px[2] = 7;
            px[3] = 255;
        }
    return encode_png(p).value();
}

// Each crop is decoded again and judged by its size and its top-left pixel, whose colours give
// back the source position it was taken from.
TEST(CropTest, KeepsThePartInsideThePicture) {
    struct Case {
        uint32_t x, y, w, h;
        // The expected size, then the source position of the crop's first pixel.
        uint32_t out_w, out_h, first_x, first_y;
    };
    // In the clipped row the crop starts at (2, 1) in a 4x3 picture, so 4 - 2 = 2 columns and 3 -
    // 1 = 2 rows are left of the 100 asked for, and the first pixel has red 20 and green 10.
    const Case cases[] = {
        {1, 1, 2, 2, 2, 2, 1, 1},      // inside
        {2, 1, 100, 100, 2, 2, 2, 1},  // partly outside: clipped
        {0, 0, 4, 3, 4, 3, 0, 0},      // whole
    };
    const auto png = gradient_png();
    for (const auto& c : cases) {
        auto part = crop_png(png, c.x, c.y, c.w, c.h);
        ASSERT_TRUE(part.has_value());
        auto decoded = decode_png(*part).value();
        EXPECT_EQ(decoded.width, c.out_w);
        EXPECT_EQ(decoded.height, c.out_h);
        EXPECT_EQ(decoded.pixel(0, 0)[0], c.first_x * 10);
        EXPECT_EQ(decoded.pixel(0, 0)[1], c.first_y * 10);
    }
}

TEST(CropTest, Failures) {
    const auto png = gradient_png();
    // A crop with no width or no height is an error, not an empty picture.
    EXPECT_EQ(crop_png(png, 0, 0, 0, 2).error(), PlatformError::Kind::CaptureFailed);
    EXPECT_EQ(crop_png(png, 0, 0, 2, 0).error(), PlatformError::Kind::CaptureFailed);
    // Columns run from 0 to 3, so x = 4 is the first one past the edge and nothing is left to
    // keep.
    EXPECT_EQ(crop_png(png, 4, 0, 2, 2).error(),
              PlatformError::Kind::CaptureFailed);  // entirely outside
    // In 32 bits x + w wraps from 8000000000 to 3705032704, which is less than x itself. Such a
    // sum must not make the crop look valid.
    EXPECT_EQ(crop_png(png, 4000000000u, 4000000000u, 4000000000u, 1).error(),
              PlatformError::Kind::CaptureFailed);
    // Bytes that are no PNG give the same error kind as an empty crop, so callers cannot tell the
    // two apart by kind.
    const std::vector<uint8_t> garbage{1, 2, 3};
    EXPECT_EQ(crop_png(garbage, 0, 0, 1, 1).error(), PlatformError::Kind::CaptureFailed);
}

TEST(ExcludedTest, MatchesNamesPidAndDesktopIdTail) {
    // The other two fields are empty, so only the id can match here.
    const std::vector<ExcludedLauncher> excluded{{"org.keepassxc.KeePassXC", "", ""},
                                                 {"org.gnome.seahorse.Application", "", ""}};
    struct Case {
        WindowIdentity window;
        bool hidden;
    };
    // "KeePassXC" is the last part of its launcher's id and is hidden, while "keepassxc" differs
    // in case and stays. Seahorse is found by the whole id in its third field, as its class is not
    // the id's tail "Application".
    const Case cases[] = {
        {{"KeePassXC", "keepassxc", "", std::nullopt}, true},
        {{"keepassxc", "keepassxc", "", std::nullopt}, false},  // case-sensitive
        {{"Seahorse", "seahorse", "org.gnome.seahorse.Application", std::nullopt}, true},
        {{"Firefox", "Navigator", "", 12}, false},
        {{"Firefox", "Navigator", "", 4242}, true},  // our own process
        {{"", "", "", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.class_name);
        EXPECT_EQ(is_excluded(c.window, excluded, 4242), c.hidden);
    }
    // With no launchers and no known process id there is nothing left to match.
    EXPECT_FALSE(is_excluded({"Application", "", "", std::nullopt}, {}, 1));
}

// What a launcher says of its windows: its StartupWMClass exactly, a snap's app part and the
// program's name (only without a StartupWMClass) whatever their case; none matches an empty name.
TEST(ExcludedTest, MatchesWhatTheLauncherSaysOfItsWindows) {
    struct Case {
        ExcludedLauncher app;
        WindowIdentity window;
        bool hidden;
    };
    // In "foo_bar-app" the part after the underscore, "bar-app", is compared, so "Bar-App" is
    // hidden; "foo_bar" does not hide "Foo", which is the part before it. Names must match whole:
    // "xterm" hides "XTerm" but not "UXTerm".
    const Case cases[] = {
        {{"keepassxc_keepassxc", "", ""}, {"KeePassXC", "keepassxc", "", 1}, true},
        {{"foo_bar-app", "", ""}, {"Bar-App", "bar-app", "", 1}, true},
        {{"foo_bar", "", ""}, {"Foo", "foo", "", 1}, false},
        {{"signal-desktop", "Signal", ""}, {"Signal", "signal", "", 1}, true},
        {{"chrome-abc-Default", "crx_abc", ""}, {"Google-chrome", "crx_abc", "", 1}, true},
        {{"signal-desktop", "signal", ""}, {"Signal", "Signal", "", 1}, false},  // exact
        {{"debian-xterm", "", "xterm"}, {"XTerm", "xterm", "", 1}, true},
        {{"com.bitwarden.desktop", "", "BITWARDEN"}, {"Bitwarden", "", "", 1}, true},
        {{"debian-xterm", "", "xterm"}, {"UXTerm", "uxterm", "", 1}, false},
        // A web app's launcher runs the browser: the browser's own windows stay.
        {{"chrome-abc-Default", "crx_abc", "google-chrome"},
         {"Google-chrome", "google-chrome", "", 1},
         false},
        {{"x", "", ""}, {"", "", "", 1}, false},
        {{"", "", ""}, {"", "", "", 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app.id + " " + c.window.class_name);
        // Each row is judged against its own launcher alone, and process id 1 is not 4242, so the
        // own-process rule cannot decide a row.
        EXPECT_EQ(is_excluded(c.window, std::span(&c.app, 1), 4242), c.hidden);
    }
}

TEST(CaptureGeometryTest, DisplayUnderThePointerAndStrictOverlap) {
    // The displays stand side by side: the first covers x from 0 to 1919, the second x from 1920
    // to 3199 and y from 0 to 1023.
    const std::vector<PixelRect> displays{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(choose_display(displays, 2000, 10).x, 1920);  // secondary display
    EXPECT_EQ(choose_display(displays, 1919, 1079).x, 0);
    EXPECT_EQ(choose_display(displays, 1920, 500).x, 1920);  // left edge belongs to it
    EXPECT_EQ(choose_display(displays, 5000, 5000).x, 0);    // over none: the first

    // A window at 1800 and 200 wide ends at 2000, past the edge at 1920. One at 1720 ends exactly
    // at 1920 and shares no pixel with the display, so it does not count.
    const PixelRect secondary = displays[1];
    EXPECT_TRUE(PixelRect({1800, 100, 200, 100}).overlaps(secondary));   // reaches onto it
    EXPECT_FALSE(PixelRect({1720, 100, 200, 100}).overlaps(secondary));  // only touches
    EXPECT_FALSE(PixelRect({1920, 1024, 50, 50}).overlaps(secondary));   // touches the corner
}

TEST(X11CaptureTest, NoDisplayIsUnsupported) {
    X11ScreenCapturer capturer("unix:/nonexistent/fennu-no-display");
    EXPECT_EQ(capturer.capture_display({}).error(), PlatformError::Kind::Unsupported);
    EXPECT_EQ(capturer.capture_window(1, {}).error(), PlatformError::Kind::Unsupported);
    // Access is reported even without a display, so a true answer does not promise that a capture
    // will work.
    EXPECT_TRUE(capturer.has_access());
    EXPECT_STREQ(PlatformError::text(PlatformError::Kind::Unsupported),
                 "not supported on this platform");
}

}  // namespace
}  // namespace fennu::platform
