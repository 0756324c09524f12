// The capture flow on a real X server with a window manager (run_with_x.sh starts both): the
// frame and its window list, the masking of excluded and own windows, a region stored as a
// memory, and the indexer's text recognition run on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/app_fixture.hpp"
#include "capture/capture.hpp"
#include "capture/exclusions.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/stored_file.hpp"
#include "indexing/scheduling.hpp"
#include "indexing/steps.hpp"
#include "picture.hpp"
#include "x11_env.hpp"
#include "x11_test_windows.hpp"

namespace fennu::desktop::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Stands in for the real windows: show_at notes the label of the window asked for, in call order,
// and the other calls do nothing. A test reads `shown` to learn which window the capture code
// brought up.
struct NoWindows final : app::Windows {
    std::vector<std::string> shown;
    void open(bridge::Window) override {}
    void hide(bridge::Window) override {}
    bool is_visible(bridge::Window) const override { return false; }
    void emit(bridge::Window, std::string_view) override {}
    std::expected<void, std::string> set_zoom(bridge::Window, double) override { return {}; }
    bool show_at(bridge::Window w, const app::ScreenArea&, bool) override {
        shown.emplace_back(bridge::window_label(w));
        return true;
    }
};

// Joins a real X11 capturer to seams that run posted work and thread bodies before they return.
// What begin_capture or finish_capture hands to them is over when the call comes back, so the
// tests read the state on the next line without polling.
class X11CaptureFlow : public ::testing::Test, public app::testing::AppFixture {
  protected:
    void SetUp() override {
        FENNU_REQUIRE_X();
        // Setup has to reach Ready before Capture is built, since Capture is handed `*app.state`.
        ASSERT_EQ(app::set_up(app, runtime, app::testing::test_options(dir.path())),
                  app::SetupOutcome::Ready);
        capture = std::make_unique<Capture>(*app.state, privacy);
        CaptureSeams seams;
        seams.capturer = std::make_shared<platform::X11ScreenCapturer>();
        seams.post_main = [](std::move_only_function<void()> work) {
            work();
            return true;
        };
        // Threads run in place; the toast's timer ends at once without hiding.
        seams.start_thread = [](std::string, std::move_only_function<void()> body) { body(); };
        seams.sleep = [](std::chrono::milliseconds) { return false; };
        seams.notice = [this](std::string_view key) { notices.emplace_back(key); };
        // The list is read from the library whenever the seam is called, so a test may save
        // exclusions after SetUp and still have them count.
        seams.excluded_apps = [this] { return read_excluded_apps(*app.state); };
        capture->attach(windows, std::move(seams));
    }

    core::Library& library() { return **app.state->lock_library().value(); }

    privacy::Privacy privacy;
    NoWindows windows;
    // Declared after `privacy` and `windows`, so it is destroyed before them. It works on that
    // same `privacy` object: a test swaps it after SetUp and the capture follows.
    std::unique_ptr<Capture> capture;
    std::vector<std::string> notices;
};

// Gives the first three bytes of a pixel, leaving the alpha out. The whole PNG is decoded on each
// call, and a picture that can't be decoded throws, which fails the test.
std::array<uint8_t, 3> rgb_at(const std::vector<uint8_t>& png, uint32_t x, uint32_t y) {
    auto p = platform::decode_png(png).value();
    const uint8_t* px = p.pixel(x, y);
    return {px[0], px[1], px[2]};
}

