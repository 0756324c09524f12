// Panels, the preview and PDF printing on a real GTK under Xvfb (run_with_x.sh starts it).

#include "fennu/platform/gtk_windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fennu/base/testing/files.hpp"
#include "fennu/platform/file_access.hpp"
#include "x11_env.hpp"

namespace fennu::platform {
namespace {

using base::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PreviewKeysTest, CtrlYAndSpaceClose) {
    struct Case {
        unsigned keyval;
        unsigned state;
        bool closes;
    };
    const Case cases[] = {
        {GDK_KEY_y, GDK_CONTROL_MASK, true},
        {GDK_KEY_space, 0, true},
        {GDK_KEY_space, GDK_MOD2_MASK, true},  // Num Lock is not a modifier here
        {GDK_KEY_Y, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
        {GDK_KEY_space, GDK_MOD1_MASK, false},
        {GDK_KEY_y, 0, false},
        {GDK_KEY_y, GDK_CONTROL_MASK | GDK_LOCK_MASK, false},
        {GDK_KEY_space, GDK_LOCK_MASK, false},
        {GDK_KEY_Escape, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preview_closes_on_key(c.keyval, c.state), c.closes) << c.keyval << " " << c.state;
}

class GtkLive : public ::testing::Test {
  protected:
    void SetUp() override {
        FENNU_REQUIRE_X();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    // Runs the main loop until `done` holds (bounded).
    template <typename F>
    bool iterate_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
        }
        return done();
    }
    // An off-screen window whose web view has loaded `html`; the view is null when it did not load.
    std::pair<GtkWidget*, GtkWidget*> loaded_view(const char* html) {
        GtkWidget* window = gtk_offscreen_window_new();
        GtkWidget* view = webkit_web_view_new();
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show_all(window);
        bool loaded = false;
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
        const bool done = iterate_until([&] { return loaded; });
        g_signal_handlers_disconnect_by_data(view, &loaded);
        return {window, done ? view : nullptr};
    }
    TempDir dir;
};

TEST_F(GtkLive, PanelConversionIsIdempotentAndRefusesOtherWidgets) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ASSERT_TRUE(make_quick_search_panel(window));
    ASSERT_TRUE(make_quick_search_panel(window));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window)));
    EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(window)), GDK_WINDOW_TYPE_HINT_UTILITY);
    EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(window)));

    GtkWidget* label = g_object_ref_sink(gtk_label_new("not a window"));
    EXPECT_FALSE(make_quick_search_panel(label));
    EXPECT_FALSE(make_quick_search_panel(nullptr));
    bool off_main = true;
    std::thread([&] { off_main = make_quick_search_panel(window); }).join();
    EXPECT_FALSE(off_main);
    g_object_unref(label);
    gtk_widget_destroy(window);
}

TEST_F(GtkLive, PreviewItemsEndExactlyOnce) {
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const fs::path first = dir / "first.txt", second = dir / "second.txt";
    std::ofstream(first) << "first";
    std::ofstream(second) << "second";
    int first_closed = 0, second_closed = 0, gone_closed = 0, off_main_closed = 0;

    // Closing before anything was shown creates no window.
    close_preview();
    EXPECT_EQ(preview_window(), nullptr);

    // A bookmark that no longer resolves: not shown, and its action runs at once.
    LinuxFileAccess access;
    std::ofstream(dir / "gone.txt") << "x";
    auto gone = access.make_bookmark((dir / "gone.txt").string()).value();
    fs::remove(dir / "gone.txt");
    EXPECT_FALSE(show_preview(main_window, PreviewBookmark{gone}, [&] { ++gone_closed; }));
    EXPECT_EQ(gone_closed, 1);
    EXPECT_EQ(preview_window(), nullptr);

    bool shown_off_main = true;
    std::thread([&] {
        shown_off_main = show_preview(main_window, first.string(), [&] { ++off_main_closed; });
    }).join();
    EXPECT_FALSE(shown_off_main);
    EXPECT_EQ(off_main_closed, 1);

    auto bookmark = access.make_bookmark(first.string()).value();
    ASSERT_TRUE(show_preview(main_window, PreviewBookmark{bookmark}, [&] { ++first_closed; }));
    ASSERT_NE(preview_window(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(preview_window())));
    EXPECT_STREQ(gtk_window_get_title(preview_window()), "first.txt");

    // A second item replaces the first in place.
    ASSERT_TRUE(show_preview(main_window, second.string(), [&] { ++second_closed; }));
    EXPECT_EQ(first_closed, 1);
    EXPECT_EQ(second_closed, 0);
    EXPECT_STREQ(gtk_window_get_title(preview_window()), "second.txt");

    // The window's own close button ends the item.
    gtk_window_close(preview_window());
    iterate_until([&] { return second_closed > 0; });
    EXPECT_EQ(second_closed, 1);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(preview_window())));

    ASSERT_TRUE(show_preview(main_window, first.string(), [&] { ++first_closed; }));
    close_preview();
    close_preview();
    EXPECT_EQ(first_closed, 2);
    EXPECT_EQ(second_closed, 1);
    gtk_widget_destroy(main_window);
}

