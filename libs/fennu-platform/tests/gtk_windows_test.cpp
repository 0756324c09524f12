// Panels, the preview and PDF printing on a real GTK under Xvfb (run_with_x.sh starts it).

#include "fennu/platform/gtk_windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fennu/base/testing/files.hpp"
#include "fennu/platform/file_access.hpp"
#include "main_loop_wait.hpp"
#include "x11_env.hpp"

namespace fennu::platform {
namespace {

using base::testing::TempDir;
using window_tests::iterate_until;
namespace fs = std::filesystem;

class GtkLive : public ::testing::Test {
  protected:
    void SetUp() override {
        FENNU_REQUIRE_X();
        // gtk_init_check returns false when no display can be opened, where gtk_init would end the
        // whole program.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    // An off-screen window whose web view has loaded `html`; the view is null when it did not load.
    std::pair<GtkWidget*, GtkWidget*> loaded_view(const char* html) {
        GtkWidget* window = gtk_offscreen_window_new();
        GtkWidget* view = webkit_web_view_new();
        // The container takes over the new view's floating reference, so destroying the window
        // destroys the view too and callers clean up only the window.
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show_all(window);
        bool loaded = false;
        // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast; it
        // captures nothing, so the flag travels as the data pointer.
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
        // The page loads only while the main loop runs, so the loop is turned here until the flag
        // is set or the wait gives up.
        const bool done = iterate_until("the web view to load its page", [&] { return loaded; });
        // The handler holds the address of a local variable, so it must be gone before this
        // function returns, also when the load never finished.
        g_signal_handlers_disconnect_by_data(view, &loaded);
        return {window, done ? view : nullptr};
    }
    TempDir dir;
};

TEST_F(GtkLive, PanelConversionIsIdempotentAndRefusesOtherWidgets) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The second conversion must succeed and leave the same hints, so callers need not remember
    // whether a window was converted.
    ASSERT_TRUE(make_quick_search_panel(window));
    ASSERT_TRUE(make_quick_search_panel(window));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window)));
    EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(window)), GDK_WINDOW_TYPE_HINT_UTILITY);
    EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(window)));

    // A new widget has only a floating reference. Sinking it makes the test the owner, and the
    // unref below frees the label, which never gets a parent.
    GtkWidget* label = g_object_ref_sink(gtk_label_new("not a window"));
    EXPECT_FALSE(make_quick_search_panel(label));
    EXPECT_FALSE(make_quick_search_panel(nullptr));
    // Starts as true, so that false can only have been written by the thread. The call must
    // decline away from the main thread, since GTK belongs to that one.
    bool off_main = true;
    std::thread([&] { off_main = make_quick_search_panel(window); }).join();
    EXPECT_FALSE(off_main);
    g_object_unref(label);
    gtk_widget_destroy(window);
}

// Each item brings an action that must run once, however the item ends: never shown, replaced by
// another, closed by its window or closed by code. There is a counter for each item, so an action
// run twice or for the wrong item is seen.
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
    // A caller can rely on the action even when showing fails, and needs no second path for
    // cleaning up.
    EXPECT_EQ(gone_closed, 1);
    EXPECT_EQ(preview_window(), nullptr);

    bool shown_off_main = true;
    std::thread([&] {
        shown_off_main = show_preview(main_window, first.string(), [&] { ++off_main_closed; });
    }).join();
    EXPECT_FALSE(shown_off_main);
    // The main thread only waited in join and ran no loop, so the action ran before the other
    // thread ended. Such an action must not count on being on the main thread.
    EXPECT_EQ(off_main_closed, 1);

    auto bookmark = access.make_bookmark(first.string()).value();
    ASSERT_TRUE(show_preview(main_window, PreviewBookmark{bookmark}, [&] { ++first_closed; }));
    ASSERT_NE(preview_window(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(preview_window())));
    // The title is the file's name, not its whole path.
    EXPECT_STREQ(gtk_window_get_title(preview_window()), "first.txt");

    // A second item replaces the first in place.
    ASSERT_TRUE(show_preview(main_window, second.string(), [&] { ++second_closed; }));
    EXPECT_EQ(first_closed, 1);
    EXPECT_EQ(second_closed, 0);
    EXPECT_STREQ(gtk_window_get_title(preview_window()), "second.txt");

    // The window's own close button ends the item.
    gtk_window_close(preview_window());
    // The close request is carried out by the main loop and not inside the call, so the loop has
    // to run before the item is seen to end.
    iterate_until("the closed preview to end its item", [&] { return second_closed > 0; });
    EXPECT_EQ(second_closed, 1);
    // Closing hides the window and keeps it: preview_window() still returns it, and the next item
    // is shown after this.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(preview_window())));

    ASSERT_TRUE(show_preview(main_window, first.string(), [&] { ++first_closed; }));
    close_preview();
    // The second close finds no item and runs nothing. The first item's count is 2: one for being
    // replaced, one for this closing.
    close_preview();
    EXPECT_EQ(first_closed, 2);
    EXPECT_EQ(second_closed, 1);
    gtk_widget_destroy(main_window);
}

