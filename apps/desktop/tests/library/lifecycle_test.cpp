// The lifecycle commands on a temporary encrypted library: status, switches, battery saver,
// library facts, forgetting and starting a new library.
#include <gtest/gtest.h>

#include <cerrno>

#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/sleeps_at_once.hpp"

#include "fennu/core/forget.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/migrations.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "library/lifecycle_fixture.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::library {
namespace {

using testing::confirm_texts;
using testing::json;
namespace fs = std::filesystem;

// Milliseconds since the Unix epoch: 2025-06-15 15:06:40 UTC. The folder name expected for a
// library moved aside spells out this moment, and the activity window is counted back from it, so
// a new value here means new expectations there.
constexpr int64_t kNow = 1'750'000'000'000;

struct LifecycleTest : ::testing::Test, testing::LifecycleFixture {
    // The lambda keeps the pointer and reads through it on each call, so a test can change `power`
    // between two commands without registering them again.
    static Seams seams_with(PowerReading* power, base::Clock* clock) {
        Seams seams;
        seams.power = [power] { return *power; };
        seams.clock = clock;
        return seams;
    }
    // The fixture base is built before `power` and `clock`, so it is handed only their addresses.
    // Nothing that runs in the base's constructor may read through them; the commands do so later,
    // once both exist.
    LifecycleTest() : LifecycleFixture(seams_with(&power, &clock)) {}

    PowerReading power;
    // Time stands still for the whole test, so two libraries started one after the other get the
    // same time in their folder names.
    base::FixedClock clock{kNow};
};

TEST_F(LifecycleTest, StatusOfAnOpenLibrary) {
    using Kind = inference::EmbeddingStatus::Kind;
    // The fixture starts the search on the calling thread, so its status is already in place when
    // the next line asks for it.
    use_search(Kind::NeedsModels);
    // Comparing the dumped text checks the order of the fields and that there are no others, since
    // this json type keeps the order they were written in.
    EXPECT_EQ(run("app_status").dump(),
              R"({"state":"ready","appName":"Fennu","version":")" +
                  std::string(app::app_version()) +
                  R"(","memoryCount":0,"search":"models_missing","diskFull":false,)"
                  R"("quickSearchShortcut":"shift+alt+Space"})");
    import_text("a.txt", "first words");
    EXPECT_EQ(run("app_status")["memoryCount"], 1);

    // Switches never hide missing models; with both search switches off a running search reads
    // "off", with one off it follows the server.
    EXPECT_EQ(run("set_feature_switch", {{"name", "meaning"}, {"on", false}}), true);
    EXPECT_EQ(run("set_feature_switch", {{"name", "visual"}, {"on", false}}), true);
    // Both switches are off here and the answer is still "models_missing"; the same switches turn
    // "starting" into "off" two lines below.
    EXPECT_EQ(run("app_status")["search"], "models_missing");
    use_search(Kind::Starting);
    EXPECT_EQ(run("app_status")["search"], "off");
    EXPECT_EQ(run("set_feature_switch", {{"name", "meaning"}, {"on", true}}), true);
    EXPECT_EQ(run("app_status")["search"], "starting");
    // Only the search runtime is replaced. The switches are stored in the library, so "meaning" is
    // still on and "visual" still off, and one of them on is enough for the status to show
    // through.
    use_search(Kind::Unavailable);
    EXPECT_EQ(run("app_status")["search"], "unavailable");
}

// The room kept for forgetting is gone when the disk had none to give it back: the status says
// the disk is full until the room is made again.
TEST_F(LifecycleTest, StatusSaysTheDiskIsFullUntilTheReserveIsMadeAgain) {
    // Declared outside the block because the library goes on using it after the lock is given
    // back. The last line of the test puts the real environment back before this one is destroyed.
    base::testing::FaultEnv full;
    {
        auto access = app.state->lock_library();
        // Two things can be absent: the lock itself, and the library inside it when it could not
        // be opened. Both are checked before `***access` reaches the library.
        ASSERT_TRUE(access && **access);
        ASSERT_TRUE(core::give_up_space_reserve(***access));
        (***access).set_env(full);
    }
    // One write fails, not all that follow. The first status tries to make the reserve again,
    // meets ENOSPC and reports a full disk; the second one's write goes through, with nothing
    // reset in between.
    full.fail(base::testing::FaultOp::Write, ENOSPC);
    EXPECT_EQ(run("app_status")["diskFull"], true);
    EXPECT_EQ(run("app_status")["diskFull"], false);  // the disk has room again
    // With the reserve back in place, asking again must not change the answer.
    EXPECT_EQ(run("app_status")["diskFull"], false);
    auto access = app.state->lock_library();
    // Shows that the status itself made the reserve again, and did not merely stop reporting the
    // failure.
    EXPECT_TRUE(core::space_reserve_kept(***access));
    (***access).set_env(base::Env::real());
}

