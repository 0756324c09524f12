/*
 * Checks how the embedding helper is started, watched and restarted. The first tests cover the
 * parts on their own: the restart waits, the key that names a model pair, and what a start reports
 * when files or the program are missing. The fixture then runs a whole SearchRuntime whose
 * threads, sleeps, clock and start are replaced, so a test decides when each step happens and no
 * back-off is really waited for. The helper it starts is still a real process that can be killed.
 */
#include "fennu/inference/search_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_server.hpp"
#include "fennu/base/log.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Kind = EmbeddingStatus::Kind;

// The first restart is immediate, then the wait doubles from 2 seconds until 256 and is capped at
// 300. Each run in the loop lasts 599 seconds, one short of the reset, so the waits keep growing;
// a run of 600 seconds brings the wait back to 0.
TEST(SearchRestarts, WaitsGrowThenResetAfterTenMinutesOfRunning) {
    SearchRestarts book;
    auto t = std::chrono::steady_clock::time_point{} + 1000s;
    std::vector<uint64_t> waits;
    for (int i = 0; i < 11; ++i) {
        // Set anew in each round because booking a restart clears it.
        book.started_at = t;
        t += 599s;
        waits.push_back(book.book_restart(t));
    }
    EXPECT_EQ(waits, (std::vector<uint64_t>{0, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
    EXPECT_EQ(book.restarts, 11u);
    EXPECT_FALSE(book.started_at.has_value());
    book.started_at = t;
    EXPECT_EQ(book.book_restart(t + 600s), 0u);
    // A death noticed without a recorded readiness keeps growing.
    EXPECT_EQ(book.book_restart(t + 5000s), 2u);
    // At its largest value the step must stay put: wrapping round to 0 would bring back restarts
    // without a wait.
    book.backoff_step = UINT32_MAX;
    EXPECT_EQ(book.book_restart(t), 300u);
    EXPECT_EQ(book.backoff_step, UINT32_MAX);
}

// The built-in prefixes follow the approved list: a first library made with the approved files
// gets the base key, and a list that moves to other files without them fails here.
TEST(EmbeddingModelKey, ShippedDigestsGiveTheBaseAlone) {
    auto manifest = models::load_approved_manifest();
    ASSERT_TRUE(manifest) << manifest.error().message();
    std::string text, vision;
    for (const auto& m : manifest->models) {
        if (m.id == "embeddinggemma-2-text-q8") text = m.sha256;
        if (m.id == "embeddinggemma-2-vision-audio-q8") vision = m.sha256;
    }
    // An id that is not in the list leaves its string empty, and the length check stops the test
    // there. 64 is the length of a SHA-256 in hex.
    ASSERT_EQ(text.size(), 64u);
    ASSERT_EQ(vision.size(), 64u);
    EXPECT_EQ(embedding_model_key(manifest->embedding.image_tokens, text, vision),
              "embeddinggemma-2-q8/280");
    // The same two digests in swapped places no longer match the built-in pair, so the key gains
    // the first 12 characters of each. In the last case the final 1 of the 13-character digest
    // falls outside those 12.
    EXPECT_EQ(embedding_model_key(280, vision, text),
              "embeddinggemma-2-q8/280/" + vision.substr(0, 12) + "-" + text.substr(0, 12));
    EXPECT_EQ(embedding_model_key(300, "abcdef0123456789", "0000000000001"),
              "embeddinggemma-2-q8/300/abcdef012345-000000000000");
}

TEST(SearchHelperStart, NoModelFolderOrMissingFiles) {
    EXPECT_EQ(start_search_helper(std::nullopt).kind, Kind::Unavailable);
    base::testing::TempDir dir;
    EXPECT_EQ(start_search_helper(dir.path()).kind, Kind::NeedsModels);
}

// A test's own model list (under automation) names files the approved list does not: the start
// checks those, so with them in place what is missing is the program, not the models. The log
// names the program; the page, which the user reads, does not.
TEST(SearchHelperStart, ChecksTheModelListItsSeamsGive) {
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);
    base::testing::TempDir dir;
    auto listed = models::load_approved_manifest().value();
    // Just the embedding files are renamed and created, with a size that matches the three bytes
    // written. Their sha256 is left as it was, so the expected result also needs a start that does
    // not hash the files before it looks for the program.
    for (auto& m : listed.models) {
        if (!m.role.starts_with("embedding.")) continue;
        m.file = "own-" + m.id + ".gguf";
        m.size = 3;
        std::ofstream(dir / m.file) << "abc";
    }
    SearchRuntime::Seams seams;
    // Runs the work inside start_after itself, so the status is final when that call returns.
    seams.spawn_thread = [](std::function<void()> f) { f(); };
    seams.manifest = [listed] { return listed; };
    SearchRuntime own(dir.path(), seams);
    own.start_after(0);
    EXPECT_EQ(own.status().kind, Kind::Unavailable);  // no llama-server beside the test
    const auto lines = sink->lines();
    const auto missing = std::ranges::find(lines, std::string("inference helper not found"),
                                           &base::log::MemorySink::Line::message);
    ASSERT_NE(missing, lines.end());
    // A single field with the bare program name: the log line must not carry the folder it was
    // looked for in.
    ASSERT_EQ(missing->fields.size(), 1u);
    EXPECT_EQ(missing->fields[0].name, "program");
    EXPECT_EQ(missing->fields[0].value, "llama-server");

    // Same folder, but the renamed files are not in the approved list. The answer changes to
    // NeedsModels although the program is still missing, so the files are checked before the
    // program.
    seams.manifest = models::load_approved_manifest;
    SearchRuntime approved(dir.path(), seams);
    approved.start_after(0);
    EXPECT_EQ(approved.status().kind, Kind::NeedsModels);
}

class SearchRuntimeTest : public ::testing::Test {
  protected:
    base::testing::TempDir dir;
    std::vector<uint64_t> slept;
    std::vector<std::function<void()>> threads;
    int starts = 0;
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 100s};

    std::shared_ptr<SearchRuntime> make() {
        SearchRuntime::Seams seams;
        // Work is queued rather than run, which lets a test look at the state between scheduling
        // and running. The lambdas hold this, so the runtime must not be used after the fixture is
        // gone.
        seams.spawn_thread = [this](std::function<void()> f) { threads.push_back(std::move(f)); };
        seams.sleep = [this](std::chrono::seconds s) {
            slept.push_back(static_cast<uint64_t>(s.count()));
        };
        seams.now = [this] { return now; };
        seams.start = [this](const auto&) -> EmbeddingStatus {
            ++starts;
            auto server = start_fake_embedding_server(dir / "m.gguf", "{}");
            if (!server) return {Kind::Unavailable, nullptr};
            return {Kind::Ready, std::make_shared<EmbeddingServer>(*server, "k", 768)};
        };
        return std::make_shared<SearchRuntime>(dir.path(), seams);
    }
    void run_threads() {
        // The queue is emptied before anything runs, since a task may schedule another one and
        // growing the vector during the loop would invalidate its iterators.
        auto pending = std::move(threads);
        threads.clear();
        for (auto& t : pending) t();
    }
    void kill_server(SearchRuntime& rt) {
        auto s = rt.status();
        ASSERT_EQ(s.kind, Kind::Ready);
        s.runtime->server().process().kill();
        // Death is noticed a little after the kill, so this waits up to 200 x 5 ms = 1 second.
        // Without it the next status call could still report Ready.
        for (int i = 0; i < 200 && !s.runtime->has_exited(); ++i) std::this_thread::sleep_for(5ms);
    }
};

TEST_F(SearchRuntimeTest, StartsThenRestartsADeadServerWithBackOff) {
    auto rt = make();
    EXPECT_EQ(rt->status().kind, Kind::Starting);
    rt->start_after(0);
    EXPECT_EQ(rt->status().kind, Kind::Starting);
    run_threads();
    ASSERT_EQ(rt->status().kind, Kind::Ready);
    EXPECT_TRUE(slept.empty());

    kill_server(*rt);
    // Asking for the status is what discovers the death and queues the restart; nothing else
    // watches the process here.
    EXPECT_EQ(rt->status().kind, Kind::Starting);
    EXPECT_EQ(rt->status().kind, Kind::Starting);  // one death schedules one restart
    ASSERT_EQ(threads.size(), 1u);
    run_threads();
    EXPECT_TRUE(slept.empty());  // the first restart has no wait
    now += 10s;
    kill_server(*rt);
    EXPECT_EQ(rt->status().kind, Kind::Starting);
    run_threads();
    EXPECT_EQ(slept, (std::vector<uint64_t>{2}));
    ASSERT_EQ(rt->status().kind, Kind::Ready);
    now += 600s;  // ran long enough: the next death restarts at once
    kill_server(*rt);
    // Called for its effect: it notices the death and queues the restart that run_threads then
    // carries out.
    rt->status();
    run_threads();
    EXPECT_EQ(slept, (std::vector<uint64_t>{2}));
    // The first start and one for each of the three deaths.
    EXPECT_EQ(starts, 4);
}

TEST_F(SearchRuntimeTest, DownloadRestartsOnlyAStoppedRuntime) {
    auto rt = make();
    // The runtime reports Starting even before start_after is called, so a finished download must
    // not add a second start beside the one to come.
    rt->restart_if_stopped();  // Starting: left alone
    EXPECT_TRUE(threads.empty());
    rt->start_after(0);
    run_threads();
    rt->restart_if_stopped();  // Ready: left alone
    EXPECT_TRUE(threads.empty());
    EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace fennu::inference
