/*
 * Checks the HTTP client used over a Unix socket at three levels. Whole replies go through the
 * parser as byte strings, cut-up bodies go through the chunk decoder, whose mode, cap and progress
 * live in one object across calls, and complete exchanges run against a scripted server on a
 * socket in a temporary folder. The socket tests cover the call that collects a whole reply and
 * the one that hands body pieces to a sink. Tests that need a second server on the same path
 * remove the socket file first.
 */
#include "http.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "test_support.hpp"

namespace fennu::inference {
namespace {

using testing::ScriptedServer;

// A view, not a copy: the text must outlive the call that reads it. Passing a temporary string
// works because it lives to the end of the full expression.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

struct ParseCase {
    const char* name;
    std::string reply;
    std::string body;   // expected body when error is empty
    std::string error;  // expected error text
};

TEST(ParseHttpResponse, TableOfReplies) {
    // When both headers are present chunked framing wins: a Content-Length of 1 still gives all of
    // abc. An identity encoding leaves the length in charge. Sizes are hexadecimal, so 1A is 26
    // bytes, and 10000000000000000 is 2 to the power 64, one more than 64 bits hold. The closing 0
    // line needs no blank line after it here, but a chunk without its own line end is refused.
    const std::vector<ParseCase> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc", ""},
        {"plus length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n12345", "12345", ""},
        {"letters length ignored", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz", "xyz", ""},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", ""},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "",
         "body shorter than content-length"},
        {"gzip, Chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, ChUnKeD\r\nContent-Length: "
         "1\r\n\r\n3\r\nabc\r\n0\r\n",
         "abc", ""},
        {"identity with length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nabc", "ab",
         ""},
        {"extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;x=y\r\n" + std::string(26, 'z') +
             "\r\n0\r\n",
         std::string(26, 'z'), ""},
        {"bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\na\r\n0\r\n", "",
         "chunk size value"},
        {"lone sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", "",
         "chunk size value"},
        {"overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         "", "chunk size value"},
        {"size not utf8", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xff\r\n", "",
         "chunk size encoding"},
        {"cut in chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "",
         "chunk shorter than declared"},
        {"no terminator", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", "",
         "missing chunk terminator"},
        {"no size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "",
         "chunk size line"},
        {"truncated head", "HTTP/1.1 200 OK\r\nContent-Len", "", "truncated headers"},
        {"garbage head", "hello\r\n\r\n", "", "invalid headers"},
        {"bad field", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "", "invalid headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_http_response(bytes_of(c.reply));
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(text_of(r->body), c.body);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().detail(), c.error);
        }
    }
}

TEST(ParseHttpResponse, AtMost32HeaderFields) {
    auto with_fields = [](int n) {
        std::string s = "HTTP/1.1 500 Oops\r\n";
        for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    };
    auto ok = parse_http_response(bytes_of(with_fields(32)));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 500);
    EXPECT_EQ(parse_http_response(bytes_of(with_fields(33))).error().detail(), "invalid headers");
}

TEST(ChunkDecoder, ChunkedBodySplitAtEveryPointDecodesIntact) {
    const std::string body = "4\r\nwiki\r\n1a;ext\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
    // Cuts the body into three pieces at a and b. The first cut visits each position and the
    // second steps by three. Pieces can be empty, as at a = 0, so the decoder must accept empty
    // input and resume inside a size line, an extension, the data or a line end.
    for (std::size_t a = 0; a <= body.size(); ++a) {
        for (std::size_t b = a; b <= body.size(); b += 3) {
            ChunkDecoder d;
            d.mode = ChunkDecoder::Mode::SizeLine;
            d.cap = 1000;
            std::vector<uint8_t> out;
            for (auto piece :
                 {std::string_view(body).substr(0, a), std::string_view(body).substr(a, b - a),
                  std::string_view(body).substr(b)}) {
                ASSERT_TRUE(decode_chunk_stream(d, bytes_of(piece), out).has_value())
                    << a << "/" << b;
            }
            EXPECT_EQ(d.mode, ChunkDecoder::Mode::Done);
            EXPECT_EQ(text_of(out), "wikiabcdefghijklmnopqrstuvwxyz") << a << "/" << b;
        }
    }
}

TEST(ChunkDecoder, CapsAndLongSizeLines) {
    ChunkDecoder d;
    d.mode = ChunkDecoder::Mode::Identity;
    d.cap = 4;
    std::vector<uint8_t> out;
    // Four bytes fill the cap of 4 exactly and pass. The count carries over between calls, so one
    // more byte is refused.
    EXPECT_TRUE(decode_chunk_stream(d, bytes_of("abcd"), out).has_value());
    EXPECT_EQ(decode_chunk_stream(d, bytes_of("e"), out).error().detail(), "response too large");

    ChunkDecoder s;
    s.mode = ChunkDecoder::Mode::SizeLine;
    s.cap = 100;
    // A size line may reach 1024 bytes without its line end; one digit more is an error. Without
    // that bound an endless run of zeros would never reach the body cap.
    EXPECT_TRUE(decode_chunk_stream(s, bytes_of(std::string(1024, '0')), out).has_value());
    EXPECT_EQ(decode_chunk_stream(s, bytes_of("0"), out).error().detail(), "chunk size line");
}

