/*
 * Runs whole download jobs against a local HTTP server and checks the status replies, the files on
 * disk, the requests made and the log. The first fixture serves three small files as both mirror
 * and hub. Its jobs run on threads kept in a list, so a test must join them before it reads an
 * outcome. Hooks let a test change single replies, and they run while a job waits for its answer.
 * The second fixture keeps the shipped entries' names, revisions and repositories but gives each
 * file small contents, and calls the worker directly on the test's thread. Both replace the sleep
 * function, so retries take no real time.
 */
#include "fennu/models/model_downloads.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/files.hpp"
#include "manifest_fixture.hpp"
#include "test_server.hpp"

namespace fennu::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fennu::base::testing::TempDir;
using testing::Request;
using testing::Response;
using testing::serve_range;
using testing::TestServer;

std::string sha_of(const std::string& s) {
    return fennu::base::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The counter is atomic because jobs raise it from their own threads while the test holds the same
// object.
struct CountingRestart final : SearchRuntimeRestart {
    std::atomic<int> calls{0};
    void restart_if_stopped() override { ++calls; }
};

// Two search files, one speech file: small contents served by a mirror and a hub on one server.
class ModelDownloadsTest : public ::testing::Test {
  protected:
    // The handler reads the files and the hook of this fixture, so no request may come before the
    // members are built. The first one comes from a job that a test starts.
    ModelDownloadsTest() : server_([this](const Request& r) { return route(r); }) {
        // The sizes explain the totals in the expected replies: 3000 + 5000 = 8000 for search, 700
        // for speech and 8700 for all.
        files_ = {{"text.gguf", std::string(3000, 't')},
                  {"vision.gguf", std::string(5000, 'v')},
                  {"ggml-base.bin", std::string(700, 'w')}};
        // The context starts its jobs through this function. Each one gets a thread of its own,
        // stored so that the tests can count and join them.
        app_ = std::make_shared<ModelDownloadContext>([this](std::function<void()> job) {
            std::lock_guard lock(jobs_mutex_);
            jobs_.emplace_back(std::move(job));
        });
        app_->setup.models_dir = dir_ / "models";
        app_->setup.hub_address = server_.url("/hub/");
        app_->setup.mirror_base = server_.url("/mirror");
        app_->setup.large_memory = false;
        // The context gets only a pointer to the fixture's member, so no job may still run when
        // the fixture goes away.
        app_->env = &sleeper_;
        app_->search = restart_;
        // Comes last because it needs the file contents, the server's address and the context.
        write_manifest();
    }
    // Destroying a thread that was not joined ends the program, and a running job still uses the
    // server, the folder and the sleeper. Joining here covers tests that stop early at a failed
    // assertion.
    ~ModelDownloadsTest() override { join_jobs(); }

    // Size and digest are computed from the contents served, so an unchanged transfer passes
    // verification. A test that wants a refusal must change the reply, not the contents.
    void write_manifest() {
        auto entry = [&](const char* id, const char* role, const std::string& file) {
            Json e =
                testing::model_entry(id, role, file, files_[file].size(), sha_of(files_[file]));
            // Points the entry at the local server, under the same address that the setup holds as
            // its hub.
            e["source"] = server_.url(std::string("/hub/") + id);
            return e;
        };
        app_->setup.manifest_text =
            testing::manifest_with(Json::array({entry("text", "embedding.text", "text.gguf"),
                                                entry("vision", "embedding.vision", "vision.gguf"),
                                                entry("whisper", "speech", "ggml-base.bin")}))
                .dump();
    }

    // The hook is asked first, and when it gives no answer the file is served as normal. Only the
    // end of the path is compared, so mirror and hub requests get the same bytes.
    Response route(const Request& r) {
        std::function<std::optional<Response>(const Request&)> hook;
        {
            std::lock_guard lock(hook_mutex_);
            // The hook is copied under the lock and called without it, so a hook may block, as the
            // progress test does, without holding up other requests or a change of hook.
            hook = hook_;
        }
        if (hook) {
            if (auto answer = hook(r)) return *answer;
        }
        for (const auto& [file, content] : files_) {
            if (r.path.ends_with("/" + file)) return serve_range(content, r);
        }
        return Response{404, {}, {}, {}, false};
    }

    void set_hook(std::function<std::optional<Response>(const Request&)> hook) {
        std::lock_guard lock(hook_mutex_);
        hook_ = std::move(hook);
    }

    // Takes the whole list under the lock and joins outside it, since a job being started needs
    // the same lock. The loop runs until the list stays empty, which also covers jobs added during
    // the joins.
    void join_jobs() {
        for (;;) {
            std::vector<std::thread> jobs;
            {
                std::lock_guard lock(jobs_mutex_);
                jobs.swap(jobs_);
            }
            if (jobs.empty()) return;
            for (std::thread& t : jobs) t.join();
        }
    }

    // The reply is compared as text, so the order of its keys counts as well as their values.
    std::string status(const char* feature) { return model_status(*app_, feature).dump(); }
    bool installed(const std::string& file) { return fs::exists(dir_ / "models" / file); }
    // Holds every request since the server started, in order. Tests that care about a later job
    // compare counts before and after.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const Request& r : server_.requests()) out.push_back(r.path);
        return out;
    }
    // The mirror files contents under their digest: base address, digest, file name.
    std::string mirror_path(const std::string& file) {
        return "/mirror/" + sha_of(files_[file]) + "/" + file;
    }
    // The revision repeats the 40 characters that the manifest fixture gives each entry.
    std::string hub_path(const char* id, const std::string& file) {
        return std::string("/hub/") + id + "/resolve/" + std::string(40, 'a') + "/" + file;
    }

    TempDir dir_;
    std::map<std::string, std::string> files_;
    TestServer server_;
    // Passes everything but sleeping to the real environment. Sleeps return at once and are
    // counted, so a test can tell how often a job waited.
    struct NoSleep final : fennu::base::EnvWrapper {
        NoSleep() : EnvWrapper(fennu::base::Env::real()) {}
        void sleep_for(std::chrono::nanoseconds) override { ++sleeps; }
        std::atomic<int> sleeps{0};
    } sleeper_;
    std::shared_ptr<CountingRestart> restart_ = std::make_shared<CountingRestart>();
    std::shared_ptr<ModelDownloadContext> app_;
    std::mutex jobs_mutex_;
    std::vector<std::thread> jobs_;
    std::mutex hook_mutex_;
    std::function<std::optional<Response>(const Request&)> hook_;
};