TEST_F(LifecycleTest, StatusErrorFormsCarryTheirFixedTexts) {
    using K = core::LibraryError::Kind;
    // Shared by the two rows whose code is "internal". Their details, "no service" and "disk",
    // must not show up in the answer.
    const std::string internal = "Your library couldn't be opened. Check the logs for details.";
    // Each row holds the kept failure, the code and the message. A failure can be built from a
    // library error kind, a credential error or an I/O error, and the code has to come out right
    // from each of them.
    const std::vector<std::tuple<core::LibraryError, std::string, std::string>> rows = {
        {K::KeyMissing, "key_missing",
         "The encryption key is missing from your Keychain, so your library can't be opened. "
         "Nothing has been deleted."},
        {K::WrongKey, "wrong_key",
         "The key in your Keychain doesn't match this library. Nothing has been deleted."},
        {base::CredentialError::unsupported(), "unsupported_platform",
         "This platform isn't supported yet."},
        {base::CredentialError::access_denied(), "credential_access_denied",
         "Keychain access is needed to unlock your library. Relaunch the app and choose Allow."},
        {base::CredentialError::backend("no service"), "internal", internal},
        {K::LibraryDamaged, "library_damaged",
         "Your library file is damaged, so it can't be opened. A backup is next to it. Nothing "
         "has been deleted."},
        {core::LibraryError::schema_too_new(20, 16), "schema_too_new",
         "This library was created by a newer version of the app. Please update it."},
        {base::IoError::other("disk"), "internal", internal},
    };
    for (const auto& [error, code, message] : rows) {
        // Takes a copy of the error, so the row's own is still there for the failure text below.
        // The commands look up `app.state` when they run, so swapping it needs no new
        // registration.
        close_library(error);
        const json status = run("app_status");
        // The whole answer is compared: an error carries these five fields, without the memory
        // count, search state or shortcut of a ready library.
        EXPECT_EQ(status.dump(), json({{"state", "error"},
                                       {"appName", "Fennu"},
                                       {"version", app::app_version()},
                                       {"code", code},
                                       {"message", message}})
                                     .dump())
            << error.debug();
    }
    // No kept failure and no library: the key is missing.
    app.state = std::make_unique<app::AppState>(std::nullopt, std::nullopt, folder());
    EXPECT_EQ(run("app_status")["code"], "key_missing");
}

TEST_F(LifecycleTest, EveryLifecycleCommandHasItsBody) {
    using bridge::Command;
    // Covers both registrations made by the fixture, the library's and the recovery commands. The
    // list is written by hand, so a new command is checked only once it is added here.
    for (Command c :
         {Command::app_status, Command::feature_switches, Command::set_feature_switch,
          Command::battery_setting, Command::set_battery_saver, Command::library_info,
          Command::forget_memory, Command::start_new_library, Command::recovery_status,
          Command::save_recovery_key, Command::save_recovery_passphrase, Command::restore_library,
          Command::new_recovery_key, Command::passphrase_strength, Command::copy_recovery_key,
          Command::print_recovery_kit, Command::save_recovery_kit})
        EXPECT_TRUE(registry.built(c)) << bridge::command_info(c).name;
}

