/*
 * Streams recordings over a loopback HTTP/1.1 server of its own. MediaStreams::start binds the
 * socket, draws the secret that forms part of an address and starts a listening worker; that
 * worker gives each connection it admits a worker of its own, where serve reads one request,
 * checks it, opens the recording and sends it at a measured pace. They share one Shared object,
 * whose listener, host and token are written before the first worker starts and only read
 * afterwards, so no lock guards them. Sockets are non-blocking and socket waits are cut into short
 * polls, so that a stop is noticed.
 */
#include "schemes/media_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <variant>

#include "bridge/page_assets.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/unique_fd.hpp"
#include "schemes/media.hpp"
#include "schemes/request.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::schemes {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::media_stream";
constexpr int kPollMs = 200;  // how soon a quit or a closed server is seen
// Tested between reads, so the text can pass it by up to one 2048-byte read before 431 is given.
constexpr std::size_t kMaxHead = 16 * 1024;
// Each byte becomes two hexadecimal digits, so the token in an address is 64 characters long.
constexpr std::size_t kTokenBytes = 32;

}  // namespace

// Held through shared_ptr by the MediaStreams object, the listening worker, each stream's worker
// and its Slot, so it lasts until the last of them lets go.
struct MediaStreams::Shared {
    Shared(app::AppState& state, runtime::Runtime& runtime, StreamOptions options)
        : state(state), runtime(runtime), options(options) {}

    // These two are references, so holding Shared does not keep them alive: both must outlive the
    // workers, not just the MediaStreams object.
    app::AppState& state;
    runtime::Runtime& runtime;
    StreamOptions options;
    base::UniqueFd listener;
    uint16_t port = 0;
    std::string token;  // hexadecimal
    std::string host;   // "127.0.0.1:<port>"
    std::atomic<std::size_t> active{0};
    std::atomic<bool> closed{false};

    // Two separate ends: the stop token is the runtime's request to this worker, while closed is
    // set when the MediaStreams object goes away.
    bool stopping(const std::stop_token& stop) const { return stop.stop_requested() || closed; }
};

namespace {

using Shared = MediaStreams::Shared;

// Counts a connection as served until it is released, whether its worker ran or not.
class Slot {
  public:
    explicit Slot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // A moved-from shared_ptr is null, so only the last holder of the slot gives the count back.
    Slot(Slot&& other) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (shared_) shared_->active.fetch_sub(1);
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// Sends all of `bytes`; false when the peer went away, the server stopped or sending failed.
bool send_all(const Shared& shared, int fd, std::span<const uint8_t> bytes,
              const std::stop_token& stop) {
    while (!bytes.empty()) {
        if (shared.stopping(stop)) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // Waits for room in the socket buffer. A timeout is no failure: the loop checks for a
            // stop and tries again, and a broken connection shows up in the next send.
            if (::poll(&p, 1, kPollMs) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Waits until `due`; false when the peer hung up or the server stopped first, so that a read
// abandoned while it is paced ends at once.
bool wait_until(const Shared& shared, int fd, std::chrono::steady_clock::time_point due,
                const std::stop_token& stop) {
    while (true) {
        if (shared.stopping(stop)) return false;
        const auto left = due - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        // Rounded up, so that a last 0.3 ms becomes a 1 ms wait; rounded down it would be 0 and
        // the loop would spin until the time came.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // The player never half-closes: its end of the connection shut means it has gone.
        pollfd p{fd, POLLRDHUP, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, kPollMs)));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    }
}

bool send_text(const Shared& shared, int fd, std::string_view text, const std::stop_token& stop) {
    return send_all(shared, fd,
                    std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), stop);
}

// A status without a case of its own takes the text of 500, while status_line still prints the
// number it was given.
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
}

// Sends an answer with no body. Whatever is passed as extra must be whole header lines, each with
// its own line end, as it is pasted between the status line and the fixed headers.
void refuse(const Shared& shared, int fd, int status, const std::stop_token& stop,
            std::string_view extra = {}) {
    std::string head = status_line(status);
    head.append(extra);
    head += "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    (void)send_text(shared, fd, head, stop);
}

// The request's head up to its empty line; none when the peer left, the time ran out or the
// server stopped; 431 when it is too long.
std::expected<std::string, int> read_head(const Shared& shared, int fd,
                                          const std::stop_token& stop) {
    // One deadline for the whole head: bytes that trickle in do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + shared.options.request_time;
    std::string head;
    char buffer[2048];
    while (true) {
        // The whole text is searched after each read, since the four closing bytes may be split
        // between two reads.
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            head.resize(end + 2);  // the last header's line end kept
            return head;
        }
        if (head.size() > kMaxHead) return std::unexpected(431);
        if (shared.stopping(stop) || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(408);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            head.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // 0 is no HTTP status here: it tells serve that the connection is gone and there is nobody
        // to answer.
        if (n == 0) return std::unexpected(0);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(0);
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, kPollMs);
    }
}

