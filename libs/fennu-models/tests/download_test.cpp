/*
 * Runs download_model_file and the probe against a local test server, then checks the requests it
 * saw, the files left on disk, the progress reported and the time waited. A test usually sets up a
 * DownloadRun, gives the server a handler that answers, cuts off or blocks, and calls get. Waits
 * go through FakeSleeper, which adds them up instead of sleeping, so a minute of retries costs no
 * real time. Where a handler uses the run, the run is declared before the server and so outlives
 * it.
 */
#include "fennu/models/download.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "partial_lock.hpp"
#include "probe.hpp"
#include "test_server.hpp"

namespace fennu::models {
namespace {

namespace fs = std::filesystem;
using fennu::base::cat;
using fennu::base::testing::FaultEnv;
using fennu::base::testing::FaultOp;
using fennu::base::testing::file_prefix;
using fennu::base::testing::mode_of;
using fennu::base::testing::TempDir;
using testing::Request;
using testing::Response;
using testing::serve_range;
using testing::TestServer;

constexpr uint64_t kMiB = 1024 * 1024;

// Multiplying by the odd 131 passes through all 256 byte values before repeating, and i / 977
// shifts that cycle by one every 977 bytes. Byte 0 is 0 but byte 1024 is 1, so blocks put at the
// wrong offset do not compare equal.
std::string content_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// A missing file reads as an empty string, so a test that must tell absent from empty asks
// fs::exists.
std::string read_file(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? std::string() : file_prefix(p, size);
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The file name is fixed to match final_path and part_path of DownloadRun. Size and digest come
// from the content, so a test that wants a refusal changes one of them afterwards.
ModelFile entry_for(const std::string& content) {
    ModelFile m;
    m.id = "test-model";
    m.file = "m.gguf";
    m.size = content.size();
    m.sha256 = fennu::base::sha256_hex(
        std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    return m;
}

// The real files, with the retry waits only counted (in milliseconds).
class FakeSleeper final : public fennu::base::EnvWrapper {
  public:
    FakeSleeper() : EnvWrapper(fennu::base::Env::real()) {}
    std::atomic<int64_t> slept{0};
    std::function<void()> on_sleep;
    void sleep_for(std::chrono::nanoseconds duration) override {
        // The step is added before the hook runs, so a hook that cancels still leaves that step in
        // the total.
        slept += std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
        if (on_sleep) on_sleep();
    }
};

// One download against a test server, with what it reported.
struct DownloadRun {
    TempDir dir;
    FakeSleeper sleeper;
    std::atomic<bool> cancel{false};
    // Each get on this run appends here, so a test that checks the report of a second download
    // clears it first.
    std::vector<uint64_t> progress;
    std::mutex mutex;
    std::vector<int64_t> slept_at_request;  // the fake time of each request

    // Wraps a handler so each request notes how long the download had waited before it.
    TestServer::Handler timed(TestServer::Handler h) {
        // The value noted is the total waited so far, so a single wait is the difference between
        // neighbours: 0, 2000, 6000 means 2 s and then 4 s. The lock is dropped before the handler
        // runs, so a slow handler does not hold it.
        return [this, h = std::move(h)](const Request& r) {
            {
                std::lock_guard lock(mutex);
                slept_at_request.push_back(sleeper.slept.load());
            }
            return h(r);
        };
    }

    std::expected<fs::path, ModelError> get(const ModelFile& m, const std::string& url) {
        return download_model_file(
            m, url, dir / "models", [this](uint64_t n) { progress.push_back(n); }, cancel, sleeper);
    }
    fs::path final_path() const { return dir / "models" / "m.gguf"; }
    fs::path part_path() const { return dir / "models" / "m.gguf.part"; }
};

std::vector<std::string> ranges_of(const TestServer& server) {
    std::vector<std::string> out;
    for (const Request& r : server.requests()) out.push_back(r.range.value_or("none"));
    return out;
}

// The content has 8389608 bytes, so it takes one range of 8 MiB (8388608 bytes) and a second for
// the last 1000. Range ends are inclusive, hence 8389607. The modes show that the file and its
// directory are open to the owner alone.
TEST(Download, FetchesInRangesAndInstallsPrivately) {
    const std::string content = content_of(8 * kMiB + 1000);
    DownloadRun run;
    TestServer server([&](const Request& r) { return serve_range(content, r); });
    auto result = run.get(entry_for(content), server.url("/m.gguf"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, run.final_path());
    EXPECT_EQ(read_file(run.final_path()), content);
    EXPECT_FALSE(fs::exists(run.part_path()));
    EXPECT_EQ(mode_of(run.final_path()), 0600);
    EXPECT_EQ(mode_of(run.dir / "models"), 0700);
    EXPECT_EQ(ranges_of(server),
              (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-8389607"}));
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.front(), 0u);
    EXPECT_EQ(run.progress.back(), content.size());

    // Once installed, a second download makes no request and reports the whole size.
    run.progress.clear();
    ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(run.progress, std::vector<uint64_t>{content.size()});
}

// The first answer stops after 1000 of 5000 bytes. Those stay in the partial file, so the retry
// asks from byte 1000, after the 2 s wait of a first failure.
TEST(Download, ResumesAfterAnInterruptedTransfer) {
    const std::string content = content_of(5000);
    DownloadRun run;
    int calls = 0;
    TestServer server(run.timed([&](const Request& r) {
        Response resp = serve_range(content, r);
        if (calls++ == 0) resp.cut_after = 1000;  // the connection drops mid-body
        return resp;
    }));
    auto result = run.get(entry_for(content), server.url("/m.gguf"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(run.final_path()), content);
    EXPECT_EQ(ranges_of(server), (std::vector<std::string>{"bytes=0-4999", "bytes=1000-4999"}));
    EXPECT_EQ(run.slept_at_request, (std::vector<int64_t>{0, 2000}));
}

TEST(Download, ResumesAPartialFileLeftByAnEarlierRun) {
    const std::string content = content_of(3000);
    DownloadRun run;
    fs::create_directories(run.dir / "models");
    write_file(run.part_path(), content.substr(0, 1200));
    TestServer server([&](const Request& r) { return serve_range(content, r); });
    ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
    EXPECT_EQ(ranges_of(server), std::vector<std::string>{"bytes=1200-2999"});
    EXPECT_EQ(run.progress.front(), 1200u);
    EXPECT_EQ(read_file(run.final_path()), content);
}

// With all 3000 bytes on disk no range is left to ask for; what remains is to turn the partial
// file into the final one.
TEST(Download, CompletePartialFileNeedsNoRequest) {
    const std::string content = content_of(3000);
    DownloadRun run;
    fs::create_directories(run.dir / "models");
    write_file(run.part_path(), content);
    TestServer server([&](const Request& r) { return serve_range(content, r); });
    ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_file(run.final_path()), content);
    EXPECT_FALSE(fs::exists(run.part_path()));
}

// 3005 bytes cannot be a prefix of a 3000-byte file. The first 3000 happen to be right, yet
// nothing is reused and the request starts at byte 0.
TEST(Download, OverlongPartialFileStartsOver) {
    const std::string content = content_of(3000);
    DownloadRun run;
    fs::create_directories(run.dir / "models");
    write_file(run.part_path(), content + "extra");
    TestServer server([&](const Request& r) { return serve_range(content, r); });
    ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
    EXPECT_EQ(ranges_of(server), std::vector<std::string>{"bytes=0-2999"});
    EXPECT_EQ(read_file(run.final_path()), content);
}

TEST(Download, ServerIgnoringRanges) {
    // A large file served whole is refused at once.
    {
        DownloadRun run;
        ModelFile big = entry_for("x");
        big.size = 59707625;
        TestServer server([](const Request&) { return Response{200, {}, "GGUF....", {}, false}; });
        auto result = run.get(big, server.url("/m.gguf"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ModelError::server_status(200));
        EXPECT_EQ(result.error().message(), "server answered 200");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // A small one is taken whole and the partial file restarted.
    {
        const std::string content = content_of(4000);
        DownloadRun run;
        fs::create_directories(run.dir / "models");
        write_file(run.part_path(), content.substr(0, 100));
        TestServer server([&](const Request&) { return Response{200, {}, content, {}, false}; });
        ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
        EXPECT_EQ(read_file(run.final_path()), content);
        EXPECT_EQ(run.progress.front(), 100u);
        // Progress starts at the 100 bytes on disk and must drop to 0 at some point, because a
        // whole answer begins at byte 0 and cannot be appended to them.
        EXPECT_NE(std::find(run.progress.begin(), run.progress.end(), 0u), run.progress.end());
    }
}

TEST(Download, ContentRangeIsChecked) {
    const std::string content = content_of(100);
    struct Case {
        const char* what;
        std::optional<std::string> content_range;
        std::string body;
        std::optional<ModelError> error;  // none: accepted
        bool partial_deleted;
    };
    // The entry has 100 bytes, so the request covers 0 to 99. A header that is absent, unparsable,
    // starts elsewhere or ends past the request is a network error and keeps the partial file.
    // Another total, or more body than the header announces (60 bytes for the 50 of 0-49), is a
    // mismatch, and the partial file goes.
    const std::vector<Case> cases = {
        {"exact range", "bytes 0-99/100", content, std::nullopt, false},
        {"unknown total", "bytes 0-99/*", content, std::nullopt, false},
        {"another offset", "bytes 1-99/100", content.substr(1), ModelError::network(kWrongPart),
         false},
        {"absent", std::nullopt, content, ModelError::network(kWrongPart), false},
        {"unparsable", "bytes 0-x/100", content, ModelError::network(kWrongPart), false},
        {"beyond the asked end", "bytes 0-100/100", content, ModelError::network(kWrongPart),
         false},
        {"another total", "bytes 0-99/101", content, ModelError::mismatch(), true},
        {"longer body than the range", "bytes 0-49/100", content.substr(0, 60),
         ModelError::mismatch(), true},
    };
    for (const Case& c : cases) {
        DownloadRun run;
        // An empty partial file from an earlier run, so that kept and deleted can be told apart
        // (an answer refused before its body makes none of its own).
        fs::create_directories(run.dir / "models");
        write_file(run.part_path(), "");
        TestServer server([&](const Request&) {
            Response r{206, {}, c.body, {}, false};
            if (c.content_range) r.headers.emplace_back("Content-Range", *c.content_range);
            return r;
        });
        auto result = run.get(entry_for(content), server.url("/m.gguf"));
        if (!c.error) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().message();
            continue;
        }
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), *c.error) << c.what << ": " << result.error().message();
        EXPECT_EQ(server.requests().size(), 1u) << c.what;  // never retried
        EXPECT_EQ(fs::exists(run.part_path()), !c.partial_deleted) << c.what;
    }
}

TEST(Download, ShorterRangeIsAcceptedAndContinued) {
    const std::string content = content_of(1000);
    DownloadRun run;
    TestServer server([&](const Request& r) {
        // A server may send less than it was asked for. Here 400 of 1000 bytes arrive under a
        // header that says so, and the download goes on from byte 400 instead of failing.
        if (r.range == "bytes=0-999") {
            return Response{
                206, {{"Content-Range", "bytes 0-399/1000"}}, content.substr(0, 400), {}, false};
        }
        return serve_range(content, r);
    });
    ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
    EXPECT_EQ(ranges_of(server), (std::vector<std::string>{"bytes=0-999", "bytes=400-999"}));
    EXPECT_EQ(run.slept_at_request, std::vector<int64_t>{});
}

TEST(Download, RetryWaitsGrowAndResetAfterProgress) {
    const std::string content = content_of(2000);
    {
        // Three failures that wrote nothing wait 2, 4 and 8 s.
        DownloadRun run;
        int calls = 0;
        TestServer server(run.timed([&](const Request& r) {
            if (calls++ < 3) return Response{0, {}, {}, {}, true};
            return serve_range(content, r);
        }));
        ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
        EXPECT_EQ(run.slept_at_request, (std::vector<int64_t>{0, 2000, 6000, 14000}));
    }
    {
        // A failure after progress waits 2 s and counts as the first, so the next waits 4 s.
        DownloadRun run;
        int calls = 0;
        TestServer server(run.timed([&](const Request& r) {
            const int n = calls++;
            if (n == 0) return Response{503, {}, {}, {}, false};
            if (n == 1) {
                Response resp = serve_range(content, r);
                resp.cut_after = 700;
                return resp;
            }
            if (n == 2) return Response{429, {}, {}, {}, false};
            return serve_range(content, r);
        }));
        ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
        // The 503 costs 2 s. The cut answer wrote 700 bytes, which resets the count, so its wait
        // is 2 s again and the total 4 s. The 429 wrote nothing and waits 4 s, which makes 8 s.
        EXPECT_EQ(run.slept_at_request, (std::vector<int64_t>{0, 2000, 4000, 8000}));
    }
    {
        // No progress at all: six attempts, 62 s of waiting, then the last error.
        DownloadRun run;
        TestServer server(run.timed([](const Request&) {
            return Response{503, {}, {}, {}, false};
        }));
        auto result = run.get(entry_for(content), server.url("/m.gguf"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ModelError::server_status(503));
        // The waits double: 2 + 4 + 8 + 16 + 32 = 62 s between six requests. The total below is
        // still 62 s, so no wait follows the last failure.
        EXPECT_EQ(run.slept_at_request, (std::vector<int64_t>{0, 2000, 6000, 14000, 30000, 62000}));
        EXPECT_EQ(run.sleeper.slept.load(), 62000);
    }
    {
        // Statuses that are not worth repeating end the download at once.
        DownloadRun run;
        TestServer server([](const Request&) { return Response{404, {}, "gone", {}, false}; });
        auto result = run.get(entry_for(content), server.url("/m.gguf"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "server answered 404");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// The first answer breaks off after 500 bytes, so the download is in its retry wait when on_sleep
// sets the flag. The wait is slept in steps of 100 ms and the flag is seen after the first, so the
// total is 100 and not 2000.
TEST(Download, CancelStopsPromptlyAndKeepsThePartialFile) {
    const std::string content = content_of(2000);
    DownloadRun run;
    int calls = 0;
    TestServer server([&](const Request& r) {
        Response resp = serve_range(content, r);
        if (calls++ == 0) resp.cut_after = 500;
        return resp;
    });
    run.sleeper.on_sleep = [&] { run.cancel = true; };  // cancelled during the first wait step
    auto result = run.get(entry_for(content), server.url("/m.gguf"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download cancelled");
    EXPECT_EQ(run.sleeper.slept.load(), 100);  // one 100 ms step, not the whole wait
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(read_file(run.part_path()), content.substr(0, 500));

    // A flag set before the start sends nothing and leaves the partial file for the next time.
    auto again = run.get(entry_for(content), server.url("/m.gguf"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ModelError::cancelled());
    EXPECT_EQ(server.requests().size(), 1u);
    // The flag stays set until it is cleared here. Resuming at byte 500 then shows that both
    // cancelled calls kept the partial file.
    run.cancel = false;
    ASSERT_TRUE(run.get(entry_for(content), server.url("/m.gguf")));
    EXPECT_EQ(server.requests().back().range, "bytes=500-1999");
}

// A server that has gone quiet never delivers the data a cancel would otherwise wait for.
TEST(Download, CancelIsSeenWhileTheServerSendsNothing) {
    const std::string content = content_of(2000);
    DownloadRun run;
    std::promise<void> arrived;
    std::promise<void> gate;
    std::shared_future<void> open_gate = gate.get_future().share();
    TestServer server([&](const Request& r) {
        // A promise can be set only once, so this handler is good for a single request; the cancel
        // has to end the download during it.
        arrived.set_value();
        open_gate.wait();
        return serve_range(content, r);
    });
    auto job = std::async(std::launch::async,
                          [&] { return run.get(entry_for(content), server.url("/m.gguf")); });
    arrived.get_future().wait();
    run.cancel = true;
    auto result = job.get();  // returns while the server still holds the request
    // The gate opens before the first assertion, as an early return would otherwise destroy the
    // server while its handler still waits.
    gate.set_value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::cancelled());
    EXPECT_EQ(run.sleeper.slept.load(), 0);  // no retry wait before giving up
}

// The size is right and the digest is not, so the mismatch shows only once all 3000 bytes are
// there. The older file has 20 bytes and cannot pass for the installed one, but it must survive,
// since only a file with the right digest may replace it. The partial file goes, because resuming
// it would end in the same mismatch.
TEST(Download, DigestMismatchLeavesNoPartialFile) {
    const std::string content = content_of(3000);
    DownloadRun run;
    fs::create_directories(run.dir / "models");
    write_file(run.final_path(), "an older, wrong file");
    ModelFile m = entry_for(content);
    m.sha256 = entry_for("something else").sha256;
    TestServer server([&](const Request& r) { return serve_range(content, r); });
    auto result = run.get(m, server.url("/m.gguf"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "downloaded file does not match the approved manifest");
    EXPECT_FALSE(fs::exists(run.part_path()));
    EXPECT_EQ(read_file(run.final_path()), "an older, wrong file");
    EXPECT_EQ(server.requests().size(), 1u);
}

// Out of space, a failed flush, a failed rename: a clear error (a full disk as such), the
// previous model file as it was, and a partial file that still holds a prefix of the file for the
// next download to resume.
TEST(Download, WriteFaultsKeepThePreviousModelFile) {
    const std::string content = content_of(3000);
    struct Case {
        FaultOp op;
        int error;
        ModelError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {FaultOp::Write, ENOSPC, ModelError::Kind::DiskFull,
         "the disk has no room for the model file"},
        {FaultOp::Write, EDQUOT, ModelError::Kind::DiskFull,
         "the disk has no room for the model file"},
        {FaultOp::Sync, EIO, ModelError::Kind::Write,
         "could not write the model file: sync the partial file: Input/output error"},
        {FaultOp::Rename, EACCES, ModelError::Kind::Write,
         "could not write the model file: replace model file: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        DownloadRun run;
        fs::create_directories(run.dir / "models");
        write_file(run.final_path(), "an older, wrong file");
        TestServer server([&](const Request& r) { return serve_range(content, r); });
        // The fault layer wraps the fake sleeper, so file operations can fail while waits are
        // still only counted. download_model_file is called directly because get would pass the
        // sleeper and bypass the faults.
        FaultEnv env(run.sleeper);
        env.fail(c.op, c.error);
        auto result = download_model_file(entry_for(content), server.url("/m.gguf"),
                                          run.dir / "models", {}, run.cancel, env);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().kind(), c.kind) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(env.failures(), 1) << c.message;
        EXPECT_EQ(read_file(run.final_path()), "an older, wrong file") << c.message;
        const std::string part = read_file(run.part_path());
        EXPECT_FALSE(part.empty()) << c.message;
        // The length is left open, as a fault may come after some or all of the bytes. What counts
        // is that they are the start of the file, since the next download continues right behind
        // them.
        EXPECT_EQ(part, content.substr(0, part.size())) << c.message;
        EXPECT_EQ(server.requests().size(), 1u) << c.message;  // a write fault is not retried
    }
}

// The size of the file is known: what is left of it is asked for at once, and a download that
// cannot fit with the headroom left over fetches nothing, rather than filling the disk part by
// part. A partial file already there counts.
TEST(Download, AFileThatCannotFitWithTheHeadroomIsRefusedBeforeItsFirstByte) {
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t partial;
        bool fits;
    };
    // Each case has 16 MiB free. 4 MiB leaves 12 and fits; 10 MiB leaves 6 and is refused. The 16
    // MiB file needs only its last 6 MiB, which leaves 10 and fits, though without counting its
    // partial file nothing would be left. The last case still needs 20 MiB, more than is free. The
    // answers therefore need a headroom above 6 and of at most 10 MiB.
    const Case cases[] = {
        {"fits with the headroom", 4 * kMiB, 0, true},
        {"fits only into the headroom", 10 * kMiB, 0, false},
        {"the rest of a partial file fits", 16 * kMiB, 10 * kMiB, true},
        {"the rest of a partial file does not", 30 * kMiB, 10 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRun run;
        fennu::base::testing::SmallDisk disk(run.dir / "models", "40m");
        // The skip returns from the whole test, so where mounting fails the remaining cases do not
        // run either.
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        const std::string content = content_of(c.size);
        if (c.partial > 0) write_file(run.part_path(), content.substr(0, c.partial));
        // This comes after the partial file is written, so the 16 MiB are free beside it; the
        // other way round, its 10 MiB would use up part of that room.
        ASSERT_TRUE(disk.leave_free(16 * kMiB));
        TestServer server([&](const Request& r) { return serve_range(content, r); });
        fennu::base::testing::RoomWatch watch(run.dir / "models");
        auto result = run.get(entry_for(content), server.url("/m.gguf"));
        const uint64_t least = watch.least();
        EXPECT_EQ(result.has_value(), c.fits);
        if (!c.fits) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), ModelError::Kind::DiskFull);
            EXPECT_TRUE(server.requests().empty());
            // For a case without a partial file this also holds when none exists, as read_file
            // then returns an empty string.
            EXPECT_EQ(read_file(run.part_path()).size(), c.partial);
            EXPECT_GE(least, fennu::base::kRoomHeadroomBytes);
        }
    }
}

TEST(Download, PlainHttpOnlyToTheLocalAddress) {
    const std::string content = content_of(100);
    TestServer server([&](const Request& r) { return serve_range(content, r); });
    const std::string port = std::to_string(server.port());
    // In the first URL the part before the @ is user information and the host is localhost. The
    // third only begins with the local address and is a different host name. Comparing just the
    // start of the URL would let both through. The others are refused for the host name, the
    // scheme or the syntax.
    for (const std::string& url : {
             cat("http://127.0.0.1:", port, "@localhost:", port, "/m.gguf"),
             cat("http://localhost:", port, "/m.gguf"),
             cat("http://127.0.0.1.nip.io:", port, "/m.gguf"),
             cat("ftp://127.0.0.1:", port, "/m.gguf"),
             std::string("not a url"),
         }) {
        DownloadRun run;
        auto result = run.get(entry_for(content), url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind(), ModelError::Kind::Network) << url;
        EXPECT_EQ(run.sleeper.slept.load(), 62000) << url;  // retried like any network failure
    }
    // Four of the URLs carry this server's port, so a request sent in spite of the refusal would
    // show up here.
    EXPECT_TRUE(server.requests().empty());
}

// A host never reached fails at once; one that went away after sending bytes keeps the retries,
// as a network that drops for a moment is worth waiting for.
TEST(Download, AnUnreachableHostIsNotRetriedUnlessItSentBytes) {
    const std::string content = content_of(kMiB);
    // Held in an optional so that the hook below can destroy it in mid-download. Its answers stop
    // after 1000 bytes, so the first attempt makes progress and then fails.
    std::optional<TestServer> server(std::in_place, [&](const Request& r) {
        Response cut = serve_range(content, r);
        cut.cut_after = 1000;
        return cut;
    });
    const std::string url = server->url("/m.gguf");

    DownloadRun went_away;
    // The hook runs at each wait step, but resetting an empty optional does nothing, so only the
    // first call stops the server.
    went_away.sleeper.on_sleep = [&] { server.reset(); };
    auto result = went_away.get(entry_for(content), url);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().unreachable()) << result.error().message();
    // One attempt got 1000 bytes and the later ones found no server. The failure after progress
    // counts as the first, so the waits are again 2 + 4 + 8 + 16 + 32 = 62 s.
    EXPECT_EQ(went_away.sleeper.slept.load(), 62000);
    EXPECT_EQ(file_size(went_away.part_path()), 1000u);

    // This run has no bytes from the host, so the same closed port ends it without a wait.
    DownloadRun never;
    result = never.get(entry_for(content), url);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModelError::Kind::Network);
    EXPECT_TRUE(result.error().unreachable());
    EXPECT_EQ(never.sleeper.slept.load(), 0);
}

// An answer without a body byte leaves no partial file, so nothing can read as a download that
// stopped after 0 bytes; a host under ".invalid" is refused without a lookup or a wait.
TEST(Download, NoPartialFileBeforeTheFirstByteOfABody) {
    // At 9 MiB the entry is too large to be taken whole from a 200 answer, so the page is refused
    // by its status. A small file, like the 4000 bytes in ServerIgnoringRanges, would take such a
    // body.
    const std::string big = content_of(9 * kMiB);
    const std::string page = "<!doctype html><title>Not here</title>";
    TestServer server([&](const Request& r) {
        if (r.path == "/missing.gguf") return Response{404, {}, "Entry not found", {}, false};
        if (r.path == "/page.gguf")
            return Response{200, {{"content-type", "text/html"}}, page, {}, false};
        if (r.path == "/refused.gguf") return Response{403, {}, {}, {}, false};
        return serve_range(big, r);
    });
    struct Case {
        std::string url;
        ModelError::Kind kind;
        uint16_t status;
        bool unreachable;
    };
    // Names under .invalid are reserved and never resolve. The second one has capitals and a
    // trailing dot, so recognising it must depend on neither. Status 0 goes with errors where no
    // server answered.
    const Case cases[] = {
        {server.url("/missing.gguf"), ModelError::Kind::ServerStatus, 404, false},
        {server.url("/page.gguf"), ModelError::Kind::ServerStatus, 200, false},
        {server.url("/refused.gguf"), ModelError::Kind::ServerStatus, 403, false},
        {"https://models.fennu.invalid/models/m.gguf", ModelError::Kind::Network, 0, true},
        {"https://a.b.INVALID./m.gguf", ModelError::Kind::Network, 0, true},
    };
    for (const Case& c : cases) {
        DownloadRun run;
        // The real clock is used because FakeSleeper only counts retry waits; this bound catches
        // what it cannot see, such as a slow name lookup.
        const auto started = std::chrono::steady_clock::now();
        auto result = run.get(entry_for(big), c.url);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().kind(), c.kind) << c.url;
        EXPECT_EQ(result.error().status(), c.status) << c.url;
        EXPECT_EQ(result.error().unreachable(), c.unreachable) << c.url;
        EXPECT_FALSE(fs::exists(run.part_path())) << c.url;
        EXPECT_FALSE(fs::exists(run.final_path())) << c.url;
        EXPECT_EQ(run.sleeper.slept.load(), 0) << c.url;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.url;
    }
    EXPECT_EQ(server.requests().size(), 3u);  // none for the reserved names
}

TEST(Download, TwoDownloadsNeverWriteOnePartialFile) {
    const std::string content = content_of(4000);
    TempDir dir;
    std::promise<void> arrived, gate;
    std::shared_future<void> open_gate = gate.get_future().share();
    std::atomic<int> calls{0};
    TestServer server([&](const Request& r) {
        // Only the first request signals and blocks, since setting the promise a second time would
        // throw.
        if (calls++ == 0) {
            arrived.set_value();
            open_gate.wait();
        }
        return serve_range(content, r);
    });
    const ModelFile m = entry_for(content);
    std::atomic<bool> cancel{false};
    auto job = [&] {
        return download_model_file(m, server.url("/m.gguf"), dir / "models", {}, cancel);
    };
    auto first = std::async(std::launch::async, job);
    arrived.get_future().wait();
    auto second = std::async(std::launch::async, job);
    // This has to equal the key the download uses, the path of the partial file; with any other
    // string waiters stays 0 and the loop below never ends.
    const std::string key = (dir / "models" / "m.gguf.part").string();
    while (detail::PartialFileLocks::instance().waiters(key) == 0) std::this_thread::yield();
    // The gate opens only once the second job is known to wait. Opened earlier, the second might
    // start after the first had finished, and the test would pass without the two ever meeting at
    // the lock.
    gate.set_value();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());  // found the file installed when its turn came
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(read_file(dir / "models" / "m.gguf"), content);
}

// The probe asks for four bytes and judges those. The HTML page comes with status 200, yet the
// result is a mismatch, as its first four bytes are no model magic. Two bytes are too few to judge
// and count as a network error, while a 404 is reported by its status.
TEST(Probe, AcceptsModelMagicsAndRefusesOtherPages) {
    TestServer server([](const Request& r) {
        if (r.path == "/model.gguf") return serve_range("GGUF\x03\0\0\0rest", r);
        if (r.path == "/ggml.bin") return serve_range(std::string("lmgg") + "rest", r);
        if (r.path == "/error.html")
            return Response{
                200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><p>Error</p>", {}, false};
        if (r.path == "/short") return Response{200, {}, "GG", {}, false};
        return Response{404, {}, "no", {}, false};
    });
    EXPECT_TRUE(detail::probe(server.url("/model.gguf"), true));
    EXPECT_TRUE(detail::probe(server.url("/ggml.bin"), true));
    EXPECT_EQ(detail::probe(server.url("/error.html"), true).error(), ModelError::mismatch());
    EXPECT_EQ(detail::probe(server.url("/missing"), true).error(), ModelError::server_status(404));
    EXPECT_EQ(detail::probe(server.url("/short"), true).error().kind(), ModelError::Kind::Network);
    for (const Request& r : server.requests()) EXPECT_EQ(r.range, "bytes=0-3");

    // The public probe always requires HTTPS.
    const std::size_t before = server.requests().size();
    auto plain = probe_model_url(server.url("/model.gguf"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), ModelError::Kind::Network);
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace fennu::models