TEST_F(X11CaptureFlow, ARegionOfTheFrameBecomesAMemoryForTextRecognition) {
    const fs::path raw = dir.path() / "report.bgra";
    // The picture is written as raw pixels without a header, in the byte order the test window is
    // given. Naming the font by its file keeps the drawn words independent of the machine's font
    // lookup.
    const std::string command =
        "convert -size 600x120 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
        "-pointsize 44 -fill black -annotate +30+80 'Quarterly Report 2024' -depth 8 bgra:" +
        raw.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    const std::string bgra((std::istreambuf_iterator<char>(in)), {});
    // Four bytes a pixel make 600 x 120 x 4 = 288000 bytes. A short or failed read stops here and
    // not as a broken window picture.
    ASSERT_EQ(bgra.size(), 600u * 120 * 4);

    {
        auto& lib = library();
        ASSERT_TRUE(core::save_excluded_apps(lib, {{"org.example.Secret", "Secret"}}));
    }
    platform::testing::TestWindows x;
    // The three windows don't overlap: Report covers x 40 to 640 and y 60 to 180, Secret 700 to
    // 900 and 300 to 450, the own window 100 to 300 and 450 to 600. All are opened before the
    // first wait, and the capture starts once each is shown.
    for (const xcb_window_t shown :
         {x.open("Quarterly", "Report", 0xffffff, 40, 60, 600, 120, false, &bgra),
          x.open("Secret", "Secret", 0xff0000, 700, 300, 200, 150),
          x.open("Fennu itself", "FennuItself", 0x0000ff, 100, 450, 200, 150, /*own_pid=*/true)})
        ASSERT_TRUE(x.wait_shown(shown));

    capture->begin_capture(CaptureMode::region);
    const ordered_json state = capture->capture_state();
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(windows.shown.back(), "capture");
    EXPECT_EQ(state["mode"], "region");
    // These are the pixels of the X screen, so the test needs a server started at 1024 by 768.
    EXPECT_EQ(state["width"], 1024.0);
    EXPECT_EQ(state["height"], 768.0);
    ordered_json report;
    for (const auto& w : state["windows"]) {
        EXPECT_NE(w["app"], "Secret");
        EXPECT_NE(w["app"], "FennuItself");
        if (w["app"] == "Report") report = w;
    }
    ASSERT_FALSE(report.is_null()) << state.dump();
    // The frame the window manager put round it holds the window where it was asked to be.
    const double rx = report["x"], ry = report["y"], rw = report["width"], rh = report["height"];
    EXPECT_LE(rx, 40);
    EXPECT_LE(ry, 60);
    // The right edge is 40 + 600 and the bottom edge 60 + 120. The checks are inequalities because
    // the size of the window manager's border isn't known here.
    EXPECT_GE(rx + rw, 640);
    EXPECT_GE(ry + rh, 180);

    // The excluded window and Fennu's own are painted over in the picture itself.
    auto frame = capture->frame();
    ASSERT_TRUE(frame && *frame);
    const std::vector<uint8_t> png((*frame)->span().begin(), (*frame)->span().end());
    // The point 800,400 lies well inside Secret and 200,550 well inside the own window, so a
    // border of ordinary width doesn't move them out. Comparing the two points shows one mask
    // colour for both without fixing which colour it is.
    EXPECT_NE(rgb_at(png, 800, 400), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_NE(rgb_at(png, 200, 550), (std::array<uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(rgb_at(png, 800, 400), rgb_at(png, 200, 550));

    // The region is the listed rectangle, border included, in the same units as the state. That is
    // why the stored picture is later expected to measure exactly `rw` by `rh`.
    capture->finish_capture(Choice{Choice::Region{rx, ry, rw, rh}});
    // The streamed `front()` is evaluated when the assertion fails, and then the list has an
    // entry.
    ASSERT_TRUE(notices.empty()) << notices.front();
    const ordered_json toast = capture->toast_state();
    ASSERT_EQ(toast["kind"], "saved");

    std::string id;
    std::string hash;
    {
        auto stmt = library().conn().prepare(
            "SELECT id, content_hash, source_type, mime_type FROM memories");
        ASSERT_TRUE(*stmt->step());
        id = stmt->column_text(0);
        hash = stmt->column_text(1);
        EXPECT_EQ(stmt->column_text(2), "screenshot");
        EXPECT_EQ(stmt->column_text(3), "image/png");
    }
    auto original = core::open_memory_original(library(), id);
    ASSERT_TRUE(original && *original);
    auto bytes = std::move(**original).read_all();
    ASSERT_TRUE(bytes);
    // The content hash is taken over the PNG bytes as they are read back from the store.
    EXPECT_EQ(base::sha256_hex(bytes->span()), hash);
    auto cut = platform::decode_png(bytes->span()).value();
    EXPECT_EQ(cut.width, static_cast<uint32_t>(rw));
    EXPECT_EQ(cut.height, static_cast<uint32_t>(rh));

    // The indexer's text recognition, with the helper built here.
    indexing::Monotonic mono{std::chrono::hours(1000)};
    int64_t wall = 1'700'000'000'000;
    indexing::Seams loop_seams{.wall_ms = [&] { return wall; },
                               .monotonic = [&] { return mono; },
                               .sleep =
                                   [&](std::chrono::milliseconds d) {
                                       // Both clocks move by the requested time and nothing really
                                       // sleeps, so the loop's waits cost no time and the two
                                       // clocks stay in step.
                                       wall += d.count();
                                       mono += d;
                                       return true;
                                   },
                               .power = [] { return indexing::PowerReading{}; },
                               .lower_priority = {}};
    indexing::Tools tools;
    tools.extract_helper = [] { return std::optional<fs::path>(FENNU_EXTRACT_PATH); };
    indexing::LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), tools);
    indexing::Loop loop(steps, app.last_search, loop_seams);
    auto ocr_state = [&] {
        // Gives "none" until a pass has created the text recognition job for this memory.
        auto stmt = library().conn().prepare(
            "SELECT state FROM jobs WHERE memory_id = ?1 AND kind = 'ocr'");
        stmt->bind(1, id);
        return *stmt->step() ? stmt->column_text(0) : std::string("none");
    };
    // Up to four passes may go by before the job appears, and the loop ends at the first sight of
    // it. The next check therefore needs the job to be completed by the end of that same pass.
    for (int i = 0; i < 4 && ocr_state() == "none"; ++i) ASSERT_TRUE(loop.pass());
    EXPECT_EQ(ocr_state(), "completed");
    // The window's frame runs along the region's edges: its words are still read.

    std::chrono::microseconds elapsed{};
    // The lower-case words have to find the capitalised ones, and this memory has to be the single
    // hit.
    auto hits = core::keyword_search_passes(library(), "quarterly report", false, 10, elapsed);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().memory_id, id);
}

TEST_F(X11CaptureFlow, PrivacyModeTakesNoFrame) {
    // With privacy on, the toast is the one window shown and the capture state stays null, so no
    // frame is left to choose from.
    privacy.swap(true);
    capture->begin_capture(CaptureMode::window);
    EXPECT_EQ(capture->capture_state(), nullptr);
    EXPECT_EQ(capture->toast_state(), ordered_json::parse(R"({"kind":"paused"})"));
    EXPECT_EQ(windows.shown, std::vector<std::string>{"toast"});
}

}  // namespace
}  // namespace fennu::desktop::capture