class HttpClient : public ::testing::Test {
  protected:
    base::testing::TempDir dir;
    std::filesystem::path sock = dir / "s";
};

TEST_F(HttpClient, SendsTheExactRequestAndReadsTheReply) {
    // The script is cut between the CR and LF of the size line, so the client has to join what it
    // reads before parsing.
    ScriptedServer server(
        sock, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nabc\r\n0\r\n"});
    // 15 bytes, which the Content-Length below must match.
    std::string body = R"({"content":"x"})";
    auto r = http_request(sock.string(), "POST", "/embedding", "tok", bytes_of(body), 5);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(text_of(r->body), "abc");
    EXPECT_EQ(server.request(),
              "POST /embedding HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\n"
              "Content-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n" +
                  body);
}

TEST_F(HttpClient, GetWithoutBodySendsZeroLength) {
    ScriptedServer server(sock, {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"});
    auto r = http_request(sock.string(), "GET", "/health", "t", std::nullopt, 5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(server.request().find("Content-Type: application/json\r\nContent-Length: 0\r\n"),
              std::string::npos);
}

TEST_F(HttpClient, WholeReplyCapIsEightMebibytes) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // The cap covers head and body together, so the largest body is kMaxReplyBytes less the 19
    // bytes of this head. The second server below sends one byte more and is refused.
    std::string exact = head + std::string(kMaxReplyBytes - head.size(), 'a');
    {
        ScriptedServer server(sock, {exact});
        auto r = http_request(sock.string(), "GET", "/x", "t", std::nullopt, 5);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->body.size(), kMaxReplyBytes - head.size());
    }
    std::filesystem::remove(sock);
    ScriptedServer server(sock, {exact + "a"});
    auto r = http_request(sock.string(), "GET", "/x", "t", std::nullopt, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "malformed response from inference helper: response too large");
}

TEST_F(HttpClient, SilentServerTimesOutAsConnectFailure) {
    // The server says nothing, so the one-second limit passed below ends the wait. The failure has
    // the Connect kind, and is_timeout marks it as a timeout.
    ScriptedServer server(sock, {}, /*silent=*/true);
    auto r = http_request(sock.string(), "GET", "/health", "t", std::nullopt, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), InferenceError::Kind::Connect);
    EXPECT_TRUE(r.error().is_timeout());
}

TEST_F(HttpClient, SocketPathRules) {
    // The explicit length 3 keeps the null byte, where a plain C string would end.
    auto zero = connect_helper_socket(std::string("a\0b", 3), 1);
    EXPECT_EQ(zero.error().message, "paths must not contain interior null bytes");
    auto longer = connect_helper_socket(std::string(104, 'a'), 1);
    EXPECT_EQ(longer.error().message, "path must be shorter than SUN_LEN");
    auto missing = http_request((dir / "none").string(), "GET", "/", "t", std::nullopt, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), InferenceError::Kind::Connect);
}

TEST_F(HttpClient, PeerMustBeTheExpectedProcess) {
    {
        // The scripted server lives in this test process, so the peer's process id is our own and
        // getpid() + 1 cannot match.
        ScriptedServer server(sock, {"HTTP/1.1 200 OK\r\n\r\n"});
        EXPECT_TRUE(http_request(sock.string(), "GET", "/health", "t", std::nullopt, 5, ::getpid())
                        .has_value());
    }
    std::filesystem::remove(sock);
    ScriptedServer server(sock, {}, /*silent=*/true);
    auto r = http_request(sock.string(), "GET", "/health", "t", std::nullopt, 5, ::getpid() + 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os().os_error, EACCES);
}

TEST_F(HttpClient, StreamDecodesPiecesAndReportsEarlyClose) {
    {
        // The first chunk size is 10, hexadecimal for 16, split between two pieces. The sink may
        // get the data in several calls, so it appends.
        ScriptedServer server(sock, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
                                     "0\r\n0123456789abcdef\r\n", "2\r\nxy\r\n0\r\n\r\n"});
        std::string got;
        auto r = stream_request(
            sock.string(), "/v1/chat/completions", "t", bytes_of("{}"), 5, 4 * 1024 * 1024,
            [] { return false; },
            [&](std::span<const uint8_t> b) {
                got.append(b.begin(), b.end());
                return SinkAnswer::GoOn;
            });
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(std::get<uint16_t>(*r), 200);
        EXPECT_EQ(got, "0123456789abcdefxy");
    }
    std::filesystem::remove(sock);
    {
        // A status line without the blank line that ends the head: the close is an error, not an
        // empty reply. The null argument stands for no cancel check.
        ScriptedServer server(sock, {"HTTP/1.1 200 OK\r\n"});
        auto r = stream_request(sock.string(), "/p", "t", std::nullopt, 5, 10, nullptr,
                                [](std::span<const uint8_t>) { return SinkAnswer::GoOn; });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().detail(), "connection closed before headers");
    }
    // Nothing listens on this path, yet the result is a cancel and not a connection error. A
    // cancel is one of the values of the result, not a failure.
    auto cancelled =
        stream_request((dir / "none").string(), "/p", "t", std::nullopt, 5, 10, [] { return true; },
                       [](std::span<const uint8_t>) { return SinkAnswer::GoOn; });
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(std::holds_alternative<StreamCancelled>(*cancelled));
}

}  // namespace
}  // namespace fennu::inference
