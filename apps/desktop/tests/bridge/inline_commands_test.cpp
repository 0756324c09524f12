// The six commands answered inside the bridge, driven from the windows that may call them.
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/inline_commands.hpp"
#include "fennu/base/log.hpp"
#include "support.hpp"

namespace fennu::desktop::bridge {
namespace {

using nlohmann::json;
using testing::call;

// Records each service call as one line, in order.
class RecordingServices final : public InlineServices {
  public:
    // The call is recorded before the failure is decided, so a test sees the attempt even when
    // zoom_fails is set. std::to_string prints six decimals, which is why a factor of 0.8 appears
    // as "zoom main 0.800000".
    std::expected<void, std::string> set_zoom(Window window, double factor) override {
        calls.push_back("zoom " + std::string(window_label(window)) + " " + std::to_string(factor));
        if (zoom_fails) return std::unexpected(std::string("view gone"));
        return {};
    }
    // A question, not an action, so it leaves no line in calls. A command that only asks and then
    // does nothing yields an empty list.
    bool quick_look_showing() override { return showing; }
    void close_quick_look_panel() override { calls.push_back("close quick look"); }
    void hide_quick_search() override { calls.push_back("hide quick search"); }
    void cancel_model_download(std::string_view feature) override {
        calls.push_back("cancel " + std::string(feature));
    }
    void open_original_in_background(std::string id) override { calls.push_back("open " + id); }
    void request_search_settings() override { calls.push_back("request search settings"); }
    void show_main_window() override { calls.push_back("show main"); }

    std::vector<std::string> calls;
    bool showing = false;
    bool zoom_fails = false;
};

class InlineCommands : public ::testing::Test {
  protected:
    InlineCommands() { register_inline_commands(registry_, services_); }

    // Every inline command answers null on success; the calls it made.
    std::vector<std::string> run(const char* window, const char* command,
                                 json args = json::object()) {
        // Cleared first so that the result holds this call's lines alone. The list is returned by
        // copy, and a later run() does not change it.
        services_.calls.clear();
        EXPECT_EQ(call(dispatcher_, window, command, args), "null")
            << command << " " << args.dump();
        return services_.calls;
    }

    CommandRegistry registry_;
    RecordingServices services_;
    testing::InlineRunner runner_;
    // Built before the constructor's body registers the commands, so it has to see additions made
    // to registry_ after its own construction. It comes last because it needs registry_ and
    // runner_ to exist.
    Dispatcher dispatcher_{registry_, runner_};
};

using Calls = std::vector<std::string>;

// The scale is held between 0.8 and 2: 0.5 becomes 0.8, 3 becomes 2, and 0.8 itself passes
// unchanged. The main and quick rows show that the zoom goes to the window that made the call.
TEST_F(InlineCommands, TextZoomIsClampedAndSetOnTheCallingWindow) {
    EXPECT_EQ(run("main", "set_text_zoom", json{{"scale", 0.5}}), Calls{"zoom main 0.800000"});
    EXPECT_EQ(run("quick", "set_text_zoom", json{{"scale", 3}}), Calls{"zoom quick 2.000000"});
    EXPECT_EQ(run("main", "set_text_zoom", json{{"scale", 1.25}}), Calls{"zoom main 1.250000"});
    EXPECT_EQ(run("main", "set_text_zoom", json{{"scale", 0.8}}), Calls{"zoom main 0.800000"});
    // Infinity is not clamped to 2. Like NaN below, it is answered with null and leaves the zoom
    // alone. JSON text has no form for either, but a json value built in memory can hold them.
    EXPECT_EQ(
        run("main", "set_text_zoom", json{{"scale", std::numeric_limits<double>::infinity()}}),
        Calls{});
    EXPECT_EQ(run("main", "set_text_zoom", json{{"scale", std::nan("")}}), Calls{});
    EXPECT_EQ(runner_.kinds.back(), CallKind::sync);

    auto sink = std::make_shared<fennu::base::log::MemorySink>();
    std::optional<fennu::base::log::SinkScope> captured(std::in_place, sink);
    // A failed zoom is not the page's concern: run() still expects null, and the failure shows up
    // only in the captured log.
    services_.zoom_fails = true;
    EXPECT_EQ(run("main", "set_text_zoom", json{{"scale", 1.5}}), Calls{"zoom main 1.500000"});
    captured.reset();
    EXPECT_TRUE(sink->contains("could not set zoom"));

    // Goes through call() because run() expects null. A string holding a number is refused, not
    // converted.
    EXPECT_EQ(call(dispatcher_, "main", "set_text_zoom", json{{"scale", "1.5"}}),
              "error: invalid args `scale` for command `set_text_zoom`: invalid type: string "
              "\"1.5\", expected f64");
}

// The command reads quick_look_showing() and closes the panel only if it says true. Both cases
// answer null, so the page cannot tell them apart.
TEST_F(InlineCommands, QuickLookClosesOnlyWhenAPreviewIsRecorded) {
    EXPECT_EQ(run("main", "close_quick_look"), Calls{});
    services_.showing = true;
    EXPECT_EQ(run("main", "close_quick_look"), Calls{"close quick look"});
}

TEST_F(InlineCommands, QuickSearchPanelRequests) {
    EXPECT_EQ(run("quick", "hide_quick_search"), Calls{"hide quick search"});
    // The order is part of the check: the settings request is made before the panel is hidden and
    // the main window shown.
    EXPECT_EQ(run("quick", "open_search_settings_in_main"),
              (Calls{"request search settings", "hide quick search", "show main"}));
}

TEST_F(InlineCommands, OpeningFromQuickSearchTakesOnlyAUuid) {
    // Upper and lower case digits are both accepted, and the id is handed on exactly as typed,
    // with no change of case. The panel is hidden before the file is opened.
    EXPECT_EQ(run("quick", "open_from_quick_search",
                  json{{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}),
              (Calls{"hide quick search", "open 6F9619FF-8B86-D011-B42D-00C04FC964FF"}));
    EXPECT_EQ(run("quick", "open_from_quick_search",
                  json{{"id", "0b9c2f3e-1d2a-4c5b-8e7f-123456789abc"}}),
              (Calls{"hide quick search", "open 0b9c2f3e-1d2a-4c5b-8e7f-123456789abc"}));
    // A dash one place off, or the 32 digits alone: nothing happens and the panel stays open.
    EXPECT_EQ(run("quick", "open_from_quick_search",
                  json{{"id", "6F9619FF8-B86-D011-B42D-00C04FC964FF"}}),
              Calls{});
    EXPECT_EQ(
        run("quick", "open_from_quick_search", json{{"id", "6F9619FF8B86D011B42D00C04FC964FF"}}),
        Calls{});
}

TEST_F(InlineCommands, ModelDownloadCancelPassesTheFeatureNameAsWritten) {
    // The models' own code picks the entry; an unknown name (a capital letter) selects nothing
    // there.
    EXPECT_EQ(run("main", "cancel_model_download", json{{"feature", "all"}}), Calls{"cancel all"});
    // The command does not judge the name: it answers null and passes "Answers" through with its
    // capital.
    EXPECT_EQ(run("main", "cancel_model_download", json{{"feature", "Answers"}}),
              Calls{"cancel Answers"});
}

}  // namespace
}  // namespace fennu::desktop::bridge
