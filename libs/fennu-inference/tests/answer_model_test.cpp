/*
 * Tests how the answer model is chosen, started, handed out, stopped when idle and cancelled, with
 * a fake llama-server in place of the real one. The free-standing tests cover the choice by
 * memory, the idle limit and the verified start. The fixture's tests drive AnswerModel through
 * seams for the clock, sleep, memory, program lookup and start, and judge it by the start
 * attempts, the log lines and whether the server's folder still exists.
 */
#include "fennu/inference/answer_model.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "answer_fake.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using base::log::Level;
using base::log::MemorySink;
using ::testing::HasSubstr;

// 15 x 1024^3 bytes, the memory from which the large model may be chosen; one byte less rules it
// out.
constexpr uint64_t k15GiB = 16'106'127'360;

const models::ModelFile& approved(std::string_view role) {
    // Loaded once and kept for the whole run, so the references handed out stay valid.
    static const models::ApprovedManifest manifest = models::load_approved_manifest().value();
    for (const auto& m : manifest.models)
        if (m.role == role) return m;
    throw std::logic_error("no such role");
}

// A sparse file of the approved size: in place for the quick check, without using the space.
void install(const std::filesystem::path& dir, std::string_view role) {
    const auto& entry = approved(role);
    // resize_file needs an existing file, and the one byte creates it; the stream is a temporary
    // and is closed before the next line.
    std::ofstream(dir / entry.file).put('\0');
    std::filesystem::resize_file(dir / entry.file, entry.size);
}

// One folder is changed step by step, and the checks build on the files left by the steps before,
// so the order matters.
TEST(ChooseAnswerModel, ByMemoryAndInstalledFiles) {
    base::testing::TempDir dir;
    const std::string small = approved("answers").id, large = approved("answers.large").id;
    auto chosen = [&](uint64_t memory) {
        auto m = choose_answer_model(dir.path(), memory);
        return m ? m->id : std::string("none");
    };
    EXPECT_EQ(chosen(k15GiB), "none");
    install(dir.path(), "answers.large");
    EXPECT_EQ(chosen(k15GiB), large);
    EXPECT_EQ(chosen(k15GiB - 1), "none");  // a small machine never runs the large model
    install(dir.path(), "answers");
    EXPECT_EQ(chosen(k15GiB), large);
    EXPECT_EQ(chosen(k15GiB - 1), small);
    std::filesystem::remove(dir / approved("answers.large").file);
    EXPECT_EQ(chosen(k15GiB), small);  // a large machine falls back
    // One byte short of the approved size no longer counts as installed.
    std::filesystem::resize_file(dir / approved("answers").file, approved("answers").size - 1);
    EXPECT_EQ(chosen(k15GiB), "none");
    EXPECT_FALSE(choose_answer_model(std::nullopt, k15GiB).has_value());
}

// The limit is exclusive and finer than a second: 300 s is kept and 300 s plus 1 ns is not, which
// a comparison after cutting to whole seconds would miss.
TEST(IdleTooLong, MoreThanThreeHundredSeconds) {
    EXPECT_FALSE(idle_too_long(299s));
    EXPECT_FALSE(idle_too_long(300s));
    EXPECT_TRUE(idle_too_long(300s + 1ns));
    EXPECT_TRUE(idle_too_long(301s));
    EXPECT_FALSE(idle_too_long(-5s));
}

TEST(StartAnswerServer, VerifiesTheModelFileFirst) {
    base::testing::TempDir dir;
    const std::string script = "{}";
    models::ModelFile entry = approved("answers");
    entry.file = "answer.gguf";
    // The size and digest are taken from the script itself, so the fake's model file passes the
    // same full check a real one would.
    entry.size = script.size();
    entry.sha256 =
        base::sha256_hex({reinterpret_cast<const uint8_t*>(script.data()), script.size()});
    testing::write_script(dir / entry.file, script);
    auto server = start_answer_server(testing::fake_program(), entry, dir.path());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    EXPECT_EQ((*server)->kind(), ServerKind::Answer);
    // The fake records its arguments in a file beside the model.
    EXPECT_THAT(testing::read_file(dir / "answer.gguf.argv"), HasSubstr("--jinja\n"));

    // Same file, wrong digest: only the checksum can be the cause of the failure.
    entry.sha256 = std::string(64, '0');
    EXPECT_EQ(start_answer_server(testing::fake_program(), entry, dir.path()).error().message(),
              "model file checksum does not match the approved manifest");
    EXPECT_FALSE(std::filesystem::exists(dir / entry.file));  // a failing file is deleted
}

