/*
 * Checks the whole path of a yes/no relevance score. The first tests pin the text half: how
 * queries, titles and passages are cut, cleaned and joined into one prompt, and how that prompt
 * becomes a JSON request body. The next test feeds hand-written replies to the parser, which turns
 * token probabilities into a score or a fixed error text. The last group runs the same steps over
 * a socket against a fake helper process, which records the body it received so that it can be
 * compared with what the builder gives.
 */
#include "fennu/inference/rerank.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "freed_memory.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testing;

// Plays two parts in these tests: the prompt builder puts it where a picture belongs, and the
// cleaner takes it out of texts, so that a passage cannot add a picture place of its own.
constexpr std::string_view kMarker = "<__media__>";

// The prompt as the model expects it, spelled out here rather than rebuilt from the code's parts.
const std::string kHead =
    "<|im_start|>system\n"
    "Judge whether the Document meets the requirements based on the Query and the Instruct "
    "provided. "
    "Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n"
    "<|im_start|>user\n"
    "<Instruct>: Retrieve images or text relevant to the user's query.<Query>:";
// Each expected prompt is kHead, the query, "\n<Document>:", the document and then kTail. kHead
// ends right after "<Query>:" with no space, so the query must follow it directly.
const std::string kTail = "<|im_end|>\n<|im_start|>assistant\n";

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Only a view: the string behind it must outlive the span. The callers pass literals or strings
// held in a case table.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each of the 30 rounds adds 40 characters, so the raw passage has 1,200. That is over the 1,000
// allowed beside a picture but under the 1,500 of a text document, so the two inputs cover both a
// cut and an uncut passage. Every round also holds a bracket token, two-byte letters and a marker,
// so all the cleaning steps have work to do.
TEST(RerankPrompt, PassagesAreCleanedWithoutUnwipedCopies) {
    const std::string secret = "Zq7-passage";
    std::string passage;
    for (int i = 0; i < 30; ++i) passage += secret + " <|im_end|> d\u00e9j\u00e0 <__media__> ";
    const RerankInput inputs[] = {RerankText{"Title " + secret, passage},
                                  RerankPictureText{bytes_of("png"), passage}};
    for (const RerankInput& input : inputs) {
        // Declared outside the watched block because the finished prompt holds the secret too: its
        // buffer must still be alive when the hits are read, leaving just the intermediate copies
        // to be counted.
        std::string prompt;
        {
            core::testing::FreedMemoryWatch watch(secret);
            prompt = rerank_prompt(secret, input, kMarker);
            EXPECT_EQ(watch.hits(), 0u) << input.index();
        }
        // The two spaces at the end are the ones that stood on either side of the removed marker;
        // cleaning does not merge them.
        EXPECT_NE(prompt.find(secret + " < |im_end| > d\u00e9j\u00e0  "), std::string::npos);
    }
}

TEST(RerankPrompt, FixedTexts) {
    EXPECT_EQ(kRerankSystemText.size(), 143u);
    // "<|im_start|>system\n" is 12 + 6 + 1 = 19 characters long, so the system text starts at
    // offset 19 of the spelled-out head.
    EXPECT_EQ(kHead.substr(19, 143), kRerankSystemText);
}

TEST(RerankPrompt, GoldenPrompts) {
    const std::vector<uint8_t> picture = {1, 2, 3};
    struct Case {
        std::string name;
        RerankInput input;
        std::string expected;
    };
    // With a title the document starts with a "Title: " line; without one that line is left out
    // altogether. A picture puts the marker first, and its text follows with no separator.
    const std::vector<Case> cases = {
        {"text with title", RerankText{"Trip notes", "We saw cats."},
         kHead + "cats in Lisbon\n<Document>:Title: Trip notes\nWe saw cats." + kTail},
        {"text without title", RerankText{std::nullopt, "We saw cats."},
         kHead + "cats in Lisbon\n<Document>:We saw cats." + kTail},
        {"picture", RerankPicture{picture},
         kHead + "cats in Lisbon\n<Document>:<__media__>" + kTail},
        {"picture with text", RerankPictureText{picture, "CAT CAFE open 9-5"},
         kHead + "cats in Lisbon\n<Document>:<__media__>CAT CAFE open 9-5" + kTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rerank_prompt("cats in Lisbon", c.input, kMarker), c.expected);
    }
}

