// The real llama-server, built beside the application, with the tiny random-weight models the
// build makes: each test starts it with the exact command line the application uses. Random
// weights give nonsense text, so these tests look at the flow, the shapes and the states.
#include <signal.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fennu/core/vector_index.hpp"
#include "fennu/inference/chat.hpp"
#include "fennu/inference/embedding.hpp"
#include "fennu/inference/llama_server.hpp"
#include "fennu/inference/rerank.hpp"
#include "fennu/inference/search_runtime.hpp"
#include "http.hpp"
#include "test_support.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kServer = LLAMA_SERVER;
const fs::path kModels = TEST_MODELS;
constexpr uint32_t kWidth = 256;  // the test embedding model's width

std::vector<uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// A 56-pixel square picture in binary PPM, which the server's decoder reads.
std::vector<uint8_t> picture(uint8_t shade) {
    // The header gives the type, width and height, and the largest value; after it come three
    // bytes a pixel.
    std::string ppm = "P6\n56 56\n255\n";
    // Red is the shade and blue its complement, so 10 gives red 10 and blue 245. Green runs from 0
    // to 250 and, as 251 is no multiple of the 56-pixel row, shifts from row to row. Two shades
    // give different pictures of the same size, 9408 bytes of pixels.
    for (int i = 0; i < 56 * 56; ++i) ppm += {char(shade), char(i % 251), char(255 - shade)};
    return bytes_of(ppm);
}

// Each test starts its own server through this fixture. The socket folder lies in dir, and a test
// holds its server in local pointers, so the server is released before dir is removed.
class RealServer : public ::testing::Test {
  protected:
    base::testing::TempDir dir;

    StartOptions options(std::chrono::steady_clock::duration deadline) {
        return {dir.path(), deadline, 50ms};
    }
    // A failed start records the error and returns null, so callers assert on the result before
    // using it. The two model names are read only for the Answer and the Rerank kind.
    std::shared_ptr<ModelServer> start(ServerKind kind, const char* answer_model = "chat.gguf",
                                       const char* rerank_model = "rerank-text.gguf") {
        auto started = start_model_server(
            kind, kServer,
            [&](const fs::path& socket, const fs::path& key) {
                // Runs during the start, once the socket and key paths are chosen, so the
                // arguments cannot be built earlier.
                switch (kind) {
                    case ServerKind::Embedding: {
                        models::EmbeddingSettings settings;
                        settings.pooling = "mean";
                        settings.image_tokens = 280;
                        return embedding_server_args(kModels / "embed-text.gguf",
                                                     kModels / "embed-vision.gguf", settings,
                                                     socket, key);
                    }
                    case ServerKind::Answer:
                        return answer_server_args(kModels / answer_model, socket, key);
                    case ServerKind::Rerank:
                        return rerank_server_args(kModels / rerank_model,
                                                  kModels / "rerank-vision.gguf", socket, key);
                }
                // Reached only by a kind with no case above; it gives the lambda a result on that
                // path.
                return std::vector<std::string>{};
            },
            options(readiness_deadline(kind)));
        // The message is evaluated only when the check fails, so error() is not called on a good
        // start.
        EXPECT_TRUE(started.has_value()) << started.error().message();
        return started ? *started : nullptr;
    }
};

double norm(std::span<const float> v) {
    // Summed in double so that rounding over many floats stays far below the 1e-4 tolerance of the
    // unit length check.
    double s = 0;
    for (float x : v) s += double(x) * x;
    return std::sqrt(s);
}

TEST_F(RealServer, EmbeddingServerIsReadyAndNamesItsPictureMarker) {
    auto server = start(ServerKind::Embedding);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->media_marker().empty());
    auto props =
        http_request(server->socket().string(), "GET", "/props", server->token(), std::nullopt, 30);
    ASSERT_TRUE(props.has_value()) << props.error().message();
    auto body = json::parse(props->body);
    EXPECT_EQ(body["media_marker"], server->media_marker());
    EXPECT_EQ(body["modalities"]["vision"], true);
}