// A key press as the X server gives it: `keyval` typed on the key where group `group` of the
// keymap has `place` (the keyval itself when none is given). True when the preview took it.
bool press_in_preview(guint keyval, GdkModifierType state, guint place = 0, int group = 0) {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Looks up which physical key to press. For the Russian letter on the Y key `place` is the
    // Latin y, so the event carries that key's code but the Cyrillic keyval.
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display),
                                           place ? place : keyval, &keys, &count) ||
        count == 0)
        return false;
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // Freeing the event drops a reference to its window, so one is taken for it here.
    event->key.window =
        GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(preview_window()))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    // The index of the layout in force: 0 for the first, 1 for the second.
    event->key.group = static_cast<guint8>(group);
    // A key event from the server names its keyboard, so the made one is given the seat's.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    g_free(keys);
    // Delivered straight to the preview window inside this call, without the X server or the main
    // loop, so the effect can be checked as soon as it returns.
    const gboolean taken = gtk_widget_event(GTK_WIDGET(preview_window()), event);
    gdk_event_free(event);
    return taken;
}

// Ctrl+Y, Ctrl+W, Space and Escape close the preview as a menu key would be matched: with Caps
// Lock on too, and on a layout that types no Latin letters, by the key's place.
TEST_F(GtkLive, PreviewClosesOnItsKeysWhateverTheLocksAndLayout) {
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const fs::path file = dir / "note.txt";
    std::ofstream(file) << "note";
    int ended = 0;
    struct Case {
        const char* what;
        guint keyval;
        GdkModifierType state;
        bool closes;
        // Left at 0, the key is found by the keyval itself, which is enough on a Latin layout.
        guint place = 0;
        int group = 0;
    };
    const auto control = GDK_CONTROL_MASK;
    // Caps Lock and Shift both turn y into Y, so the keyval cannot tell them apart and the state
    // has to: Ctrl+Y with the lock bit closes, the same keyval with the shift bit does not. The
    // Num Lock bit is ignored like the lock bit.
    const std::vector<Case> latin = {
        {"Space", GDK_KEY_space, GdkModifierType(0), true},
        {"Space, Caps Lock on", GDK_KEY_space, GDK_LOCK_MASK, true},
        {"Space, Num Lock on", GDK_KEY_space, GDK_MOD2_MASK, true},
        {"Ctrl+Y", GDK_KEY_y, control, true},
        {"Ctrl+Y, Caps Lock on", GDK_KEY_Y, GdkModifierType(control | GDK_LOCK_MASK), true},
        {"Ctrl+Shift+Y", GDK_KEY_Y, GdkModifierType(control | GDK_SHIFT_MASK), false},
        {"Alt+Space", GDK_KEY_space, GDK_MOD1_MASK, false},
        {"y", GDK_KEY_y, GdkModifierType(0), false},
        {"Escape", GDK_KEY_Escape, GdkModifierType(0), true},
        {"Escape, Caps Lock on", GDK_KEY_Escape, GDK_LOCK_MASK, true},
        {"Ctrl+Escape", GDK_KEY_Escape, control, false},
        {"Ctrl+W", GDK_KEY_w, control, true},
        {"Ctrl+W, Caps Lock on", GDK_KEY_W, GdkModifierType(control | GDK_LOCK_MASK), true},
        {"w", GDK_KEY_w, GdkModifierType(0), false},
    };
    // An ASSERT in here leaves only the lambda, so the steps after it, such as putting the layout
    // back, still run.
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // `ended` runs on over all cases, so only the difference belongs to this one.
            const int before = ended;
            ASSERT_TRUE(show_preview(main_window, file.string(), [&] { ++ended; })) << c.what;
            press_in_preview(c.keyval, c.state, c.place, c.group);
            EXPECT_EQ(!gtk_widget_get_visible(GTK_WIDGET(preview_window())), c.closes) << c.what;
            EXPECT_EQ(ended - before, c.closes ? 1 : 0) << c.what;
            // Ends the item when the key was not meant to, so each case starts with no item shown.
            // It comes after the checks, as it may raise `ended` itself.
            close_preview();
        }
    };
    check(latin);

    // Russian as the second layout, and in force: the key of Y types "н".
    ASSERT_EQ(std::system("setxkbmap -layout us,ru"), 0);
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    // The layout is changed by another program, and the toolkit learns of it through events. A
    // letter found in the keymap shows that the change has arrived.
    auto has_cyrillic = [&] {
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        const bool found =
            gdk_keymap_get_entries_for_keyval(keymap, GDK_KEY_Cyrillic_en, &keys, &count);
        // Needed whatever the result; g_free accepts a null pointer.
        g_free(keys);
        return found && count > 0;
    };
    const bool loaded = iterate_until("the toolkit to see the Russian layout", has_cyrillic);
    // A layout that never arrived is not asserted here but at the very end, so that the keyboard
    // is set back and the window destroyed first. Otherwise later tests would run with the Russian
    // layout.
    if (loaded) {
        // The first row presses the key of Y in group 1: its keyval is a Cyrillic letter, so only
        // the key's place can make it count as Ctrl+Y. The bare letter still closes nothing. Space
        // and Escape have the same keyval in both layouts and need no place.
        check({
            {"Ctrl+н", GDK_KEY_Cyrillic_en, control, true, GDK_KEY_y, 1},
            {"Ctrl+Н, Caps Lock on", GDK_KEY_Cyrillic_EN, GdkModifierType(control | GDK_LOCK_MASK),
             true, GDK_KEY_y, 1},
            {"н", GDK_KEY_Cyrillic_en, GdkModifierType(0), false, GDK_KEY_y, 1},
            {"Ctrl+ц", GDK_KEY_Cyrillic_tse, control, true, GDK_KEY_w, 1},
            {"Space", GDK_KEY_space, GdkModifierType(0), true, 0, 1},
            {"Escape", GDK_KEY_Escape, GdkModifierType(0), true, 0, 1},
        });
    }
    (void)std::system("setxkbmap us");
    gtk_widget_destroy(main_window);
    ASSERT_TRUE(loaded) << "the toolkit never saw the Russian layout";
}