// The marker is written once per process: this is the only test that sets the variable to "1".
TEST(LifecycleStatus, TheSmokeMarkerIsWrittenOnceAndOnlyForExactlyOne) {
    // Declared before the fixture because the seam holds a reference to it, and the fixture with
    // its registered commands is destroyed first.
    int self_tests = 0;
    Seams seams;
    seams.smoke_self_test = [&] { ++self_tests; };
    // Built inside the test and not inherited, because the seams have to be given to the
    // constructor.
    testing::LifecycleFixture f(std::move(seams));
    // The variable is set after the commands were registered, so this works only as long as
    // `app_status` reads it on each call. Each call also checks that the status is answered as
    // usual, marker or not.
    auto status_stderr = [&](const char* value) {
        ::setenv("FENNU_SMOKE_TEST", value, 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(f.run("app_status")["state"], "ready");
        return ::testing::internal::GetCapturedStderr();
    };
    // The near misses have to come before the first "1". Once the marker has been written, an
    // empty stderr would no longer show that they were refused.
    EXPECT_EQ(status_stderr("true"), "");
    EXPECT_EQ(status_stderr("11"), "");
    EXPECT_EQ(self_tests, 0);
    EXPECT_EQ(status_stderr("1"), "FENNU_SMOKE_OK\n");
    // The second "1" writes nothing, and the count below shows that the self-test did not run
    // again either.
    EXPECT_EQ(status_stderr("1"), "");
    EXPECT_EQ(self_tests, 1);
    ::unsetenv("FENNU_SMOKE_TEST");
}

TEST(LifecycleStatus, AClearedQuickSearchShortcutIsNull) {
    Seams seams;
    // With the seam left at its default, the shortcut is "shift+alt+Space", as the first test
    // expects; a seam that gives nothing must not fall back to it.
    seams.quick_search_shortcut = [] { return std::nullopt; };
    testing::LifecycleFixture f(std::move(seams));
    EXPECT_EQ(f.run("app_status")["quickSearchShortcut"], nullptr);
}

TEST_F(LifecycleTest, FeatureSwitches) {
    const json list = run("feature_switches");
    ASSERT_EQ(list.size(), 8u);
    // The order is part of the answer: the lines below find "places" by its index, 7.
    const std::vector<std::string> names = {"meaning", "visual",     "rerank", "speech",
                                            "answers", "image_text", "sounds", "places"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(
            list[i].dump(),
            json({{"name", names[i]}, {"on", true}, {"needsGpu", false}, {"onProcessor", false}})
                .dump());

    // Names must match exactly: a capital, a dash for the underscore, a shortened name and no name
    // at all are each answered with false.
    for (const char* near : {"Places", "image-text", "place", ""})
        EXPECT_EQ(run("set_feature_switch", {{"name", near}, {"on", false}}), false) << near;
    // Proves two things: the refused names wrote no row, and the switches listed as on above have
    // none, so a switch without a row counts as on.
    EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key LIKE 'feature.%'"), 0);

    EXPECT_EQ(run("set_feature_switch", {{"name", "places"}, {"on", false}}), true);
    EXPECT_EQ(run("feature_switches")[7]["on"], false);
    // The comparison is done in SQL because the helper reads an integer and the stored value is
    // text. It gives 1 when the row holds exactly that word.
    EXPECT_EQ(query_int("SELECT value = 'off' FROM settings WHERE key = 'feature.places'"), 1);
    EXPECT_EQ(run("set_feature_switch", {{"name", "places"}, {"on", true}}), true);
    EXPECT_EQ(run("feature_switches")[7]["on"], true);
    // Turning a switch back on writes 'on' to its row; the row is not deleted to return to the
    // default.
    EXPECT_EQ(query_int("SELECT value = 'on' FROM settings WHERE key = 'feature.places'"), 1);

    close_library();
    // Without a library both commands still answer, with an empty list and with false, and do not
    // reject the call.
    EXPECT_EQ(run("feature_switches"), json::array());
    EXPECT_EQ(run("set_feature_switch", {{"name", "places"}, {"on", false}}), false);
}

TEST_F(LifecycleTest, BatterySaverPausesOnlyBelowThirtyPercentOrInLowPowerMode) {
    struct Row {
        PowerReading power;
        // Held as json because the expected value is either a reason or null.
        json paused;
    };
    // The fields are running on battery, charge in percent, and low-power mode. The limit itself
    // does not pause: 29 gives "lowBattery", 30 gives null. Low-power mode pauses even when
    // plugged in with the charge unknown.
    const std::vector<Row> rows = {
        {{true, 29, false}, "lowBattery"},
        {{true, 30, false}, nullptr},
        {{false, 10, false}, nullptr},           // plugged in
        {{true, std::nullopt, false}, nullptr},  // charge unknown
        {{false, std::nullopt, true}, "lowPowerMode"},
        {{true, 10, true}, "lowPowerMode"},  // low-power mode is told first
    };
    for (const Row& row : rows) {
        power = row.power;
        EXPECT_EQ(run("battery_setting").dump(),
                  json({{"enabled", true}, {"paused", row.paused}}).dump());
    }
    // A stored value other than "0" counts as on.
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::set_setting(***access, kBatterySaverKey, ""));
    }
    // At 5 percent on battery the saver would pause, so the null after it is switched off comes
    // from the switch and not from the charge.
    power = {true, 5, false};
    EXPECT_EQ(run("battery_setting")["enabled"], true);
    EXPECT_EQ(run("set_battery_saver", {{"on", false}}), true);
    EXPECT_EQ(run("battery_setting").dump(), R"({"enabled":false,"paused":null})");
    EXPECT_EQ(query_int("SELECT value = '0' FROM settings WHERE key = 'indexing.battery_saver'"),
              1);

    close_library();
    EXPECT_EQ(run("set_battery_saver", {{"on", true}}), false);
    // With no library to read the setting from, the saver is reported as on, the same as when
    // nothing is stored. The refused change above left no trace.
    EXPECT_EQ(run("battery_setting")["enabled"], true);
}