TEST_F(RealServer, EmbedsTextsAndPicturesIntoStoredUnitVectors) {
    auto server = start(ServerKind::Embedding);
    ASSERT_TRUE(server);
    // kWidth has to be the width of the model file. embed returns that many values, 256, and
    // normalize_embedding turns them into core::kVectorWidth values of length 1.
    EmbeddingServer runtime(server, "test", kWidth);
    const std::vector<std::pair<const char*, EmbedInput>> inputs = {
        {"query", EmbedQuery{"cats on a sofa"}},
        {"document with a title", EmbedDocument{"a|b", "the minutes of the meeting"}},
        {"document without a title", EmbedDocument{std::nullopt, "x"}},
        {"picture", EmbedImage{picture(10)}},
        {"another picture", EmbedImage{picture(200)}},
    };
    std::vector<std::vector<float>> stored;
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        auto vector = runtime.embed(input);
        ASSERT_TRUE(vector.has_value()) << vector.error().detail;
        EXPECT_EQ(vector->size(), kWidth);
        auto unit = core::normalize_embedding(runtime, *vector);
        ASSERT_TRUE(unit.has_value());
        EXPECT_EQ(unit->size(), core::kVectorWidth);
        EXPECT_NEAR(norm(*unit), 1.0, 1e-4);
        stored.push_back(*unit);
    }
    // 3 and 4 are the two pictures, in the order of inputs. A failed embed would have ended the
    // test before this, so both entries exist.
    EXPECT_NE(stored[3], stored[4]) << "two pictures embedded alike";
    // Every picture left the server running.
    EXPECT_FALSE(server->has_exited());
}

TEST_F(RealServer, WrongBearerTokenIsRefused) {
    auto server = start(ServerKind::Embedding);
    ASSERT_TRUE(server);
    // As long as a real token, 64 characters, but with other content. The second token tried is
    // empty.
    const std::string wrong(64, '0');
    for (const auto& token : {std::string_view(wrong), std::string_view()}) {
        auto reply =
            http_request(server->socket().string(), "GET", "/props", token, std::nullopt, 30);
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        // A refusal is a normal reply with a status, so the call itself succeeds.
        EXPECT_EQ(reply->status, 401);
    }
    auto right =
        http_request(server->socket().string(), "GET", "/props", server->token(), std::nullopt, 30);
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->status, 200);
}

TEST_F(RealServer, AnswerServerCountsTokensThroughItsTemplate) {
    auto server = start(ServerKind::Answer);
    ASSERT_TRUE(server);
    chat::ChatServer chat(server);
    const std::vector<chat::ChatMessage> one = {{"What did I read about owls?", false}};
    // Starts with the message of one and adds two more, so its count has to be larger. Only the
    // order is checked, since exact counts depend on the model's template and tokenizer.
    const std::vector<chat::ChatMessage> two = {{"What did I read about owls?", false},
                                                {"Owls hunt at night.", true},
                                                {"And bats?", false}};
    auto short_count = chat.count_prompt_tokens("You answer from notes.", one);
    ASSERT_TRUE(short_count.has_value()) << short_count.error().message();
    auto long_count = chat.count_prompt_tokens("You answer from notes.", two);
    ASSERT_TRUE(long_count.has_value()) << long_count.error().message();
    EXPECT_GT(*short_count, 0u);
    EXPECT_GT(*long_count, *short_count);
}

TEST_F(RealServer, AnswerStreamsPiecesUntilItsTokenLimit) {
    auto server = start(ServerKind::Answer);
    ASSERT_TRUE(server);
    chat::ChatServer chat(server);
    const std::vector<chat::ChatMessage> question = {{"Summarise my week.", false}};
    std::string answer;
    int pieces = 0;
    auto outcome = chat.stream_chat("You answer from notes.", question, 24, chat::new_cancel_flag(),
                                    [&](std::string_view piece) {
                                        answer += piece;
                                        ++pieces;
                                        return true;
                                    });
    ASSERT_EQ(outcome.kind, chat::StreamOutcome::Kind::Finished) << outcome.failure_text();
    EXPECT_GT(pieces, 0);
    EXPECT_FALSE(answer.empty());
    // The test model never ends an answer on its own.
    EXPECT_TRUE(outcome.cut_short);
}

TEST_F(RealServer, AnswerCutOffByTheServerEndsWithItsError) {
    // This model writes stray bytes that are no text: the server ends the stream part-way with
    // an error event instead of a last piece.
    auto server = start(ServerKind::Answer, "chat-bytes.gguf");
    ASSERT_TRUE(server);
    chat::ChatServer chat(server);
    const std::vector<chat::ChatMessage> question = {{"Summarise my week.", false}};
    auto outcome = chat.stream_chat("You answer from notes.", question, 24, chat::new_cancel_flag(),
                                    [](std::string_view) { return true; });
    EXPECT_EQ(outcome.kind, chat::StreamOutcome::Kind::Failed);
    EXPECT_TRUE(
        outcome.failure_text().starts_with("the answer model failed: helper reported an error: "))
        << outcome.failure_text();
    // Only the stream failed; the process has to stay up for the next question.
    EXPECT_FALSE(server->has_exited());
}

