/*
 * Checks how embedding requests are written, how replies are read and how an EmbeddingServer
 * behaves against a fake server process. The first two tests call the body builder and the reply
 * parser directly, with a marker and a width of their own choosing. The fixture then runs both
 * through embed, with a script that sets the fake's width, status or a hang. Faults are told apart
 * by kind: Rejected for refused input or an HTTP error, InvalidOutput for an unusable reply and
 * Unavailable for a server that does not answer.
 */
#include "fennu/inference/embedding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_server.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using core::EmbeddingError;
using nlohmann::json;
using namespace testing;

// Gives a view without copying, so the text must outlive the returned span.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(EmbeddingBody, TextFormsAndRefusals) {
    EXPECT_EQ(embedding_request_body(EmbedQuery{"cats"}, "<m>").value(),
              R"({"content":"task: search result | query: cats"})");
    // The bar separates the fields of the text form, so one in the title becomes a slash. The text
    // comes last and keeps its bars and leading space, as the next case shows, where an absent
    // title reads "none".
    EXPECT_EQ(embed_text_form(EmbedDocument{"a|b", "x"}), "title: a/b | text: x");
    EXPECT_EQ(embed_text_form(EmbedDocument{std::nullopt, " t|"}), "title: none | text:  t|");

    // The prefix counts towards the limit: it takes 29 bytes, so a query may hold at most
    // kMaxEmbedTextBytes - 29 bytes of its own. One more is refused, not cut off.
    const std::string prefix = "task: search result | query: ";
    EXPECT_TRUE(embedding_request_body(
        EmbedQuery{std::string(kMaxEmbedTextBytes - prefix.size(), 'a')}, "<m>"));
    auto too_long = embedding_request_body(
        EmbedQuery{std::string(kMaxEmbedTextBytes - prefix.size() + 1, 'a')}, "<m>");
    EXPECT_EQ(too_long.error(),
              (EmbeddingError{EmbeddingError::Kind::Rejected, "text is too long; chunk it first"}));
    // The marker is the place in the prompt where an image goes, so a text that contains it
    // anywhere is refused.
    EXPECT_EQ(
        embedding_request_body(EmbedDocument{std::nullopt, "see <m> here"}, "<m>").error().detail,
        "text contains a reserved marker");

    // The single byte 0xff is 11111111 in bits; split into 111111 and 110000 it gives the Base64
    // digits "/" and "w", and two padding signs fill the group.
    auto image = json::parse(embedding_request_body(EmbedImage{{0xff}}, "<m>").value());
    EXPECT_EQ(image,
              json::parse(R"({"content":{"prompt_string":"<m>\n","multimodal_data":["/w=="]}})"));
    EXPECT_EQ(embedding_request_body(EmbedImage{{}}, "<m>").error().detail,
              "image is empty or too large");
    EXPECT_EQ(
        embedding_request_body(EmbedImage{std::vector<uint8_t>(kMaxEmbedImageBytes + 1)}, "<m>")
            .error()
            .detail,
        "image is empty or too large");
}

TEST(EmbeddingReply, ShapesAndFaults) {
    struct Case {
        std::string body;
        std::string error;  // empty: a vector of 3
    };
    // A vector may come in a bare object, in a list around that object or nested in one more list.
    // Two inner lists mean one vector per token, which is refused even though each has the right
    // width of 3.
    const std::vector<Case> cases = {
        {R"({"embedding":[1,-2,0.5]})", ""},
        {R"([{"embedding":[1,-2,0.5]}])", ""},
        {R"({"embedding":[[1,-2,0.5]]})", ""},
        {R"({"embedding":[[1,2,3],[4,5,6]]})", "per-token output: pooling not applied"},
        {R"({"embedding":[1,2]})", "expected 3 values, got 2"},
        {R"({"embedding":[1,"2",3]})", "non-numeric value"},
        {R"({"embedding":{}})", "embedding is not a list"},
        {R"({"vector":[1,2,3]})", "missing embedding"},
        {R"([])", "empty response"},
        {R"(nope)", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_embedding_reply(bytes_of(c.body), 3);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value());
            // Exact comparison works because 1, -2 and 0.5 have exact binary forms.
            EXPECT_EQ(*r, (std::vector<float>{1.0F, -2.0F, 0.5F}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), (EmbeddingError{EmbeddingError::Kind::InvalidOutput, c.error}));
        }
    }
}

class EmbeddingServerTest : public ::testing::Test {
  protected:
    base::testing::TempDir dir;
    std::filesystem::path model = dir / "text.gguf";

    // Returns null after recording the failure, so a test must assert the pointer before using it.
    // The width of 768 is what replies are checked against.
    std::unique_ptr<EmbeddingServer> start(const std::string& script, unsigned timeout_s = 120) {
        auto server = start_fake_embedding_server(model, script);
        if (!server) ADD_FAILURE() << server.error().message();
        return server ? std::make_unique<EmbeddingServer>(*server, "key", 768, timeout_s) : nullptr;
    }
};

TEST_F(EmbeddingServerTest, SendsTheQueryAndReadsTheVector) {
    auto server = start("{}");
    ASSERT_TRUE(server);
    auto v = server->embed(EmbedQuery{"cats"});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->size(), 768u);
    // The fake keeps the body it received; comparing it as text shows that embed sends the
    // builder's output unchanged.
    EXPECT_EQ(read_file(dir / "text.gguf.last"),
              R"({"content":"task: search result | query: cats"})");
    auto picture = server->embed(EmbedImage{{1}});
    EXPECT_TRUE(picture.has_value());
}

TEST_F(EmbeddingServerTest, WrongWidthAndRefusedStatus) {
    // The reply is well formed but one value short, so this is an InvalidOutput error and not a
    // shorter vector.
    auto narrow = start(R"({"width":767})");
    ASSERT_TRUE(narrow);
    EXPECT_EQ(
        narrow->embed(EmbedQuery{"x"}).error(),
        (EmbeddingError{EmbeddingError::Kind::InvalidOutput, "expected 768 values, got 767"}));
    // The next server is started for the same model path, so the first is destroyed beforehand.
    narrow.reset();
    auto failing = start(R"({"status":500})");
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->embed(EmbedQuery{"x"}).error(),
              (EmbeddingError{EmbeddingError::Kind::Rejected, "helper returned HTTP 500"}));
}

TEST_F(EmbeddingServerTest, RefusalsSendNothing) {
    auto server = start("{}");
    ASSERT_TRUE(server);
    // This is the marker embed itself passes to the body builder, in place of the short one used
    // in the body tests.
    EXPECT_EQ(server->embed(EmbedQuery{"<__media__>"}).error().detail,
              "text contains a reserved marker");
    EXPECT_FALSE(std::filesystem::exists(dir / "text.gguf.last"));
}

TEST_F(EmbeddingServerTest, StuckServerIsKilledAfterTheTimeOut) {
    // The fake accepts the work but does not reply, and the limit of one second keeps the test
    // short.
    auto server = start(R"({"hang":true})", 1);
    ASSERT_TRUE(server);
    auto r = server->embed(EmbedQuery{"x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EmbeddingError::Kind::Unavailable);
    EXPECT_TRUE(r.error().detail.starts_with("connection to inference helper failed: "))
        << r.error().detail;
    // When embed returns, the process is already gone: a timed-out server is ended, not kept for
    // another request.
    EXPECT_TRUE(server->has_exited());
}

}  // namespace
}  // namespace fennu::inference