// The views point into the text given to parse_head, so that string must outlive the request; only
// range is a copy.
struct StreamRequest {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string> range;
};

bool same_name(std::string_view a, std::string_view b) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    // A character that is not blank was found above, so the search from the end cannot fail.
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The request line and the three headers this server reads; 400 for anything ambiguous (a header
// given twice, a folded line, a line without a name).
std::expected<StreamRequest, int> parse_head(std::string_view head) {
    StreamRequest request;
    // Relies on read_head keeping the last header's line end: each search for a line end in this
    // function then succeeds, and the head is empty exactly after the last line.
    auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.rfind(' ');
    // The first and last space bound the target. With one space they are the same position, and
    // the line has no version part to check.
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::unexpected(400);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!first.substr(sp2 + 1).starts_with("HTTP/1.")) return std::unexpected(400);
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
            line.front() == '\t')
            return std::unexpected(400);
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        auto take = [&](auto& slot, auto converted) -> bool {
            // A slot already filled means the header came twice, which is refused rather than
            // letting one value win.
            if (slot) return false;
            slot = converted;
            return true;
        };
        bool fine = true;
        if (same_name(name, "host"))
            fine = take(request.host, value);
        else if (same_name(name, "origin"))
            fine = take(request.origin, value);
        else if (same_name(name, "range"))
            fine = take(request.range, std::string(value));
        if (!fine) return std::unexpected(400);
    }
    return request;
}

// The memory id a target names when it carries the session's secret.
std::expected<std::string_view, int> memory_of(const Shared& shared, std::string_view target) {
    const std::size_t n = shared.token.size();
    // The length test comes first so that the indexing and the comparison stay inside the target.
    // With a 64-character token, the second slash stands at index 65 and the id starts at 66.
    // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right.
    if (target.size() < n + 2 || target[0] != '/' || target[n + 1] != '/' ||
        sodium_memcmp(target.data() + 1, shared.token.data(), n) != 0)
        return std::unexpected(403);
    const auto id = memory_id_of(target.substr(n + 2));
    // The id must fill the rest of the target; anything left over after it gives 404.
    if (!id || id->size() != target.size() - n - 2) return std::unexpected(404);
    return *id;
}