// Holds the state the seams read at call time, so a test can change the clock, the helper, the
// script or the failure after make. The seams capture this, so a model must not outlive the
// fixture.
class AnswerModelTest : public ::testing::Test {
  protected:
    base::testing::TempDir dir;
    std::filesystem::path models = dir / "models";
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    std::optional<base::log::SinkScope> scope;
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
    std::vector<std::chrono::seconds> slept;
    std::vector<std::string> started;  // ids
    std::string script = "{}";
    std::optional<InferenceError> start_failure;
    bool start_throws = false;
    std::optional<std::filesystem::path> helper = testing::fake_program();

    void SetUp() override {
        std::filesystem::create_directory(models);
        scope.emplace(sink);
    }
    void TearDown() override { scope.reset(); }

    std::unique_ptr<AnswerModel> make(uint64_t memory = k15GiB) {
        AnswerModel::Seams seams;
        seams.physical_memory = [memory] { return memory; };
        seams.find_helper = [this] { return helper; };
        seams.now = [this] { return now; };
        seams.sleep = [this](std::chrono::seconds s) { slept.push_back(s); };
        // The approved files cannot be made here, so the fake starts without verification.
        seams.start = [this](const std::filesystem::path& program, const models::ModelFile& entry,
                             const std::filesystem::path& dir_given)
            -> std::expected<std::shared_ptr<ModelServer>, InferenceError> {
            EXPECT_EQ(program, testing::fake_program());
            EXPECT_EQ(dir_given, models);
            // Recorded before a throw or failure, so started counts attempts, not servers.
            started.push_back(entry.id);
            if (start_throws) throw std::runtime_error("start crashed");
            if (start_failure) return std::unexpected(*start_failure);
            return testing::start_fake_answer(dir / "script.json", script);
        };
        return std::make_unique<AnswerModel>(models, seams);
    }
    static void kill_from_outside(chat::ChatServer& server) {
        ::kill(server.server().process().pid(), SIGKILL);
        // Waits up to about 2 s (400 times 5 ms) for the exit to be seen, so the next
        // ensure_running meets a dead server and not one still dying.
        for (int i = 0; i < 400 && !server.has_exited(); ++i) std::this_thread::sleep_for(5ms);
    }
};

// Nothing installed is no fault and says nothing; a missing program is, and is logged.
TEST_F(AnswerModelTest, NothingInstalledGivesNothingAndAMissingProgramIsLogged) {
    auto model = make();
    EXPECT_FALSE(model->ensure_running().has_value());
    EXPECT_FALSE(AnswerModel(std::nullopt).ensure_running().has_value());
    EXPECT_TRUE(sink->lines().empty());
    install(models, "answers");
    helper.reset();
    EXPECT_FALSE(model->ensure_running().has_value());
    // The missing program is found out before any start is tried.
    EXPECT_TRUE(started.empty());
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "answer model program not found");
}

TEST_F(AnswerModelTest, StartsOnceThenHandsOutTheRunningServer) {
    install(models, "answers");
    install(models, "answers.large");
    // One byte under the limit with both files present, so the small model is the right choice.
    auto model = make(k15GiB - 1);
    auto first = model->ensure_running();
    ASSERT_TRUE(first.has_value());
    auto second = model->ensure_running();
    ASSERT_TRUE(second.has_value());
    // Comparing addresses shows it is the same server and not an equal second one.
    EXPECT_EQ(&first->server(), &second->server());
    EXPECT_EQ(started, (std::vector<std::string>{approved("answers").id}));
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, "fennu_inference::answer_model");
    EXPECT_EQ(lines[0].message, "starting the answer model");
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0].name, "model");
    EXPECT_EQ(lines[0].fields[0].value, approved("answers").id);
    // The server answers.
    EXPECT_TRUE(
        first->count_prompt_tokens("s", std::vector<chat::ChatMessage>{{"q", false}}).has_value());
}

