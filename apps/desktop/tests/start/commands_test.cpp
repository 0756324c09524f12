/*
 * Sends commands through a bridge dispatcher under window names such as main and quick, and checks
 * the JSON text that comes back together with the window calls and jobs that result. The fixture
 * sets up an app over a temporary folder whose manifest lists two search files, only one of them
 * on disk. Download jobs are collected in a list instead of being run, so a started download stays
 * at its first state. Notices and the search settings request are left by one call and collected
 * by a later one, so the order of calls within a test matters.
 */
#include "start/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_fixture.hpp"
#include "app/main_window.hpp"
#include "bridge/support.hpp"
#include "manifest_fixture.hpp"
#include "start/inline_services.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;
using bridge::testing::call;

class CommandsTest : public ::testing::Test, public testing::AppFixture {
  protected:
    CommandsTest() {
        SetupOptions options = testing::test_options(dir.path());
        // Two search files: one in place, one missing.
        const std::string h(64, 'b');
        // The sizes 10 and 20 feed the totals checked below: with text.gguf on disk, only the 20
        // bytes of vision.gguf are still to be fetched.
        auto text = models::testing::model_entry("text", "embedding.text", "text.gguf", 10, h);
        auto vision =
            models::testing::model_entry("vision", "embedding.vision", "vision.gguf", 20, h);
        options.models.manifest_text =
            models::testing::manifest_with(nlohmann::ordered_json::array({text, vision})).dump();
        // An ASSERT cannot be used in a constructor, so a failed set-up is recorded here but the
        // body carries on.
        EXPECT_EQ(set_up(app, runtime, std::move(options)), SetupOutcome::Ready);
        fs::create_directories(dir / "data/models");
        std::ofstream(dir / "data/models/text.gguf") << std::string(10, 't');
        // Stores the job instead of running it. This lets a test count the starts and keeps
        // doneBytes at 0.
        app.downloads->start_job = [this](std::function<void()> job) {
            jobs.push_back(std::move(job));
        };
        bridge::register_inline_commands(registry, services);
        register_app_commands(registry, app);
        register_model_commands(registry, app);
    }

    std::vector<std::function<void()>> jobs;
    // Members are built in the order written, so services has to follow windows, and dispatcher
    // has to follow registry and runner.
    testing::RecordedWindows windows;
    AppInlineServices services{app, runtime, windows};
    bridge::CommandRegistry registry;
    bridge::testing::InlineRunner runner;
    bridge::Dispatcher dispatcher{registry, runner};
};

TEST_F(CommandsTest, ANoticeIsDeliveredOnceAndOnlyTheLatest) {
    // The second notice replaces the first before anyone takes it, yet both open and prompt the
    // main window: four window calls, one delivery.
    show_notice(*app.state, runtime, windows, notice::kCaptureFailed);
    show_notice(*app.state, runtime, windows, notice::kOriginalGone);
    EXPECT_EQ(call(dispatcher, "main", "take_notice"), "\"original.gone\"");
    EXPECT_EQ(call(dispatcher, "main", "take_notice"), "null");
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"open main", "emit main collectPending",
                                                       "open main", "emit main collectPending"}));
}

TEST_F(CommandsTest, TheSearchSettingsRequestFromQuickSearchIsTakenOnce) {
    EXPECT_EQ(call(dispatcher, "main", "take_search_settings_request"), "false");
    EXPECT_EQ(call(dispatcher, "quick", "open_search_settings_in_main"), "null");
    EXPECT_EQ(windows.calls,
              (std::vector<std::string>{"hide quick", "open main", "emit main collectPending"}));
    EXPECT_EQ(call(dispatcher, "main", "take_search_settings_request"), "true");
    EXPECT_EQ(call(dispatcher, "main", "take_search_settings_request"), "false");
}

TEST_F(CommandsTest, AboutInfoAndTheVersionText) {
    EXPECT_EQ(call(dispatcher, "about", "about_info"),
              R"({"name":"Fennu","version":"1.2.5","copyright":null})");
    // What follows the plus is shown in brackets, as in 1.2.5+7. With nothing after the plus the
    // text stays as it is, and with nothing before it the space is still written.
    const std::pair<const char*, const char*> versions[] = {
        {"1.2.5", "1.2.5"}, {"1.2.5+7", "1.2.5 (7)"}, {"1.2.5+", "1.2.5+"}, {"+3", " (3)"}};
    for (const auto& [version, shown] : versions) EXPECT_EQ(display_version(version), shown);
}

TEST_F(CommandsTest, ModelStatusFollowsTheFolderAndTheRunningJob) {
    EXPECT_EQ(call(dispatcher, "main", "model_status", {{"feature", "search"}}),
              R"({"state":"missing","totalBytes":20})");
    // No manifest entry serves this name, so there are no bytes to add up, and the state is still
    // missing rather than installed.
    EXPECT_EQ(call(dispatcher, "main", "model_status", {{"feature", "Answers"}}),
              R"({"state":"missing","totalBytes":0})");

    // Two starts make one job; the unknown name none.
    EXPECT_EQ(call(dispatcher, "main", "download_models", {{"feature", "search"}}), "null");
    EXPECT_EQ(call(dispatcher, "main", "download_models", {{"feature", "search"}}), "null");
    EXPECT_EQ(call(dispatcher, "main", "download_models", {{"feature", "nope"}}), "null");
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(call(dispatcher, "main", "model_status", {{"feature", "search"}}),
              R"({"state":"downloading","doneBytes":0,"totalBytes":20})");

    // Cancelling only raises a flag for the job to notice. As the job never runs here, its table
    // entry is still there to be inspected.
    EXPECT_EQ(call(dispatcher, "main", "cancel_model_download", {{"feature", "search"}}), "null");
    auto table = app.downloads->downloads.table().lock();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE((**table)["search"].cancel->load());

    // A feature name that is no text is the decoder's to refuse.
    EXPECT_EQ(call(dispatcher, "main", "model_status", {{"feature", 1}}).rfind("error: ", 0), 0u);
}

TEST_F(CommandsTest, InstalledOnceEveryFileIsInPlace) {
    // These 20 bytes complete the pair. No download or new set-up comes in between, so the status
    // has to be worked out from the folder when it is asked for.
    std::ofstream(dir / "data/models/vision.gguf") << std::string(20, 'v');
    EXPECT_EQ(call(dispatcher, "main", "model_status", {{"feature", "search"}}),
              R"({"state":"installed"})");
}

}  // namespace
}  // namespace fennu::desktop::app