TEST_F(ModelDownloadsTest, StatusRepliesHaveTheirShapes) {
    EXPECT_EQ(status("search"), R"({"state":"missing","totalBytes":8000})");
    // Feature names are case-sensitive, so this is an unknown feature: it is reported as missing
    // with nothing to fetch, not as an error.
    EXPECT_EQ(status("Search"), R"({"state":"missing","totalBytes":0})");
    EXPECT_EQ(status("all"), R"({"state":"missing","totalBytes":8700})");

    download_models(app_, "search");
    join_jobs();
    EXPECT_EQ(status("search"), R"({"state":"installed"})");
    EXPECT_EQ(status("speech"), R"({"state":"missing","totalBytes":700})");
    // One request for each file, in manifest order, and none to the hub while the mirror answers.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{mirror_path("text.gguf"), mirror_path("vision.gguf")}));
    // The restart comes once for the job, not once for each of its two files.
    EXPECT_EQ(restart_->calls.load(), 1);

    set_hook([](const Request&) { return Response{404, {}, {}, {}, false}; });
    download_models(app_, "speech");
    join_jobs();
    // Neither host has the file: that is said, with the file, and no empty partial file is left
    // to read as a download that stopped.
    EXPECT_EQ(status("speech"),
              R"({"state":"failed","code":"network","reason":"notAtSource","feature":"speech",)"
              R"("file":"ggml-base.bin","totalBytes":700})");
    EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-base.bin.part"));
    EXPECT_EQ(restart_->calls.load(), 1);  // only search and all restart the search runtime

    // An unknown name starts nothing; every file in place ends a job at once.
    download_models(app_, "voice");
    const std::size_t before = server_.requests().size();
    download_models(app_, "search");
    join_jobs();
    EXPECT_EQ(server_.requests().size(), before);
    EXPECT_EQ(status("search"), R"({"state":"installed"})");
    // The second search job fetched nothing and still asked for the restart.
    EXPECT_EQ(restart_->calls.load(), 2);
}