TEST_F(LifecycleTest, LibraryInfoOfANewLibrary) {
    const json info = run("library_info");
    EXPECT_EQ(info["state"], "ready");
    EXPECT_EQ(info["byKind"], json::array());
    EXPECT_EQ(info["copies"], 0);
    EXPECT_EQ(info["inPlace"], 0);
    // The database file is there already, so this zero means it is not counted among the files; it
    // has its own field, `databaseBytes`.
    EXPECT_EQ(info["filesBytes"], 0);
    EXPECT_EQ(info["modelBytes"], 0);
    EXPECT_EQ(info["partialIndex"], nullptr);
    EXPECT_EQ(info["waitingForRoom"], 0);
    // The creation is there; the openings never are.
    ASSERT_EQ(info["activity"].size(), 1u) << info.dump();
    EXPECT_EQ(info["activity"][0]["event"], "library_created");

    close_library();
    // The closed form is the state alone, so a reader must check `state` before using any of the
    // counts.
    EXPECT_EQ(run("library_info").dump(), R"({"state":"unavailable"})");
}

TEST_F(LifecycleTest, LibraryInfoCountsAndMeasures) {
    // The oldest moment that still counts: an event exactly here is in, one a millisecond earlier
    // is out.
    const int64_t since = kNow - kActivityWindowMs;
    {
        auto access = app.state->lock_library();
        auto& conn = (**access)->conn();
        // Clears the event written when the library was made, so the rows planted below are the
        // only ones to account for.
        ASSERT_TRUE(conn.execute_batch("DELETE FROM audit_events"));
        // Of the six rows three count: "privacy_on" at the edge of the window, and the two
        // "memory_forgotten", one of them a millisecond past now. The others are too old, an
        // opening, or a name that is not known.
        for (auto [at, event] :
             std::vector<std::pair<int64_t, const char*>>{{since, "privacy_on"},
                                                          {since - 1, "privacy_off"},
                                                          {kNow, "library_opened"},
                                                          {kNow, "memory_forgotten"},
                                                          {kNow + 1, "memory_forgotten"},
                                                          {kNow, "not_an_event"}}) {
            auto insert = conn.prepare("INSERT INTO audit_events (at, event) VALUES (?1, ?2)");
            insert->bind(1, at).bind(2, event);
            ASSERT_TRUE(insert->run());
        }
    }
    const std::string a = import_text("a.txt", "alpha words");
    import_text("b.txt", "beta words");
    {
        // Has to follow the imports: it needs the id of the first memory, and the imports write
        // "memory_created" events that would add to the activity. Clearing `stored_copy` makes one
        // of the two count as in place.
        auto access = app.state->lock_library();
        auto& conn = (**access)->conn();
        ASSERT_TRUE(conn.execute_batch("UPDATE memories SET stored_copy = 0 WHERE id = '" + a +
                                       "'; DELETE FROM audit_events WHERE event = "
                                       "'memory_created'"));
    }

    // Models: files down to six levels below the folder count, deeper ones and links do not.
    const fs::path models = folder() / "models";
    // The sizes are chosen so that a wrong sum shows its cause: 100 + 10 = 110 is right, 1000 more
    // means the search went too deep, and 100000 more means it followed the link.
    fs::create_directories(models / "1/2/3/4/5/6/7");
    std::ofstream(models / "top.gguf") << std::string(100, 'm');
    std::ofstream(models / "1/2/3/4/5/6/six.bin") << std::string(10, 's');
    std::ofstream(models / "1/2/3/4/5/6/7/seven.bin") << std::string(1000, 'x');
    // Lies outside the models folder, so the link is the only way its size could be counted.
    std::ofstream(dir / "big.bin") << std::string(100000, 'b');
    fs::create_symlink(dir / "big.bin", models / "link.gguf");

    const json info = run("library_info");
    ASSERT_EQ(info["state"], "ready") << info.dump();
    EXPECT_EQ(info["byKind"].dump(), R"([{"kind":"document","count":2}])");
    EXPECT_EQ(info["copies"], 1);
    EXPECT_EQ(info["inPlace"], 1);
    EXPECT_EQ(info["modelBytes"], 110);
    // The exact size of the stored copies is not fixed here, only that it is no longer the zero of
    // a new library.
    EXPECT_GT(info["filesBytes"].get<int64_t>(), 0);

    const fs::path db = folder() / "fennu.db";
    uint64_t expected = fs::file_size(db);
    // While the library is open, SQLite keeps these two files beside the database, and the
    // reported size includes them. They are checked first because `file_size` throws for a missing
    // file.
    for (const char* side : {"-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(db.string() + side)) << side;
        expected += fs::file_size(db.string() + side);
    }
    EXPECT_EQ(info["databaseBytes"], expected);

    // Integer division drops the minutes: 15:06:40 becomes 15:00:00. The events at `kNow` and a
    // millisecond later fall in the same hour, which is why they come back as one entry with a
    // count of 2.
    const int64_t hour = kNow / kHourMs * kHourMs;
    // This hour may begin before the window does. The event is still counted, as the limit applies
    // to its own time and not to the rounded one.
    const int64_t since_hour = since / kHourMs * kHourMs;
    // The newest hour comes first, although "privacy_on" was inserted first.
    EXPECT_EQ(info["activity"].dump(),
              json::array({{{"hour", hour}, {"event", "memory_forgotten"}, {"count", 2}},
                           {{"hour", since_hour}, {"event", "privacy_on"}, {"count", 1}}})
                  .dump());
}

class ForgetTest : public LifecycleTest {
  protected:
    // Two backups beside the database, as migrations leave them.
    std::vector<fs::path> make_backups() {
        // Backups are recognised by their names, so the content does not have to be a database.
        std::vector<fs::path> out;
        for (int v : {14, 15}) {
            out.push_back(folder() / ("fennu.db.bak-v" + std::to_string(v)));
            std::ofstream(out.back()) << "old";
        }
        return out;
    }
    int64_t memories() { return query_int("SELECT count(*) FROM memories"); }
    int64_t assets() { return query_int("SELECT count(*) FROM assets"); }
};

TEST_F(ForgetTest, RefusedTextsAndBadIdsShowNoDialog) {
    const std::string id = import_text("a.txt", "some words");
    // The first title is only spaces, the second one character over the limit of 300. Both are
    // refused before anything is asked.
    for (const json& bad : {json{{"id", id}, {"confirm", confirm_texts("   ")}},
                            json{{"id", id}, {"confirm", confirm_texts(std::string(301, 't'))}}})
        EXPECT_EQ(run("forget_memory", bad)["state"], "failed");
    // The real id in braces, 32 hex digits in a row, and a single letter: each fails on its form
    // alone, and the answer is "notFound", not "failed".
    for (const std::string& bad_id :
         {"{" + id + "}", std::string("0123456789abcdef0123456789abcdef"), std::string("x")})
        EXPECT_EQ(run("forget_memory", {{"id", bad_id}, {"confirm", confirm_texts()}})["state"],
                  "notFound");
    EXPECT_TRUE(ui->asked.empty());
    EXPECT_EQ(memories(), 1);
    // Upper case passes the check; the stored id is lower case, so nothing is found.
    std::string upper = id;
    // The cast matters because `toupper` is undefined for a negative `char`.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(run("forget_memory", {{"id", upper}, {"confirm", confirm_texts()}})["state"],
              "notFound");
    // The dialog was shown this time, so the memory is looked up only after the user has agreed.
    EXPECT_EQ(ui->asked.size(), 1u);
}

