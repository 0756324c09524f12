// The generated command table: names, call kinds, argument records, window permissions and the
// isolation allow-list, against what the page and the windows rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/command_args.hpp"
#include "bridge/command_table.hpp"

namespace fennu::desktop::bridge {
namespace {

// Renders an argument record as text, "key type" pairs joined by ", " with "?" after an optional
// type, so the rows below can be compared as plain strings. The order of the arguments counts, and
// a command without arguments gives "".
std::string shape(const CommandInfo& info) {
    std::string out;
    for (const ArgInfo& a : info.args) {
        if (!out.empty()) out += ", ";
        out += std::string(a.key) + " " + std::string(a.type) + (a.optional ? "?" : "");
    }
    return out;
}

// Collects the names into a set, so a comparison doesn't depend on the order of the table and the
// expected lists can be written alphabetically.
std::set<std::string> names_where(auto predicate) {
    std::set<std::string> out;
    for (const CommandInfo& info : command_table())
        if (predicate(info)) out.emplace(info.name);
    return out;
}

TEST(CommandTable, HoldsEveryCommandOnceFoundByItsExactName) {
    // The count is fixed on purpose: a new command has to be added here, to the count of names
    // below and to the call kinds, whose four numbers add up to the same total (46 + 7 + 19 + 36 =
    // 108).
    ASSERT_EQ(command_table().size(), 108u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < command_table().size(); ++i) {
        const CommandInfo& info = command_table()[i];
        // An id has to equal its row's index. An enumerator inserted in one place and a row in
        // another would shift all rows after it and fail here.
        EXPECT_EQ(static_cast<std::size_t>(info.id), i);
        EXPECT_EQ(find_command(info.name), info.id) << info.name;
        names.emplace(info.name);
    }
    // As many distinct names as rows means that no name occurs twice.
    EXPECT_EQ(names.size(), 108u);
    // Near misses of real names: other case, a letter more or less, a hyphen for the underscore,
    // nothing at all and a trailing space. Lookup must not fold case, trim or match a prefix.
    for (const char* near :
         {"Ask", "timelines", "timelin", "search-memories", "", "ask ", "plugin:window|close"})
        EXPECT_FALSE(find_command(near).has_value()) << near;
}

TEST(CommandTable, CallKindsRouteEachCommand) {
    std::map<CallKind, int> counts;
    // The map starts a missing kind at zero, so a kind that no command uses would read as 0 in the
    // checks below.
    for (const CommandInfo& info : command_table()) ++counts[info.call];
    EXPECT_EQ(counts[CallKind::sync], 46);
    EXPECT_EQ(counts[CallKind::sync_library], 7);
    EXPECT_EQ(counts[CallKind::async], 19);
    EXPECT_EQ(counts[CallKind::async_pool], 36);
    // Synchronous bodies that take the library lock or write files stay off the main thread.
    EXPECT_EQ(names_where([](const CommandInfo& c) { return c.call == CallKind::sync_library; }),
              (std::set<std::string>{"chat_list", "chat_open", "chats_setting", "crash_reports",
                                     "report_window_error", "set_privacy_mode", "set_shortcut"}));
    for (auto [name, kind] : std::vector<std::pair<const char*, CallKind>>{
             {"ask", CallKind::async},
             {"search_memories", CallKind::async_pool},
             {"set_text_zoom", CallKind::sync},
             {"cancel_model_download", CallKind::sync},
             {"model_status", CallKind::async},
             {"make_document", CallKind::async_pool},
         })
        EXPECT_EQ(command_info(*find_command(name)).call, kind) << name;
    EXPECT_EQ(call_kind_name(CallKind::sync_library), "sync_library");
}

TEST(CommandTable, ArgumentRecordsAsTheBodiesTakeThem) {
    // The other 51 of the 108 commands take nothing, such as about_info, whose row below is the
    // empty string.
    EXPECT_EQ(names_where([](const CommandInfo& c) { return !c.args.empty(); }).size(), 57u);
    // The keys are spelled as in the table, in camel case, while the C++ fields may differ: the
    // key matchCase belongs to the field match_case checked further down.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"search_memories", "query text, limit u32, range DateRange?, matchCase bool?"},
        {"timeline", "filter TimelineFilter, after TimelineCursor?"},
        {"chat_send", "chat u64?, answer u64?, text text"},
        {"chat_state", "chat u64, turn count"},
        {"make_document",
         "chat u64?, answer u64?, kind DocKind, format DocFormat?, labels DocLabels"},
        {"set_keep_chats", "on bool, confirm Confirm?"},
        {"chat_delete", "id text, confirm Confirm"},
        {"export_library", "confirm Confirm, names ExportNames"},
        {"set_shortcut", "action ShortcutAction, shortcut text?"},
        {"finish_capture", "choice Choice"},
        {"save_recovery_kit", "key secret, text KitText"},
        {"recent_memories", "ids list<text>"},
        {"download_models", "feature text"},
        {"model_status", "feature text"},
        {"cancel_model_download", "feature text"},
        {"set_text_zoom", "scale number"},
        {"remove_excluded_app", "bundleId text"},
        {"restore_library", "kind RestoreKind, secret secret"},
        {"about_info", ""},
    };
    // The lookup is dereferenced without a check, so a row's name must be a command that exists.
    for (auto [name, expected] : rows)
        EXPECT_EQ(shape(command_info(*find_command(name))), expected) << name;