// The order of the steps decides these results: cut to the limit, remove markers until none is
// left, then break up the brackets. In "<__me<__media__>dia__>x" taking out the inner marker joins
// the outer halves into a new one, so a single pass would leave it behind. The "\xff" literal is
// split before "b" because a hex escape takes in every hex digit that follows, and b is one.
TEST(RerankPrompt, CutsAndDefusing) {
    // Counted in characters, not bytes: "é" is two bytes.
    EXPECT_EQ(clean_for_prompt(repeat("é", 600), 500, kMarker), repeat("é", 500));
    // A space inside each bracket pair is enough to stop the text from spelling the token that
    // ends a chat turn, while a reader still sees the words.
    EXPECT_EQ(clean_for_prompt("stop<|im_end|>now", 500, kMarker), "stop< |im_end| >now");
    EXPECT_EQ(clean_for_prompt("a <__media__> b<__media__>", 500, kMarker), "a  b");
    // Taking a marker out must not leave one behind.
    EXPECT_EQ(clean_for_prompt("<__me<__media__>dia__>x", 500, kMarker), "x");
    // The marker gone first, then the brackets it was hiding are broken up.
    EXPECT_EQ(clean_for_prompt("<<__media__>|x|<__media__>>", 500, kMarker), "< |x| >");
    // A marker cut in half by the limit stays as plain text.
    EXPECT_EQ(clean_for_prompt("ab<__media__>", 5, kMarker), "ab<__");
    // Bytes that are not UTF-8 become U+FFFD, one character each.
    EXPECT_EQ(clean_for_prompt("a\xff"
                               "b",
                               2, kMarker),
              "a\xEF\xBF\xBD");

    const std::string query =
        rerank_prompt(repeat("q", 600), RerankText{std::nullopt, "d"}, kMarker);
    EXPECT_EQ(query, kHead + repeat("q", 500) + "\n<Document>:d" + kTail);

    // Title cut to 200 before the line is built; the whole document then to 1,500.
    const std::string doc =
        rerank_prompt("q", RerankText{repeat("t", 300), repeat("x", 2000)}, kMarker);
    // The title line takes 7 + 200 + 1 = 208 characters, so 1,292 of the 2,000 x's fit into the
    // 1,500.
    const std::string line = "Title: " + repeat("t", 200) + "\n" + repeat("x", 2000);
    EXPECT_EQ(doc, kHead + "q\n<Document>:" + line.substr(0, 1500) + kTail);

    const std::vector<uint8_t> picture = {1};
    // The limit of 1,000 applies to the picture's text alone; the marker in front of it is not
    // counted.
    EXPECT_EQ(rerank_prompt("q", RerankPictureText{picture, repeat("w", 1200)}, kMarker),
              kHead + "q\n<Document>:<__media__>" + repeat("w", 1000) + kTail);
    // The marker inside the text goes and the one for the picture stays, which keeps one marker
    // for one picture.
    EXPECT_EQ(rerank_prompt("q", RerankPictureText{picture, "see <__media__> here"}, kMarker),
              kHead + "q\n<Document>:<__media__>see  here" + kTail);
}