TEST_F(ForgetTest, CancelTouchesNothing) {
    const std::string id = import_text("a.txt", "some words");
    const auto backups = make_backups();
    ui->answer = [] { return false; };
    EXPECT_EQ(run("forget_memory", {{"id", id}, {"confirm", confirm_texts()}})["state"],
              "cancelled");
    EXPECT_EQ(ui->asked, std::vector<std::string>{"Forget this?"});
    EXPECT_EQ(memories(), 1);
    EXPECT_GT(assets(), 0);
    // The backups are removed as part of a forget that went through, so they must survive a
    // cancelled one.
    for (const auto& b : backups) EXPECT_TRUE(fs::exists(b));
}

TEST_F(ForgetTest, ForgettingRemovesEveryTraceThenCleansUpWithoutTheLock) {
    const std::string id = import_text("a.txt", "unforgettable words");
    const std::string other = import_text("b.txt", "other words");
    const auto backups = make_backups();
    std::vector<fs::path> files;
    // Taken before the forget, while the files of both memories are there; afterwards the list
    // tells which ones have gone.
    for (const auto& entry : fs::recursive_directory_iterator(folder() / "assets"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_FALSE(files.empty());

    // Records the order of the two clean-ups and whether the library lock was held when each one
    // ran.
    std::vector<std::string> cleanups;
    Seams seams;
    seams.remove_open_copies = [&] {
        cleanups.push_back(runtime::library_lock_held() ? "copies under lock" : "copies");
    };
    seams.forget_removed_sources = [&] {
        cleanups.push_back(runtime::library_lock_held() ? "chat under lock" : "chat");
    };
    // The fixture registered its commands with other seams, so the hooks need a registry and a
    // dispatcher of their own. Both registries work on the same `app`, and so on the same library.
    bridge::CommandRegistry with_hooks;
    register_library_commands(with_hooks, app, std::move(seams));
    bridge::Dispatcher forget{with_hooks, runner};

    const auto answer = bridge::testing::call(forget, "main", "forget_memory",
                                              {{"id", id}, {"confirm", confirm_texts()}});
    EXPECT_EQ(answer, R"({"state":"deleted"})");
    EXPECT_EQ(cleanups, (std::vector<std::string>{"copies", "chat"}));
    EXPECT_EQ(query_int("SELECT count(*) FROM memories WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(query_int("SELECT count(*) FROM memories WHERE id = '" + other + "'"), 1);
    // The word occurs only in the forgotten memory. The full-text index is queried by itself,
    // because a deleted memory row does not prove that its words have left the index.
    EXPECT_EQ(query_int("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'unforgettable'"),
              0);
    EXPECT_EQ(query_int("SELECT count(*) FROM audit_events WHERE event = 'memory_forgotten'"), 1);
    std::size_t gone = 0;
    for (const auto& f : files) gone += !fs::exists(f);
    // The list holds the other memory's files too, so not all of them have to go.
    EXPECT_GT(gone, 0u);
    // A backup is an older copy of the database and could still hold the forgotten memory, so all
    // of them go.
    for (const auto& b : backups) EXPECT_FALSE(fs::exists(b)) << b;
    EXPECT_TRUE(core::list_backups(folder() / "fennu.db").empty());

    // Forgotten twice: nothing is there any more.
    EXPECT_EQ(bridge::testing::call(forget, "main", "forget_memory",
                                    {{"id", id}, {"confirm", confirm_texts()}}),
              R"({"state":"notFound"})");
}

// A search reading across a forget kept the forget waiting, with the library locked, for twenty
// seconds, and then it answered "failed" though the memory was gone, its backups left behind. It
// is done at once now, and the log is emptied as soon as the search ends.
TEST_F(ForgetTest, ASearchReadingAcrossAForgetNeitherFailsItNorKeepsTheBackups) {
    const std::string id = import_text("a.txt", "unforgettable words");
    const auto backups = make_backups();
    // Adds up the waits it is asked for without really waiting. Inside this test it hides the
    // fixture's clock of the same name.
    base::testing::SleepsAtOnce clock;
    std::shared_ptr<core::Readers> readers;
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE(access && **access);
        (***access).set_env(clock);
        // Taken under the lock but used after it is given back, so the search below reads without
        // holding the library.
        readers = (***access).readers();
    }
    // Kept in an optional so that the test can end the search at a chosen moment, with `reset`,
    // while everything else is still alive.
    std::optional<core::SearchRead> search;
    {
        auto begun = core::begin_search_read(*readers);
        ASSERT_TRUE(begun) << begun.error().message();
        search.emplace(std::move(*begun));
    }
    EXPECT_EQ(run("forget_memory", {{"id", id}, {"confirm", confirm_texts()}})["state"], "deleted");
    // A bound on the waiting that was asked for, not on real time: the forget may try for a moment
    // to empty the log, then must go on without it.
    EXPECT_LE(clock.slept(), std::chrono::milliseconds(1250));
    for (const auto& b : backups) EXPECT_FALSE(fs::exists(b)) << b;
    EXPECT_EQ(query_int("SELECT count(*) FROM memories"), 0);

    search.reset();
    // An open read keeps SQLite from emptying its write-ahead log, and forgotten text could remain
    // there. No command runs between the end of the search and this check, so ending the search
    // has to do the work.
    EXPECT_EQ(fs::file_size(folder() / "fennu.db-wal"), 0u);
    // The library outlives this test's `clock`, so it must be given the real environment again
    // before `clock` is destroyed.
    auto access = app.state->lock_library();
    (***access).set_env(base::Env::real());
}

TEST_F(ForgetTest, AMemoryGoneWhileTheDialogWasOpenIsNotFoundAndTheBackupsStay) {
    const std::string id = import_text("a.txt", "some words");
    const auto backups = make_backups();
    // Runs while the dialog is open and takes the library lock itself, so the command must not be
    // holding the library while it asks.
    ui->answer = [&] {
        auto access = app.state->lock_library();
        EXPECT_TRUE(core::erase_memory(***access, id));
        return true;
    };
    EXPECT_EQ(run("forget_memory", {{"id", id}, {"confirm", confirm_texts()}})["state"],
              "notFound");
    // The command erased nothing, so it had no reason to remove the backups.
    for (const auto& b : backups) EXPECT_TRUE(fs::exists(b));

    close_library();
    // The earlier answer reaches into the library, which is no longer there, so it has to be
    // replaced before the next call.
    ui->answer = [] { return true; };
    EXPECT_EQ(run("forget_memory", {{"id", id}, {"confirm", confirm_texts()}})["state"], "failed");
}

TEST_F(LifecycleTest, ConfirmTextLimitsAreCountedUntrimmedInCharacters) {
    // A new library can be started only when the old one is not open, so without this each call
    // would fail whatever its texts were.
    close_library();
    // Declining lets the answer tell the two cases apart: "cancelled" means that the texts were
    // accepted and shown, "failed" that they were refused. Nothing is moved either way.
    ui->answer = [] { return false; };
    auto start = [&](json texts) { return run("start_new_library", {{"confirm", texts}}); };
    json ok = confirm_texts(std::string(300, 't'));
    EXPECT_EQ(start(ok)["state"], "cancelled");
    ok["message"] = std::string(600, 'm');
    // 1 + 38 + 1 is 40 characters, exactly the limit when the spaces count.
    ok["confirm"] = " " + std::string(38, 'c') + " ";
    ok["cancel"] = std::string(40, 'x');
    EXPECT_EQ(start(ok)["state"], "cancelled");
    // "é" is two bytes and one character.
    ok["cancel"] = std::string() + std::string(19, 'x') + "\xC3\xA9" + std::string(20, 'x');
    // 19 + 1 + 20 is 40 characters but 41 bytes, so counting bytes would refuse it.
    EXPECT_EQ(start(ok)["state"], "cancelled");
    const std::size_t asked = ui->asked.size();
    // Each row spoils one field of texts that were just accepted. The "confirm" text has 41
    // characters with its spaces and 39 without, so it is refused only if it is counted untrimmed;
    // the "cancel" text is short enough but blank.
    for (auto [field, text] : std::vector<std::pair<const char*, std::string>>{
             {"title", std::string(301, 't')},
             {"message", std::string(601, 'm')},
             {"confirm", " " + std::string(39, 'c') + " "},
             {"cancel", " \t "},
         }) {
        json bad = ok;
        bad[field] = text;
        EXPECT_EQ(start(bad)["state"], "failed") << field;
    }
    // The refused texts opened no dialog.
    EXPECT_EQ(ui->asked.size(), asked);
    // The four texts as an array work like the object; three of them reject the call.
    EXPECT_EQ(start(json::array({"Title", "Message", "Go", "Stop"}))["state"], "cancelled");
    // Arguments of the wrong shape are turned away before the command runs. The fixture's `run`
    // puts such an error under "rejected", apart from the command's own "failed".
    EXPECT_EQ(start(json::array({"Title", "Message", "Go"}))["rejected"],
              "invalid args `confirm` for command `start_new_library`: invalid length 3, "
              "expected struct Confirm with 4 elements");
}

TEST_F(LifecycleTest, StartingANewLibraryMovesTheOldOneAsideAndRelaunches) {
    // Only for a library that could not be opened.
    EXPECT_EQ(run("start_new_library", {{"confirm", confirm_texts()}})["state"], "failed");
    EXPECT_TRUE(ui->asked.empty());

    // Importing also creates the `assets` folder, which is expected among the moved things below.
    import_text("a.txt", "some words");
    std::ofstream(folder() / "recovery-v1.rck") << "sealed";
    std::ofstream(folder() / "fennu.db.bak-v15") << "old";
    fs::create_directories(folder() / "models");
    std::ofstream(folder() / "models" / "kept.gguf") << "model";
    close_library();
    // Written after the library is closed, because SQLite removes its own -wal and -shm files when
    // the last connection closes.
    for (const char* side : {"fennu.db-wal", "fennu.db-shm"})
        std::ofstream(folder() / side) << "side";
    ui->answer = [] { return false; };
    EXPECT_EQ(run("start_new_library", {{"confirm", confirm_texts()}})["state"], "cancelled");
    EXPECT_TRUE(fs::exists(folder() / "fennu.db"));
    EXPECT_EQ(relaunches, 0);

    ui->answer = [] { return true; };
    EXPECT_EQ(run("start_new_library", {{"confirm", confirm_texts()}})["state"], "started");
    EXPECT_EQ(relaunches, 1);
    // The fixed clock's time, with dots between hours, minutes and seconds.
    const fs::path aside = folder() / "Previous Libraries" / "Library 2025-06-15 15.06.40";
    // Each name is checked in both places, so a copy that leaves the old file behind fails too.
    for (const char* name : {"fennu.db", "fennu.db-wal", "fennu.db-shm", "assets",
                             "recovery-v1.rck", "fennu.db.bak-v15"}) {
        EXPECT_TRUE(fs::exists(aside / name)) << name;
        EXPECT_FALSE(fs::exists(folder() / name)) << name;
    }
    EXPECT_TRUE(fs::exists(folder() / "models" / "kept.gguf"));
    // The mask leaves out the set-id and sticky bits. What remains must be exactly 0700, for this
    // folder and for the one above it, so that other accounts cannot look into an old library.
    EXPECT_EQ(fs::status(aside).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(aside.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Within the same second, and with only the database there.
    std::ofstream(folder() / "fennu.db") << "x";
    // The clock has not moved, so the wanted folder name is taken and " (2)" is added; the library
    // moved first must not be overwritten. A missing `assets` folder or side file is no failure.
    EXPECT_EQ(run("start_new_library", {{"confirm", confirm_texts()}})["state"], "started");
    const fs::path second = folder() / "Previous Libraries" / "Library 2025-06-15 15.06.40 (2)";
    EXPECT_TRUE(fs::exists(second / "fennu.db"));
    EXPECT_FALSE(fs::exists(second / "assets"));
}

}  // namespace
}  // namespace fennu::desktop::library
