/*
 * Checks the chat half of the inference library in two layers: pure functions that build a request
 * body, defuse tags and parse event bytes, then whole calls through a ChatServer that talks to a
 * fake answer server. The fixture starts the fake with a JSON script that sets its replies and
 * reads what was sent from files the fake leaves beside the model path. Those files outlive a
 * server within one test, so a test that starts a second one must remove a file before checking
 * that nothing was sent. Cancellation runs through a shared flag that a piece callback or another
 * thread may set while a call is under way.
 */
#include "fennu/inference/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "answer_fake.hpp"
#include "chat_events.hpp"
#include "fennu/inference/answer_model.hpp"
#include "freed_memory.hpp"

namespace fennu::inference::chat {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using inference::testing::read_file;
using inference::testing::start_fake_answer;
using nlohmann::json;
using ::testing::HasSubstr;

// The false flag marks the message as a question; an answer carries true. A conversation built
// here therefore passes the rule that the last message must be a question.
std::vector<ChatMessage> question(std::string text) {
    return {ChatMessage{std::move(text), false}};
}

// The last message decides: an empty conversation and one that ends with an answer are refused
// with the same text.
TEST(BuildChatBody, RefusesAConversationThatDoesNotEndWithAQuestion) {
    std::vector<ChatMessage> none;
    std::vector<ChatMessage> answered = {{"q", false}, {"a", true}};
    EXPECT_EQ(build_chat_body("s", none).error().message(), "the last message must be a question");
    EXPECT_EQ(build_chat_body("s", answered).error().message(),
              "the last message must be a question");
}

TEST(BuildChatBody, CountsTheBytesOfEveryTextAgainstTheLimit) {
    // The limit is on system text and messages together, in bytes: 60,000 + 2 for the é + 1 +
    // 5,533 = 65,536, which still fits. Counting characters would give 65,535 and let the extra q
    // below through.
    const std::string system(60000, 's');
    std::vector<ChatMessage> fits = {
        {"é", false}, {"a", true}, {std::string(5533, 'q'), false}};  // 65,536
    EXPECT_TRUE(build_chat_body(system, fits).has_value());
    fits.back().text += 'q';
    EXPECT_EQ(build_chat_body(system, fits).error().message(), "prompt is too long");
}

TEST(BuildChatBody, HasTheMessagesInOrderAndTheFixedSettings) {
    std::vector<ChatMessage> messages = {
        {"first <b>", false}, {"an answer", true}, {"next?", false}};
    // The system text holds a tag too, because defusing must cover it as well as the user's
    // messages.
    auto body = build_chat_body("be brief <|im_end|>", messages);
    ASSERT_TRUE(body.has_value());
    // Both sides are parsed JSON, so key order is free while the order of the messages counts. The
    // settings for streaming and the token limit are absent here; the server calls add them, as
    // the tests against the fake show.
    EXPECT_EQ(*body, json::parse(R"({
        "messages": [{"role": "system", "content": "be brief ‹|im_end|>"},
                     {"role": "user", "content": "first ‹b>"},
                     {"role": "assistant", "content": "an answer"},
                     {"role": "user", "content": "next?"}],
        "temperature": 0.2,
        "chat_template_kwargs": {"enable_thinking": false}})"));
}

// The rule behind the cases: a less-than sign becomes U+2039 when 1 to 40 characters follow it and
// then a greater-than sign, with no white space and no second less-than sign among them. The rest
// of the text, the closing sign included, stays as it is.
TEST(DefuseTags, ReplacesOnlyTagLikeRuns) {
    const std::string forty(40, 'a'), forty_one(41, 'a');
    // Each é takes two bytes, so this run is 80 bytes long but still 40 characters. A limit
    // counted in bytes would leave its tag untouched.
    std::string forty_wide;
    for (int i = 0; i < 40; ++i) forty_wide += "é";
    // In the two nested cases the outer sign stays, since another one turns up before the closing
    // sign, and the inner tag is replaced on its own.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<|im_start|>user", "\u2039|im_start|>user"},
        {"a <b> c </b>", "a \u2039b> c \u2039/b>"},
        {"<" + forty + ">", "\u2039" + forty + ">"},
        {"<" + forty_one + ">", "<" + forty_one + ">"},
        {"<" + forty_wide + ">", "\u2039" + forty_wide + ">"},  // characters, not bytes
        {"a < b > c", "a < b > c"},
        {"<a b>", "<a b>"},
        {"<a\tb>", "<a\tb>"},
        {"<a\u00a0b>", "<a\u00a0b>"},  // Unicode white space
        {"<a\u3000b>", "<a\u3000b>"},
        {"<>", "<>"},
        {"<unclosed", "<unclosed"},
        {"x <", "x <"},
        {"<<b>", "<\u2039b>"},
        {"<a<b>>", "<a\u2039b>>"},
        {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
        {"no tags, ünïcode", "no tags, ünïcode"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(defuse_tags(in), out) << in;
}

// A stream with everything the reader must skip, multi-byte characters and a late event.
const std::string kStream =
    ": keep-alive comment\r\n"
    "event: message\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null},\"finish_reason\":null}]}"
    "\n\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"Grüße \"},\"finish_reason\":null}]}\r\n\r\n"
    "data: not json\n\n"
    "data: {\"choices\":[]}\n\n"
    "data: {\"choices\":{\"delta\":{\"content\":\"not a list\"}}}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"😀€\"}}]}   \n\n"
    "  data: {\"choices\":[{\"delta\":{\"content\":\"indented\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\" end\"},\"finish_reason\":\"length\"}]}\n\n"
    "data: [DONE]\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n";
// What must survive of the stream above: the data lines without a space after the colon, with
// spaces at the end or with a CRLF ending count, while the indented data line does not. Null and
// empty contents give no piece, and the text after [DONE] is ignored.
const std::vector<std::string> kStreamPieces = {"Grüße ", "😀€", " end"};

// The last answer is that of the final part alone, so a test of it also shows whether an earlier
// Stop was remembered.
struct Fed {
    std::vector<std::string> pieces;
    bool cut_short = false;
    SinkAnswer last = SinkAnswer::GoOn;
};

// Hands the parts in order to one ChatEvents, which carries an unfinished line from call to call.
// The loop goes on after a Stop on purpose: the parser itself has to refuse whatever comes later.
Fed feed(const std::vector<std::string_view>& parts) {
    Fed fed;
    ChatEvents events;
    for (auto part : parts)
        fed.last =
            parse_chat_events(events, {reinterpret_cast<const uint8_t*>(part.data()), part.size()},
                              [&](std::string_view p) {
                                  fed.pieces.emplace_back(p);
                                  return true;
                              });
    fed.cut_short = events.cut_short;
    return fed;
}

TEST(ParseChatEvents, AnySplitOfTheStreamGivesTheSamePieces) {
    const std::string_view all = kStream;
    // Runs up to and including the full size, so either part may be empty. The cuts also fall
    // between CR and LF and inside the multi-byte characters, whose bytes must be joined again
    // before they are decoded.
    for (std::size_t at = 0; at <= all.size(); ++at) {
        Fed fed = feed({all.substr(0, at), all.substr(at)});
        ASSERT_EQ(fed.pieces, kStreamPieces) << "split at " << at;
        EXPECT_TRUE(fed.cut_short);
        // When the cut lies after [DONE], the second call brings nothing useful or nothing at all,
        // and must still answer Stop.
        EXPECT_EQ(fed.last, SinkAnswer::Stop);
    }
    std::vector<std::string_view> bytes;
    // One byte per call is the hardest split: no line arrives whole, so the whole text has to pass
    // through the buffer kept in ChatEvents.
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    EXPECT_EQ(feed(bytes).pieces, kStreamPieces);
}

// A buffer that grows by moving to a larger block would release the old one with answer text still
// in it. The test demands that such a block is wiped before it is freed.
TEST(ParseChatEvents, ALineGrowingAcrossPiecesLeavesNoUnwipedCopy) {
    const std::string secret = "Zq7-answer";
    // The long id comes after the answer text to force growth once the secret is already held. The
    // secret ends at byte 49 of 462, so 413 more bytes are appended behind it.
    const std::string line = R"(data: {"choices":[{"delta":{"content":")" + secret +
                             R"("}}],"id":")" + std::string(400, 'x') + R"("})";
    ChatEvents events;
    std::vector<std::string> got;
    auto keep = [&](std::string_view p) {
        got.emplace_back(p);
        return true;
    };
    auto bytes = [](std::string_view s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    {
        // The watch lives only while the line is still incomplete. Parsing the finished line and
        // copying the piece into got happen after this scope and are not part of the check.
        core::testing::FreedMemoryWatch watch(secret);
        // Steps of 7 bytes cut the 10-byte secret in two, and 66 calls deliver the 462 bytes. No
        // newline is among them, so each call answers GoOn and hands nothing to the callback.
        for (std::size_t at = 0; at < line.size(); at += 7)
            EXPECT_EQ(parse_chat_events(events, bytes(std::string_view(line).substr(at, 7)), keep),
                      SinkAnswer::GoOn);
        EXPECT_EQ(watch.hits(), 0u);
    }
    // The newline completes the buffered line, and now the piece comes out. This proves that the
    // secret really was held during the watch.
    EXPECT_EQ(parse_chat_events(events, bytes("\n\n"), keep), SinkAnswer::GoOn);
    EXPECT_EQ(got, std::vector<std::string>{secret});
}