TEST_F(RealServer, StopPartWayThroughTheStreamLeavesTheServerUsable) {
    auto server = start(ServerKind::Answer);
    ASSERT_TRUE(server);
    chat::ChatServer chat(server);
    const std::vector<chat::ChatMessage> question = {{"Tell me everything.", false}};
    auto cancel = chat::new_cancel_flag();
    int pieces = 0;
    // Set by the callback at the third piece. If that piece never came it would stay at the
    // clock's epoch, and the time check would measure from there.
    std::chrono::steady_clock::time_point stopped;
    auto outcome =
        chat.stream_chat("You answer from notes.", question, 4000, cancel, [&](std::string_view) {
            // Sets the flag and returns false in the same call, so the stream ends at exactly 3
            // pieces out of a limit of 4000 tokens.
            if (++pieces == 3) {
                cancel->store(true);
                stopped = std::chrono::steady_clock::now();
            }
            return !cancel->load();
        });
    // The connection was let go at once, not after the 4000 tokens.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    // A stop by the caller counts as Finished, not as Failed.
    EXPECT_EQ(outcome.kind, chat::StreamOutcome::Kind::Finished) << outcome.failure_text();
    EXPECT_EQ(pieces, 3);
    // The server let go of the stopped request: the next one is answered.
    auto count = chat.count_prompt_tokens("s", question);
    EXPECT_TRUE(count.has_value()) << count.error().message();
    std::string again;
    auto next = chat.stream_chat("s", question, 8, chat::new_cancel_flag(), [&](auto piece) {
        again += piece;
        return true;
    });
    EXPECT_EQ(next.kind, chat::StreamOutcome::Kind::Finished) << next.failure_text();
    EXPECT_FALSE(server->has_exited());
}

TEST_F(RealServer, StopDuringThePromptLeavesTheServerUsable) {
    auto server = start(ServerKind::Answer);
    ASSERT_TRUE(server);
    chat::ChatServer chat(server);
    // A long prompt keeps the server reading it for a while before the first piece.
    const std::vector<chat::ChatMessage> question = {{std::string(7000, 'q'), false}};
    auto cancel = chat::new_cancel_flag();
    // Written on the stopper thread and read on this one, so the time is kept as an atomic tick
    // count and turned back into a time point below.
    std::atomic<std::chrono::steady_clock::rep> stopped_at = 0;
    // Holds its own copy of cancel but only a reference to stopped_at, so it has to be joined
    // before this function ends.
    std::thread stopper([cancel, &stopped_at] {
        std::this_thread::sleep_for(50ms);
        // Stored before the flag is raised, so the time is there once the stop can be seen.
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel->store(true);
    });
    int pieces = 0;
    // The flag can be raised while no piece is arriving. The call has to watch it by itself, since
    // the callback's answer would come only with the first piece.
    auto outcome = chat.stream_chat("s", question, 4000, cancel, [&](std::string_view) {
        ++pieces;
        return !cancel->load();
    });
    // Taken before the join, so waiting for the stopper does not count.
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    // Let go at once, not when the server has read the whole prompt.
    EXPECT_LT(returned - std::chrono::steady_clock::time_point(
                             std::chrono::steady_clock::duration(stopped_at.load())),
              5s);
    // The stop may land before or after the first piece, so the test allows one piece and asks
    // only that the result is no failure.
    EXPECT_NE(outcome.kind, chat::StreamOutcome::Kind::Failed) << outcome.failure_text();
    EXPECT_LE(pieces, 1);
    const std::vector<chat::ChatMessage> small = {{"hi", false}};
    std::string again;
    // The answer command line gives the server a single slot (-np 1), so an abandoned prompt that
    // was still being read would hold up this question.
    auto next = chat.stream_chat("s", small, 8, chat::new_cancel_flag(), [&](auto piece) {
        again += piece;
        return true;
    });
    EXPECT_EQ(next.kind, chat::StreamOutcome::Kind::Finished) << next.failure_text();
    EXPECT_FALSE(server->has_exited());
}

TEST_F(RealServer, SecondLookScoresTextAndPictureCandidates) {
    auto server = start(ServerKind::Rerank);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->media_marker().empty());
    RerankServer rerank(server);
    const auto shot = picture(90);
    const std::vector<std::pair<const char*, RerankInput>> candidates = {
        {"text", RerankText{std::nullopt, "The owl hunts at night."}},
        {"text with a title", RerankText{"Birds", "Owls and their prey."}},
        {"picture", RerankPicture{shot}},
        {"picture with text", RerankPictureText{shot, "a receipt from the bakery"}},
    };
    for (const auto& [name, candidate] : candidates) {
        SCOPED_TRACE(name);
        auto score = rerank.score("owls", candidate);
        ASSERT_TRUE(score.has_value()) << score.error().message();
        EXPECT_GE(*score, 0.0f);
        EXPECT_LE(*score, 1.0f);
    }
    // Four scoring threads at once, as the second look runs them.
    std::atomic<int> scored = 0;
    std::vector<std::thread> threads;
    // Four threads match -np 4 on the second look's command line, and i from 0 to 3 covers the
    // four candidates. i is captured by value, since the loop variable changes while the threads
    // run. A failed score just leaves the count short.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            if (rerank.score("owls", candidates[i].second)) ++scored;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(scored.load(), 4);
}