TEST_F(ModelDownloadsTest, OneJobPerFeatureWithProgressAndItsOwnCancel) {
    // The job's first request signals `arrived` and then waits for `gate`, which holds the job at
    // a known point while the test looks at it. The hook refers to these locals, so the job must
    // be joined before the test returns.
    std::promise<void> arrived, gate;
    std::shared_future<void> open_gate = gate.get_future().share();
    std::atomic<bool> first{true};
    set_hook([&](const Request&) -> std::optional<Response> {
        // Only the first request may enter: setting the promise a second time would throw.
        if (first.exchange(false)) {
            arrived.set_value();
            open_gate.wait();
        }
        return std::nullopt;
    });
    download_models(app_, "all");
    download_models(app_, "all");  // already running: no second job
    // Waiting here makes the status below certain: the job is running and has received no byte.
    arrived.get_future().wait();
    {
        std::lock_guard lock(jobs_mutex_);
        // The launcher adds a thread for each job started, so one thread means the second call
        // started none.
        EXPECT_EQ(jobs_.size(), 1u);
    }
    EXPECT_EQ(status("all"), R"({"state":"downloading","doneBytes":0,"totalBytes":8700})");
    // The "all" job does not show under "search", and cancelling "search" leaves it alone.
    EXPECT_EQ(status("search"), R"({"state":"missing","totalBytes":8000})");
    // Cancelling acts on the job started under that very name, even though the running job covers
    // the same files. An unknown name has no effect.
    cancel_model_download(*app_, "search");
    cancel_model_download(*app_, "nothing");
    // The gate must open before the join, or the job would wait for its reply forever.
    gate.set_value();
    join_jobs();
    EXPECT_EQ(status("all"), R"({"state":"installed"})");
    EXPECT_EQ(status("search"), R"({"state":"installed"})");
}

TEST_F(ModelDownloadsTest, CancelLeavesFinishedFilesAndNoFailure) {
    // The vision file's transfer breaks after 1000 bytes; the user cancels during the retry.
    std::atomic<int> vision_calls{0};
    // The first request for the vision file delivers 1000 bytes and breaks off. The second one
    // cancels the job before its answer is sent, so nothing is added to the partial file.
    set_hook([&](const Request& r) -> std::optional<Response> {
        if (!r.path.ends_with("vision.gguf")) return std::nullopt;
        Response answer = serve_range(files_["vision.gguf"], r);
        if (vision_calls++ == 0) {
            answer.cut_after = 1000;
        } else {
            cancel_model_download(*app_, "search");
        }
        return answer;
    });
    download_models(app_, "search");
    join_jobs();
    EXPECT_TRUE(installed("text.gguf"));
    EXPECT_FALSE(installed("vision.gguf"));
    // A cancelled job isn't a failed one: the state is "missing". Only the vision file counts
    // towards the total, as the text file was already finished.
    EXPECT_EQ(status("search"), R"({"state":"missing","totalBytes":5000,"partialBytes":1000})");
    EXPECT_TRUE(fs::exists(dir_ / "models" / "vision.gguf.part"));

    // The next job resumes the partial file and clears the flag.
    set_hook({});
    download_models(app_, "search");
    join_jobs();
    EXPECT_EQ(status("search"), R"({"state":"installed"})");
    // Ranges include their last byte, so the rest of a 5000-byte file with 1000 bytes kept is
    // 1000-4999.
    EXPECT_EQ(server_.requests().back().range, "bytes=1000-4999");
}