// Handles one request and returns; the connection closes when the worker's body is destroyed. The
// checks run from who is asking to what is asked, so a caller without the right host, origin and
// token hears 403 and learns nothing about methods or memories.
void serve(const Shared& shared, int fd, const std::stop_token& stop) {
    auto head = read_head(shared, fd, stop);
    if (!head) {
        if (head.error() != 0 && !shared.stopping(stop)) refuse(shared, fd, head.error(), stop);
        return;
    }
    auto request = parse_head(*head);
    if (!request) return refuse(shared, fd, request.error(), stop);
    // Other pages, other hosts (a name rebound to this address) and other processes stop here.
    if (request->host != shared.host || request->origin != bridge::kPageOrigin)
        return refuse(shared, fd, 403, stop);
    auto id = memory_of(shared, request->target);
    if (!id) return refuse(shared, fd, id.error(), stop);
    if (request->method != "GET") return refuse(shared, fd, 405, stop, "Allow: GET\r\n");

    // Opened before any of the answer is sent, while a failure can still be told as a status.
    auto recording = open_recording(shared.state, *id);
    if (!recording) return refuse(shared, fd, recording.error(), stop);
    const uint64_t size = recording->file.length();
    uint64_t first = 0;
    // Without a range the whole file is sent. An empty file has no last byte, so size - 1 would
    // wrap; length is set to 0 for it below.
    uint64_t last = size == 0 ? 0 : size - 1;
    const bool ranged = request->range.has_value();
    if (ranged) {
        const RangeRequest range = parse_range(request->range);
        const auto* asked = std::get_if<ByteRange>(&range);
        if (!asked) return refuse(shared, fd, 416, stop);
        if (asked->first >= size)
            return refuse(shared, fd, 416, stop,
                          "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        first = asked->first;
        // For a size of 1000 and a range of 200 to 5000, last becomes 999 and length 800. Unlike
        // serve_media, no slice limit applies here.
        if (asked->last) last = std::min(last, *asked->last);
    }
    const uint64_t length = size == 0 ? 0 : last - first + 1;

    std::string answer = status_line(ranged ? 206 : 200);
    answer += "Content-Type: " + recording->mime_type + "\r\nAccept-Ranges: bytes\r\n";
    if (ranged)
        answer += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                  "/" + std::to_string(size) + "\r\n";
    answer += "Content-Length: " + std::to_string(length) +
              "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: " +
              std::string(bridge::kPageOrigin) + "\r\nConnection: close\r\n\r\n";
    if (!send_text(shared, fd, answer, stop)) return;

    // At least one byte even when the chunk option or the length is 0: an empty chunk would make
    // each read ask for nothing and end the answer early.
    base::SecretBuffer chunk(static_cast<std::size_t>(std::min<uint64_t>(
        std::max<std::size_t>(shared.options.chunk, 1), std::max<uint64_t>(length, 1))));
    const uint64_t rate = pace_of(shared.options, size, recording->duration_ms);
    const auto began = std::chrono::steady_clock::now();
    uint64_t offset = first;
    const uint64_t end = first + length;
    while (offset < end) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), end - offset));
        // The time is that of the chunk's end, counted from the start of the body and not from the
        // previous chunk, so a late chunk does not push back those after it.
        const auto due = began + send_time(shared.options, rate, length, offset - first + want);
        if (!wait_until(shared, fd, due, stop)) return;
        auto read = recording->file.read_at(offset, chunk.span().first(want));
        // The head is sent: a recording that cannot be read on ends the answer short, which the
        // player takes as a failed load.
        if (!read || *read == 0) {
            if (!read)
                log::warn(kLogTarget, "a recording could not be read on",
                          {{"error", read.error().message()}});
            return;
        }
        if (!send_all(shared, fd, chunk.span().first(*read), stop)) return;
        // Moves on by what was read, not by what was wanted, so a short read leaves no gap in the
        // body.
        offset += *read;
    }
}

void listen_for_players(const std::shared_ptr<Shared>& shared, const std::stop_token& stop) {
    while (!shared->stopping(stop)) {
        pollfd p{shared->listener.get(), POLLIN, 0};
        // A timeout or an interrupted wait goes back to the loop's test, which is how the listener
        // notices a stop while nobody connects.
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        base::UniqueFd connection(
            ::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // A connection that could not be accepted may stay queued, and poll would report it
            // again at once; the pause keeps this loop from spinning. The errors listed here pass
            // by themselves and need none.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                runtime::sleep_for(stop, std::chrono::milliseconds(kPollMs));  // out of descriptors
            continue;
        }
        // fetch_add returns the count before this connection: with a limit of 4, the fifth sees 4,
        // gives its place back and gets 503. Adding before comparing reserves the place, so it is
        // already taken when the worker starts.
        if (shared->active.fetch_add(1) >= shared->options.max_streams) {
            shared->active.fetch_sub(1);
            refuse(*shared, connection.get(), 503, stop);
            continue;
        }
        // When the runtime no longer accepts work it drops the body unrun; destroying the captures
        // then closes the connection and frees the slot.
        shared->runtime.start_worker(
            "media-stream",
            [shared, slot = Slot(shared), connection = std::move(connection)](
                std::stop_token worker) mutable { serve(*shared, connection.get(), worker); });
    }
}

}  // namespace

