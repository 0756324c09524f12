/*
 * Runs a fake helper program through run_helper() and checks what comes back: the outcome, the
 * output and the folders left on disk. The input sent to the helper is a small script of lines
 * such as "exit 2" or "out 200000", so each test chooses how its helper behaves. The fixture
 * points the temporary base at a fresh folder before a test, which lets the tests look for work
 * folders at known paths. Later tests call the functions that make and sweep work folders
 * directly, and the last one looks up the helper's path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;
using Kind = HelperError::Kind;

// The path comes from the build as a macro.
const ExtractHelper kFake{.path = FENNU_FAKE_HELPER};

// Keeps the output beside the outcome, as several tests look at what a failed run had already
// written.
struct HelperRun {
    std::expected<void, HelperError> outcome;
    std::string output;
};

// Runs one script to its end. The defaults, a cap of 1 MiB and ten seconds, are wide enough not to
// matter to tests about something else.
HelperRun run(std::string_view mode, std::string script, uint64_t cap = 1 << 20,
              std::chrono::nanoseconds timeout = 10s, const ExtractHelper& helper = kFake) {
    // The reader only points into script, which is a by-value parameter and so lives until the run
    // is over.
    SpanReader input({reinterpret_cast<const uint8_t*>(script.data()), script.size()});
    BufferSink output;
    auto outcome = run_helper(helper, mode, input, output, cap, timeout);
    return {std::move(outcome), std::string(output.bytes().view())};
}

// Gives each test its own temporary base, so that work folders land under base_ and a group can be
// expected to be empty.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { temp_base_.emplace(base_.path()); }
    // The override goes before the folder it points at, since base_ is destroyed only after
    // TearDown().
    void TearDown() override { temp_base_.reset(); }
    TempDir base_;
    std::optional<base::testing::ScopedTempBase> temp_base_;
};

TEST_F(ClientTest, ExitStatusesMapToOutcomes) {
    struct Case {
        std::string script;
        // Empty means that the run must succeed.
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"exit 0", std::nullopt},      {"exit 1", Kind::Failed},   {"exit 2", Kind::Damaged},
        {"exit 3", Kind::Unsupported}, {"exit 4", Kind::TooLarge}, {"exit 5", Kind::DiskFull},
        {"exit 6", Kind::Failed},      {"exit 64", Kind::Failed},  {"abort", Kind::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        HelperRun r = run("pdf", c.script);
        if (!c.expected) {
            EXPECT_TRUE(r.outcome);
            continue;
        }
        // Has to stop the test on failure: error() may not be called on an outcome that holds no
        // error.
        ASSERT_FALSE(r.outcome);
        EXPECT_EQ(r.outcome.error().kind, *c.expected);
        // Statuses without a meaning of their own, such as 6 and 64, and a death by signal all end
        // as Failed with the same general detail.
        if (*c.expected == Kind::Failed) {
            EXPECT_EQ(r.outcome.error().detail, "helper failed");
        }
    }
}

TEST_F(ClientTest, OutputCapAllowsTheLimitAndRefusesOneByteMore) {
    const uint64_t cap = 200'000;  // more than a pipe holds
    HelperRun at = run("pdf", "out 200000", cap);
    EXPECT_TRUE(at.outcome);
    EXPECT_EQ(at.output.size(), cap);
    // One byte past the cap is enough to tell output that is too long from output that just fits.
    HelperRun over = run("pdf", "out 200001", cap);
    ASSERT_FALSE(over.outcome);
    EXPECT_EQ(over.outcome.error().kind, Kind::TooLarge);
    EXPECT_LE(over.output.size(), cap + 1);  // never more than cap + 1 taken
    HelperRun runaway = run("pdf", "out 5000000", cap);
    ASSERT_FALSE(runaway.outcome);  // its writes fail once the reader stops: exit 2
    // Here the helper's own exit status decides the kind, not the cap, although 200,001 bytes were
    // taken.
    EXPECT_EQ(runaway.outcome.error().kind, Kind::Damaged);
    EXPECT_EQ(runaway.output.size(), cap + 1);
}

TEST_F(ClientTest, FileSinkTakesTheWholeOutput) {
    const fs::path path = base_.path() / "out.wav";
    base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    std::string script = "out 200000";
    SpanReader input({reinterpret_cast<const uint8_t*>(script.data()), script.size()});
    // The sink is given the bare descriptor, so file must stay open until the run is over.
    FileSink output(file.get());
    EXPECT_TRUE(run_helper(kFake, "pdf", input, output, 200'000, 10s));
    EXPECT_EQ(fs::file_size(path), 200'000u);

    // No open file has descriptor -1, so this write must report failure.
    FileSink closed(-1);
    const uint8_t byte = 0;
    EXPECT_FALSE(closed.write({&byte, 1}));
}

TEST_F(ClientTest, SleepingHelperTimesOutIsReapedAndLosesItsWorkFolder) {
    // Both scripts outlast the time limit; the second sends "closeout" before it sleeps.
    for (const std::string hang : {"sleep 20000", "closeout\nsleep 20000"}) {
        SCOPED_TRACE(hang);
        const auto started = std::chrono::steady_clock::now();
        HelperRun r = run("media", "workdir\n" + hang, 1 << 20, 300ms);
        ASSERT_FALSE(r.outcome);
        EXPECT_EQ(r.outcome.error().kind, Kind::TimedOut);
        // Ten seconds leaves room for a slow machine but is shorter than the helper's sleep, so
        // the run cannot have waited for it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // The run made the group and its own folder in it; only the group is left.
        const fs::path group = base_.path() / "fennu" / "Fennu media";
        EXPECT_TRUE(fs::is_directory(group));
        EXPECT_TRUE(fs::is_empty(group));
        // A run that was cut short may hold no complete line, so the path is checked only if one
        // arrived.
        if (const auto cut = r.output.find('\n'); cut != std::string::npos) {
            EXPECT_EQ(fs::path(r.output.substr(0, cut)).parent_path(), group);
        }
    }
}

TEST_F(ClientTest, MediaModesGetAPrivateFolderThatIsGoneAfterwards) {
    for (const std::string_view mode : {"media", "speech-wav", "frames", "ocr-frames"}) {
        SCOPED_TRACE(mode);
        HelperRun r = run(mode, "workdir\nexit 0");
        ASSERT_TRUE(r.outcome);
        // The helper prints the folder's path and a newline; the newline is cut off to get the
        // path.
        const fs::path folder = r.output.substr(0, r.output.size() - 1);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(fs::is_empty(base_.path() / "fennu" / "Fennu media"));
    }
    HelperRun plain = run("ocr", "workdir");
    ASSERT_TRUE(plain.outcome);
    EXPECT_EQ(plain.output, "\n");  // no folder argument for the other modes
}

// Adding the largest duration to the current time would overflow, and a deadline that wrapped into
// the past would end the run at once.
TEST_F(ClientTest, TimeOutBeyondTheClockMeansNoLimit) {
    HelperRun r = run("pdf", "text done", 1 << 20, std::chrono::nanoseconds::max());
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.output, "done");
}

TEST_F(ClientTest, TextRecognitionRunsOneAtATimeWhileOtherModesOverlap) {
    HelperRun first, second;
    // Each thread writes only its own result, and both are joined before either is read.
    std::thread a([&] { first = run("ocr", "stamp\nsleep 200\nstamp"); });
    std::thread b([&] { second = run("ocr-scans", "stamp\nsleep 200\nstamp"); });
    a.join();
    b.join();
    ASSERT_TRUE(first.outcome);
    ASSERT_TRUE(second.outcome);
    // Splits the two stamps at the first newline: "100\n300\n" gives 100 and 300, as stoll stops
    // at the last newline.
    auto span = [](const std::string& out) {
        const auto cut = out.find('\n');
        return std::pair{std::stoll(out.substr(0, cut)), std::stoll(out.substr(cut + 1))};
    };
    const auto [a0, a1] = span(first.output);
    const auto [b0, b1] = span(second.output);
    // Either run may go first. Spans 100 to 300 and 300 to 500 pass; 100 to 300 and 200 to 400
    // overlap and fail.
    EXPECT_TRUE(a1 <= b0 || b1 <= a0) << "two text-recognition runs overlapped";

    // Each waits for the other to have started: only concurrent runs can both finish in time.
    const std::string one = (base_.path() / "one").string();
    const std::string two = (base_.path() / "two").string();
    HelperRun ocr, media;
    std::thread c(
        [&] { ocr = run("ocr", "touch " + one + "\nawait " + two + "\ntext ok", 100, 4s); });
    std::thread d(
        [&] { media = run("media", "touch " + two + "\nawait " + one + "\ntext ok", 100, 4s); });
    c.join();
    d.join();
    // If the two modes took turns, the first would wait for a file the second had not yet made,
    // and would time out after four seconds without writing "ok".
    EXPECT_EQ(ocr.output, "ok");
    EXPECT_EQ(media.output, "ok");
}

TEST_F(ClientTest, StartFailuresAreReportedAsFailed) {
    // A helper that cannot be started has the same kind as one that failed; only the detail tells
    // them apart.
    HelperRun r = run("pdf", "", 100, 1s, ExtractHelper{.path = base_.path() / "missing"});
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().kind, Kind::Failed);
    EXPECT_TRUE(r.outcome.error().detail.starts_with("could not start helper: "))
        << r.outcome.error().detail;

    std::ofstream(base_.path() / "blocker") << "x";
    // The base is now a regular file, so no folder can be made below it. A media run needs one and
    // must fail with a detail of its own.
    base::testing::ScopedTempBase blocked(base_.path() / "blocker");
    HelperRun no_folder = run("media", "");
    ASSERT_FALSE(no_folder.outcome);
    EXPECT_TRUE(no_folder.outcome.error().detail.starts_with("no work folder: "));
}

// Unsupported gives no reason at all, and the detail of a failure, here "x", does not reach the
// reason.
TEST_F(ClientTest, ReasonsOfTheOutcomes) {
    EXPECT_EQ(helper_error_reason(HelperError::unsupported()), std::nullopt);
    EXPECT_EQ(helper_error_reason(HelperError::damaged()), "unreadable");
    EXPECT_EQ(helper_error_reason(HelperError::too_large()), "too large");
    EXPECT_EQ(helper_error_reason(HelperError::timed_out()), "timed out");
    EXPECT_EQ(helper_error_reason(HelperError::failed("x")), "helper failed");
    EXPECT_EQ(helper_error_reason(HelperError::disk_full()), "disk full");
}

// Without room on the disk of the work copies or of the output's file, the run is DiskFull: a
// copy whose size is known is not begun at all.
TEST_F(ClientTest, NoRoomForAWorkCopyOrTheOutputIsDiskFull) {
    base::testing::SmallDisk disk(base_.path() / "disk", "24m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Moves the work copies onto the small disk. The marker file stays outside it, so a full disk
    // cannot keep the helper from leaving its trace.
    base::testing::ScopedTempBase on_disk(base_.path() / "disk");
    constexpr uint64_t kMiB = 1024 * 1024;
    const fs::path started = base_.path() / "started";
    struct Case {
        std::string name;
        std::string mode;
        uint64_t work_bytes;
        bool to_file_on_disk;
        std::optional<Kind> expected;
    };
    // With 16 MiB free, 4 MiB must pass and 10 MiB must not, which holds for a headroom between 6
    // and 12 MiB. The last case has 64 KiB free for 200,000 bytes of output.
    const std::vector<Case> cases = {
        {"a work copy that fits with the headroom", "media", 4 * kMiB, false, std::nullopt},
        {"a work copy that fits only into the headroom", "media", 10 * kMiB, false, Kind::DiskFull},
        {"output into a file on a full disk", "pdf", 0, true, Kind::DiskFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker left by the case before would look like a helper started in this one.
        fs::remove(started);
        disk.empty();
        ASSERT_TRUE(disk.leave_free(c.to_file_on_disk ? 64 * 1024 : 16 * kMiB));
        std::string script = "touch " + started.string() + "\nout 200000";
        SpanReader input({reinterpret_cast<const uint8_t*>(script.data()), script.size()});
        const fs::path path = base_.path() / (c.to_file_on_disk ? "disk/out" : "out");
        base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        FileSink output(file.get());
        // The output stays below the cap of 1 MiB, so a failure here cannot come from the cap.
        auto outcome = run_helper(kFake, c.mode, input, output, 1 << 20, 10s, c.work_bytes);
        file.reset();
        fs::remove(path);
        if (!c.expected) {
            EXPECT_TRUE(outcome);
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, *c.expected);
        // Refused before its first byte: the helper was never started.
        if (c.work_bytes > 0) {
            EXPECT_FALSE(fs::exists(started));
        }
    }
}

// Two folders of one group must differ, and the folder, its group and the base above them must all
// be closed to other users.
TEST_F(ClientTest, WorkFoldersArePrivateAndUnique) {
    auto one = base::make_work_folder(kSpeechGroup);
    auto two = base::make_work_folder(kSpeechGroup);
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    for (const fs::path& p : {*one, one->parent_path(), one->parent_path().parent_path()})
        EXPECT_EQ(base::testing::mode_of(p), 0700) << p;
}

TEST_F(ClientTest, WorkFoldersLieOnDiskAndBothBasesAreSwept) {
    const fs::path run_home = base_.path() / "run", cache_home = base_.path() / "cache";
    // Two separate bases, so that a path shows which of them a folder was made in.
    base::testing::ScopedVariable runtime("XDG_RUNTIME_DIR", run_home);
    base::testing::ScopedVariable cache("XDG_CACHE_HOME", cache_home);

    // Sockets and small files stay in the runtime folder (in memory); media work goes to disk.
    EXPECT_EQ(base::private_temp_base(), run_home / "fennu");
    auto folder = base::make_work_folder(kMediaGroup);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->parent_path(), cache_home / "fennu" / "Fennu media");
    EXPECT_EQ(base::testing::mode_of(cache_home / "fennu"), 0700);

    fs::create_directories(run_home / "fennu" / "Fennu speech" / "1-2-3");
    fs::create_directories(run_home / "fennu" / "fennu-media-1234");
    // One call must clear both bases: the media folder made above lies in the cache, the other
    // leftovers in the runtime folder.
    EXPECT_EQ(remove_stale_work_folders(), 0u);
    for (const fs::path& gone :
         {cache_home / "fennu" / "Fennu media", run_home / "fennu" / "Fennu speech",
          run_home / "fennu" / "fennu-media-1234"})
        EXPECT_FALSE(fs::exists(gone)) << gone;

    // A link in place of the work base is refused, as in the runtime folder.
    fs::remove_all(cache_home / "fennu");
    fs::create_directories(base_.path() / "elsewhere");
    fs::create_directory_symlink(base_.path() / "elsewhere", cache_home / "fennu");
    // Following the link would create the folder in a place of the link's choosing; the check
    // below shows that nothing was made there.
    EXPECT_FALSE(base::make_work_folder(kVoiceGroup));
    EXPECT_TRUE(fs::is_empty(base_.path() / "elsewhere"));
}

TEST_F(ClientTest, SweepRemovesLeftoversOnly) {
    const fs::path run_base = base_.path() / "fennu";
    fs::create_directories(run_base / "Fennu speech" / "1-2-3");
    std::ofstream(run_base / "Fennu speech" / "1-2-3" / "speech.wav") << "x";
    fs::create_directories(run_base / "Fennu media");
    fs::create_directories(run_base / "fennu-media-1234");
    // Near misses that must survive: this name lacks the last hyphen of the prefix, and the next
    // two have the full prefix but are a file and a link.
    fs::create_directories(run_base / "fennu-mediaXYZ");
    std::ofstream(run_base / "fennu-media-file") << "x";
    // Points at the test's own folder, so a sweep that followed it would delete the whole tree.
    fs::create_directory_symlink(base_.path(), run_base / "fennu-media-link");

    EXPECT_EQ(remove_stale_work_folders(), 0u);  // a missing "Fennu voice" is no failure
    EXPECT_FALSE(fs::exists(run_base / "Fennu speech"));
    EXPECT_FALSE(fs::exists(run_base / "Fennu media"));
    EXPECT_FALSE(fs::exists(run_base / "fennu-media-1234"));
    EXPECT_TRUE(fs::exists(run_base / "fennu-mediaXYZ"));
    EXPECT_TRUE(fs::exists(run_base / "fennu-media-file"));
    EXPECT_TRUE(fs::is_symlink(run_base / "fennu-media-link"));
    EXPECT_TRUE(fs::exists(base_.path() / "fennu"));  // the link's target is untouched

    // A voice note kept for want of room outlives the sweep; a recording left behind does not.
    const fs::path voice = run_base / std::string(kVoiceGroup);
    fs::create_directories(voice / "1-2-3");
    std::ofstream(voice / "1-2-3" / "voice.wav") << "x";
    fs::create_directories(voice / "4-5-6");
    std::ofstream(voice / "4-5-6" / "voice.wav") << "x";
    // This file is the only difference between the two voice folders, so it is what makes the
    // sweep keep the recording.
    std::ofstream(voice / "4-5-6" / std::string(kKeptNoteTitle)) << "Voice note";
    EXPECT_EQ(remove_stale_work_folders(), 0u);
    EXPECT_FALSE(fs::exists(voice / "1-2-3"));
    EXPECT_TRUE(fs::exists(voice / "4-5-6" / "voice.wav"));
}

TEST(HelperPathTest, FoundBesideTheExecutableOrNamed) {
    // The tests are built beside the helper.
    EXPECT_EQ(extract_helper_path(), fs::path(FENNU_EXTRACT_PATH));
    // An existing file comes back unchanged; its parent folder exists too but is refused.
    EXPECT_EQ(existing_helper(fs::path(FENNU_FAKE_HELPER)), fs::path(FENNU_FAKE_HELPER));
    EXPECT_EQ(existing_helper(fs::path(FENNU_FAKE_HELPER).parent_path()),
              std::nullopt);  // not a file
}

}  // namespace
}  // namespace fennu::extract