TEST_F(ModelDownloadsTest, MirrorFallsBackToTheHubOnlyOnNetworkFailures) {
    fennu::base::log::MemorySink* sink_raw = nullptr;
    auto sink = std::make_shared<fennu::base::log::MemorySink>();
    sink_raw = sink.get();
    // Kept in an optional so that the capture can be ended by hand, before the lines are read.
    std::optional<fennu::base::log::SinkScope> captured(std::in_place, sink);

    // The text file: the mirror answers 404, the hub has it. The vision file: the mirror serves
    // wrong bytes, which are deleted and not fetched from the hub.
    set_hook([&](const Request& r) -> std::optional<Response> {
        if (r.path == mirror_path("text.gguf")) return Response{404, {}, {}, {}, false};
        // The reply has the right length, 5000 bytes, so only the digest can show that it is
        // wrong.
        if (r.path == mirror_path("vision.gguf")) return serve_range(std::string(5000, 'X'), r);
        return std::nullopt;
    });
    download_models(app_, "search");
    join_jobs();
    captured.reset();

    // The vision file has no hub request: a failed verification ends the attempt, while a 404 from
    // the mirror moves on to the hub.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{mirror_path("text.gguf"), hub_path("text", "text.gguf"),
                                        mirror_path("vision.gguf")}));
    EXPECT_TRUE(installed("text.gguf"));
    EXPECT_FALSE(installed("vision.gguf"));
    EXPECT_FALSE(fs::exists(dir_ / "models" / "vision.gguf.part"));
    // The total is 5000 because the text file is installed and no longer counts.
    EXPECT_EQ(status("search"),
              R"({"state":"failed","code":"verification","reason":"verification",)"
              R"("feature":"search","file":"vision.gguf","totalBytes":5000})");

    const auto lines = sink_raw->lines();
    // A file that the hub delivered after the mirror failed isn't logged, so the one line is for
    // the vision file. It is named by its entry id.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "model download failed");
    ASSERT_EQ(lines[0].fields.size(), 2u);
    EXPECT_EQ(lines[0].fields[0].name, "model");
    EXPECT_EQ(lines[0].fields[0].value, "vision");
    EXPECT_EQ(lines[0].fields[1].value, "downloaded file does not match the approved manifest");
}

// Both files fail, text with a 404 and vision with wrong bytes. The reply must tell of the text
// file, which comes first in the list, and not of the later verification failure.
TEST_F(ModelDownloadsTest, FirstFailureDecidesTheCode) {
    set_hook([&](const Request& r) -> std::optional<Response> {
        if (r.path.ends_with("text.gguf")) return Response{404, {}, {}, {}, false};
        if (r.path.ends_with("vision.gguf")) return serve_range(std::string(5000, 'X'), r);
        return std::nullopt;
    });
    download_models(app_, "search");
    join_jobs();
    EXPECT_EQ(status("search"),
              R"({"state":"failed","code":"network","reason":"notAtSource","feature":"search",)"
              R"("file":"text.gguf","totalBytes":8000})");

    // A new job clears the failure; its own outcome decides.
    set_hook({});
    download_models(app_, "search");
    // Read before the join: the running job already hides the failure of the one before.
    EXPECT_EQ(model_status(*app_, "search")["state"], "downloading");
    join_jobs();
    EXPECT_EQ(status("search"), R"({"state":"installed"})");
}

// A port on this machine where nothing listens: bound, never listening, so connecting is refused.
class ClosedPort {
  public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The port is left at zero, so the system picks a free one, and getsockname reads back
        // which one it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no port");
        port_ = ntohs(address.sin_port);
    }
    // The socket stays bound for the life of the object, so no other program can take the port and
    // start answering during a test.
    ~ClosedPort() { ::close(fd_); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int fd_;
    uint16_t port_ = 0;
};