TEST_F(GtkLive, PrintsAWebViewToPdf) {
    auto [window, view] = loaded_view("<h1>Fennu brief</h1><p>Printed.</p>");
    ASSERT_NE(view, nullptr);

    struct Outcome {
        int calls = 0;
        bool ok = false;
    };
    Outcome good, bad;
    const fs::path pdf = dir / "brief.pdf";
    print_to_pdf(WEBKIT_WEB_VIEW(view), pdf.string(), [&](bool ok) {
        ++good.calls;
        good.ok = ok;
    });
    ASSERT_TRUE(iterate_until([&] { return good.calls > 0; }));
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(base::testing::file_prefix(pdf, 5), "%PDF-");

    print_to_pdf(WEBKIT_WEB_VIEW(view), (dir / "missing folder" / "x.pdf").string(), [&](bool ok) {
        ++bad.calls;
        bad.ok = ok;
    });
    ASSERT_TRUE(iterate_until([&] { return bad.calls > 0; }));
    EXPECT_FALSE(bad.ok);

    // Each completion runs once, even with the loop run on.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    EXPECT_EQ(good.calls, 1);
    EXPECT_EQ(bad.calls, 1);
    gtk_widget_destroy(window);
}

// The page size of a PDF as pdfinfo reports it ("595 x 842 pts"), with its page count.
std::string pdf_pages(const fs::path& pdf) {
    const std::string command = "pdfinfo '" + pdf.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out, size, pages;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    ::pclose(pipe);
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        auto value = [&](std::string_view key) {
            std::string v = l.substr(key.size());
            v.erase(0, v.find_first_not_of(' '));
            return v;
        };
        if (l.starts_with("Page size:")) size = value("Page size:");
        if (l.starts_with("Pages:")) pages = value("Pages:");
    }
    return size + ", " + pages + " pages";
}

TEST_F(GtkLive, PrintsOnTheGivenPaper) {
    if (std::system("command -v pdfinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pdfinfo";
    auto [window, view] = loaded_view("<h1>Paper</h1>");
    ASSERT_NE(view, nullptr);
    const std::vector<std::pair<PaperLayout, std::string>> cases = {
        {kBriefPaper, "595 x 842 pts (A4), 1 pages"},
        {kSlidesPaper, "720 x 405 pts, 1 pages"},
    };
    for (const auto& [paper, expected] : cases) {
        const fs::path pdf = dir / "paper.pdf";
        fs::remove(pdf);
        int calls = 0;
        bool ok = false;
        print_to_pdf(
            WEBKIT_WEB_VIEW(view), pdf.string(),
            [&](bool done) {
                ++calls;
                ok = done;
            },
            paper);
        ASSERT_TRUE(iterate_until([&] { return calls > 0; }));
        EXPECT_TRUE(ok);
        EXPECT_EQ(pdf_pages(pdf), expected);
    }
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace fennu::platform
