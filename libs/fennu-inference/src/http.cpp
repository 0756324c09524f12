/*
 * Speaks HTTP/1.1 to a helper process over a Unix socket, one connection per request. Both entry
 * points use open_and_send, which connects, checks who is at the other end and then sends the head
 * and body. http_request gathers the reply up to a size limit and parses it whole with
 * parse_http_response. stream_request reads just the headers first, then passes the body through
 * decode_chunk_stream to a sink as it arrives. Both read through receive, which applies the
 * time-out and notices a cancel.
 */
#include "http.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/utf8.hpp"
#include "wipe_on_exit.hpp"

namespace fennu::inference {

using base::cat;

namespace {

// Lossy decoding leaves valid text as it is and changes anything else, so equality means the input
// was valid.
bool valid_utf8(std::string_view s) {
    return base::utf8::decode_lossy(s) == s;
}

std::string_view as_text(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Strips ASCII white space by a fixed list, so the result does not depend on the locale.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Folds the ASCII letters alone, which is enough for header names: "Content-Length" equals
// "content-length".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Tells whether a byte may stand in a header name. The argument is unsigned because isalnum is
// undefined for negative values, and the 0x80 bound shuts out letters a locale might add.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c) != 0) return c < 0x80;
    // strchr also finds the string's terminating zero, so a zero byte has to be excluded by hand.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

struct ParsedHead {
    std::optional<uint16_t> status;
    std::vector<HeaderField> fields;
    std::size_t length = 0;  // bytes of the head, blank line included
};
// Partial means the text ended before the head's blank line; Invalid means that more bytes would
// not help.
enum class HeadError { Invalid, Partial };

// RFC 9112 status line and field lines; at most kMaxHeaderFields fields.
std::expected<ParsedHead, HeadError> parse_head(std::string_view s) {
    ParsedHead head;
    std::size_t pos = 0;
    // Takes the text up to the next line feed, drops one carriage return before it and moves pos
    // past the line. Without a line feed pos stays put and the result is Partial.
    auto next_line = [&](std::string_view& line) -> std::expected<void, HeadError> {
        auto eol = s.find('\n', pos);
        if (eol == std::string_view::npos) return std::unexpected(HeadError::Partial);
        std::size_t end = eol;
        if (end > pos && s[end - 1] == '\r') --end;
        line = s.substr(pos, end - pos);
        pos = eol + 1;
        return {};
    };
    std::string_view line;
    if (auto r = next_line(line); !r) {
        // A prefix of a valid status line is incomplete; anything else is malformed.
        std::string_view part = s.substr(0, std::min<std::size_t>(s.size(), 5));
        // Only the first five characters are compared: "HTT" and an empty reply count as
        // incomplete, "<html" as invalid.
        if (std::string_view("HTTP/").starts_with(part)) return std::unexpected(HeadError::Partial);
        return std::unexpected(HeadError::Invalid);
    }
    // The shortest status line, "HTTP/1.1 200", has exactly 12 characters: index 7 is the minor
    // version, index 8 the space, and 9 to 11 the code. The size test comes first so that these
    // indexes exist.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ')
        return std::unexpected(HeadError::Invalid);
    std::string_view code = line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(HeadError::Invalid);
    // The code must end here or be followed by a space, so "HTTP/1.1 2000" is refused.
    if (line.size() > 12 && line[12] != ' ') return std::unexpected(HeadError::Invalid);
    // The minimum keeps substr in range when the line stops after the code. Control characters
    // other than a tab are refused in the reason text; bytes from 0x80 up pass.
    for (char c : line.substr(std::min<std::size_t>(line.size(), 13)))
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return std::unexpected(HeadError::Invalid);
    // The digits were checked above, so "404" gives 4 * 100 + 0 * 10 + 4, and the largest result,
    // 999, fits the type.
    head.status =
        static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
    for (;;) {
        // A head that stops before its blank line leaves here as Partial.
        FENNU_TRY(next_line(line));
        if (line.empty()) break;
        // Tested before a field is added, so exactly kMaxHeaderFields fields still pass if the
        // blank line follows.
        if (head.fields.size() == kMaxHeaderFields) return std::unexpected(HeadError::Invalid);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::unexpected(HeadError::Invalid);
        std::string_view name = line.substr(0, colon);
        // A space is not allowed in a name, which refuses both "Name : x" and a continuation line
        // that starts with a space.
        for (char c : name)
            if (!is_tchar(static_cast<unsigned char>(c)))
                return std::unexpected(HeadError::Invalid);
        std::string_view value = line.substr(colon + 1);
        for (char c : value) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) return std::unexpected(HeadError::Invalid);
        }
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        head.fields.push_back({name, value});
    }
    // pos is now just past the blank line, so this is also the offset of the body's first byte.
    head.length = pos;
    return head;
}

// Reads an unsigned number in base 10 or 16 with an optional plus sign. The whole text has to be
// digits: empty text, a minus sign or an inner space gives no value.
std::optional<uint64_t> parse_number(std::string_view s, unsigned base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tests for overflow before it can happen. In base 10, after 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (v > (UINT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// The size of a chunk from its size line (without its line end).
std::expected<uint64_t, InferenceError> chunk_size(std::string_view line) {
    if (!valid_utf8(line)) return std::unexpected(InferenceError::malformed("chunk size encoding"));
    // Anything from a semicolon on is a chunk extension and is ignored: "1a;x=y" gives 26. Without
    // one, find returns npos and substr keeps the whole line.
    auto size = parse_number(trim(line.substr(0, line.find(';'))), 16);
    if (!size) return std::unexpected(InferenceError::malformed("chunk size value"));
    return *size;
}

// The first field of that name decides. No value means there is no length to hold the body to, and
// parse_http_response then keeps everything after the head.
std::optional<uint64_t> content_length(std::span<const HeaderField> fields) {
    for (const auto& f : fields) {
        if (!iequals(f.name, "content-length")) continue;
        if (!valid_utf8(f.value)) return std::nullopt;
        return parse_number(trim(f.value), 10);
    }
    return std::nullopt;
}

// A send may take only part of the bytes, so this goes on with the rest until nothing is left.
// With MSG_NOSIGNAL a closed peer gives an error here instead of a signal that would end the
// process.
std::expected<void, base::IoError> send_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(base::IoError::other("failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// How late a cancel may be seen while the server is quiet (reading a long prompt, say).
constexpr int kCancelPollMs = 50;

// Kept apart from I/O errors so that callers can choose: http_request turns it into ECANCELED,
// stream_request into StreamCancelled.
struct Cancelled {};
using Received = std::expected<std::size_t, std::variant<base::IoError, Cancelled>>;

// Bytes as they come (0 at the end of the stream). Without a cancel check this is a plain receive
// under the socket's time-out; with one, the wait is cut into short slices so that a cancel is
// seen while nothing arrives, and `timeout_s` without a byte fails as the socket's time-out does.
Received receive(int fd, std::span<uint8_t> buf, unsigned timeout_s,
                 const std::function<bool()>& cancelled) {
    using Clock = std::chrono::steady_clock;
    // Set anew on each call, so the time-out limits how long the server stays silent, not how long
    // the whole reply takes.
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        if (cancelled) {
            if (cancelled()) return std::unexpected(Cancelled{});
            // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as
            // expired.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(base::IoError::from_errno(EAGAIN));
            pollfd ready{fd, POLLIN, 0};
            // With 120 ms left the waits are about 50, 50 and 20 ms, with the cancel check run
            // before each one.
            const int got =
                ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, kCancelPollMs)));
            if (got < 0 && errno != EINTR) return std::unexpected(base::IoError::from_errno(errno));
            // Nothing arrived or a signal came in: go round again to check the cancel and the
            // deadline.
            if (got <= 0) continue;
        }
        // poll can report a socket as ready when a read would still block, so the polling path
        // must not wait here; it would be deaf to a cancel. EAGAIN then leads back to poll.
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), cancelled ? MSG_DONTWAIT : 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || (cancelled && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        return std::unexpected(base::IoError::from_errno(errno));
    }
}

// Returns the open connection with the request fully sent, owned by the caller. The peer is
// checked while connecting, before the token goes out. Failures to connect or to send come back as
// Connect errors.
std::expected<base::UniqueFd, InferenceError> open_and_send(
    std::string_view socket_path, std::string_view method, std::string_view path,
    std::string_view token, std::optional<std::span<const uint8_t>> body, unsigned timeout_s,
    std::optional<pid_t> peer) {
    auto fd = connect_helper_socket(socket_path, timeout_s, peer);
    if (!fd) return std::unexpected(InferenceError::connect(std::move(fd.error())));
    std::string head = request_head(method, path, token, body ? body->size() : 0);
    auto sent = send_all(fd->get(), {reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    // The head holds the token: wipe our copy.
    std::fill(head.begin(), head.end(), '\0');
    // The body follows only if the head went out whole; otherwise the first error is kept.
    if (sent && body) sent = send_all(fd->get(), *body);
    if (!sent) return std::unexpected(InferenceError::connect(std::move(sent.error())));
    return std::move(*fd);
}

}  // namespace

// Gives a connected socket whose peer has been checked and whose time-outs are set. On failure the
// descriptor, once opened, is closed by its owner as the function returns.
std::expected<base::UniqueFd, base::IoError> connect_helper_socket(std::string_view path,
                                                                   unsigned timeout_s,
                                                                   std::optional<pid_t> peer) {
    // The kernel reads the path up to the first zero byte, so a zero inside would connect to a
    // different, shorter name.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(
            base::IoError::invalid_data("paths must not contain interior null bytes"));
    sockaddr_un addr{};
    // Has to come before the memcpy, which writes into an array of fixed size. The address starts
    // out zeroed, which ends the path after the copied bytes.
    if (path.size() > kMaxSocketPathBytes)
        return std::unexpected(base::IoError::invalid_data("path must be shorter than SUN_LEN"));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Close-on-exec keeps the socket out of programs started meanwhile. A copy there would hold
    // the connection open after it is closed here, and the server would not notice a cancel.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(base::IoError::from_errno(errno));
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(base::IoError::from_errno(errno));
    // Another user's process could have taken the socket's name; talk only to our own helper.
    ucred cred{};
    socklen_t len = sizeof cred;
    // These credentials come from the kernel, not from anything the peer sends.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(base::IoError::from_errno(errno));
    // The user must match in any case; the process id is compared only when the caller knows it.
    if (cred.uid != ::geteuid() || (peer && cred.pid != *peer))
        return std::unexpected(base::IoError::from_errno(EACCES, "socket peer is not our helper"));
    // A receive or send that waits longer than this fails with EAGAIN, which
    // InferenceError::is_timeout recognises.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_s);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(base::IoError::from_errno(errno));
    return fd;
}

// "Connection: close" makes the server close after its reply, and http_request relies on that
// close to know the reply is complete. A request without a body still states a length of 0.
std::string request_head(std::string_view method, std::string_view path, std::string_view token,
                         std::size_t body_len) {
    return cat(method, " ", path, " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ", token,
               "\r\nContent-Type: application/json\r\nContent-Length: ", body_len,
               "\r\nConnection: close\r\n\r\n");
}

std::expected<HttpReply, InferenceError> http_request(std::string_view socket_path,
                                                      std::string_view method,
                                                      std::string_view path, std::string_view token,
                                                      std::optional<std::span<const uint8_t>> body,
                                                      unsigned timeout_s, std::optional<pid_t> peer,
                                                      const std::function<bool()>& cancelled) {
    // A request that is already cancelled opens no socket. As this result type has no cancelled
    // state, the cancel is reported as a Connect error with ECANCELED.
    if (cancelled && cancelled())
        return std::unexpected(InferenceError::connect(base::IoError::from_errno(ECANCELED)));
    base::UniqueFd fd =
        FENNU_TRY(open_and_send(socket_path, method, path, token, body, timeout_s, peer));
    base::SecretBuffer reply;
    // One byte more than allowed, so that a reply of exactly kMaxReplyBytes can be told from one
    // that is too long without reading further.
    const std::size_t limit = kMaxReplyBytes + 1;
    base::SecretBuffer buf(65536);
    while (reply.size() < limit) {
        std::size_t want = std::min(buf.size(), limit - reply.size());
        auto n = receive(fd.get(), buf.span().first(want), timeout_s, cancelled);
        if (!n) {
            // Closing the socket tells the server to stop working on the request.
            fd.reset();
            if (std::holds_alternative<Cancelled>(n.error()))
                return std::unexpected(
                    InferenceError::connect(base::IoError::from_errno(ECANCELED)));
            return std::unexpected(
                InferenceError::connect(std::get<base::IoError>(std::move(n.error()))));
        }
        if (*n == 0) break;
        reply.append(buf.span().first(*n));
    }
    fd.reset();
    if (reply.size() > kMaxReplyBytes)
        return std::unexpected(InferenceError::malformed("response too large"));
    // The body is copied out of the wiping buffer, so the caller has to wipe its own copy if the
    // content calls for it.
    return parse_http_response(reply.span());
}

// Looks at every Transfer-Encoding field and searches its value without regard to case, so
// "Chunked" counts.
bool is_chunked(std::span<const HeaderField> fields) {
    for (const auto& f : fields) {
        if (!iequals(f.name, "transfer-encoding")) continue;
        std::string value = base::utf8::decode_lossy(f.value);
        for (char& c : value)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (value.find("chunked") != std::string::npos) return true;
    }
    return false;
}

// Parses a complete reply held in memory. Chunked encoding takes precedence: with it, a
// Content-Length field is not looked at.
std::expected<HttpReply, InferenceError> parse_http_response(std::span<const uint8_t> bytes) {
    std::string_view all = as_text(bytes);
    auto head = parse_head(all);
    if (!head)
        return std::unexpected(InferenceError::malformed(
            head.error() == HeadError::Partial ? "truncated headers" : "invalid headers"));
    if (!head->status) return std::unexpected(InferenceError::malformed("missing status"));
    HttpReply reply{*head->status, {}};
    std::string_view rest = all.substr(head->length);
    if (!is_chunked(head->fields)) {
        if (auto len = content_length(head->fields)) {
            // A short body means the connection broke off, so it is an error. Surplus bytes are
            // cut: a length of 5 with 7 bytes present keeps 5.
            if (rest.size() < *len)
                return std::unexpected(
                    InferenceError::malformed("body shorter than content-length"));
            rest = rest.substr(0, static_cast<std::size_t>(*len));
        }
        reply.body.assign(rest.begin(), rest.end());
        return reply;
    }
    // For "4\r\nabcd\r\n0\r\n\r\n" the first pass reads size 4, copies "abcd" and steps over its
    // line end; the second reads size 0 and stops. Whatever follows the last chunk's size line is
    // ignored.
    for (;;) {
        auto eol = rest.find("\r\n");
        if (rest.size() < 2 || eol == std::string_view::npos)
            return std::unexpected(InferenceError::malformed("chunk size line"));
        const uint64_t size = FENNU_TRY(chunk_size(rest.substr(0, eol)));
        rest.remove_prefix(eol + 2);
        if (size == 0) break;
        // Compared in 64 bits before the size is narrowed or used to move an iterator.
        if (size > rest.size())
            return std::unexpected(InferenceError::malformed("chunk shorter than declared"));
        auto n = static_cast<std::size_t>(size);
        reply.body.insert(reply.body.end(), rest.begin(),
                          rest.begin() + static_cast<std::ptrdiff_t>(n));
        rest.remove_prefix(n);
        if (rest.size() < 2)
            return std::unexpected(InferenceError::malformed("missing chunk terminator"));
        rest.remove_prefix(2);
    }
    return reply;
}

// Decodes a body that arrives in arbitrary pieces and appends the result to out. After "4\r\nab"
// the mode is Data with 2 bytes remaining. The piece "cd\r\n0\r\n\r\n" then completes the chunk,
// passes through Terminator and SizeLine, and ends in Done. Bytes that cannot be used yet stay in
// pending for the next call.
std::expected<void, InferenceError> decode_chunk_stream(ChunkDecoder& d,
                                                        std::span<const uint8_t> bytes,
                                                        std::vector<uint8_t>& out) {
    d.pending.insert(d.pending.end(), bytes.begin(), bytes.end());
    std::size_t pos = 0;
    const std::size_t before = out.size();
    std::expected<void, InferenceError> result;
    while (pos < d.pending.size() && d.mode != ChunkDecoder::Mode::Done) {
        // This view stays valid through the pass because pending is not changed until after the
        // loop.
        std::span<const uint8_t> rest(d.pending.data() + pos, d.pending.size() - pos);
        if (d.mode == ChunkDecoder::Mode::Identity) {
            out.insert(out.end(), rest.begin(), rest.end());
            pos = d.pending.size();
        } else if (d.mode == ChunkDecoder::Mode::SizeLine) {
            std::string_view text = as_text(rest);
            auto eol = text.find("\r\n");
            // A size line may be split between pieces, so a missing line end normally means
            // waiting. More than 1024 bytes without one is an error, which also bounds what is
            // carried over.
            if (eol == std::string_view::npos) {
                if (rest.size() > 1024)
                    result = std::unexpected(InferenceError::malformed("chunk size line"));
                break;
            }
            auto size = chunk_size(text.substr(0, eol));
            if (!size) {
                result = std::unexpected(std::move(size.error()));
                break;
            }
            pos += eol + 2;
            if (*size == 0) {
                d.mode = ChunkDecoder::Mode::Done;
            } else {
                d.mode = ChunkDecoder::Mode::Data;
                d.remaining = *size;
            }
        } else if (d.mode == ChunkDecoder::Mode::Data) {
            // Takes what is there, up to the end of the chunk; the minimum is formed in 64 bits,
            // so narrowing it cannot lose anything.
            auto n = static_cast<std::size_t>(std::min<uint64_t>(d.remaining, rest.size()));
            out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
            pos += n;
            d.remaining -= n;
            if (d.remaining == 0) {
                d.mode = ChunkDecoder::Mode::Terminator;
                // The same counter now counts the two bytes of the line end after the data, which
                // may also arrive in separate pieces.
                d.remaining = 2;
            }
        } else if (d.mode == ChunkDecoder::Mode::Terminator) {
            auto n = static_cast<std::size_t>(std::min<uint64_t>(d.remaining, rest.size()));
            pos += n;
            d.remaining -= n;
            if (d.remaining == 0) d.mode = ChunkDecoder::Mode::SizeLine;
        }
    }
    // Used bytes are dropped after the loop in one go, on the error paths as well.
    d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(pos));
    d.decoded += out.size() - before;
    // The cap covers decoded bytes over the whole stream, and reaching it exactly is allowed. An
    // earlier error is kept. The surplus is already in out by now, but the caller returns on the
    // error before the sink sees it.
    if (result && d.decoded > d.cap)
        result = std::unexpected(InferenceError::malformed("response too large"));
    return result;
}

// Returns the HTTP status once the body has ended, the sink has stopped it or a cancel has cut it
// off. A cancel before the headers are complete gives StreamCancelled instead. The sink runs on
// the calling thread, between reads.
StreamOutcome stream_request(std::string_view socket_path, std::string_view path,
                             std::string_view token, std::optional<std::span<const uint8_t>> body,
                             unsigned timeout_s, uint64_t cap,
                             const std::function<bool()>& cancelled,
                             const std::function<SinkAnswer(std::span<const uint8_t>)>& sink,
                             std::optional<pid_t> peer) {
    if (cancelled && cancelled()) return StreamCancelled{};
    base::UniqueFd fd =
        FENNU_TRY(open_and_send(socket_path, "POST", path, token, body, timeout_s, peer));
    std::vector<uint8_t> headbuf;
    headbuf.reserve(65536 + 8192);  // never moves, so the wipe at the end reaches every byte
    base::SecretBuffer buf(8192);
    std::size_t blank = std::string_view::npos;
    // Closing the socket on a cancel tells the server to stop generating.
    auto failed_receive = [&](std::variant<base::IoError, Cancelled> why) -> StreamOutcome {
        fd.reset();
        if (std::holds_alternative<Cancelled>(why)) return StreamCancelled{};
        return std::unexpected(InferenceError::connect(std::get<base::IoError>(std::move(why))));
    };
    while (blank == std::string_view::npos) {
        auto n = receive(fd.get(), buf.span(), timeout_s, cancelled);
        if (!n) return failed_receive(std::move(n.error()));
        if (*n == 0)
            return std::unexpected(InferenceError::malformed("connection closed before headers"));
        headbuf.insert(headbuf.end(), buf.data(), buf.data() + *n);
        // The whole buffer is searched again each time, because the blank line may be split
        // between two reads.
        blank = as_text(headbuf).find("\r\n\r\n");
        // Stopping here keeps the reserve sufficient: a read starts with at most 65536 bytes held
        // and adds at most 8192.
        if (blank == std::string_view::npos && headbuf.size() > 65536)
            return std::unexpected(InferenceError::malformed("headers too large"));
    }
    // The 4 takes in the blank line itself, without which parse_head would report the head as
    // Partial.
    std::string_view head_text = as_text(headbuf).substr(0, blank + 4);
    auto head = parse_head(head_text);
    if (!head) return std::unexpected(InferenceError::malformed("invalid headers"));
    if (!head->status) return std::unexpected(InferenceError::malformed("missing status"));
    const uint16_t status = *head->status;
    ChunkDecoder decoder;
    decoder.mode =
        is_chunked(head->fields) ? ChunkDecoder::Mode::SizeLine : ChunkDecoder::Mode::Identity;
    decoder.cap = cap;
    std::vector<uint8_t> out;
    // Fits the largest input a single feed can get, the first one of up to 73728 bytes, so the
    // vector does not move and leave unwiped text behind.
    out.reserve(buf.size() + 65536);
    // Declared after the three buffers, so it is destroyed first and wipes them while they still
    // exist.
    WipeOnExit wipe_rest{&headbuf, &out, &decoder.pending};
    // Decodes one piece and says whether to read on: false after the last chunk or the sink's
    // stop. The sink gets no empty pieces, and the body of a status other than 200 is decoded but
    // not shown to it.
    auto feed = [&](std::span<const uint8_t> bytes) -> std::expected<bool, InferenceError> {
        out.clear();
        FENNU_TRY(decode_chunk_stream(decoder, bytes, out));
        if (status == 200 && !out.empty() && sink(out) == SinkAnswer::Stop) return false;
        return decoder.mode != ChunkDecoder::Mode::Done;
    };
    // The read that completed the headers may have brought the start of the body with it, which
    // has to be decoded before more is received.
    auto go_on = feed(std::span<const uint8_t>(headbuf).subspan(blank + 4));
    while (go_on && *go_on) {
        auto n = receive(fd.get(), buf.span(), timeout_s, cancelled);
        // Once the answer flows, a cancel ends it as the sink's stop does.
        if (!n && std::holds_alternative<Cancelled>(n.error())) break;
        if (!n) return failed_receive(std::move(n.error()));
        // In Identity mode the decoder never reaches Done, so the server's close is what ends such
        // a body.
        if (*n == 0) break;
        go_on = feed(buf.span().first(*n));
    }
    fd.reset();
    // A decoding error outranks the status, even if the sink has already received part of the
    // body.
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    return status;
}

}  // namespace fennu::inference