    // The records the bodies receive hold the same types.
    static_assert(std::is_same_v<decltype(args::SearchMemories::limit), uint32_t>);
    static_assert(std::is_same_v<decltype(args::SearchMemories::range), std::optional<DateRange>>);
    static_assert(std::is_same_v<decltype(args::SearchMemories::match_case), std::optional<bool>>);
    // The type name "count" in the rows stands for std::size_t, "u64" for uint64_t and "number"
    // for double. These checks run at compile time, so a field of another type stops the build
    // instead of failing a test.
    static_assert(std::is_same_v<decltype(args::ChatState::turn), std::size_t>);
    static_assert(std::is_same_v<decltype(args::AnswerState::id), uint64_t>);
    static_assert(std::is_same_v<decltype(args::MakeDocument::kind), DocKind>);
    static_assert(std::is_same_v<decltype(args::MakeDocument::format), std::optional<DocFormat>>);
    static_assert(std::is_same_v<decltype(args::SetKeepChats::confirm), std::optional<Confirm>>);
    static_assert(std::is_same_v<decltype(args::CancelModelDownload::feature), std::string>);
    static_assert(std::is_same_v<decltype(args::RecentMemories::ids), std::vector<std::string>>);
    static_assert(std::is_same_v<decltype(args::SetTextZoom::scale), double>);
    static_assert(std::is_same_v<decltype(args::Timeline::after), std::optional<TimelineCursor>>);
    static_assert(std::is_same_v<decltype(DateRange::from_wall), int64_t>);
    static_assert(std::is_same_v<decltype(KitText::steps), std::vector<std::string>>);
    // ArgsOf ties a command's id to the record its body receives, so a table row and a struct
    // can't drift apart unnoticed.
    static_assert(std::is_same_v<ArgsOf<Command::finish_capture>, args::FinishCapture>);
    // A choice is a region, the whole screen or a window. A fourth alternative would stop the
    // build here.
    static_assert(std::variant_size_v<decltype(Choice::value)> == 3);
    EXPECT_EQ(name_of(ModelFeature::rerank), "rerank");
    EXPECT_EQ(name_of(TimelineFilter::voiceNotes), "voiceNotes");
}

TEST(CommandPermissions, EachWindowMayCallExactlyItsCommands) {
    // The counts add up to 115 for 108 commands, because seven commands are open to two windows
    // and are counted twice.
    const std::map<Window, std::size_t> expected_counts = {
        {Window::main, 97},   {Window::quick, 6}, {Window::recorder, 5},
        {Window::capture, 3}, {Window::toast, 2}, {Window::about, 2},
    };
    for (auto [window, count] : expected_counts)
        EXPECT_EQ(names_where([w = window](const CommandInfo& c) {
                      return c.windows.contains(w);
                  }).size(),
                  count)
            << window_label(window);

    // Commands whose windows are anything other than main alone. A command that isn't listed here
    // is expected to belong to main and nothing else, so opening one to another window fails until
    // a row is added.
    const std::map<std::string, std::set<Window>> beyond_main_alone = {
        {"app_status", {Window::main, Window::quick}},
        {"search_memories", {Window::main, Window::quick}},
        {"set_text_zoom", {Window::main, Window::quick}},
        {"cancel_dictation", {Window::main, Window::recorder}},
        {"dictation_level", {Window::main, Window::recorder}},
        {"finish_voice_note", {Window::main, Window::recorder}},
        {"start_window_drag", {Window::about, Window::main}},
        {"about_info", {Window::about}},
        {"hide_quick_search", {Window::quick}},
        {"open_from_quick_search", {Window::quick}},
        {"open_search_settings_in_main", {Window::quick}},
        {"capture_state", {Window::capture}},
        {"finish_capture", {Window::capture}},
        {"cancel_capture", {Window::capture}},
        {"recorder_state", {Window::recorder}},
        {"close_recorder", {Window::recorder}},
        {"toast_state", {Window::toast}},
        {"open_toast", {Window::toast}},
    };
    int main_only = 0;
    for (const CommandInfo& info : command_table()) {
        std::set<Window> windows;
        // Walks the windows by number, which relies on the values of Window running from 0 to
        // kWindowCount - 1 without a gap.
        for (std::size_t w = 0; w < kWindowCount; ++w)
            if (info.windows.contains(static_cast<Window>(w)))
                windows.insert(static_cast<Window>(w));
        auto row = beyond_main_alone.find(std::string(info.name));
        if (row == beyond_main_alone.end()) {
            EXPECT_EQ(windows, std::set<Window>{Window::main}) << info.name;
            ++main_only;
        } else {
            EXPECT_EQ(windows, row->second) << info.name;
        }
    }
    // 90 and the 18 rows above make 108. A row left behind for a command that has gone would show
    // here as 91.
    EXPECT_EQ(main_only, 90);

    // The small windows' own commands are not open to the main window.
    EXPECT_EQ(names_where([](const CommandInfo& c) { return !c.windows.contains(Window::main); }),
              (std::set<std::string>{"about_info", "cancel_capture", "capture_state",
                                     "close_recorder", "finish_capture", "hide_quick_search",
                                     "open_from_quick_search", "open_search_settings_in_main",
                                     "open_toast", "recorder_state", "toast_state"}));
}

TEST(CommandPermissions, WindowsAreKnownOnlyByTheirExactLabels) {
    for (std::size_t w = 0; w < kWindowCount; ++w) {
        const auto window = static_cast<Window>(w);
        // Label and window must convert both ways without loss, for all windows.
        EXPECT_EQ(window_from_label(window_label(window)), window);
    }
    // An unknown label has to give no window at all, not a default one, since permissions are
    // decided by window.
    for (const char* label : {"Main", "main ", "", "pdf-print-1", "isolation"})
        EXPECT_FALSE(window_from_label(label).has_value()) << label;
}

TEST(IsolationAllowList, NamesExactlyTheCommands) {
    const auto list = nlohmann::json::parse(isolation_allow_list());
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> names;
    for (const CommandInfo& info : command_table()) names.emplace_back(info.name);
    // Compares vectors, not sets: the list must hold the same names in the table's order, with
    // none added, missing or repeated.
    EXPECT_EQ(list.get<std::vector<std::string>>(), names);
}

}  // namespace
}  // namespace fennu::desktop::bridge
