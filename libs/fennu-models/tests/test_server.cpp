/*
 * Runs a real socket server inside the test process so that download code can be driven through
 * whole, partial, refused and broken answers. One thread accepts connections and gives each its
 * own thread, which reads the request head, records the request, calls the test's handler and
 * sends what it returns. The recorded requests are shared between threads under a mutex, and a
 * pipe wakes the accepting thread when the server is destroyed.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <stdexcept>

#include "fennu/base/strcat.hpp"

namespace fennu::models::testing {

using fennu::base::cat;

namespace {

const char* reason(uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A client may close early; MSG_NOSIGNAL turns that into an error return instead of a
        // SIGPIPE that would end the test process. send may also take only part of the data, hence
        // the loop.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Response serve_range(const std::string& content, const Request& request) {
    Response r;
    if (!request.range) {
        r.body = content;
        return r;
    }
    std::string_view v = *request.range;
    if (!v.starts_with("bytes=")) return Response{416, {}, {}, {}, false};
    v.remove_prefix(6);
    const auto dash = v.find('-');
    // Both ends must be given, as in "bytes=0-99": std::stoull throws on an empty number.
    uint64_t first = std::stoull(std::string(v.substr(0, dash)));
    uint64_t last = std::stoull(std::string(v.substr(dash + 1)));
    // Also catches empty content, so size() - 1 below cannot wrap.
    if (first >= content.size()) return Response{416, {}, {}, {}, false};
    // With 100 bytes of content, "bytes=90-199" is cut to 90-99 and yields a 10-byte body.
    last = std::min<uint64_t>(last, content.size() - 1);
    r.status = 206;
    r.headers.emplace_back("Content-Range", cat("bytes ", first, "-", last, "/", content.size()));
    r.body = content.substr(first, last - first + 1);
    return r;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: getsockname can report the port the system picked only after bind.
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("test server could not listen");
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses both the listening socket and the pipe.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    (void)::write(wake_[1], "x", 1);
    // Once the acceptor has ended, connections_ no longer grows and can be walked without the
    // lock. Holding mutex_ here would deadlock with a serve call that still has to record its
    // request.
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string TestServer::url(const std::string& path) const {
    return cat("http://127.0.0.1:", port_, path);
}

std::vector<Request> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The byte is left unread; being readable is the whole signal.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestServer::serve(int fd) {
    std::string head;
    char buf[4096];
    // The head may arrive in pieces, so the search covers everything received so far.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    Request request;
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the path "/a".
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        if (end == pos || end == std::string::npos) break;
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so "Range" and "range" must both match.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "range") request.range = line.substr(line.find_first_not_of(' ', colon + 1));
        pos = end + 2;
    }
    {
        // Recorded before the handler runs, so a client that has its answer will find its request
        // in requests(). The lock is released first, which lets the handler call requests()
        // itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    // Runs on the connection's thread, so handlers can overlap when clients connect in parallel.
    const Response r = handler_(request);
    if (!r.hang_up) {
        std::string out = cat("HTTP/1.1 ", r.status, " ", reason(r.status), "\r\n");
        for (const auto& [k, v] : r.headers) out += cat(k, ": ", v, "\r\n");
        out += cat("Content-Length: ", r.body.size(), "\r\nConnection: close\r\n\r\n");
        send_all(fd, out);
        // A 100-byte body with cut_after 40 announces 100 bytes but sends 40, which the client
        // sees as a broken transfer.
        send_all(fd, std::string_view(r.body).substr(0, r.cut_after.value_or(r.body.size())));
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace fennu::models::testing