TEST_F(AnswerModelTest, ServerKilledFromOutsideIsRestartedWithAWarning) {
    install(models, "answers");
    auto model = make();
    auto first = model->ensure_running();
    ASSERT_TRUE(first.has_value());
    const pid_t old_pid = first->server().process().pid();
    kill_from_outside(*first);
    first.reset();
    auto again = model->ensure_running();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->server().process().pid(), old_pid);
    EXPECT_FALSE(again->has_exited());
    EXPECT_EQ(started.size(), 2u);
    auto lines = sink->lines();
    // The first start, the warning, then the second start: the exit is noticed by the call that
    // needs the server.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].level, Level::Warn);
    EXPECT_EQ(lines[1].message, "the answer model stopped; starting it again");
    EXPECT_EQ(lines[2].message, "starting the answer model");
}

// A failed start brings no hold-off: with the clock unmoved, the next call tries again.
TEST_F(AnswerModelTest, FailedStartIsLoggedAndRetriedByTheNextCall) {
    install(models, "answers");
    auto model = make();
    start_failure = InferenceError::Kind::NotReady;
    EXPECT_FALSE(model->ensure_running().has_value());
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, Level::Error);
    EXPECT_EQ(lines[1].message, "answer model failed to start");
    ASSERT_EQ(lines[1].fields.size(), 1u);
    EXPECT_EQ(lines[1].fields[0].name, "error");
    EXPECT_EQ(lines[1].fields[0].value, "helper did not become ready in time");
    start_failure.reset();
    EXPECT_TRUE(model->ensure_running().has_value());
    EXPECT_EQ(started.size(), 2u);
}

// The exception leaves the slot poisoned. After that ensure_running gives nothing without another
// start, even though a start would now work, and mark_used and idle_tick must return quietly.
TEST_F(AnswerModelTest, PoisonedSlotGivesNothing) {
    install(models, "answers");
    auto model = make();
    start_throws = true;
    EXPECT_THROW((void)model->ensure_running(), std::runtime_error);
    start_throws = false;
    EXPECT_FALSE(model->ensure_running().has_value());
    model->mark_used();
    model->idle_tick();
    EXPECT_EQ(started.size(), 1u);
}

// The clock runs so: started at 1000 s, marked used at 1299 s, checked at 1599 s and 1600 s. At
// 1599 s the server is 599 s old but idle for exactly 300 s, so keeping it shows that mark_used
// renews the time.
TEST_F(AnswerModelTest, IdleWatchStopsAServerUnusedForMoreThanFiveMinutes) {
    install(models, "answers");
    auto model = make();
    std::filesystem::path folder;
    {
        // The reference ends with this block; otherwise the server would outlive the idle stop and
        // the folder would remain.
        auto server = model->ensure_running();
        ASSERT_TRUE(server.has_value());
        folder = server->server().folder();
    }
    now += 299s;
    model->mark_used();
    now += 300s;
    model->idle_watch_step();
    EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{30s}));
    EXPECT_TRUE(std::filesystem::exists(folder));  // used 300 s ago: kept
    now += 1s;
    model->idle_tick();
    EXPECT_FALSE(std::filesystem::exists(folder));  // 301 s: the last reference went with the slot
    ASSERT_TRUE(model->ensure_running().has_value());
    EXPECT_EQ(started.size(), 2u);
}

