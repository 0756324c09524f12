/*
 * Tests how a second look scores search candidates for a query through a helper server and files
 * the results by query and candidate key. The RerankingTest fixture puts a hand-moved clock, a
 * replaceable sleep and a replaceable start behind the seams, so timing rules are checked without
 * real waiting. A look goes from the current query and the pending list, through the server slot
 * (idle, running or failed), to scoring threads and then the filed results. The tests read that
 * shared state through the same locks the code under test uses. The last test swaps the scripted
 * scorer for a server started from a fake program.
 */
#include "fennu/inference/rerank_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "fake_server.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Reply = std::expected<float, InferenceError>;

// Returns a view, not a copy: the characters behind `s` must stay alive for as long as the span is
// read.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Repeats a whole string rather than a single char, because "é" takes two bytes in UTF-8. With n =
// 19 it gives 19 characters in 38 bytes, which is what the length limit tests depend on.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Stands in for the server: answers by script and notes what it was asked.
class ScriptedScorer final : public RerankScorer {
  public:
    // A look calls this from several scoring threads at once, so a script that changes shared
    // state needs its own locking. Set it before the look starts.
    std::function<Reply(const RerankInput&)> script = [](const RerankInput&) -> Reply {
        return 0.5f;
    };
    std::atomic<bool> exited{false};
    // Atomic because the scoring threads raise it concurrently. It counts requests, not
    // candidates: a picture with enough text costs two.
    std::atomic<int> calls{0};

    bool has_exited() override { return exited; }
    Reply score(std::string_view, const RerankInput& input) override {
        // Counted before the script runs, so a request that is answered with an error is still
        // included.
        ++calls;
        return script(input);
    }
};

// Builds a key whose last field is 0, the value for text; pictures use 1. Pass std::nullopt for a
// candidate that belongs to no chunk.
RerankCandidate text_candidate(const std::string& memory, std::string text,
                               std::optional<int64_t> chunk = 1) {
    return {{chunk, memory, 0}, RerankCandidate::Text{std::move(text), std::nullopt, 0}};
}

// Builds an in-memory picture whose key has no chunk and ends in 1. With `intact` false the stated
// hash is 64 zeros instead of the digest of the bytes, which lets a test check that such a picture
// is turned down before a request is made.
RerankCandidate picture_candidate(const std::string& memory, std::optional<std::string> ocr,
                                  bool intact = true) {
    const std::string bytes = "\x89PNG\r\n\x1a\n picture of " + memory;
    auto file = std::make_shared<core::StoredFile>(
        core::StoredFile::InMemory{base::SecretBuffer(bytes_of(bytes))});
    const std::string hash = intact ? base::sha256_hex(bytes_of(bytes)) : std::string(64, '0');
    return {{std::nullopt, memory, 1},
            RerankCandidate::Picture{hash, std::move(ocr), std::move(file), nullptr}};
}

class RerankingTest : public ::testing::Test {
  protected:
    // Moves only when a test adds to it, so limits such as 599 s against 600 s can be hit exactly.
    // It has no lock: change it only while no other thread is using the seams.
    SteadyTime now = SteadyTime{} + 1000s;
    int starts = 0;
    // The slot holds its own reference once a server has started. A test that wants to see the
    // server destroyed must reset this pointer first.
    std::shared_ptr<ScriptedScorer> scorer = std::make_shared<ScriptedScorer>();
    // Reads `scorer` at the moment of the start, not when the fixture is built, so replacing
    // `scorer` is enough to give the next start a different server.
    std::function<RerankStart()> next_start = [this] { return RerankStart{scorer, std::nullopt}; };
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds) {};
    std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope sink_scope{sink};
    // Declared last, so the members its seams reach through `this` are built before it and
    // destroyed after it.
    Reranking reranking{std::nullopt, seams()};

    Reranking::Seams seams() {
        Reranking::Seams s;
        // Goes through the fixture on each call, so a test can replace `next_start` or `sleep`
        // after `reranking` exists. The count is raised first, which means a start that throws is
        // counted too.
        s.start = [this](const auto&) {
            ++starts;
            return next_start();
        };
        s.now = [this] { return now; };
        s.sleep = [this](std::chrono::seconds d) { sleep(d); };
        return s;
    }

    // What search does before it starts the thread.
    void run(const std::string& query, std::vector<RerankCandidate> candidates) {
        **reranking.current_query.lock() = query;
        (**reranking.pending_queries.lock()).push_back(query);
        // Runs on the calling thread and returns when the look is over, so a test can check
        // results straight away. An exception from the start also comes out here.
        reranking.run_second_look(query, std::move(candidates));
    }

    // Hands back a copy made while the lock is held, so the caller can compare it without holding
    // the lock.
    std::vector<std::string> pending() { return **reranking.pending_queries.lock(); }
    bool running() {
        return std::holds_alternative<RerankSlot::Running>((**reranking.server_slot.lock()).state);
    }
    bool failed() {
        return std::holds_alternative<RerankSlot::Failed>((**reranking.server_slot.lock()).state);
    }
};