// The comparison is exact and case-sensitive, and a reason that is a number or null is tolerated
// instead of ending the reading.
TEST(ParseChatEvents, OnlyALengthFinishCutsShort) {
    const std::vector<std::pair<std::string, bool>> cases = {{R"("length")", true},
                                                             {R"("stop")", false},
                                                             {"null", false},
                                                             {R"("LENGTH")", false},
                                                             {"5", false}};
    for (const auto& [reason, cut] : cases) {
        std::string event =
            R"(data: {"choices":[{"delta":{},"finish_reason":)" + reason + "}]}\n\n";
        EXPECT_EQ(feed({event}).cut_short, cut) << reason;
    }
    // An event without a finish_reason key must leave cut_short false as well.
    EXPECT_FALSE(feed({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}).cut_short);
}

TEST(ParseChatEvents, AnErrorEventEndsTheReadingWithItsMessage) {
    // The message is taken when the error is an object with one. An object without it, or a plain
    // string in place of the object, falls back to a fixed text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":{"code":500,"message":"bad output","type":"server_error"}})", "bad output"},
        {R"({"error":{"code":500}})", "unknown error"},
        {R"({"error":"plain"})", "unknown error"},
    };
    for (const auto& [data, message] : cases) {
        ChatEvents events;
        std::vector<std::string> got;
        const std::string stream =
            "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
            "data: " +
            data +
            "\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n";
        EXPECT_EQ(parse_chat_events(
                      events, {reinterpret_cast<const uint8_t*>(stream.data()), stream.size()},
                      [&](std::string_view p) {
                          got.emplace_back(p);
                          return true;
                      }),
                  SinkAnswer::Stop)
            << data;
        // The text lands in events.error, which is how a caller tells this Stop from that of
        // [DONE]. The piece before the error was already handed on; the one after it is not read.
        EXPECT_EQ(events.error, message) << data;
        EXPECT_EQ(got, std::vector<std::string>{"a"}) << data;
    }
}