// At 400 s idle the slot gives up its reference, but the caller's copy keeps the server answering;
// the folder goes only when that last one is reset.
TEST_F(AnswerModelTest, IdleStopLeavesCallersTheirReference) {
    install(models, "answers");
    auto model = make();
    auto server = model->ensure_running();
    ASSERT_TRUE(server.has_value());
    now += 400s;
    model->idle_tick();
    EXPECT_FALSE(server->has_exited());
    EXPECT_TRUE(
        server->count_prompt_tokens("s", std::vector<chat::ChatMessage>{{"q", false}}).has_value());
    const auto folder = server->server().folder();
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The start runs with the slot let go: the idle watch, which takes the slot, ends while a start is
// held, and the start then hands out its server.
TEST_F(AnswerModelTest, TheIdleWatchDoesNotWaitForAStart) {
    install(models, "answers");
    std::promise<void> began;
    std::promise<void> finish;
    AnswerModel::Seams seams;
    seams.physical_memory = [] { return k15GiB; };
    seams.find_helper = [this] { return helper; };
    // Sharing the future keeps the lambda copyable; a plain std::future would make it move-only.
    seams.start = [&, finishing = finish.get_future().share()](const std::filesystem::path&,
                                                               const models::ModelFile&,
                                                               const std::filesystem::path&)
        -> std::expected<std::shared_ptr<ModelServer>, InferenceError> {
        // A second start would throw here, as a promise can be set once, so this also guards
        // against starting twice.
        began.set_value();
        finishing.wait_for(120s);  // bounded, so a failing run still ends
        return testing::start_fake_answer(dir / "script.json", script);
    };
    AnswerModel model(models, seams);
    auto starting = std::async(std::launch::async, [&] { return model.ensure_running(); });
    ASSERT_EQ(began.get_future().wait_for(60s), std::future_status::ready);
    auto tick = std::async(std::launch::async, [&] { model.idle_tick(); });
    // EXPECT and not ASSERT, so finish is set even on failure and the held start does not sit out
    // its 120 s.
    EXPECT_EQ(tick.wait_for(60s), std::future_status::ready) << "the idle watch waited";
    finish.set_value();
    auto server = starting.get();
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(&model.ensure_running()->server(), &server->server());
}

// Renewing sets the old flag and hands out a fresh one. The first piece renews it from inside the
// callback, so the stream ends after one of three pieces, and ends as Finished, not as an error.
TEST_F(AnswerModelTest, RenewingTheFlagStopsTheRunningGeneration) {
    install(models, "answers");
    script = R"({"pieces": ["one", "two", "three"]})";
    auto model = make();
    auto server = model->ensure_running();
    ASSERT_TRUE(server.has_value());
    auto flag = model->renew_cancel_flag();
    EXPECT_FALSE(flag->load());
    std::vector<std::string> got;
    chat::CancelFlag next;
    auto outcome = server->stream_chat("s", std::vector<chat::ChatMessage>{{"q", false}}, 600, flag,
                                       answer_piece_callback(flag, [&](std::string_view p) {
                                           got.emplace_back(p);
                                           if (!next)
                                               next =
                                                   model->renew_cancel_flag();  // a new chat turn
                                       }));
    EXPECT_EQ(outcome.kind, chat::StreamOutcome::Kind::Finished);
    EXPECT_EQ(got, (std::vector<std::string>{"one"}));
    EXPECT_TRUE(flag->load());
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->load());
    EXPECT_NE(next.get(), flag.get());
}

TEST_F(AnswerModelTest, GenerationLockLetsOneGenerationRunAndIsPoisonedByAFailedHolder) {
    install(models, "answers");
    auto model = make();
    EXPECT_TRUE(model->installed());
    EXPECT_FALSE(AnswerModel(std::nullopt).installed());
    std::atomic<bool> second_got_it{false};
    std::thread second;
    {
        auto held = model->lock_generation();
        ASSERT_TRUE(held.has_value());
        second = std::thread([&] {
            auto lock = model->lock_generation();
            second_got_it = lock.has_value();
        });
        // The pause gives the second thread time to take the lock wrongly. A slow machine can only
        // weaken this check, not fail a correct run.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(second_got_it.load());  // waits for the first to let go
    }
    // Joined after the block, since the second thread cannot finish while held is alive.
    second.join();
    EXPECT_TRUE(second_got_it.load());
    // An exception that leaves while the lock is held poisons it, and lock_generation then gives
    // nothing instead of the lock.
    try {
        auto held = model->lock_generation();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(model->lock_generation().has_value());
}

}  // namespace
}  // namespace fennu::inference
