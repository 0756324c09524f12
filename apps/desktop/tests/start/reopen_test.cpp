#include "start/reopen.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/main_window.hpp"
#include "start/exit.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;

class ReopenTest : public ::testing::Test, public testing::AppFixture {
  protected:
    // Runs main-thread tasks until `done` holds; false after a generous deadline.
    bool serve_main_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            runtime.run_main_tasks();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(ReopenTest, ASecondStartReachesTheRunningCopyUntilItQuits) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    EXPECT_FALSE(ask_running_copy_to_reopen(data));  // nobody runs

    // A socket left by a crashed run answers nobody and is replaced.
    {
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (data / kReopenSocketName).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale);
    }
    EXPECT_FALSE(ask_running_copy_to_reopen(data));

    std::vector<bool> reopened;  // whether each ran on the main thread
    listen_for_reopen(data, runtime, [&] { reopened.push_back(runtime::on_main_thread()); });
    EXPECT_TRUE(ask_running_copy_to_reopen(data));
    EXPECT_TRUE(ask_running_copy_to_reopen(data));
    ASSERT_TRUE(serve_main_until([&] { return reopened.size() == 2; }));
    EXPECT_EQ(reopened, (std::vector<bool>{true, true}));

    runtime.quit(std::chrono::seconds(10));
    EXPECT_FALSE(fs::exists(data / kReopenSocketName));
    EXPECT_FALSE(ask_running_copy_to_reopen(data));
}

// Started while the quitting copy drains its work, a copy must not hand over to it (the request
// would be dropped and nothing would start): it finds nobody and waits for the lock.
TEST_F(ReopenTest, AStartDuringTheQuitsDrainFindsNobodyToHandOverTo) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    int reopened = 0;
    app.reopen = listen_for_reopen(data, runtime, [&] { ++reopened; });
    ASSERT_TRUE(app.reopen);
    ASSERT_TRUE(ask_running_copy_to_reopen(data));
    ASSERT_TRUE(serve_main_until([&] { return reopened == 1; }));

    std::promise<bool> handed_over;
    auto answer = handed_over.get_future();
    runtime.on_blocking([&] {
        // Still draining: the quit has begun and waits for this task.
        runtime::sleep_for(runtime.stopping(), std::chrono::seconds(10));
        handed_over.set_value(ask_running_copy_to_reopen(data));
    });
    const runtime::QuitReport quit = stop_work(app, runtime, std::chrono::seconds(10));
    EXPECT_EQ(quit.stuck, 0u);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(reopened, 1);
}

// The quick-search panel is no reason to stay away: it goes, as it would on losing the focus. A
// main window showing, perhaps covered, comes to the front; another window alone keeps its place.
TEST_F(ReopenTest, TheMainWindowComesForwardUnlessAnotherWindowAloneShows) {
    struct Case {
        std::set<bridge::Window> visible;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {{}, {"open main", "emit main collectPending"}},
        // A main window under others comes to the front.
        {{bridge::Window::main}, {"open main", "emit main collectPending"}},
        {{bridge::Window::quick}, {"hide quick", "open main", "emit main collectPending"}},
        {{bridge::Window::main, bridge::Window::quick},
         {"hide quick", "open main", "emit main collectPending"}},
        {{bridge::Window::recorder}, {}},
    };
    for (const Case& c : cases) {
        testing::RecordedWindows windows;
        windows.visible = c.visible;
        reopen(runtime, windows);
        EXPECT_EQ(windows.calls, c.calls);
    }
}

// The panel is made at start; the self-test shows it once and hides it again.
TEST_F(ReopenTest, TheQuickSearchPanelIsMadeAtStartAndTriedOnceUnderTheSelfTest) {
    struct PanelWindows final : testing::RecordedWindows {
        bool made = true;
        bool shows = true;
        bool create(bridge::Window w) override {
            calls.push_back("create " + label(w));
            return made;
        }
        bool focus_panel(bridge::Window w) override {
            calls.push_back("focus " + label(w));
            if (shows) visible.insert(w);
            return shows;
        }
    };
    struct Case {
        bool made;
        bool shows;
        bool self_test;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {true, true, false, {"create quick"}, {}},
        {true, true, true, {"create quick", "focus quick", "hide quick"}, {"FENNU_SMOKE_PANEL_OK"}},
        {true, false, true, {"create quick", "focus quick"}, {}},
        {false, true, true, {"create quick"}, {}},
    };
    for (const Case& c : cases) {
        auto sink = std::make_shared<log::MemorySink>();
        log::SinkScope scope(sink);
        PanelWindows windows;
        windows.made = c.made;
        windows.shows = c.shows;
        std::vector<std::string> lines;
        create_quick_search_window(windows, c.self_test,
                                   [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(windows.calls, c.calls);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(sink->contains("could not create quick search"), !c.made);
        EXPECT_TRUE(windows.visible.empty());
    }
}

}  // namespace
}  // namespace fennu::desktop::app