TEST_F(ModelDownloadsTest, HostsThatCannotBeReachedEndTheJobAtOnce) {
    fennu::base::log::MemorySink* lines = nullptr;
    auto sink = std::make_shared<fennu::base::log::MemorySink>();
    lines = sink.get();
    std::optional<fennu::base::log::SinkScope> captured(std::in_place, sink);

    // Neither the mirror nor the hub answers: one refused connection to each is enough, for
    // every file, without the minute of retries a reachable host gets.
    const ClosedPort mirror, hub;
    app_->setup.mirror_base = mirror.url("/mirror");
    app_->setup.hub_address = hub.url("/hub/");
    Json manifest = Json::parse(app_->setup.manifest_text);
    // The entries carry their own source addresses, so changing only the setup's hub address would
    // leave them pointing at the running test server.
    for (auto& m : manifest["models"]) m["source"] = hub.url("/hub/" + m["id"].get<std::string>());
    app_->setup.manifest_text = manifest.dump();

    const auto started = std::chrono::steady_clock::now();
    // Called directly, without a thread or the launcher, so the outcome is returned here and no
    // join is needed. The new flag starts as false, meaning not cancelled.
    EXPECT_EQ(download_worker(app_, ModelFeature::all, std::make_shared<std::atomic<bool>>()),
              DownloadOutcome::network);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    captured.reset();
    // Sleeps return at once in this fixture, so the time limit above would not notice waits
    // between retries. The count does.
    EXPECT_EQ(sleeper_.sleeps.load(), 0);
    // The job was started for all features, but the failure names the feature of the failing file,
    // here the first in the list.
    EXPECT_EQ(status("all"),
              R"({"state":"failed","code":"network","reason":"unreachable","feature":"search",)"
              R"("file":"text.gguf","totalBytes":8700})");

    // Each file is still named in the log; the later ones without a new attempt.
    const auto logged = lines->lines();
    ASSERT_EQ(logged.size(), 3u);
    // The first file carries the real connection error. The second must differ from it, because
    // the job remembers the unreachable hosts and doesn't connect again.
    EXPECT_EQ(logged[0].fields[1].value.find("network error: "), 0u);
    EXPECT_NE(logged[0].fields[1].value, logged[1].fields[1].value);
    EXPECT_EQ(logged[1].fields[1].value,
              "network error: the host could not be reached earlier in this download");
}

TEST_F(ModelDownloadsTest, AReachableHostThatHangsUpIsStillRetried) {
    std::atomic<int> calls{0};
    set_hook([&](const Request& r) -> std::optional<Response> {
        // The counter moves only for the mirror's speech path, because the path is compared first.
        // The first such request breaks off and the next gets the file.
        if (r.path != mirror_path("ggml-base.bin") || calls++ > 0) return std::nullopt;
        return Response{200, {}, {}, {}, true};
    });
    download_models(app_, "speech");
    join_jobs();
    EXPECT_EQ(status("speech"), R"({"state":"installed"})");
    EXPECT_EQ(sleeper_.sleeps.load(), 20);  // the first wait of 2 s, in steps of 100 ms
}

// Done bytes are bytes that arrived: a file that failed does not count as done.
TEST_F(ModelDownloadsTest, ProgressCountsOnlyReceivedBytes) {
    // Filled from the hook at the moment the vision file is first asked for, when the text file
    // has already failed. It is read only after the join.
    std::optional<Json> at_vision;
    set_hook([&](const Request& r) -> std::optional<Response> {
        if (r.path.ends_with("text.gguf")) {
            if (r.path.starts_with("/hub/")) return Response{404, {}, {}, {}, false};
            // The first request asks for the whole file, 0-2999. A resumed one starts at 1200 and
            // gets a 503, so the partial file can't grow beyond the first cut.
            if (r.range != "bytes=0-2999") return Response{503, {}, {}, {}, false};
            Response cut = serve_range(files_["text.gguf"], r);
            cut.cut_after = 1200;
            return cut;
        }
        if (r.path.ends_with("vision.gguf") && !at_vision)
            at_vision = model_status(*app_, "search");
        return std::nullopt;
    });
    // The mirror breaks off the text file after 1200 bytes and then fails; the hub has no such
    // file.
    download_models(app_, "search");
    join_jobs();
    ASSERT_TRUE(at_vision);
    // The text file adds the 1200 bytes that arrived, not its full size of 3000.
    EXPECT_EQ(at_vision->dump(), R"({"state":"downloading","doneBytes":1200,"totalBytes":8000})");
    // The vision file was installed after the failure, so the total is the text file's 3000 bytes,
    // and the kept 1200 are reported beside it.
    EXPECT_EQ(status("search"),
              R"({"state":"failed","code":"network","reason":"notAtSource","feature":"search",)"
              R"("file":"text.gguf","totalBytes":3000,"partialBytes":1200})");
}

