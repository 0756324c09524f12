/*
 * Checks the scripts that carry events and commands between the application and its page. An event
 * kind becomes a script only if it belongs to a fixed set, and a failed delivery maps to a log
 * target and message chosen by kind. The relay script must hold the allow list built from the
 * command table, so the two are compared name by name.
 */
#include "bridge/page_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"

namespace fennu::desktop::bridge {
namespace {

TEST(PageEvents, OnlyFixedKindsMakeAScript) {
    EXPECT_EQ(page_event_script("collectPending"),
              "window.dispatchEvent(new CustomEvent('fennu:command', { detail: { kind: "
              "'collectPending' } }))");
    for (std::string_view kind :
         {"libraryChanged", "goSearch", "goTimeline", "goSettings", "goAddFiles", "goNewVoiceNote",
          "goExportLibrary", "toggleSidebar", "openPalette", "quickLook", "searchTips",
          "keptNotesSaved"})
        EXPECT_TRUE(page_event_script(kind)) << kind;
    // Matching is exact in case and length. The last kind contains a quote that would end the
    // string literal in the generated script, so it must give no script at all.
    for (std::string_view kind : {"", "CollectPending", "collectPending ", "findSimilar",
                                  "x' } })); alert(1); (({ detail: { kind: '"})
        EXPECT_FALSE(page_event_script(kind)) << kind;
}

// A page event that did not arrive is logged where its sender's lines are.
TEST(PageEvents, FailedDeliveriesAreLoggedUnderTheirSendersWords) {
    struct Case {
        std::string_view kind;
        std::string_view target;
        std::string_view message;
    };
    // collectPending has a log target and wording of its own, while libraryChanged stands for the
    // general message.
    const Case cases[] = {
        {"collectPending", "fennu_desktop_lib::viewer", "main window not told to collect"},
        {"libraryChanged", "fennu_desktop_lib::windows", "page event not delivered"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page_event_failure(c.kind).target, c.target) << c.kind;
        EXPECT_EQ(page_event_failure(c.kind).message, c.message) << c.kind;
    }
    EXPECT_EQ(kMenuCommandFailure.target, "fennu_desktop_lib::app_menu");
    EXPECT_EQ(kMenuCommandFailure.message, "menu command not delivered");
}

TEST(PageEvents, RelayHoldsExactlyTheCommandNames) {
    const std::string script = relay_script();
    EXPECT_EQ(script.find("__FENNU_ALLOWED_COMMANDS__"), std::string::npos);
    const std::string_view list = isolation_allow_list();
    // Stops the test if the list is not in the script, since checking its names would then say
    // nothing about the relay.
    ASSERT_NE(script.find("new Set(" + std::string(list) + ")"), std::string::npos);
    const auto names = nlohmann::json::parse(list);
    // Equal counts together with the loop below rule out extra names as well as missing ones.
    ASSERT_EQ(names.size(), kCommandCount);
    for (const CommandInfo& info : command_table())
        EXPECT_NE(std::find(names.begin(), names.end(), info.name), names.end()) << info.name;
    EXPECT_NE(script.find("\"Blocked IPC command\""), std::string::npos);
}

}  // namespace
}  // namespace fennu::desktop::bridge
