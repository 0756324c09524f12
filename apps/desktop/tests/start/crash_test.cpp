/*
 * Follows crash reports from the scrubbing of messages and source paths, through capture of
 * panics, failed tasks, fatal signals and page errors, to listing, pruning and sending the JSON
 * files they leave. Capture writes through the process-wide object behind crash_reports(), so a
 * test points that at its own folder first and the fixture lets go of it at the end. Tests of the
 * switch and of page errors build their own CrashReports instead. File names begin with the time
 * in seconds, which gives the order for listing, pruning and sending, and a name ending in
 * .sent.json marks a report as delivered.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/app_fixture.hpp"
#include "bridge/support.hpp"
#include "fennu/base/panic.hpp"
#include "fennu/core/settings.hpp"
#include "start/crash_commands.hpp"
#include "start/crash_reports.hpp"
#include "start/crash_scrub.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, on which the JSON parser then throws.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An ASSERT needs a void function, so the count is only expected here, and the early return keeps
// reports[0] from being read when the list is empty. The caller then gets a null JSON value.
nlohmann::json only_report(const fs::path& folder) {
    const auto reports = list_crash_reports(folder);
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return {};
    return nlohmann::json::parse(read(reports[0]));
}

TEST(CrashScrub, MessagesKeepNothingThatNamesTheUserOrTheirFiles) {
    // Quotes are paired from the left, apostrophes included, and only a mark of the same kind
    // closes one. In the fourth case the apostrophe pairs with the quote before the word quoted,
    // so that word survives, and the last quote has no partner and hides the rest. Four digits
    // stay while five become ‹number›. A file name stays when a line number follows, as in
    // main.rs:42, but main.rs with a bare colon becomes ‹file›.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cannot open \"/home/ann/notes.txt\" for ann@example.org now",
         "cannot open ‹text› for ‹email› now"},
        {"failed at /tmp/fennu-1/x count 1234567 in main.rs, then stopped",
         "failed at ‹path› count ‹number› in ‹file› then stopped"},
        {"it's broken and nothing else", "it‹text›"},
        {"it's 'quoted' twice", "it‹text›quoted‹text›"},
        {"“curly” and ‘single’ `tick`", "‹text› and ‹text› ‹text›"},
        {"a \"pass 'inner` still\" out", "a ‹text› out"},
        {"main.rs:42 main.rs: .hidden v1.2 e.g. ab::cd.rs x.123",
         "main.rs:42 ‹file› .hidden v1.2 ‹file› ab::cd.rs x.123"},
        {"id 0f8fad5b-d9cb-469f-a165-70867728950e and deadbeefdeadbeef", "id ‹id› and ‹id›"},
        {"~ann C:\\Users\\ann 1234 12345", "‹path› ‹path› 1234 ‹number›"},
        {"  spread \t out\nwords  ", "spread out words"},
        {"", ""},
    };
    for (const auto& [message, scrubbed] : cases)
        EXPECT_EQ(scrub_message(message), scrubbed) << message;

    // The limit of 300 counts characters, not bytes. In the longer text é takes two bytes but
    // counts once, so 299 z and the é are kept whole, the last z is cut and the ellipsis is added
    // on top.
    const std::string exact(300, 'z');
    EXPECT_EQ(scrub_message(exact), exact);
    const std::string over = std::string(299, 'z') + "éz";  // 301 characters
    EXPECT_EQ(scrub_message(over), std::string(299, 'z') + "é…");
}

TEST(CrashScrub, SourcePathsAreCutToTheirPlaceInTheRepository) {
    // These paths are kept from apps or libs onwards, or from what follows include or
    // node_modules. Where none of them occurs only the file name is left, which drops the home
    // folder of /home/ann/elsewhere/tool.cpp. Backslashes come out as forward slashes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/work/wt/x/apps/desktop/src/app/run.cpp", "apps/desktop/src/app/run.cpp"},
        {"/work/wt/x/libs/fennu-core/src/db.cpp", "libs/fennu-core/src/db.cpp"},
        {"C:\\src\\fennu\\libs\\fennu-base\\src\\log.cpp", "libs/fennu-base/src/log.cpp"},
        {"/usr/include/c++/12/bits/stl_vector.h", "c++/12/bits/stl_vector.h"},
        {"/work/node_modules/@journeyapps/sqlcipher/deps/sqlite3.c",
         "@journeyapps/sqlcipher/deps/sqlite3.c"},
        {"/home/ann/elsewhere/tool.cpp", "tool.cpp"},
        {"tool.cpp", "tool.cpp"},
    };
    for (const auto& [path, shown] : cases) EXPECT_EQ(report_filename(path), shown) << path;
}

class CrashTest : public ::testing::Test, public testing::AppFixture {
  protected:
    fs::path folder() const { return dir / "data" / kCrashFolderName; }
    void use_process_reports(bool on) { crash_reports().configure(folder(), on); }
    // The process-wide object outlives the test, so it has to forget this test's folder and be
    // switched off, or a later capture would still write there.
    ~CrashTest() override { crash_reports().configure(std::nullopt, false); }

    // Writes reports one second apart straight to the folder, whatever the switch says. The fixed
    // clock takes milliseconds and the file names use seconds, hence the factor of 1000:
    // write_reports(3, 2000) gives names beginning with 2000-, 2001- and 2002-.
    void write_reports(int count, int64_t first_second = 1000) {
        fs::create_directories(folder());
        for (int i = 0; i < count; ++i) {
            const base::FixedClock clock((first_second + i) * 1000);
            write_crash_report(folder(),
                               crash_event("panic", "x", nlohmann::json::array(), std::nullopt,
                                           "fatal", base::system_random(), clock),
                               clock);
        }
    }
};

TEST_F(CrashTest, APanickingThreadLeavesOneScrubbedReportThatTheListingShows) {
    use_process_reports(true);
    // Several tests call this and may share one process, so it has to bear being called again.
    install_crash_capture();
    const std::string home = "/home/ann";
    std::thread worker([&] {
        // Linux allows 15 bytes for a thread name, and this one has 13, so it reaches the report's
        // thread tag uncut.
        pthread_setname_np(pthread_self(), "fennu-indexer");
        // The panic is caught at once and a report is still expected, because it is written where
        // the panic is raised and not when an exception goes unhandled.
        try {
            base::panic("could not read " + home + "/.local/share/fennu/fennu.db for 'ann' id " +
                        "0f8fad5bd9cb469fa16570867728950e");
        } catch (const base::Panic&) {
        }
    });
    worker.join();

    const auto reports = list_crash_reports(folder());
    ASSERT_EQ(reports.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const nlohmann::json report = nlohmann::json::parse(read(reports[0]));
    const std::string name = reports[0].filename().string();
    EXPECT_EQ(name, std::to_string(report["timestamp"].get<int64_t>()) + "-" +
                        report["event_id"].get<std::string>() + ".json");
    // The id is a UUID written as 32 hex digits without hyphens. Index 12 then holds the version
    // digit, which is 4 for a random one.
    EXPECT_EQ(report["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(report["event_id"].get<std::string>()[12], '4');
    EXPECT_EQ(report["level"], "fatal");
    EXPECT_EQ(report["platform"], "native");
    EXPECT_EQ(report["release"], "fennu@1.2.5");
    EXPECT_EQ(report["environment"], "production");
    EXPECT_EQ(report["tags"]["thread"], "fennu-indexer");
    EXPECT_EQ(report["contexts"],
              nlohmann::json::parse(R"({"device":{"arch":"x86_64"},"os":{"name":"Linux"}})"));
    const auto& exception = report["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "panic");
    EXPECT_EQ(exception["value"], "could not read ‹path› for ‹text› id ‹id›");
    const auto& frame = exception["stacktrace"]["frames"][0];
    EXPECT_EQ(frame["filename"], "apps/desktop/tests/start/crash_test.cpp");
    // The exact number is left open, so that edits higher up in this file do not break the test.
    EXPECT_GT(frame["lineno"].get<int>(), 0);
    EXPECT_EQ(frame["in_app"], true);
    // Pretty-printed, members in order of their names, no line break at the end.
    const std::string text = read(reports[0]);
    EXPECT_EQ(text, report.dump(2));
    EXPECT_EQ(text.find("/home/ann"), std::string::npos);

    auto listing = crash_reports().listing();
    EXPECT_EQ(listing["enabled"], true);
    EXPECT_EQ(listing["canSend"], false);
    ASSERT_EQ(listing["reports"].size(), 1u);
    // The report keeps its time in seconds, while the listing gives milliseconds.
    EXPECT_EQ(listing["reports"][0]["at"], report["timestamp"].get<int64_t>() * 1000);
    EXPECT_EQ(listing["reports"][0]["sent"], false);
    EXPECT_EQ(listing["reports"][0]["text"], text);

    // Switched off: nothing is written, the standard report still runs.
    crash_reports().set_on(false);
    std::thread quiet([] {
        try {
            base::panic("again");
        } catch (const base::Panic&) {
        }
    });
    quiet.join();
    EXPECT_EQ(list_crash_reports(folder()).size(), 1u);
}

// Polls until `done` or a generous deadline; false at the deadline.
template <typename Done>
bool eventually(Done done) {
    // The steady clock does not jump when the system time is set, so the deadline holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(CrashTest, ATaskEndedByAnExceptionLeavesOneScrubbedReport) {
    use_process_reports(true);
    install_crash_capture();
    // The task runs on another thread, so the test has to poll for the report instead of looking
    // for it straight away.
    runtime.on_blocking(
        [] { throw std::runtime_error("could not copy /home/ann/Secret plan.pdf"); });
    ASSERT_TRUE(eventually([&] { return !list_crash_reports(folder()).empty(); }));
    const nlohmann::json report = only_report(folder());
    const auto& exception = report["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "panic");
    // The path ends at the space inside the file name: /home/ann/Secret becomes ‹path›, and the
    // leftover plan.pdf is caught as a file name of its own.
    EXPECT_EQ(exception["value"], "could not copy ‹path› ‹file›");
    // A standard exception does not carry the place it was thrown from, so the frame names the
    // task boundary in the runtime that caught it.
    EXPECT_EQ(exception["stacktrace"]["frames"][0]["filename"],
              "apps/desktop/src/runtime/runtime.cpp");

    // A panic was reported where it was raised: its boundary adds nothing.
    std::atomic<bool> ran{false};
    runtime.on_blocking([&] {
        ran = true;
        base::panic("broken invariant");
    });
    ASSERT_TRUE(eventually([&] { return list_crash_reports(folder()).size() >= 2; }));
    // Quitting before the final count gives the task time to end, so an extra report from its
    // boundary would show up as a third.
    runtime.quit(std::chrono::seconds(10));
    EXPECT_EQ(list_crash_reports(folder()).size(), 2u);
}

TEST_F(CrashTest, ALibraryLockPoisonedByAFailingTaskIsReportedAndToldOnce) {
    use_process_reports(true);
    install_crash_capture();
    AppState state(std::nullopt, core::LibraryError(core::LibraryError::Kind::KeyMissing),
                   std::nullopt);
    int told = 0;
    state.on_library_poisoned([&] { ++told; });
    runtime.on_library_worker([&] {
        // The exception is thrown while access is still held. Letting go of the lock by unwinding
        // is what poisons it.
        auto access = state.lock_library();
        if (access) throw std::runtime_error("write failed");
    });
    ASSERT_TRUE(eventually([&] { return state.library_slot().is_poisoned(); }));
    ASSERT_TRUE(eventually([&] { return list_crash_reports(folder()).size() == 1; }));
    EXPECT_EQ(told, 0);  // told when the library is next wanted
    // Both attempts are refused, but only the first one calls the listener.
    EXPECT_FALSE(state.lock_library());
    EXPECT_FALSE(state.lock_library());
    EXPECT_EQ(told, 1);
}

TEST_F(CrashTest, TheFolderKeepsTheTwentyNewestAndListsOnlySoundReports) {
    // The reports run from second 1000 to 1020. Writing prunes as it goes, so the oldest is
    // already gone and the list starts at 1001 without a separate call.
    write_reports(21);
    auto reports = list_crash_reports(folder());
    ASSERT_EQ(reports.size(), 20u);
    EXPECT_TRUE(reports.front().filename().string().starts_with("1001-"));
    // Left out of the listing, but counted for pruning.
    std::ofstream(folder() / "0999-negative.json") << R"({"timestamp": -5})";
    std::ofstream(folder() / "0998-text.json") << R"({"timestamp": "5"})";
    std::ofstream(folder() / "0997-broken.json") << "{";
    // For std::filesystem this whole name is a stem without an extension, because the dot stands
    // first.
    std::ofstream(folder() / ".json") << "{}";
    std::ofstream(folder() / "0996-other.txt") << "{}";
    // Switched off on purpose: existing reports can still be listed then.
    crash_reports().configure(folder(), false);
    const auto listing = crash_reports().listing();
    ASSERT_EQ(listing["reports"].size(), 20u);
    EXPECT_EQ(listing["reports"][0]["at"], int64_t{1020} * 1000);  // newest first
    EXPECT_EQ(listing["reports"][19]["at"], int64_t{1001} * 1000);
    // The planted files carry numbers below 1001 and so count as the oldest. 0999 is the newest of
    // them, so once it has been pruned the 20 places belong to the sound reports.
    prune_crash_reports(folder());
    EXPECT_EQ(list_crash_reports(folder()).size(), 20u);
    EXPECT_FALSE(fs::exists(folder() / "0999-negative.json"));
}

TEST_F(CrashTest, PageErrorsCountThreePerRunWhileSwitchedOn) {
    CrashReports reports;
    reports.configure(folder(), false);
    reports.report_page_error("TypeError", "");  // off: not stored, not counted
    EXPECT_TRUE(list_crash_reports(folder()).empty());
    reports.set_on(true);
    // An address yields a frame when it has the plain form of file, line and column, and it is cut
    // to begin at assets. The second line has a query after the file name and gives none, and the
    // words after the third address are dropped.
    const std::string stack =
        "at f (fennu://localhost/assets/index-abc.js:12:5)\n"
        "g@fennu://localhost/assets/view.js?v=2:3:1\n"
        "at fennu://localhost/assets/x.js:7:9 plain words";
    // Four errors are reported and three are stored, so RangeError is the one left out. The name
    // with a space and the one of 41 letters are both replaced by Error, yet they still use up
    // places in the count.
    for (const char* name :
         {"TypeError", "Bad Name", "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJX", "RangeError"})
        reports.report_page_error(name, stack);
    const auto paths = list_crash_reports(folder());
    ASSERT_EQ(paths.size(), 3u);
    // The three reports may fall within the same second, where the random id decides their order,
    // so the types are compared without regard to order. Error has to be counted twice, which a
    // plain set could not do.
    std::multiset<std::string> types;
    for (const auto& path : paths) {
        const auto report = nlohmann::json::parse(read(path));
        const auto& exception = report["exception"]["values"][0];
        types.insert(exception["type"].get<std::string>());
        EXPECT_EQ(report["level"], "error");
        EXPECT_EQ(report["tags"]["thread"], "window");
        // report_page_error takes only a name and a stack, so the page's own message has no way
        // into the report.
        EXPECT_EQ(exception["value"], "");
        EXPECT_EQ(exception["stacktrace"]["frames"],
                  nlohmann::json::parse(R"([{"filename":"assets/index-abc.js:12:5","in_app":true},
                                            {"filename":"assets/x.js:7:9","in_app":true}])"));
    }
    EXPECT_EQ(types, (std::multiset<std::string>{"TypeError", "Error", "Error"}));
}

TEST_F(CrashTest, TheSwitchIsStoredAndSwitchingOffKeepsOnlySentReports) {
    // The switch is stored through the app's library, so the app has to be set up before the
    // commands are used.
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);
    CrashReports reports;
    reports.configure(folder(), false);
    bridge::CommandRegistry registry;
    register_crash_commands(registry, app, reports);
    bridge::testing::InlineRunner runner;
    bridge::Dispatcher dispatcher(registry, runner);
    using bridge::testing::call;

    EXPECT_EQ(call(dispatcher, "main", "set_crash_reports", {{"on", true}}), "true");
    EXPECT_TRUE(reports.on());
    EXPECT_TRUE(crash_setting_on(*app.state));
    write_reports(2);
    // The oldest of the three by its name, so it comes last in the listing, which runs from newest
    // to oldest.
    const fs::path kept = folder() / "0900-kept.sent.json";
    std::ofstream(kept) << R"({"timestamp": 900})";
    const auto listing = nlohmann::json::parse(call(dispatcher, "main", "crash_reports"));
    ASSERT_EQ(listing["reports"].size(), 3u);
    EXPECT_EQ(listing["reports"][2]["sent"], true);

    // Switching off deletes the two unsent reports and leaves the delivered one.
    EXPECT_EQ(call(dispatcher, "main", "set_crash_reports", {{"on", false}}), "true");
    EXPECT_FALSE(crash_setting_on(*app.state));
    EXPECT_EQ(list_crash_reports(folder()), (std::vector<fs::path>{kept}));
    EXPECT_EQ(call(dispatcher, "main", "report_window_error", {{"name", "E"}, {"stack", ""}}),
              "null");

    {
        // Empties the library slot, so that the setting can no longer be stored. The block gives
        // the lock back before the next command, which wants the library too.
        auto access = app.state->lock_library();
        (*access)->reset();
    }
    // A switch that cannot be stored is not turned on in memory either, so the running state and
    // the saved one do not drift apart.
    EXPECT_EQ(call(dispatcher, "main", "set_crash_reports", {{"on", true}}), "false");
    EXPECT_FALSE(reports.on());
}

TEST(CrashEndpoint, OnlyAWellFormedAddressNamesAnEndpoint) {
    // The blanks around the address are dropped before it is split into key, host and the final
    // path part.
    EXPECT_EQ(parse_crash_endpoint(" https://k3y@crash.example-1.org/42 "),
              (CrashEndpoint{"k3y", "crash.example-1.org", "42"}));
    // Among the refusals are blank text, a scheme other than https, an empty or absent part, a
    // second path step, a hyphen in the key and an underscore in the host.
    for (const char* text :
         {"", "   ", "http://k@h/1", "https://@h/1", "https://k@/1", "https://k@h/",
          "https://k@h/1/2", "https://k-y@h/1", "https://k@h_/1", "https://k@h"})
        EXPECT_FALSE(parse_crash_endpoint(text).has_value()) << text;
    EXPECT_FALSE(parse_crash_endpoint(kCrashEndpoint).has_value());
}

// Stands for the service: records each envelope and answers with the next status.
class RecordingTransport final : public CrashTransport {
  public:
    std::vector<int> statuses;
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
    std::vector<std::vector<std::pair<std::string, std::string>>> headers;
    std::expected<int, std::string> post(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& h,
                                         const std::string& body) override {
        urls.push_back(url);
        headers.push_back(h);
        bodies.push_back(body);
        // With the statuses used up it answers as a failed connection would, with an error text
        // and no status. The request has been recorded by then.
        if (statuses.empty()) return std::unexpected(std::string("connection refused"));
        const int status = statuses.front();
        statuses.erase(statuses.begin());
        return status;
    }
};

TEST_F(CrashTest, TheSenderPostsEnvelopesAndMarksWhatWasDelivered) {
    // Seven reports, from second 1000 to 1006. The statuses below deliver the first two and refuse
    // the third, leaving 1002 to 1006 unsent.
    write_reports(7);
    std::ofstream(folder() / "0500-unreadable.json") << "{";
    const fs::path sent = folder() / "0400-old.sent.json";
    std::ofstream(sent) << R"({"timestamp": 400})";
    const CrashEndpoint endpoint{"key1", "crash.example.org", "7"};
    RecordingTransport transport;
    transport.statuses = {200, 202, 500};
    int waited = 0;
    send_crash_reports(
        endpoint, folder(), transport, [] { return true; }, [&] { ++waited; });
    EXPECT_EQ(waited, 1);
    // The unreadable one is deleted unsent; two delivered; the refusal ends the run.
    ASSERT_EQ(transport.bodies.size(), 3u);
    EXPECT_FALSE(fs::exists(folder() / "0500-unreadable.json"));
    EXPECT_EQ(transport.urls[0], "https://crash.example.org/api/7/envelope/");
    EXPECT_EQ(transport.headers[0],
              (std::vector<std::pair<std::string, std::string>>{
                  {"content-type", "application/x-sentry-envelope"},
                  {"x-sentry-auth",
                   "Sentry sentry_version=7, sentry_key=key1, sentry_client=fennu/1.2.5"}}));
    // The list runs from oldest to newest, so 0400-old.sent.json is at index 0 and the three
    // posted reports are at 1 to 3. Marking a report as sent changes only the end of its name, so
    // it keeps its place.
    const auto reports = list_crash_reports(folder());
    std::vector<std::string> names;
    for (const auto& p : reports) names.push_back(p.filename().string());
    EXPECT_TRUE(names[1].starts_with("1000-") && names[1].ends_with(".sent.json")) << names[1];
    EXPECT_TRUE(names[2].starts_with("1001-") && names[2].ends_with(".sent.json")) << names[2];
    EXPECT_TRUE(names[3].starts_with("1002-") && !names[3].ends_with(".sent.json")) << names[3];
    const std::string& body = transport.bodies[0];
    const auto first_line = body.substr(0, body.find('\n'));
    const auto event = nlohmann::json::parse(read(reports[1]));
    EXPECT_EQ(first_line, (nlohmann::json{{"event_id", event["event_id"]}}.dump()));
    // The file on disk is indented, but the event goes out on one line. An envelope is divided by
    // line breaks, and the item header gives no length, so a break inside the event would end it
    // early.
    EXPECT_EQ(body, first_line + "\n{\"type\":\"event\"}\n" + event.dump() + "\n");

    // A switch turned off stops a run; at most five are sent in one.
    RecordingTransport off;
    send_crash_reports(
        endpoint, folder(), off, [] { return false; }, [] {});
    EXPECT_TRUE(off.bodies.empty());
    write_reports(3, 2000);
    RecordingTransport more;
    // More successes than needed, so the limit comes from the sender and not from the transport.
    // Eight reports are waiting, 1002 to 1006 and 2000 to 2002. Five are posted, oldest first,
    // which leaves the newest one unsent.
    more.statuses = std::vector<int>(10, 200);
    send_crash_reports(
        endpoint, folder(), more, [] { return true; }, [] {});
    EXPECT_EQ(more.bodies.size(), 5u);
    EXPECT_FALSE(list_crash_reports(folder()).back().string().ends_with(".sent.json"));
}

// Linux keeps one entry in this folder for each thread of the process.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A process that dies of a fatal signal or of std::terminate leaves exactly one report. No
// fixture: a fork taken while another thread holds the allocator's lock leaves a child that
// waits on it for ever.
TEST(CrashCapture, FatalSignalsAndTerminateLeaveOneReportEach) {
    const base::testing::TempDir dir;
    // Stops the test before the first fork if an earlier test has left a thread running.
    ASSERT_EQ(thread_count(), 1u);
    for (const char* kind : {"signal", "terminate"}) {
        // A folder for each kind, so that only_report can insist on exactly one file.
        const fs::path reports = dir / kind;
        fs::create_directories(reports);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // This changes only the child's copy of the process-wide object. The parent's stays as
            // it was.
            crash_reports().configure(reports, true);
            install_crash_capture();
            if (std::string_view(kind) == "signal") ::raise(SIGABRT);
            try {
                throw std::runtime_error("lost \"/home/ann/secret.txt\"");
            } catch (...) {
                // Called inside the handler, where the exception is still current, so its message
                // can reach the report. Termination normally ends in abort, which raises the very
                // signal of the other case, so capture has to avoid writing a second report for
                // it.
                std::terminate();
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child still has to die of a signal: capture records the crash but does not turn it
        // into a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status)) << kind;
        const nlohmann::json report = only_report(reports);
        const auto& exception = report["exception"]["values"][0];
        EXPECT_EQ(report["level"], "fatal") << kind;
        EXPECT_EQ(report["tags"]["thread"], "main") << kind;
        EXPECT_GT(report["timestamp"].get<int64_t>(), 1'700'000'000) << kind;
        if (std::string_view(kind) == "signal") {
            EXPECT_EQ(exception["type"], "signal");
            EXPECT_EQ(exception["value"], "SIGABRT");
        } else {
            EXPECT_EQ(exception["type"], "terminate");
            EXPECT_EQ(exception["value"], "lost ‹text›");
        }
    }
}

}  // namespace
}  // namespace fennu::desktop::app