// A failure that names a file tells of that file's kept bytes: another file's partial download
// does not make it one that continues where it stopped.
TEST_F(ModelDownloadsTest, AFailureTellsOfTheBytesItsOwnFileKept) {
    // The text file never delivers a byte. The vision file delivers 1000 and is then refused by
    // both hosts, so its partial file stays on disk while the failure names the text file.
    set_hook([&](const Request& r) -> std::optional<Response> {
        if (r.path.ends_with("text.gguf")) return Response{503, {}, {}, {}, false};
        if (!r.path.ends_with("vision.gguf")) return std::nullopt;
        if (r.path.starts_with("/hub/") || r.range != "bytes=0-4999")
            return Response{503, {}, {}, {}, false};
        Response cut = serve_range(files_["vision.gguf"], r);
        cut.cut_after = 1000;
        return cut;
    });
    download_models(app_, "search");
    join_jobs();
    // Confirms that another file's partial download really exists. Without it, the missing
    // partialBytes below would prove nothing.
    ASSERT_TRUE(fs::exists(dir_ / "models" / "vision.gguf.part"));
    EXPECT_FALSE(fs::exists(dir_ / "models" / "text.gguf.part"));
    // A 503 from both hosts gives the reason "stopped", where a 404 gives "notAtSource". Both
    // files are absent, so the total is 8000.
    EXPECT_EQ(status("search"),
              R"({"state":"failed","code":"network","reason":"stopped","feature":"search",)"
              R"("file":"text.gguf","totalBytes":8000})");
}

// The table does not outlive the application; the partial files do, and the status tells of them.
TEST_F(ModelDownloadsTest, AfterARestartTheStatusTellsOfTheStoppedDownload) {
    set_hook([&](const Request& r) -> std::optional<Response> {
        if (!r.path.ends_with("vision.gguf")) return std::nullopt;
        Response cut = serve_range(files_["vision.gguf"], r);
        cut.cut_after = 700;
        if (r.path.starts_with("/hub/")) return Response{503, {}, {}, {}, false};
        // Any resumed request is refused, which keeps the partial file at exactly 700 bytes.
        if (r.range != "bytes=0-4999") return Response{503, {}, {}, {}, false};
        return cut;
    });
    download_models(app_, "search");
    join_jobs();
    // A new context with the same setup has an empty job table but sees the same folder. Its
    // launcher does nothing, as only the status is read.
    auto restarted = std::make_shared<ModelDownloadContext>([](std::function<void()>) {});
    restarted->setup = app_->setup;
    // The failure was held in the old context's table and is gone, so the state is "missing". The
    // partial bytes come from the folder.
    EXPECT_EQ(model_status(*restarted, "search").dump(),
              R"({"state":"missing","totalBytes":5000,"partialBytes":700})");
    EXPECT_EQ(model_status(*restarted, "speech").dump(), R"({"state":"missing","totalBytes":700})");
}

TEST_F(ModelDownloadsTest, DiskAndManifestFailures) {
    // A model folder that cannot be made is a disk failure.
    std::ofstream(dir_ / "blocker") << "a file where a folder should be";
    // The parent of this path is a regular file, so the folder can't be created.
    app_->setup.models_dir = dir_ / "blocker" / "models";
    download_models(app_, "speech");
    join_jobs();
    EXPECT_EQ(status("speech"),
              R"({"state":"failed","code":"disk","reason":"disk","feature":"speech",)"
              R"("file":"ggml-base.bin","totalBytes":700})");

    // With no model folder set, the worker reports the same outcome as for one that can't be made.
    app_->setup.models_dir.reset();
    EXPECT_EQ(download_worker(app_, ModelFeature::speech, std::make_shared<std::atomic<bool>>()),
              DownloadOutcome::disk);

    app_->setup.models_dir = dir_ / "models";
    // The text has no model list, so the failure can name neither a feature nor a file, and there
    // are no sizes to add up.
    app_->setup.manifest_text = "{\"version\": 1}";
    download_models(app_, "search");
    join_jobs();
    EXPECT_EQ(status("search"),
              R"({"state":"failed","code":"verification","reason":"verification","totalBytes":0})");
    // The failure belongs to the search job alone. Another feature is still reported as missing,
    // with a total of zero for the same lack of a list.
    EXPECT_EQ(status("rerank"), R"({"state":"missing","totalBytes":0})");
}