TEST(ParseChatEvents, CallbackStopEndsTheReadingAndInvalidBytesAreReplaced) {
    // The lines end with a single newline: a data line is handled as soon as it ends, without
    // waiting for the blank line that closes an event. The byte 0xff cannot occur in UTF-8, so
    // U+FFFD takes its place before the callback sees the text.
    std::string two =
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n";
    ChatEvents events;
    std::vector<std::string> got;
    auto stop_at_once = [&](std::string_view p) {
        got.emplace_back(p);
        return false;
    };
    auto bytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(parse_chat_events(events, bytes(two), stop_at_once), SinkAnswer::Stop);
    // The same bytes again: a Stop asked for by the callback is remembered in events, so the
    // second call hands on nothing and got keeps its one piece.
    EXPECT_EQ(parse_chat_events(events, bytes(two), stop_at_once), SinkAnswer::Stop);
    EXPECT_EQ(got, (std::vector<std::string>{"a\uFFFD"}));
    // A line still waiting for its end hands nothing on.
    EXPECT_TRUE(feed({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"}).pieces.empty());
}

// Against the fake server: the requests as sent and the replies as read.
class ChatServerTest : public ::testing::Test {
  protected:
    // Must stay declared before model, whose initializer uses it; members are initialized in the
    // order of declaration.
    base::testing::TempDir dir;
    std::filesystem::path model = dir / "answer.gguf";

    ChatServer start(const std::string& script) {
        auto server = start_fake_answer(model, script);
        if (!server) ADD_FAILURE() << server.error().message();
        return ChatServer(*server);
    }
    // The fake writes the body of a request to a file named after the model and the endpoint, so
    // the file's absence shows that no such request arrived.
    bool was_sent(const std::string& endpoint) {
        return std::filesystem::exists(model.string() + "." + endpoint);
    }
    json sent(const std::string& endpoint) {
        return json::parse(read_file(model.string() + "." + endpoint));
    }

    struct Streamed {
        StreamOutcome outcome;
        std::vector<std::string> pieces;
    };
    // Runs one streamed chat with the fixed system text "system" and a limit of 600 tokens. The
    // default flag is made anew for each call, so a cancel cannot leak into the next one. The hook
    // on_first runs after the first piece is stored, which lets a test act in the middle of a
    // stream.
    Streamed stream(const ChatServer& server, std::vector<ChatMessage> messages,
                    CancelFlag cancel = new_cancel_flag(), std::function<void()> on_first = {}) {
        Streamed s;
        auto callback = answer_piece_callback(cancel, [&](std::string_view p) {
            s.pieces.emplace_back(p);
            if (s.pieces.size() == 1 && on_first) on_first();
        });
        s.outcome = server.stream_chat("system", messages, 600, cancel, callback);
        return s;
    }
};

TEST_F(ChatServerTest, CountsTheTokensOfTheTemplatedPrompt) {
    auto server = start("{}");
    auto count = server.count_prompt_tokens("sys", question("what <b>?"));
    ASSERT_TRUE(count.has_value()) << count.error().message();
    // The im_start and im_end tags come from the template and stay intact, while the tag typed by
    // the user arrives defused. That difference keeps user text from opening a turn of its own.
    const std::string prompt =
        "<|im_start|>system\nsys<|im_end|>\n<|im_start|>user\nwhat "
        "\u2039b>?<|im_end|>\n<|im_start|>assistant\n";
    EXPECT_EQ(*count, prompt.size());  // the fake gives one token per byte
    json templ = sent("apply-template");
    // The template request shares its body with the chat request but asks for no stream and
    // carries no token limit.
    EXPECT_EQ(templ["stream"], false);
    EXPECT_FALSE(templ.contains("max_tokens"));
    EXPECT_EQ(templ["messages"][1]["content"], "what \u2039b>?");
    // The tokenizer gets the template's result word for word, so the count covers the turn markers
    // and not just the users' texts.
    EXPECT_EQ(sent("tokenize"), (json{{"content", prompt}, {"add_special", true}}));
}

TEST_F(ChatServerTest, TemplatedPromptLimitIsCheckedBeforeTokenizing) {
    // The script sets the size of the templated prompt. With one token per byte, 131,072 bytes
    // give 131,072 tokens, and this exact limit is still accepted.
    auto at_limit = start(R"({"prompt_bytes": 131072})");
    EXPECT_EQ(at_limit.count_prompt_tokens("s", question("q")).value(), 131072u);
    // Both servers use the same model path, so the file left by the first call would make the last
    // check fail.
    std::filesystem::remove(model.string() + ".tokenize");
    auto over = start(R"({"prompt_bytes": 131073})");
    EXPECT_EQ(over.count_prompt_tokens("s", question("q")).error(),
              InferenceError::answer_failed("text is too long"));
    EXPECT_FALSE(was_sent("tokenize"));
}

TEST_F(ChatServerTest, ConversationOverTheLimitMakesNoRequest) {
    auto server = start("{}");
    const std::string system(60000, 's');
    // 60,000 + 5,537 = 65,537 bytes, one over the limit. The streamed call below puts the same
    // bytes into the question and adds the 6 of its own system text.
    EXPECT_EQ(
        server.count_prompt_tokens(system, question(std::string(5537, 'q'))).error().message(),
        "the answer model failed: prompt is too long");
    EXPECT_EQ(stream(server, question(system + std::string(5537, 'q'))).outcome.failure_text(),
              "the answer model failed: prompt is too long");
    EXPECT_FALSE(was_sent("apply-template"));
    EXPECT_FALSE(was_sent("chat"));
    // One byte less makes exactly 65,536 and goes through. It comes after the file checks because
    // it does send a request.
    EXPECT_TRUE(server.count_prompt_tokens(system, question(std::string(5536, 'q'))).has_value());
}

TEST_F(ChatServerTest, BadTokenCountRepliesAreFailures) {
    // Counting takes two requests, first the template and then the tokens, and a fault in either
    // must end as an answer_failed error with its own text. The broken reply ends after 11
    // characters, hence the parser's column 12. Negative and fractional tokens are refused
    // although they are numbers.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"chat_status": 500})", "helper returned HTTP 500"},
        {R"({"template_reply": "{\"prompt\": "})",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal at line 1 column 12"},
        {R"({"template_reply": "[\"prompt\"]"})", "malformed reply"},
        {R"({"template_reply": "{\"prompt\": 5}"})", "malformed template"},
        {R"({"tokenize_reply": "\"tokens\""})", "malformed reply"},
        {R"({"tokenize_reply": "{\"tokens\": \"1 2\"}"})", "malformed tokens"},
        {R"({"tokenize_reply": "{\"tokens\": [1, -1]}"})", "malformed tokens"},
        {R"({"tokenize_reply": "{\"tokens\": [1, 2.5]}"})", "malformed tokens"},
        {R"({"tokenize_reply": "{\"count\": 2}"})", "malformed tokens"},
    };
    for (const auto& [script, text] : cases) {
        auto server = start(script);
        EXPECT_EQ(server.count_prompt_tokens("s", question("q")).error(),
                  InferenceError::answer_failed(text))
            << script;
    }
    // An empty list is a valid reply and counts as zero tokens, not as a failure.
    auto empty = start(R"({"tokenize_reply": "{\"tokens\": []}"})");
    EXPECT_EQ(empty.count_prompt_tokens("s", question("q")).value(), 0u);
}