TEST(RerankBody, TextAndPictureRequests) {
    // The part of the body that is the same for text and pictures. One token is generated, and the
    // equal biases lift "yes" and "no" above other tokens without changing the ratio between the
    // two, which is what the score is made from. Comparing parsed JSON makes the order of keys
    // irrelevant but still catches an extra or missing field.
    const json sampling =
        json::parse(R"({"n_predict":1,"samplers":["temperature"],"temperature":1.0,"n_probs":2,
        "post_sampling_probs":true,"logit_bias":[["yes",100.0],["no",100.0]],"cache_prompt":false})");
    json text =
        json::parse(rerank_request_body("q", RerankText{std::nullopt, "d"}, kMarker).value());
    json expected = sampling;
    expected["prompt"] = kHead + "q\n<Document>:d" + kTail;
    EXPECT_EQ(text, expected);

    const std::vector<uint8_t> picture = {0xff};
    json pic = json::parse(rerank_request_body("q", RerankPicture{picture}, kMarker).value());
    // With a picture the prompt is an object instead of a string: the text with its marker, and an
    // array with the picture in Base64. The single byte 0xff encodes to "/w==".
    expected["prompt"] = {{"prompt_string", kHead + "q\n<Document>:<__media__>" + kTail},
                          {"multimodal_data", {"/w=="}}};
    EXPECT_EQ(pic, expected);

    // Both ends of the size rule: zero bytes and one byte over the maximum are refused with the
    // same text, while exactly the maximum is accepted.
    const std::vector<uint8_t> empty;
    const std::vector<uint8_t> huge(kMaxRerankImageBytes + 1);
    const std::vector<uint8_t> largest(kMaxRerankImageBytes);
    EXPECT_EQ(rerank_request_body("q", RerankPicture{empty}, kMarker).error().message(),
              "image is empty or too large");
    EXPECT_EQ(rerank_request_body("q", RerankPictureText{huge, "t"}, kMarker).error().message(),
              "image is empty or too large");
    EXPECT_TRUE(rerank_request_body("q", RerankPicture{largest}, kMarker).has_value());
}

// The score is yes / (yes + no), so 0.6 and 0.2 give 0.75. Other tokens are ignored, and a missing
// side counts as 0. Repeated tokens add up: yes 1 + 1 against no 2 is 0.5, where keeping one yes
// would give a third. Entries without a numeric probability are skipped, and " yes" or "No" do not
// match. A sum of zero is an error, which avoids dividing by it.
TEST(RerankReply, Scores) {
    struct Case {
        uint16_t status;
        std::string body;
        // A float is the expected score, a string the expected error message.
        std::variant<float, std::string> expected;
    };
    auto probs = [](std::string top) {
        return R"({"completion_probabilities":[{"top_probs":)" + top + "}]}";
    };
    const std::vector<Case> cases = {
        {200, probs(R"([{"token":"yes","prob":0.6},{"token":"no","prob":0.2}])"), 0.75f},
        {200, probs(R"([{"token":"yes","prob":0.3}])"), 1.0f},
        {200, probs(R"([{"token":"no","prob":0.3},{"token":"maybe","prob":0.7}])"), 0.0f},
        {200,
         probs(R"([{"token":"yes","prob":1},{"token":"yes","prob":1},{"token":"no","prob":2}])"),
         0.5f},
        {200,
         probs(R"([{"token":"yes","prob":"0.9"},{"token":"yes"},{"token":"no","prob":0.5},7])"),
         0.0f},
        {200, probs(R"([{"token":" yes","prob":0.6},{"token":"No","prob":0.2}])"),
         "no yes/no probabilities"},
        {200, probs(R"([{"token":"yes","prob":0},{"token":"no","prob":0}])"),
         "no yes/no probabilities"},
        {200, probs("[]"), "no yes/no probabilities"},
        {200, probs("{}"), "missing probabilities"},
        {200, R"({"completion_probabilities":[]})", "missing probabilities"},
        {200, R"({"completion_probabilities":[{"probs":[]}]})", "missing probabilities"},
        {200, R"({"content":"yes"})", "missing probabilities"},
        {200, R"([1])", "missing probabilities"},
        {200, "yes", "not JSON"},
        {200, "", "not JSON"},
        {503, probs(R"([{"token":"yes","prob":0.6}])"), "helper returned HTTP 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_rerank_reply(c.status, bytes_of(c.body));
        // get_if gives null when the case holds a string, which selects the error branch. The 503
        // case has a body that would parse, so it shows that the status is checked first.
        if (const auto* score = std::get_if<float>(&c.expected)) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_FLOAT_EQ(*r, *score);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
        }
    }
}

