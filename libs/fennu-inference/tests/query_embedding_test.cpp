/*
 * Follows a typed search from its text to a vector, with a temporary library and the scripted fake
 * as embedding server. A lookup gives a kept vector or says that none is cached or none is wanted;
 * an embed call uses the same kept list and otherwise asks the server. The tests tell the two
 * apart by the fresh flag and by a file the fake writes when asked. The library sits behind one
 * lock that the calls under test take themselves, so a test has to let go of it first.
 */
#include "fennu/inference/query_embedding.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fake_server.hpp"
#include "fennu/base/log.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/inference/search_runtime.hpp"

namespace fennu::inference {
namespace {

using namespace testing;

class QueryEmbeddingTest : public ::testing::Test {
  protected:
    core::testing::TestLibrary lib;
    base::testing::TempDir dir;
    AppLibrary app;
    std::filesystem::path model = dir / "m.gguf";
    std::shared_ptr<EmbeddingServer> runtime;

    void SetUp() override {
        (*app.lock().value()).emplace(lib.open());
        auto guard = app.lock().value();
        auto& library = **guard;
        // The index is refreshed for model key k, which is also the default key of the fake
        // runtime started below.
        ASSERT_TRUE(
            core::VectorIndex::lock(library)->refresh(library.conn(), "k", 100).has_value());
        runtime = start_fake_embedding(model, "{}");
        ASSERT_TRUE(runtime);
    }
    bool server_was_asked() {
        // The fake leaves this file when it is asked for an embedding. Removing it makes each call
        // answer for the time since the previous one.
        bool asked = std::filesystem::exists(dir / "m.gguf.last");
        std::filesystem::remove(dir / "m.gguf.last");
        return asked;
    }
};

TEST_F(QueryEmbeddingTest, SecondIdenticalQueryComesFromTheRecentList) {
    EXPECT_TRUE(std::holds_alternative<QueryNotCached>(lookup_query_vector(app, *runtime, "cats")));
    auto first = embed_search_query(app, *runtime, "cats", std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->fresh);
    EXPECT_EQ(first->model_key, "k");
    EXPECT_TRUE(server_was_asked());
    auto again = embed_search_query(app, *runtime, "cats", std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(again->values, first->values);
    EXPECT_FALSE(server_was_asked());

    // Another model key finds nothing kept.
    EmbeddingServer other(std::shared_ptr<ModelServer>(runtime, &runtime->server()), "k2", 768);
    EXPECT_TRUE(std::holds_alternative<QueryNotCached>(lookup_query_vector(app, other, "cats")));
}

TEST_F(QueryEmbeddingTest, SupersededJobSendsNothingAndClearsItsPendingText) {
    // The second increment makes old_search out of date before its worker runs.
    const uint64_t old_search = ++search_sequence();
    ++search_sequence();
    (*pending_query_embeddings().lock().value()).push_back("dogs");
    auto reply = std::make_shared<QueryReply>();
    // Runs the worker on this thread, so its reply is already set and the wait below can be zero.
    // A superseded job still replies, without a vector, so that a waiting caller is let go.
    query_embedding_worker({&app, runtime, "dogs", old_search, reply});
    auto got = reply->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(server_was_asked());
    auto pending = pending_query_embeddings().lock().value();
    EXPECT_EQ(std::count(pending->begin(), pending->end(), "dogs"), 0);
}

TEST_F(QueryEmbeddingTest, NotWantedWithMeaningAndVisualOffOrNoLibrary) {
    {
        // The guard must go out of scope before the lookup, which takes the same lock.
        auto guard = app.lock().value();
        auto& library = **guard;
        ASSERT_TRUE(core::set_setting(library, "feature.meaning", "off").has_value());
        ASSERT_TRUE(core::set_setting(library, "feature.visual", "off").has_value());
    }
    EXPECT_TRUE(std::holds_alternative<QueryNotWanted>(lookup_query_vector(app, *runtime, "cats")));
    (*app.lock().value()).reset();
    // The slot is now empty: having no library means no vector is wanted, and is not an error.
    EXPECT_TRUE(std::holds_alternative<QueryNotWanted>(lookup_query_vector(app, *runtime, "cats")));
}

TEST_F(QueryEmbeddingTest, FailedReadIsLoggedWithItsError) {
    auto sink = std::make_shared<base::log::MemorySink>();
    // Held in an optional so that the capture can end before the lines are read.
    std::optional<base::log::SinkScope> captured(std::in_place, sink);
    auto failing = start_fake_embedding(dir / "bad.gguf", R"({"status": 500})");
    ASSERT_TRUE(failing);
    EXPECT_FALSE(embed_search_query(app, *failing, "cats", std::nullopt).has_value());
    captured.reset();
    bool logged = false;
    for (const auto& line : sink->lines()) {
        if (line.message != "the search helper could not read a search") continue;
        logged = true;
        EXPECT_EQ(line.level, base::log::Level::Warn);
        EXPECT_EQ(line.target, "fennu_inference::search_runtime");
        ASSERT_EQ(line.fields.size(), 1u);
        EXPECT_EQ(line.fields[0].name, "error");
        EXPECT_NE(line.fields[0].value.find("500"), std::string::npos) << line.fields[0].value;
    }
    // The loop skips other lines, so without this check a missing message would pass.
    EXPECT_TRUE(logged);
}

// A holder that failed with the library lock leaves searches working, just without the kept list.
TEST_F(QueryEmbeddingTest, PoisonedLibraryLockStillEmbedsButKeepsNothing) {
    try {
        // The guard is destroyed while the exception unwinds, which poisons the lock.
        auto guard = app.lock().value();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(app.is_poisoned());
    EXPECT_TRUE(std::holds_alternative<QueryNotWanted>(lookup_query_vector(app, *runtime, "cats")));
    // The lookup treats the poisoned lock like a missing library, while this call goes on to the
    // server.
    auto made = embed_search_query(app, *runtime, "cats", std::nullopt);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->fresh);
    EXPECT_TRUE(server_was_asked());
}

}  // namespace
}  // namespace fennu::inference