TEST_F(ChatServerTest, StreamsPiecesSplitAcrossReadsIntact) {
    auto server = start(R"({"pieces": ["Gr", "üße", " 😀", "€ ", "done"]})");
    auto s = stream(server, {{"q1", false}, {"a1", true}, {"q2", false}});
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Finished) << s.outcome.failure_text();
    EXPECT_FALSE(s.outcome.cut_short);
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"Gr", "üße", " 😀", "€ ", "done"}));
    json body = sent("chat");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["max_tokens"], 600);
    // The three messages of the call plus the system text, which is sent as a message of its own.
    EXPECT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["temperature"], 0.2);
}

TEST_F(ChatServerTest, HowTheStreamEnds) {
    // Reaching the token limit is a normal end: the kind is Finished, and cut_short alone tells
    // that the answer is incomplete.
    auto cut = start(R"({"finish_reason": "length"})");
    auto s = stream(cut, question("q"));
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Finished);
    EXPECT_TRUE(s.outcome.cut_short);

    // A connection that closes without [DONE] also counts as finished, and the pieces read so far
    // stand.
    auto closed = start(R"({"no_done": true, "pieces": ["a", "b"]})");
    s = stream(closed, question("q"));
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Finished) << s.outcome.failure_text();
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"a", "b"}));

    auto late = start(R"({"pieces": ["a"], "after_done": ["late"]})");
    EXPECT_EQ(stream(late, question("q")).pieces, (std::vector<std::string>{"a"}));

    // The server gives up part-way with an error event: what came before is no whole answer.
    auto broke = start(R"({"pieces": ["a", "b"], "error_event": "model output is no text"})");
    s = stream(broke, question("q"));
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Failed);
    EXPECT_EQ(s.outcome.failure_text(),
              "the answer model failed: helper reported an error: model output is no text");
    // The pieces went to the callback before the error came, so a caller must look at the outcome
    // before it keeps them as an answer.
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"a", "b"}));

    auto refused = start(R"({"chat_status": 503})");
    s = stream(refused, question("q"));
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Failed);
    EXPECT_EQ(s.outcome.failure_text(), "the answer model failed: helper returned HTTP 503");
    EXPECT_TRUE(s.pieces.empty());

    // 4 MiB and a little more of answer text.
    auto big = start(R"({"pieces": [")" + std::string(65536, 'x') +
                     R"("], "repeat": 65, "chunk_pause_ms": 0, "chunk_bytes": 65536})");
    // 65 pieces of 65,536 bytes make 4,259,840, one piece above 4 MiB (4,194,304). The reading
    // must fail instead of taking in text without bound.
    s = stream(big, question("q"));
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Failed);
    EXPECT_THAT(s.outcome.failure_text(), HasSubstr("response too large"));
}