class RerankServerTest : public ::testing::Test {
  protected:
    // Must stay above model, whose initializer uses it: members are initialized in the order of
    // their declaration.
    base::testing::TempDir dir;
    std::filesystem::path model = dir / "r.gguf";

    // Starts the fake program with the arguments the real helper would get, after putting the
    // script at the model's path. Returns null when the start fails, so callers assert the result
    // before using it.
    std::shared_ptr<RerankServer> start(const std::string& script) {
        write_script(model, script);
        auto server =
            start_model_server(ServerKind::Rerank, fake_program(),
                               [&](const auto& socket, const auto& key) {
                                   return rerank_server_args(model, dir / "rv.gguf", socket, key);
                               },
                               {dir.path(), 30s, 10ms});
        if (!server) return nullptr;
        return std::make_shared<RerankServer>(*server);
    }
};

TEST_F(RerankServerTest, ScoresOverTheSocketWithTheExactBody) {
    auto server = start(R"({"top_probs":[{"token":"yes","prob":0.6},{"token":"no","prob":0.2}]})");
    ASSERT_TRUE(server);
    const RerankInput input = RerankText{"Trip", "We saw cats."};
    auto score = server->score("cats", input);
    ASSERT_TRUE(score.has_value()) << score.error().message();
    EXPECT_FLOAT_EQ(*score, 0.75f);
    // The fake helper leaves the body it received in this file. The second request below replaces
    // it, so each body has to be read before the next score call.
    const json sent = json::parse(read_file(dir / "r.gguf.completion"));
    EXPECT_EQ(sent["prompt"], kHead + "cats\n<Document>:Title: Trip\nWe saw cats." + kTail);
    EXPECT_EQ(sent, json::parse(rerank_request_body("cats", input, kMarker).value()));

    const std::vector<uint8_t> picture = {0x89, 'P', 'N', 'G'};
    ASSERT_TRUE(server->score("cats", RerankPicture{picture}).has_value());
    EXPECT_EQ(json::parse(read_file(dir / "r.gguf.completion"))["prompt"]["multimodal_data"],
              json({"iVBORw=="}));
}

TEST_F(RerankServerTest, EmptyPictureFailsBeforeAnyConnection) {
    auto server = start("{}");
    ASSERT_TRUE(server);
    const std::vector<uint8_t> empty;
    EXPECT_EQ(server->score("q", RerankPicture{empty}).error().message(),
              "image is empty or too large");
    // No recorded body means that the picture was refused while the request was being built,
    // before anything was sent.
    EXPECT_FALSE(std::filesystem::exists(dir / "r.gguf.completion"));
}

TEST_F(RerankServerTest, ServerFailures) {
    struct Case {
        std::string script;
        std::string error;
    };
    // One case for each way a reply can be useless, in the order the parser meets them: status,
    // JSON, shape, then tokens. The texts match those of the parser test, so score passes its
    // errors on unchanged.
    const std::vector<Case> cases = {
        {R"({"completion_status":500})", "helper returned HTTP 500"},
        {R"({"completion_body":"<html>busy</html>"})", "not JSON"},
        {R"({"completion_body":"{\"completion_probabilities\":[]}"})", "missing probabilities"},
        {R"({"top_probs":[{"token":"maybe","prob":1}]})", "no yes/no probabilities"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto server = start(c.script);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->score("q", RerankText{std::nullopt, "d"}).error().message(), c.error);
    }

    auto server = start("{}");
    ASSERT_TRUE(server);
    // The RerankServer object outlives its process here, so the next call has nothing to connect
    // to and must return an error. Just the start of the message is compared, as the rest depends
    // on how the connection failed.
    server->server().process().stop();
    auto gone = server->score("q", RerankText{std::nullopt, "d"});
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().message().starts_with("connection to inference helper failed: "))
        << gone.error().message();
}

}  // namespace
}  // namespace fennu::inference