// A look whose query is no longer the current one must end before it starts a server, yet still
// tidy up. Both "older" entries go, not just the first, and "newer" stays for its own look.
TEST_F(RerankingTest, SupersededQueryFilesNothingAndLeavesThePendingList) {
    **reranking.current_query.lock() = "newer";
    (**reranking.pending_queries.lock()) = {"older", "newer", "older"};
    reranking.run_second_look("older", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(scorer->calls, 0);
    EXPECT_TRUE((**reranking.results.lock()).empty());
    EXPECT_EQ(pending(), std::vector<std::string>{"newer"});
}

// A poisoned lock must stop the look without leaving its query in the pending list. Both locks are
// tried, since they are taken at different stages.
TEST_F(RerankingTest, PoisonedLocksEndTheRunButNotThePendingCleanUp) {
    reranking.run_lock.lock()->poison();
    run("q", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(pending().empty());

    // A second object is needed because the first one's run lock is already poisoned, and would
    // end the look before the server slot was reached.
    Reranking other{std::nullopt, seams()};
    other.server_slot.lock()->poison();
    **other.current_query.lock() = "q";
    (**other.pending_queries.lock()).push_back("q");
    other.run_second_look("q", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE((**other.pending_queries.lock()).empty());
    // A slot that can't be read counts as a refusal, so search doesn't begin looks that could not
    // get a server.
    EXPECT_FALSE(other.may_start_second_look());
}

// A start that reports a failure puts the slot in the failed state, logs one error and files
// nothing. That state blocks new looks for 600 s from the failure, and a later successful start
// replaces it.
TEST_F(RerankingTest, FailedStartHoldsOffForTenMinutes) {
    EXPECT_TRUE(reranking.may_start_second_look());
    next_start = [] {
        return RerankStart{nullptr, InferenceError(InferenceError::Kind::ModelFile,
                                                   "model file is missing or unreadable: gone")};
    };
    run("q", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(failed());
    EXPECT_FALSE(reranking.filed_scores("q").has_value());
    EXPECT_TRUE(pending().empty());
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::log::Level::Error);
    EXPECT_EQ(lines[0].target, "fennu_inference::rerank_runtime");
    EXPECT_EQ(lines[0].message, "the second-look helper failed to start");
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0].name, "error");
    EXPECT_EQ(lines[0].fields[0].value, "model file is missing or unreadable: gone");

    // The limit is inclusive at the far end: 599 s after the failure is still refused, and 600 s
    // is allowed.
    now += 599s;
    EXPECT_FALSE(reranking.may_start_second_look());
    now += 1s;
    EXPECT_TRUE(reranking.may_start_second_look());
    // The next attempt starts afresh and clears the failure.
    next_start = [this] { return RerankStart{scorer, std::nullopt}; };
    run("q", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(running());
    EXPECT_EQ(reranking.filed_scores("q")->size(), 1u);
}

// A start that throws is a failure of the program, passed on to the thread's crash hook; the
// look it began ends as one that found no server, and the next look starts again.
TEST_F(RerankingTest, AStartThatThrowsLeavesTheNextLookFreeToStart) {
    next_start = []() -> RerankStart { throw std::runtime_error("start went wrong"); };
    EXPECT_THROW(run("q", {text_candidate("m1", "a")}), std::runtime_error);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(pending().empty());
    // The exception must not poison the run lock. If it did, the later looks would end before
    // their start, as the poisoned lock test shows.
    EXPECT_FALSE(reranking.run_lock.is_poisoned());
    EXPECT_TRUE(std::holds_alternative<RerankSlot::Idle>((**reranking.server_slot.lock()).state));
    EXPECT_TRUE(reranking.may_start_second_look());
    EXPECT_FALSE(reranking.filed_scores("q").has_value());

    next_start = [this] { return RerankStart{scorer, std::nullopt}; };
    run("q", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(running());
    EXPECT_EQ(scorer->calls, 1);
    ASSERT_TRUE(reranking.filed_scores("q").has_value());
    EXPECT_EQ(reranking.filed_scores("q")->size(), 1u);
    EXPECT_TRUE(pending().empty());
}

// A start result with neither server nor failure means there is nothing to run. The slot returns
// to idle rather than failed, so there is no log line and no ten-minute wait.
TEST_F(RerankingTest, MissingProgramOrModelFolderGivesUpQuietly) {
    next_start = [] { return RerankStart{}; };
    run("q", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(std::holds_alternative<RerankSlot::Idle>((**reranking.server_slot.lock()).state));
    EXPECT_TRUE(sink->lines().empty());
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(reranking.may_start_second_look());
}

// Tells the two outcomes apart at their source: a missing program or folder setting gives an empty
// result, while a folder that is set but lacks the model file gives a failure with a message.
TEST(RerankServerStart, GiveUpsAndFailures) {
    base::testing::TempDir dir;
    const auto program = fake_program();
    auto none = start_rerank_server(std::nullopt, dir.path());
    EXPECT_FALSE(none.server || none.failure);
    none = start_rerank_server(program, std::nullopt);
    EXPECT_FALSE(none.server || none.failure);
    // An empty model folder: the model file fails its check before anything is made.
    auto failed = start_rerank_server(program, dir.path());
    EXPECT_FALSE(failed.server);
    ASSERT_TRUE(failed.failure.has_value());
    EXPECT_TRUE(failed.failure->message().starts_with("model file is missing or unreadable: "))
        << failed.failure->message();
}

TEST_F(RerankingTest, RunningServerIsReusedAndADeadOneReplaced) {
    run("q", {text_candidate("m1", "a")});
    now += 100s;
    run("q2", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 1);
    EXPECT_EQ((**reranking.server_slot.lock()).state.index(), 1u);
    // Reuse must renew the time of last use. Without that, the idle watch would count from the
    // first look and could stop a server that is still in demand.
    EXPECT_EQ(std::get<RerankSlot::Running>((**reranking.server_slot.lock()).state).last_used, now);

    // Keeps the old scorer reachable after `scorer` is replaced, so its call count and its
    // remaining owners can be checked. Its two calls come from "q" and "q2"; "q3" must go to the
    // new one.
    auto dead = scorer;
    dead->exited = true;
    scorer = std::make_shared<ScriptedScorer>();
    run("q3", {text_candidate("m1", "a")});
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(dead->calls, 2);
    EXPECT_EQ(scorer->calls, 1);
    EXPECT_EQ(dead.use_count(), 1);  // the slot let go of it
    EXPECT_TRUE(sink->contains("the second-look helper stopped; starting it again"));
}

// The start runs with the slot let go: search's check and the idle watch, which take the slot,
// end while a start is held; the look goes on once it is let go.
TEST_F(RerankingTest, ChecksMadeDuringAStartDoNotWaitForIt) {
    std::promise<void> began;
    std::promise<void> finish;
    // The future is shared because std::function needs a callable it can copy, and a plain
    // std::future can only be moved. `began` can be set only once, so a second start in this test
    // would throw.
    next_start = [&, finishing = finish.get_future().share()] {
        began.set_value();
        finishing.wait_for(120s);  // bounded, so a failing run still ends
        return RerankStart{scorer, std::nullopt};
    };
    // The look needs its own thread, as it stays inside the start until `finish` is set.
    auto look = std::async(std::launch::async, [&] { run("q", {text_candidate("m", "a")}); });
    ASSERT_EQ(began.get_future().wait_for(60s), std::future_status::ready);
    struct Case {
        const char* name;
        std::function<bool()> check;
    };
    const std::vector<Case> cases{
        {"may a second look start", [&] { return reranking.may_start_second_look(); }},
        {"idle watch", [&] { return reranking.idle_watch_tick(), true; }},
    };
    // The futures are kept because one returned by std::async blocks in its destructor until its
    // task ends. Dropping it in the loop would run the checks one after the other.
    std::vector<std::future<bool>> checks;
    for (const auto& c : cases) checks.push_back(std::async(std::launch::async, c.check));
    // This wait has to come before `finish` is set. Afterwards the checks would end even if the
    // start had held the slot, and the test would prove nothing.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(checks[i].wait_for(60s), std::future_status::ready)
            << cases[i].name << " waited for the start";
    finish.set_value();
    look.get();
    for (auto& check : checks) EXPECT_TRUE(check.get());
    EXPECT_TRUE(running());
    EXPECT_EQ(scorer->calls, 1);
}

// A server's end reaps its process: it comes after the slot is let go, so nothing that checks the
// slot waits for it, whether the idle watch stops it or a look replaces a stopped one.
TEST_F(RerankingTest, AServerIsLetGoOutsideTheSlotLock) {
    // A server that tests the slot from its own destructor: it asks another thread to take the
    // slot lock and reports whether that thread got through.
    struct Watched final : RerankScorer {
        Reranking* owner = nullptr;
        std::promise<bool>* slot_free = nullptr;
        std::atomic<bool> exited{false};
        bool has_exited() override { return exited; }
        Reply score(std::string_view, const RerankInput&) override { return 0.5f; }
        ~Watched() override {
            // The check runs on its own thread; the test keeps it until the slot is free.
            auto check =
                std::async(std::launch::async, [o = owner] { return o->may_start_second_look(); });
            // True means the check ended within 30 s, so the slot was free while the server was
            // being destroyed. False means whoever dropped the server still held the lock.
            slot_free->set_value(check.wait_for(30s) == std::future_status::ready);
            // An unfinished check can't be left to this scope: its future would block on
            // destruction, waiting for a lock that may be held further up this same call stack.
            // Moving it out lets the destructor return and the test fail instead of hanging.
            if (check.wait_for(0s) != std::future_status::ready) leftover() = std::move(check);
        }
        // A function-local static, because a local class can't have static data members. It
        // outlives the server, so the test can collect the check once the lock is free.
        static std::future<bool>& leftover() {
            static std::future<bool> f;
            return f;
        }
    };
    struct Case {
        const char* name;
        std::function<void()> let_go;
    };
    const std::vector<Case> cases{
        {"idle watch",
         [&] {
             now += 601s;
             reranking.idle_watch_tick();
         }},
        {"stopped server replaced", [&] { run("q2", {text_candidate("m", "a")}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server that points to it, and new for each case, since a promise can
        // be set only once.
        std::promise<bool> slot_free;
        auto server = std::make_shared<Watched>();
        server->owner = &reranking;
        server->slot_free = &slot_free;
        **reranking.server_slot.lock() = RerankSlot{RerankSlot::Running{server, now}};
        // Makes the next look in the second case replace this server instead of reusing it.
        server->exited = true;
        std::weak_ptr<Watched> gone = server;
        // Leaves the slot as the only owner, so the destructor runs at the point where the slot's
        // reference is dropped, inside `let_go`.
        server.reset();
        auto freed = slot_free.get_future();
        c.let_go();
        EXPECT_TRUE(gone.expired());
        // No waiting is needed: the destructor has already run, on this thread, by the time
        // `let_go` returns.
        ASSERT_EQ(freed.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(freed.get());
        if (Watched::leftover().valid()) Watched::leftover().get();
    }
}

// Table of how replies become a score. A usable reply is clamped to the range 0 to 1; an error or
// a value that is not finite counts as no reply. A candidate left with no usable reply is marked
// missing with score 0.
TEST_F(RerankingTest, ScoringRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        RerankCandidate candidate;
        Reply alone;      // text, or picture alone
        Reply with_text;  // picture with its text
        int calls;
        RerankScore expected;
    };
    const Reply fails = std::unexpected(InferenceError::http_status(500));
    std::vector<Case> cases;
    cases.push_back({"text", text_candidate("t", "x"), 0.7f, 0.0f, 1, {false, 0, 0.7f}});
    cases.push_back({"text failed", text_candidate("t", "x"), fails, 0.0f, 1, {true, 0, 0.0f}});
    cases.push_back({"text not finite", text_candidate("t", "x"), nan, 0.0f, 1, {true, 0, 0.0f}});
    cases.push_back({"text above one", text_candidate("t", "x"), 1.5f, 0.0f, 1, {false, 0, 1.0f}});
    cases.push_back(
        {"text below zero", text_candidate("t", "x"), -0.2f, 0.0f, 1, {false, 0, 0.0f}});
    auto tagged = text_candidate("t", "x");
    std::get<RerankCandidate::Text>(tagged.kind).tag = 7;
    cases.push_back({"text keeps its tag", std::move(tagged), 0.3f, 0.0f, 1, {false, 7, 0.3f}});
    // Counted in characters after trimming: 19 two-byte characters are not enough.
    cases.push_back({"19 characters",
                     picture_candidate("p", " \n" + repeat("é", 19) + "  "),
                     0.5f,
                     0.6f,
                     1,
                     {false, 0, 0.5f}});
    // At 20 characters a second request is made with the picture and its text. Its reply is raised
    // by 0.02, so 0.6 becomes 0.62, and the larger of that and the picture's own 0.5 is kept. Tag
    // 1 marks that the text reply was used in the comparison.
    cases.push_back({"20 characters",
                     picture_candidate("p", repeat("é", 20)),
                     0.5f,
                     0.6f,
                     2,
                     {false, 1, 0.62f}});
    // 0.99 raised by 0.02 is 1.01, which must come back as 1.0.
    cases.push_back(
        {"clamped", picture_candidate("p", repeat("x", 20)), 0.5f, 0.99f, 2, {false, 1, 1.0f}});
    // The raised text reply is 0.32, so the picture's 0.9 is kept. The tag is still 1: it says
    // that both were compared, not which one won.
    cases.push_back(
        {"picture wins", picture_candidate("p", repeat("x", 20)), 0.9f, 0.3f, 2, {false, 1, 0.9f}});
    // The text request is made even though the first one failed, and its reply alone is enough for
    // a score.
    cases.push_back({"picture alone failed",
                     picture_candidate("p", repeat("x", 20)),
                     fails,
                     0.6f,
                     2,
                     {false, 1, 0.62f}});
    cases.push_back({"picture alone not finite",
                     picture_candidate("p", repeat("x", 20)),
                     nan,
                     0.6f,
                     2,
                     {false, 1, 0.62f}});
    // Without a usable text reply the picture's own score stands and the tag falls back to 0.
    cases.push_back({"text part failed",
                     picture_candidate("p", repeat("x", 20)),
                     0.5f,
                     fails,
                     2,
                     {false, 0, 0.5f}});
    cases.push_back({"text part not finite",
                     picture_candidate("p", repeat("x", 20)),
                     0.5f,
                     nan,
                     2,
                     {false, 0, 0.5f}});
    cases.push_back(
        {"both failed", picture_candidate("p", repeat("x", 20)), fails, fails, 2, {true, 0, 0.0f}});
    cases.push_back(
        {"no text", picture_candidate("p", std::nullopt), 0.4f, 0.9f, 1, {false, 0, 0.4f}});
    // The bytes don't match the stated hash, so nothing is sent: zero calls, and the candidate is
    // missing.
    cases.push_back({"hash mismatch",
                     picture_candidate("p", repeat("x", 20), false),
                     0.5f,
                     0.6f,
                     0,
                     {true, 0, 0.0f}});
    // A picture whose file could not be opened has a null `original`. It must end as missing
    // without a request.
    auto unopened = picture_candidate("p", std::nullopt);
    std::get<RerankCandidate::Picture>(unopened.kind).original.reset();
    cases.push_back({"no file", std::move(unopened), 0.5f, 0.6f, 0, {true, 0, 0.0f}});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedScorer server;
        std::vector<std::string> documents;
        // Chooses the reply by the kind of input, since both requests for a picture go through the
        // same scorer.
        server.script = [&](const RerankInput& input) -> Reply {
            if (const auto* p = std::get_if<RerankPictureText>(&input)) {
                documents.push_back(p->text);
                return c.with_text;
            }
            return c.alone;
        };
        const RerankScore got = score_candidate(server, "q", c.candidate);
        EXPECT_EQ(server.calls, c.calls);
        EXPECT_EQ(got.missing, c.expected.missing);
        EXPECT_EQ(got.tag, c.expected.tag);
        // Compared with a small tolerance, because 0.62 is reached by adding and subtracting
        // floats and may differ from the literal in its last bits.
        EXPECT_FLOAT_EQ(got.score, c.expected.score);
        // The second request carries the whole recognised text, untrimmed.
        if (c.name == "20 characters") {
            EXPECT_EQ(documents, std::vector<std::string>{repeat("é", 20)});
        }
    }
}

TEST_F(RerankingTest, FilesEveryCandidateUnderItsKey) {
    scorer->script = [](const RerankInput& input) -> Reply {
        if (std::holds_alternative<RerankPictureText>(input)) return 0.6f;
        if (std::holds_alternative<RerankPicture>(input)) return 0.5f;
        // The text candidate gets an error on purpose. It must still be filed, marked missing,
        // rather than left out.
        return std::unexpected(InferenceError::Kind::NotJson);
    };
    std::vector<RerankCandidate> candidates;
    candidates.push_back(picture_candidate("short", repeat("a", 19)));
    candidates.push_back(picture_candidate("long", repeat("a", 20)));
    candidates.push_back(text_candidate("text", "words", std::nullopt));
    run("q", std::move(candidates));
    const auto filed = reranking.filed_scores("q");
    ASSERT_TRUE(filed.has_value());
    // The map is compared exactly, so the raised score is written as the same sequence of float
    // operations instead of as 0.62f, which might not be bit for bit equal.
    const std::map<RerankKey, RerankScore> expected = {
        {{std::nullopt, "short", 1}, {false, 0, 0.5f}},
        {{std::nullopt, "long", 1}, {false, 1, (0.6f + 0.4f) - 0.38f}},
        {{std::nullopt, "text", 0}, {true, 0, 0.0f}},
    };
    EXPECT_EQ(*filed, expected);
    // One call for the short picture, two for the long one and one for the text that fails.
    EXPECT_EQ(scorer->calls, 4);
    EXPECT_TRUE(pending().empty());
}

// The filed results keep a limited number of queries, in the order they came. After "query 0" to
// "query 32" only the first has been dropped.
TEST_F(RerankingTest, TheThirtyThirdQueryDropsTheOldest) {
    for (int i = 0; i < 33; ++i) run("query " + std::to_string(i), {text_candidate("m", "a")});
    const auto& list = **reranking.results.lock();
    ASSERT_EQ(list.size(), kMaxScoredQueries);
    EXPECT_EQ(list.front().query, "query 1");
    EXPECT_EQ(list.back().query, "query 32");
    EXPECT_FALSE(reranking.filed_scores("query 0").has_value());

    // A query already filed gains scores in place; nothing is dropped.
    run("query 5", {text_candidate("other", "b")});
    // The two keys, "m" from the first look and "other" from this one, stand side by side: a later
    // look adds to a query's scores instead of replacing them.
    EXPECT_EQ(reranking.filed_scores("query 5")->size(), 2u);
    EXPECT_TRUE(reranking.filed_scores("query 1").has_value());
}

TEST_F(RerankingTest, FourScoringThreadsWorkAtOnceFromTheEndOfTheList) {
    std::mutex m;
    std::condition_variable cv;
    int in_flight = 0, most = 0;
    bool all_four = false;
    std::set<std::string> first_four;
    // Every call waits until four are under way, so none of the four threads takes a second
    // candidate before the others have taken their first.
    scorer->script = [&](const RerankInput& input) -> Reply {
        std::unique_lock lock(m);
        // Only calls made before the gate opens are recorded, so the set holds the first candidate
        // of each thread. Taken from the end of 12, those are 8 to 11.
        if (!all_four) first_four.insert(std::get<RerankText>(input).text);
        most = std::max(most, ++in_flight);
        if (in_flight == 4) all_four = true;
        cv.notify_all();
        // The wait gives up the mutex so the other threads can enter, and holds it again for the
        // decrement below. The time limit lets the test fail rather than hang if fewer than four
        // threads arrive. `all_four` is never reset, so later calls pass straight through.
        cv.wait_for(lock, 10s, [&] { return all_four; });
        --in_flight;
        return 0.5f;
    };
    std::vector<RerankCandidate> candidates;
    for (int i = 0; i < 12; ++i)
        candidates.push_back(text_candidate("m" + std::to_string(i), std::to_string(i)));
    run("q", std::move(candidates));
    EXPECT_EQ(most, 4);
    EXPECT_EQ(first_four, (std::set<std::string>{"8", "9", "10", "11"}));
    EXPECT_EQ(scorer->calls, 12);
    EXPECT_EQ(reranking.filed_scores("q")->size(), 12u);
}

// The first reply makes the query out of date while scoring is under way. The threads must then
// stop taking candidates, but scores already obtained are still filed under the old query.
TEST_F(RerankingTest, ANewerQueryStopsTheScoring) {
    scorer->script = [this](const RerankInput&) -> Reply {
        **reranking.current_query.lock() = "newer";
        return 0.5f;
    };
    std::vector<RerankCandidate> candidates;
    for (int i = 0; i < 20; ++i) candidates.push_back(text_candidate("m" + std::to_string(i), "a"));
    run("q", std::move(candidates));
    // Each thread finishes at most the candidate it holds.
    EXPECT_LE(scorer->calls, 4);
    EXPECT_EQ(reranking.filed_scores("q")->size(), static_cast<std::size_t>(scorer->calls.load()));
    EXPECT_TRUE(pending().empty());
}

TEST_F(RerankingTest, IdleServerIsStoppedAfterTenMinutes) {
    run("q", {text_candidate("m", "a")});
    std::weak_ptr<ScriptedScorer> server = scorer;
    // Drops the fixture's reference, so the weak pointer expires as soon as the slot lets the
    // server go.
    scorer.reset();
    now += 599s;
    reranking.idle_watch_tick();
    EXPECT_TRUE(running());
    // The idle limit is exclusive: at 600 s the server stays, and it takes more than that to stop
    // it. The hold-off after a failed start differs, as it ends at exactly 600 s.
    now += 1s;  // exactly 600 s
    reranking.idle_watch_tick();
    EXPECT_TRUE(running());
    now += 1ms;
    reranking.idle_watch_tick();
    EXPECT_FALSE(running());
    EXPECT_TRUE(server.expired());
    reranking.idle_watch_tick();  // idle stays idle
    EXPECT_TRUE(std::holds_alternative<RerankSlot::Idle>((**reranking.server_slot.lock()).state));

    // A failed slot is left alone.
    **reranking.server_slot.lock() = RerankSlot{RerankSlot::Failed{now}};
    now += 3600s;
    reranking.idle_watch_tick();
    EXPECT_TRUE(failed());
}

TEST_F(RerankingTest, IdleWatchTicksEveryThirtySeconds) {
    run("q", {text_candidate("m", "a")});
    scorer.reset();
    struct Stop {};
    std::vector<bool> seen;
    // Throwing from the sleep is how the test gets out of the watch loop. The state is noted
    // before the clock moves, so each entry shows what the ticks so far have left. Since running()
    // takes the slot lock, the watch must not hold that lock while it sleeps.
    sleep = [&](std::chrono::seconds d) {
        EXPECT_EQ(d, 30s);
        seen.push_back(running());
        if (seen.size() == 22) throw Stop{};
        now += d;
    };
    EXPECT_THROW(reranking.reranker_idle_watch(), Stop);
    // Ticks at 30 s ... 600 s after the last use keep it; the 21st, at 630 s, stops it.
    std::vector<bool> expected(21, true);
    expected.push_back(false);
    EXPECT_EQ(seen, expected);
}

// Search material is split in two: text and pictures become candidates in their original order,
// while an item with no material gives only its key to `unreadable`. The vector part becomes the
// last key field, 0 for text and 1 for an image.
TEST(RerankCandidates, FromSearchMaterial) {
    std::vector<core::SecondLookItem> items;
    items.push_back({42,
                     "m1",
                     core::VectorPart::Text,
                     {core::SecondLookMaterial::Text{"passage", "Title", false}}});
    auto file = std::make_shared<core::StoredFile>(
        core::StoredFile::InMemory{base::SecretBuffer(bytes_of("x"))});
    items.push_back({std::nullopt,
                     "m2",
                     core::VectorPart::Image,
                     {core::SecondLookMaterial::Picture{"hash", "read text", file, nullptr}}});
    items.push_back({7, "m3", core::VectorPart::Text, {core::SecondLookMaterial::Nothing{}}});
    auto work = rerank_candidates(std::move(items));
    EXPECT_EQ(work.unreadable, (std::vector<RerankKey>{{7, "m3", 0}}));
    auto& candidates = work.candidates;
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].key, (RerankKey{42, "m1", 0}));
    const auto& text = std::get<RerankCandidate::Text>(candidates[0].kind);
    EXPECT_EQ(text.text, "passage");
    EXPECT_EQ(text.title, "Title");
    EXPECT_EQ(text.tag, 0);
    EXPECT_EQ(candidates[1].key, (RerankKey{std::nullopt, "m2", 1}));
    const auto& picture = std::get<RerankCandidate::Picture>(candidates[1].kind);
    EXPECT_EQ(picture.content_hash, "hash");
    EXPECT_EQ(picture.ocr_text, "read text");
    // The same shared file object is passed on, so the picture isn't opened a second time.
    EXPECT_EQ(picture.original, file);
}

// Runs a look against a real child process, from the start through scoring to the idle stop, with
// the fake program in the model server's place.
TEST_F(RerankingTest, EndToEndThroughTheServer) {
    base::testing::TempDir dir;
    const auto model = dir / "r.gguf";
    write_script(model, R"({"top_probs":[{"token":"yes","prob":0.6},{"token":"no","prob":0.2}]})");
    std::filesystem::path folder;
    next_start = [&]() -> RerankStart {
        auto server =
            start_model_server(ServerKind::Rerank, fake_program(),
                               [&](const auto& socket, const auto& key) {
                                   return rerank_server_args(model, dir / "rv.gguf", socket, key);
                               },
                               {dir.path(), 30s, 10ms});
        if (!server) return {nullptr, server.error()};
        // Read before the server is moved into the RerankServer below; the test needs the path
        // later to see that the folder is gone.
        folder = (*server)->folder();
        return {std::make_shared<RerankServer>(std::move(*server)), std::nullopt};
    };
    std::vector<RerankCandidate> candidates;
    candidates.push_back(picture_candidate("pic", "A sign that reads OPEN ALL NIGHT"));
    candidates.push_back(text_candidate("doc", "We saw cats."));
    run("cats", std::move(candidates));
    ASSERT_TRUE(running());
    // The score is the share of "yes" among the two answers: 0.6 / (0.6 + 0.2) = 0.75. The
    // picture's text is 32 characters long, so it gets a second request, and 0.75 raised by 0.02
    // beats the plain 0.75.
    const std::map<RerankKey, RerankScore> expected = {
        {{std::nullopt, "pic", 1}, {false, 1, (0.75f + 0.4f) - 0.38f}},
        {{1, "doc", 0}, {false, 0, 0.75f}},
    };
    EXPECT_EQ(reranking.filed_scores("cats"), expected);
    EXPECT_TRUE(std::filesystem::exists(folder));

    now += 601s;
    reranking.idle_watch_tick();
    EXPECT_FALSE(running());
    // Stopping the server must also remove its working folder, not just empty the slot.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace fennu::inference