TEST_F(ChatServerTest, CancelBeforeTheCallMakesNoConnection) {
    auto server = start("{}");
    // Copies of the flag share one state: the test sets it through its own copy, and the call sees
    // it through another.
    auto cancel = new_cancel_flag();
    cancel->store(true);
    auto s = stream(server, question("q"), cancel);
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Cancelled);
    EXPECT_FALSE(was_sent("chat"));
    // Also before the conversation is checked.
    EXPECT_EQ(stream(server, {}, cancel).outcome.kind, StreamOutcome::Kind::Cancelled);
}

TEST_F(ChatServerTest, CancelDuringTheStreamStopsAfterTheCurrentPiece) {
    auto server = start(R"({"pieces": ["one", "two", "three"]})");
    auto cancel = new_cancel_flag();
    auto s = stream(server, question("q"), cancel, [&] { cancel->store(true); });
    // A cancel after the first piece ends as Finished with the partial text, unlike one that comes
    // before any piece, which ends as Cancelled.
    EXPECT_EQ(s.outcome.kind, StreamOutcome::Kind::Finished);
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"one"}));
}

// On a processor a long prompt takes the server tens of seconds to read before anything comes
// back: Stop must not wait for it. The request is closed, which the server sees.
TEST_F(ChatServerTest, CancelWhileTheServerReadsThePromptClosesTheRequest) {
    struct Case {
        std::string request;  // as the server logs it
        // Makes the call and tells whether it ended as a cancel should. The token count has no
        // kind for this, so an error of any sort is accepted there.
        std::function<bool(const ChatServer&, const CancelFlag&)> cancelled;
    };
    const std::vector<Case> cases = {
        {"POST /v1/chat/completions",
         [&](const ChatServer& server, const CancelFlag& cancel) {
             return stream(server, question("q"), cancel).outcome.kind ==
                    StreamOutcome::Kind::Cancelled;
         }},
        {"POST /apply-template",
         [](const ChatServer& server, const CancelFlag& cancel) {
             return !server.count_prompt_tokens("s", question("q"), cancel).has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // The log of the previous case already holds the line about the closed request, and would
        // satisfy the wait below too early.
        std::filesystem::remove(model.string() + ".log");
        // The pause is ten minutes, far beyond the waits here, so a call that returns soon can
        // only have been ended by the flag or by a failure.
        auto server = start(R"({"prompt_pause_ms": 600000})");
        auto cancel = new_cancel_flag();
        // The flag is set only after the log shows the request, otherwise the call might be
        // cancelled before it connects and the test would prove nothing. The 20-second deadline
        // sets it in any case, so the call below is not left waiting.
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (read_file(model.string() + ".log").find(c.request) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            cancel->store(true);
        });
        EXPECT_TRUE(c.cancelled(server, cancel));
        // The thread refers to locals of this loop and must end before they do; destroying a
        // std::thread that is still joinable would also terminate the program.
        stopper.join();
        // The server notices the closed connection in its own time, after the call has returned,
        // so its log line has to be waited for too.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (read_file(model.string() + ".log").find("left while reading") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_THAT(read_file(model.string() + ".log"), HasSubstr("left while reading"));
    }
}

TEST_F(ChatServerTest, RefusedConversationsMakeNoConnection) {
    auto server = start("{}");
    std::vector<ChatMessage> answered = {{"q", false}, {"a", true}};
    // The same rule as in the body tests, here with the prefix that the server calls put before
    // the reason. Both calls check the conversation before they connect.
    EXPECT_EQ(stream(server, answered).outcome.failure_text(),
              "the answer model failed: the last message must be a question");
    EXPECT_EQ(server.count_prompt_tokens("s", answered).error(),
              InferenceError::answer_failed("the last message must be a question"));
    EXPECT_FALSE(was_sent("chat"));
    EXPECT_FALSE(was_sent("apply-template"));
}

}  // namespace
}  // namespace fennu::inference::chat