// The approved second-look files are conversions with a ranking head ("cls.output.weight") and
// pooling type "rank" beside the shared output embedding. The second look asks for one generated
// token and its probabilities, which such a file still gives on the second look's command line.
TEST_F(RealServer, SecondLookScoresWithARankingHeadFile) {
    // The Rerank kind does not use the second argument; it is given only to reach the third.
    auto server = start(ServerKind::Rerank, "chat.gguf", "rerank-head.gguf");
    ASSERT_TRUE(server);
    RerankServer rerank(server);
    const auto shot = picture(40);
    const std::vector<std::pair<const char*, RerankInput>> candidates = {
        {"text", RerankText{std::nullopt, "The owl hunts at night."}},
        {"other text", RerankText{"Bakery", "Bread, rolls and a receipt."}},
        {"picture", RerankPicture{shot}},
    };
    // Filled in the order of candidates, so 0 and 1 are the two texts.
    std::vector<float> scores;
    for (const auto& [name, candidate] : candidates) {
        SCOPED_TRACE(name);
        auto score = rerank.score("owls", candidate);
        ASSERT_TRUE(score.has_value()) << score.error().message();
        EXPECT_GE(*score, 0.0f);
        EXPECT_LE(*score, 1.0f);
        scores.push_back(*score);
    }
    // The scores come from what was read, not from a constant.
    EXPECT_NE(scores[0], scores[1]);
    EXPECT_FALSE(server->has_exited());
}

TEST_F(RealServer, ServerKilledMidRequestFailsTheRequestAndIsRestartedOnNextUse) {
    auto server = start(ServerKind::Embedding);
    ASSERT_TRUE(server);
    auto runtime = std::make_shared<EmbeddingServer>(server, "test", kWidth);
    // The thread holds its own reference, so the server object is still alive when the kill runs.
    // The 20 ms give the loop below time to get a request under way.
    std::thread killer([server] {
        std::this_thread::sleep_for(20ms);
        server->process().kill();
    });
    // Requests in flight when the process dies fail with the runtime's own error.
    std::optional<core::EmbeddingError> failure;
    // Requests go on until one fails, because some can finish before the kill. The shade follows
    // i, which stays below 200, so no picture repeats.
    for (int i = 0; i < 200 && !failure; ++i)
        if (auto r = runtime->embed(EmbedImage{picture(uint8_t(i))}); !r) failure = r.error();
    killer.join();
    // The socket closes as the process dies, a moment before the system reports it dead.
    for (int i = 0; i < 500 && !server->process().has_exited(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, core::EmbeddingError::Kind::Unavailable);
    // Which prefix appears depends on the moment of the kill: a connection that fails, or a reply
    // that ends too early to be read.
    EXPECT_TRUE(failure->detail.starts_with("connection to inference helper failed: ") ||
                failure->detail.starts_with("malformed response from inference helper: "))
        << failure->detail;

    // The search runtime notices the death on its next use and starts a new server.
    std::vector<std::thread> threads;
    // A plain int is enough, as the first start thread is joined before the next one is made.
    int starts = 0;
    SearchRuntime::Seams seams;
    // The first call hands over the dead runtime as if it were ready; a later one starts a new
    // server.
    seams.start = [&](const auto&) -> EmbeddingStatus {
        ++starts;
        if (starts == 1) return {EmbeddingStatus::Kind::Ready, runtime};
        auto fresh = start(ServerKind::Embedding);
        if (!fresh) return {EmbeddingStatus::Kind::Unavailable, nullptr};
        return {EmbeddingStatus::Kind::Ready,
                std::make_shared<EmbeddingServer>(fresh, "test", kWidth)};
    };
    // Keeps the threads here so that the test decides when each start has finished.
    seams.spawn_thread = [&](std::function<void()> f) { threads.emplace_back(std::move(f)); };
    seams.sleep = [](std::chrono::seconds) {};
    SearchRuntime search(dir.path(), seams);
    search.start_after(0);
    // After this join the runtime holds the dead server as ready. The status call below finds the
    // process gone, answers Starting and hands a second start to spawn_thread. The loop then joins
    // that thread, skipping the one already joined, and the next status call is Ready with a new
    // runtime.
    threads.back().join();
    EXPECT_EQ(search.status().kind, EmbeddingStatus::Kind::Starting);
    for (auto& t : threads)
        if (t.joinable()) t.join();
    auto status = search.status();
    ASSERT_EQ(status.kind, EmbeddingStatus::Kind::Ready);
    ASSERT_NE(status.runtime, runtime);
    auto vector = status.runtime->embed(EmbedQuery{"after the restart"});
    EXPECT_TRUE(vector.has_value()) << vector.error().detail;
}

}  // namespace
}  // namespace fennu::inference
