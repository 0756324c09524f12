// The dispatcher: permissions, exact names, routing by call kind, and exactly one answer per call
// whatever the body does.
#include <gtest/gtest.h>

#include <optional>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/inline_commands.hpp"
#include "fennu/base/log.hpp"
#include "start/commands.hpp"
#include "support.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::bridge {
namespace {

using nlohmann::json;
using testing::Answers;
using testing::call;

// Does nothing and reports success, for tests that need the inline commands registered but look
// only at the dispatcher's answers. set_zoom returns an empty expected, which counts as success,
// and no preview is ever reported as showing.
class InertServices final : public InlineServices {
  public:
    std::expected<void, std::string> set_zoom(Window, double) override { return {}; }
    bool quick_look_showing() override { return false; }
    void close_quick_look_panel() override {}
    void hide_quick_search() override {}
    void cancel_model_download(std::string_view) override {}
    void open_original_in_background(std::string) override {}
    void request_search_settings() override {}
    void show_main_window() override {}
};

TEST(Dispatch, AWindowCallsOnlyWhatItIsAllowed) {
    CommandRegistry registry;
    // The registry starts empty, so this gives each command the same body, which replies with the
    // label of the window it was called from. A success answer therefore shows two things: the
    // call got through, and the body saw the right caller. The reply is a string, so the answer is
    // JSON text with its quotes, "\"main\"" and not "main".
    testing::register_rest(registry, [](const Caller& c, const auto&) -> Reply {
        return std::string(window_label(c.window));
    });
    // Runs the task inside run(), so call() has its answer by the time it returns.
    testing::InlineRunner runner;
    const Dispatcher dispatcher(registry, runner);

    struct Case {
        const char* window;
        const char* command;
        const char* expected;
    };
    // The same command is tried from several windows, so a row fails if the permission is tied to
    // the command alone. The search_memories row differs from the refusals: quick may call it, and
    // the error comes from decoding, because the shared arguments hold an id but no query.
    const Case cases[] = {
        {"main", "memory_view", "\"main\""},
        {"quick", "memory_view", "error: Command memory_view not allowed by ACL"},
        {"about", "start_window_drag", "\"about\""},
        {"main", "start_window_drag", "\"main\""},
        {"quick", "start_window_drag", "error: Command start_window_drag not allowed by ACL"},
        {"recorder", "start_window_drag", "error: Command start_window_drag not allowed by ACL"},
        {"toast", "start_window_drag", "error: Command start_window_drag not allowed by ACL"},
        {"capture", "start_window_drag", "error: Command start_window_drag not allowed by ACL"},
        {"main", "about_info", "error: Command about_info not allowed by ACL"},
        {"quick", "search_memories",
         "error: invalid args `query` for command `search_memories`: command "
         "search_memories missing required key query"},
        {"quick", "app_status", "\"quick\""},
        {"main", "hide_quick_search", "error: Command hide_quick_search not allowed by ACL"},
        // Names that are no command, and windows the table does not know, are refused alike.
        {"main", "Ask", "error: Command Ask not allowed by ACL"},
        {"main", "timelines", "error: Command timelines not allowed by ACL"},
        {"main", "plugin:window|close", "error: Command plugin:window|close not allowed by ACL"},
        {"pdf-print-1", "app_status", "error: Command app_status not allowed by ACL"},
        {"Main", "app_status", "error: Command app_status not allowed by ACL"},
    };
    // Keys a command does not take are ignored, so one set of arguments serves every case.
    const json args = {{"id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}};
    // Both labels and names are compared with their case: "Main" is refused where "main" would
    // pass, just as "Ask" is no spelling of "ask".
    for (const Case& c : cases)
        EXPECT_EQ(call(dispatcher, c.window, c.command, args), c.expected)
            << c.window << " " << c.command;
}

// Calls handle() directly with a Window value instead of dispatch() with a label. An unknown name
// is answered here with "not found", while the same "Ask" sent through dispatch() is answered with
// "not allowed by ACL", so the two messages tell which stage turned the call down.
TEST(Dispatch, TheHandlerMatchesExactNamesOnly) {
    CommandRegistry registry;
    testing::register_rest(registry, [](const Caller&, const auto&) -> Reply { return true; });
    testing::InlineRunner runner;
    const Dispatcher dispatcher(registry, runner);
    // Near misses of real names: wrong case, one letter too many, one too few, empty, and a
    // trailing space. A lookup by prefix, or one that trims or folds case, would let one of them
    // through.
    for (const char* name : {"Ask", "timelines", "timelin", "", "ask "}) {
        Answers answers;
        dispatcher.handle(Caller{Window::main}, name, json::object(),
                          Responder(name, answers.callback()));
        EXPECT_EQ(answers.only(), "error: Command " + std::string(name) + " not found");
    }
    Answers answers;
    // The exact name goes through the same registry and runner, which shows that the failures
    // above come from the names and not from the setup.
    dispatcher.handle(Caller{Window::main}, "timeline", json{{"filter", "all"}},
                      Responder("timeline", answers.callback()));
    EXPECT_EQ(answers.only(), "true");
}

TEST(Dispatch, BodiesRunWhereTheirCallKindSaysAndAnswerFromThere) {
    CommandRegistry registry;
    registry.add<Command::about_info>([](const Caller&, args::AboutInfo) -> Reply {
        return nlohmann::ordered_json{{"name", "Fennu"}, {"version", "1.2.5"}};
    });
    registry.add<Command::chat_list>(
        [](const Caller&, args::ChatList) -> Reply { return nlohmann::ordered_json::array(); });
    // The reply uses ordered_json because the test compares exact text. Keys must come out as
    // inserted (state, question, matchCase); a plain json object would sort them and put matchCase
    // first.
    registry.add<Command::ask>([](const Caller&, args::Ask a) -> Reply {
        return nlohmann::ordered_json{{"state", "started"},
                                      {"question", a.question},
                                      {"matchCase", a.match_case.value_or(false)}};
    });
    registry.add<Command::search_memories>([](const Caller&, args::SearchMemories a) -> Reply {
        return nlohmann::ordered_json{{"limit", a.limit}};
    });
    // Keeps the tasks instead of running them, so the test can look at the moment between dispatch
    // and execution and read the call kind each task was queued with.
    testing::HoldingRunner runner;
    const Dispatcher dispatcher(registry, runner);

    struct Case {
        const char* window;
        const char* command;
        json args;
        CallKind kind;
        const char* expected;
    };
    // One command for each of four call kinds. The ask row also sends a null search, which must
    // decode without an error, and no case option, so the body's value_or(false) yields
    // "matchCase":false.
    const std::vector<Case> cases = {
        {"about", "about_info", json::object(), CallKind::sync,
         R"({"name":"Fennu","version":"1.2.5"})"},
        {"main", "chat_list", json::object(), CallKind::sync_library, "[]"},
        {"main", "ask", json{{"question", "why?"}, {"search", nullptr}}, CallKind::async,
         R"({"state":"started","question":"why?","matchCase":false})"},
        {"quick", "search_memories", json{{"query", "tax"}, {"limit", 5}}, CallKind::async_pool,
         R"({"limit":5})"},
    };
    for (const Case& c : cases) {
        Answers answers;
        dispatcher.dispatch(c.window, c.command, c.args, answers.callback());
        EXPECT_TRUE(answers.all.empty()) << "answered before its thread ran it: " << c.command;
        // An assertion that stops the test, because the next line indexes held[0]. The size is 1
        // on every pass since run_all() empties the queue before the next case is dispatched.
        ASSERT_EQ(runner.held.size(), 1u);
        EXPECT_EQ(runner.held[0].kind, c.kind) << c.command;
        runner.run_all();
        EXPECT_EQ(answers.only(), c.expected);
    }
}

// Drives one command through each way a call can end: a thrown exception, a thrown non-exception,
// a returned error, a value, a task dropped unrun, and arguments that do not decode.
// Answers::only() reports "answered N times" for any count but one, so a silent or doubled answer
// fails the text comparison.
TEST(Dispatch, EveryCallIsAnsweredExactlyOnce) {
    fennu::base::log::MemorySink* sink = nullptr;
    auto shared_sink = std::make_shared<fennu::base::log::MemorySink>();
    sink = shared_sink.get();
    // Held in an optional so that the capture can be ended by hand below, before the dispatcher,
    // runner and registry are torn down. The raw sink pointer stays valid because shared_sink
    // lives until the test returns.
    std::optional<fennu::base::log::SinkScope> captured(std::in_place, shared_sink);

    CommandRegistry registry;
    int bodies_run = 0;
    // The question text picks the outcome, so one registered body covers every ending. The word
    // "secret" in the exception's message is a marker that is searched for in the log afterwards.
    registry.add<Command::ask>([&](const Caller&, args::Ask a) -> Reply {
        ++bodies_run;
        if (a.question == "throw") throw std::runtime_error("secret question text");
        if (a.question == "throw int") throw 7;
        if (a.question == "error") return std::unexpected(std::string("answer model failed"));
        return std::string("bad \xff byte");
    });
    testing::HoldingRunner runner;
    const Dispatcher dispatcher(registry, runner);
    // With run false the task is destroyed by held.clear() without having run, and that
    // destruction has to produce the answer. The clear must stay before answers.only(), and inside
    // this lambda: the callback points at the local answers, so a task that outlived it would
    // write to a dead object.
    auto ask = [&](json args, bool run) {
        Answers answers;
        dispatcher.dispatch("main", "ask", args, answers.callback());
        if (run) runner.run_all();
        runner.held.clear();  // a runner that stops drops what it still holds
        return answers.only();
    };

    // The exception's own text must not reach the page. A std::runtime_error and a bare int give
    // the same fixed answer, whereas an error the body returns is passed on word for word.
    EXPECT_EQ(ask(json{{"question", "throw"}}, true), "error: command ask failed");
    EXPECT_EQ(ask(json{{"question", "throw int"}}, true), "error: command ask failed");
    EXPECT_EQ(ask(json{{"question", "error"}}, true), "error: answer model failed");
    // 0xFF cannot occur in UTF-8, so the answer carries U+FFFD in its place, the bytes EF BF BD.
    // The call still succeeds instead of failing while the reply is written out.
    EXPECT_EQ(ask(json{{"question", "text"}}, true), "\"bad \xEF\xBF\xBD byte\"");
    EXPECT_EQ(bodies_run, 4);
    EXPECT_EQ(ask(json{{"question", "dropped"}}, false),
              "error: command ask ended without an answer");
    // A decoding failure answers at once; neither the runner nor the body sees the call.
    EXPECT_EQ(ask(json{{"question", 5}}, false),
              "error: invalid args `question` for command `ask`: invalid type: integer `5`, "
              "expected a string");
    // Still 4: neither the dropped call nor the one with an integer question entered the body.
    EXPECT_EQ(bodies_run, 4);

    // Checked first, because the loop below would also pass on an empty log.
    ASSERT_TRUE(sink->contains("command failed"));
    for (const auto& line : sink->lines())
        for (const auto& field : line.fields)
            EXPECT_EQ(field.value.find("secret"), std::string::npos);
    captured.reset();
}

TEST(Dispatch, ACommandWithoutABodyFailsNamingIt) {
    CommandRegistry registry;
    InertServices services;
    register_inline_commands(registry, services);
    testing::InlineRunner runner;
    const Dispatcher dispatcher(registry, runner);
    // The id is a number where other tests send a string, yet the answer names the missing body
    // and not a bad argument. A command with no body is thus reported whatever its arguments hold.
    EXPECT_EQ(call(dispatcher, "main", "memory_view", json{{"id", 5}}),
              "error: command memory_view is not built yet");
    EXPECT_EQ(call(dispatcher, "quick", "hide_quick_search"), "null");
    // A command takes one body; a second add for it throws. Code that fills in the remaining
    // commands must ask built() first, as register_rest does.
    EXPECT_THROW(registry.add<Command::hide_quick_search>(
                     [](const Caller&, args::HideQuickSearch) -> Reply { return nullptr; }),
                 std::logic_error);
}

// Windows that are never shown: registration only keeps a reference.
class NoWindows final : public app::Windows {
  public:
    void open(Window) override {}
    void hide(Window) override {}
    bool is_visible(Window) const override { return false; }
    void emit(Window, std::string_view) override {}
    std::expected<void, std::string> set_zoom(Window, double) override { return {}; }
};

// Every feature registers through the application's one list; later features strike their
// commands from this one.
TEST(Dispatch, UnbuiltCommands) {
    CommandRegistry registry;
    InertServices services;
    NoWindows windows;
    app::AppContext app;
    app.state = std::make_unique<app::AppState>(std::nullopt, std::nullopt, "");
    app.voice = std::make_shared<voice::Voice>();
    runtime::Runtime runtime{runtime::MainThread{}};
    hotkeys::UnsupportedRegistrar registrar;
    integration::DesktopShell shell;
    // Declared after the objects it is given, so it is destroyed before them.
    integration::Integration desktop(app, runtime, registrar, shell, {});
    app::register_commands(registry, app, {services, windows, {}, {}, {}, &desktop});
    const std::vector<std::string_view> unbuilt = {
        "add_excluded_app",    "cancel_capture", "capture_state",
        "excluded_apps",       "finish_capture", "open_toast",
        "remove_excluded_app", "start_capture",  "toast_state",
    };
    // Compares whole vectors, so order counts as well as content, and the names stand in
    // alphabetical order. The test fails both when a listed command gains a body and when a
    // command outside the list loses its own.
    EXPECT_EQ(registry.unbuilt(), unbuilt);
}

}  // namespace
}  // namespace fennu::desktop::bridge