// The sending rate in bytes per second: twice the recording's mean rate, but never under
// options.pace. 6,000,000 bytes over 60,000 ms have a mean of 100,000, so the rate is at least
// 200,000. A pace of 0 turns pacing off, and an unknown or non-positive duration leaves the pace
// as it is.
uint64_t pace_of(const StreamOptions& options, uint64_t size, std::optional<int64_t> duration_ms) {
    if (options.pace == 0) return 0;
    if (!duration_ms || *duration_ms <= 0) return options.pace;
    const long double mean = static_cast<long double>(size) * 1000 / *duration_ms;
    // Capped because a tiny duration can give a huge rate, and converting a value too large for
    // uint64_t is undefined.
    const long double twice = std::min<long double>(2 * mean, 1e15L);
    return std::max(options.pace, static_cast<uint64_t>(twice));
}

// How long after the start the first `sent` bytes may be out. The burst is free and the rest is
// spread at the rate: with a burst of 1,000,000 and a rate of 500,000, 2,000,000 bytes are due
// after 2 seconds. Answers no longer than options.unpaced are not held back at all.
std::chrono::microseconds send_time(const StreamOptions& options, uint64_t rate, uint64_t length,
                                    uint64_t sent) {
    if (rate == 0 || length <= options.unpaced || sent <= options.burst) return {};
    // Worked in 128 bits, as the product with 1,000,000 can pass 64 bits for very large counts;
    // the result is then clamped to what microseconds can hold.
    const unsigned __int128 us =
        static_cast<unsigned __int128>(sent - options.burst) * 1'000'000 / rate;
    return std::chrono::microseconds(
        static_cast<int64_t>(std::min<unsigned __int128>(us, std::numeric_limits<int64_t>::max())));
}

std::expected<std::unique_ptr<MediaStreams>, std::string> MediaStreams::start(
    app::AppState& state, runtime::Runtime& runtime, base::RandomSource& random,
    StreamOptions options) {
    auto shared = std::make_shared<Shared>(state, runtime, options);
    shared->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!shared->listener) return std::unexpected("could not make a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below reads back which it was, so it
    // must come after bind.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(shared->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(shared->listener.get(), 32) != 0 ||
        ::getsockname(shared->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected("could not listen on the loopback address");
    shared->port = ntohs(address.sin_port);
    shared->host = "127.0.0.1:" + std::to_string(shared->port);

    uint8_t secret[kTokenBytes];
    if (!random.fill(secret)) return std::unexpected("could not draw the streams' secret");
    static constexpr std::string_view kHex = "0123456789abcdef";
    for (uint8_t b : secret) {
        shared->token += kHex[b >> 4];
        shared->token += kHex[b & 0xf];
    }
    // Wipes the raw bytes in a way the compiler may not leave out, as it could a plain memset on a
    // dying array.
    sodium_memzero(secret, sizeof secret);

    // Started last, since the worker reads the listener, host and token without a lock.
    runtime.start_worker("media-streams",
                         [shared](std::stop_token stop) { listen_for_players(shared, stop); });
    return std::unique_ptr<MediaStreams>(new MediaStreams(std::move(shared)));
}

MediaStreams::~MediaStreams() {
    // Only raises the flag and does not wait: the listener and the running streams see it at their
    // next check and end by themselves, on the Shared they hold.
    shared_->closed = true;
}

std::string MediaStreams::origin() const {
    return "http://" + shared_->host;
}

std::optional<std::string> MediaStreams::address_of(std::string_view id) const {
    const auto memory = memory_id_of(id);
    // The same whole-id test as in memory_of, so an address is not given out for an id with
    // anything trailing.
    if (!memory || memory->size() != id.size()) return std::nullopt;
    return origin() + "/" + shared_->token + "/" + std::string(id);
}

std::size_t MediaStreams::active() const {
    // A snapshot: it can pass the limit for a moment while a connection over it is being turned
    // away.
    return shared_->active.load();
}

}  // namespace fennu::desktop::schemes