// Ctrl+Q in the preview quits as the application's own Quit does, by its "quit" action; the
// preview stays until the quit takes it. Without such an action the key is left alone.
TEST_F(GtkLive, PreviewQuitsOnCtrlQThroughTheApplicationsQuitAction) {
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const fs::path file = dir / "note.txt";
    std::ofstream(file) << "note";
    int ended = 0;
    ASSERT_TRUE(show_preview(main_window, file.string(), [&] { ++ended; }));
    // No application is set yet, so there is no action to run. That the preview survives this
    // press is shown by the checks further down.
    press_in_preview(GDK_KEY_q, GDK_CONTROL_MASK);

    // Non-unique, so the application does not look for a running instance under the same name.
    GApplication* app = g_application_new("org.fennu.PreviewTest", G_APPLICATION_NON_UNIQUE);
    // The preview is given no application, so the default one is how it can find the action.
    g_application_set_default(app);
    int quits = 0;
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         ++*static_cast<int*>(data);
                     }),
                     &quits);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    EXPECT_TRUE(press_in_preview(GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_TRUE(press_in_preview(GDK_KEY_Q, GdkModifierType(GDK_CONTROL_MASK | GDK_LOCK_MASK)));
    // Neither the bare key nor Ctrl+Shift+Q may quit, so the count stays at the 2 from the presses
    // before.
    press_in_preview(GDK_KEY_q, GdkModifierType(0));
    press_in_preview(GDK_KEY_q, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    EXPECT_EQ(quits, 2);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(preview_window())));
    // Running the action leaves the item open; closing the preview is left to whatever the quit
    // does.
    EXPECT_EQ(ended, 0);

    // The item's action refers to `ended`, so the item is closed while that variable still exists.
    close_preview();
    // Cleared before the application is released, so that later code does not find a freed object
    // as the default.
    g_application_set_default(nullptr);
    g_object_unref(quit);
    g_object_unref(app);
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
    // The result comes through the main loop some time after this call, so `good` must live until
    // then.
    print_to_pdf(WEBKIT_WEB_VIEW(view), pdf.string(), [&](bool ok) {
        ++good.calls;
        good.ok = ok;
    });
    ASSERT_TRUE(iterate_until("the print to a PDF to end", [&] { return good.calls > 0; }));
    EXPECT_TRUE(good.ok);
    // A PDF starts with these five bytes, which shows that a document was written and not just an
    // empty file.
    EXPECT_EQ(base::testing::file_prefix(pdf, 5), "%PDF-");

    // The folder is not created on the way. The failure arrives through the same callback, with
    // false.
    print_to_pdf(WEBKIT_WEB_VIEW(view), (dir / "missing folder" / "x.pdf").string(), [&](bool ok) {
        ++bad.calls;
        bad.ok = ok;
    });
    ASSERT_TRUE(
        iterate_until("the print into a missing folder to end", [&] { return bad.calls > 0; }));
    EXPECT_FALSE(bad.ok);

    // Each completion runs once, even with the loop run on.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    EXPECT_EQ(good.calls, 1);
    EXPECT_EQ(bad.calls, 1);
    // Only after both prints have ended, as this destroys the view they print from.
    gtk_widget_destroy(window);
}