TEST_F(ModelDownloadsTest, PoisonedTableAnswersFromTheFolderAlone) {
    download_models(app_, "speech");
    join_jobs();
    try {
        // The lock must live inside the try block: the exception destroys it while it is held, and
        // that marks the table as poisoned.
        auto table = app_->downloads.table().lock();
        ASSERT_TRUE(table);
        (**table)["speech"].last_failure = DownloadFailure::network;
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    // The failure written into the table just before must not show. The file is in the folder, and
    // that alone decides.
    EXPECT_EQ(status("speech"), R"({"state":"installed"})");
    EXPECT_EQ(status("search"), R"({"state":"missing","totalBytes":8000})");
    const std::size_t before = server_.requests().size();
    // With a poisoned table a job can't be registered, so none is started and no request is made.
    // Cancelling must also return without trouble.
    download_models(app_, "search");
    cancel_model_download(*app_, "search");
    join_jobs();
    EXPECT_EQ(server_.requests().size(), before);
}

// The shipped list's own entries and address shapes, each file made here with its own size and
// digest: the hub's "{source}/resolve/{revision}/{file}" on a local server, and the shipped
// mirror, which has no host yet and must fail at once so that the hub is asked.
class ShippedShapesTest : public ::testing::Test {
  protected:
    // Rewrites the shipped list for the local server: ids, roles, revisions and file names stay,
    // while size, digest and source are replaced. The request paths therefore keep the shipped
    // shape although the contents are small.
    ShippedShapesTest() : server_([this](const Request& r) { return route(r); }) {
        Json list = Json::parse(approved_manifest_text());
        std::size_t n = 0;
        for (auto& m : list["models"]) {
            const std::string file = m["file"];
            // Each file has its own length: 1500 bytes for the first, 1711 for the second, 1922
            // for the third.
            std::string content(1500 + 211 * n, '\0');
            for (std::size_t i = 0; i < content.size(); ++i)
                content[i] = static_cast<char>((i * 7 + n * 13) & 0xff);
            ++n;
            const std::string source = m["source"];
            // Leaves "owner/repository". The cut is by length, so it relies on every shipped
            // source starting with the hub address.
            const std::string repository = source.substr(kHubAddress.size());
            m["size"] = content.size();
            m["sha256"] = sha_of(content);
            m["source"] = server_.url("/" + repository);
            hub_paths_["/" + repository + "/resolve/" + m["revision"].get<std::string>() + "/" +
                       file] = file;
            // The contents are moved away only after their size and digest have been taken.
            files_[file] = std::move(content);
        }
        // Jobs handed to this launcher are dropped. The tests of this fixture call the worker
        // themselves.
        app_ = std::make_shared<ModelDownloadContext>([](std::function<void()>) {});
        app_->setup.models_dir = dir_ / "models";
        app_->setup.hub_address = server_.url("/");
        app_->setup.manifest_text = list.dump();
        app_->setup.large_memory = false;
        app_->env = &sleeper_;
        // The mirror address is deliberately not set above, so this holds the default to the
        // shipped one.
        EXPECT_EQ(app_->setup.mirror_base, approved_mirror_base());
    }

    Response route(const Request& r) {
        std::function<std::optional<Response>(const Request&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        auto it = hub_paths_.find(r.path);
        // Unlike in the other fixture, the whole path must match, and it is checked before the
        // hook runs. A wrong revision or repository therefore gets a 404.
        if (it == hub_paths_.end()) return Response{404, {}, "Entry not found", {}, false};
        if (hook) {
            if (auto answer = hook(r)) return *answer;
        }
        return serve_range(files_[it->second], r);
    }
    void set_hook(std::function<std::optional<Response>(const Request&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    DownloadOutcome run_all() {
        return download_worker(app_, ModelFeature::all, std::make_shared<std::atomic<bool>>());
    }
    // Takes the setup and not the context, so the answer can't come from the job table.
    bool ready(ModelFeature f) { return models_ready(app_->setup, f); }

    TempDir dir_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> hub_paths_;  // request path -> file
    TestServer server_;
    std::mutex mutex_;
    std::function<std::optional<Response>(const Request&)> hook_;
    struct NoSleep final : fennu::base::EnvWrapper {
        NoSleep() : EnvWrapper(fennu::base::Env::real()) {}
        void sleep_for(std::chrono::nanoseconds) override {}
    } sleeper_;
    std::shared_ptr<ModelDownloadContext> app_;
};

TEST_F(ShippedShapesTest, OneFeatureFailingLeavesTheOthersInstalled) {
    const std::string text = "embeddinggemma-2-Q8_0.gguf";
    const std::string rerank = "Qwen3-VL-Reranker-2B.Q8_0.gguf";
    std::atomic<int> text_calls{0};
    set_hook([&](const Request& r) -> std::optional<Response> {
        // The first file's transfer breaks off; the second look's text model arrives with one
        // wrong byte.
        if (r.path.ends_with("/" + text) && text_calls++ == 0) {
            Response cut = serve_range(files_[text], r);
            cut.cut_after = 600;
            return cut;
        }
        if (r.path.ends_with("/" + rerank)) {
            std::string wrong = files_[rerank];
            // Flipping one bit keeps the length, so the digest is the only check that can refuse
            // this file.
            wrong[wrong.size() / 2] ^= 1;
            return serve_range(wrong, r);
        }
        return std::nullopt;
    });
    const auto started = std::chrono::steady_clock::now();
    // The broken transfer was resumed and completed, so the refused rerank file alone decides the
    // outcome.
    EXPECT_EQ(run_all(), DownloadOutcome::verification);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // Every request went to a hub address of the shipped shape; the mirror took none.
    std::vector<std::string> ranges;
    for (const Request& r : server_.requests()) {
        EXPECT_TRUE(hub_paths_.contains(r.path)) << r.path;
        if (r.path.ends_with("/" + text)) ranges.push_back(r.range.value_or(""));
    }
    // The text model is the first entry and has 1500 bytes. The second request asks only for what
    // follows the 600 bytes kept.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1499", "bytes=600-1499"}));

    EXPECT_TRUE(ready(ModelFeature::search));
    EXPECT_TRUE(ready(ModelFeature::speech));
    EXPECT_TRUE(ready(ModelFeature::answers));
    EXPECT_FALSE(ready(ModelFeature::rerank));
    // What is installed is whole: size and digest checked again here.
    for (const ModelFile& m : required_models(app_->setup, ModelFeature::all)) {
        if (m.file == rerank) continue;
        EXPECT_TRUE(check_model_file(m, dir_ / "models" / m.file)) << m.file;
        EXPECT_FALSE(fs::exists(dir_ / "models" / (m.file + ".part"))) << m.file;
    }
    // The refused file left nothing behind that could pass for it.
    EXPECT_FALSE(fs::exists(dir_ / "models" / rerank));
    EXPECT_FALSE(fs::exists(dir_ / "models" / (rerank + ".part")));
    // Only one file is still absent, so the total is the size of that file alone.
    EXPECT_EQ(model_status(*app_, "all").dump(),
              R"({"state":"failed","code":"verification","reason":"verification",)"
              R"("feature":"rerank","file":"Qwen3-VL-Reranker-2B.Q8_0.gguf","totalBytes":)" +
                  std::to_string(files_[rerank].size()) + "}");
    EXPECT_EQ(model_status(*app_, "search").dump(), R"({"state":"installed"})");

    // Once the hub serves the right bytes, a new job fetches only what is missing.
    set_hook({});
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(run_all(), DownloadOutcome::done);
    // One more request in all: the files already installed are not fetched again, and the refused
    // one is loaded from its start.
    EXPECT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(model_status(*app_, "all").dump(), R"({"state":"installed"})");
}

}  // namespace
}  // namespace fennu::models