// The page size of a PDF as pdfinfo reports it ("595 x 842 pts"), with its page count.
std::string pdf_pages(const fs::path& pdf) {
    // The quotes keep a path with spaces in one piece, but a path with a single quote in it would
    // break the command. Error output is dropped, so an unreadable PDF gives no lines.
    const std::string command = "pdfinfo '" + pdf.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty text equals none of the expected ones, so a failed start shows as a failed
    // comparison.
    if (!pipe) return {};
    std::string out, size, pages;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    ::pclose(pipe);
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        // Cuts off the key and the spaces that pad the column, so "Pages:    1" gives "1". If only
        // spaces follow, the whole rest is erased.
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
    // pdfinfo is a separate program that may not be installed, so its absence skips the test and
    // does not fail it.
    if (std::system("command -v pdfinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pdfinfo";
    auto [window, view] = loaded_view("<h1>Paper</h1>");
    ASSERT_NE(view, nullptr);
    // Sizes are in points, 72 to the inch: A4 is 210 x 297 mm, or 595 x 842, and 720 x 405 is 10
    // inches wide in the shape 16:9.
    const std::vector<std::pair<PaperLayout, std::string>> cases = {
        {kBriefPaper, "595 x 842 pts (A4), 1 pages"},
        {kSlidesPaper, "720 x 405 pts, 1 pages"},
    };
    for (const auto& [paper, expected] : cases) {
        const fs::path pdf = dir / "paper.pdf";
        // Both papers use one file name, so the old file is removed first and cannot be taken for
        // the new result.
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
        // Waiting inside the loop keeps `calls` and `ok` alive for the callback, and keeps two
        // prints from writing to the same path at once.
        ASSERT_TRUE(
            iterate_until("the print on the given paper to end", [&] { return calls > 0; }));
        EXPECT_TRUE(ok);
        EXPECT_EQ(pdf_pages(pdf), expected);
    }
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace fennu::platform
