/*
 * Plays the server side of one connection on a thread of its own. The constructor has the socket
 * listening before it returns, so a client can connect at once. The thread collects one full
 * request into request_, then sends the pieces and closes, or holds the connection open in silent
 * mode. The destructor ends that silence through a pipe and then joins the thread.
 */
#include "scripted_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fennu::inference::testing {

ScriptedServer::ScriptedServer(std::filesystem::path socket, std::vector<std::string> pieces,
                               bool silent)
    : socket_(std::move(socket)), pieces_(std::move(pieces)), silent_(silent) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0)
        throw std::runtime_error("cannot listen");
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    stop_[0].reset(p[0]);
    stop_[1].reset(p[1]);
    // Started last, since run uses the listener and the pipe, and a throw above then leaves no
    // thread to join.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    // Closing the write end wakes the poll in run; joining first would wait forever on a silent
    // server.
    stop_[1].reset();
    thread_.join();
}

std::string ScriptedServer::request() {
    return request_;
}

void ScriptedServer::run() {
    // The stop pipe is not watched here, so the destructor's join relies on a client having
    // connected.
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    // Read the head and the body it announces.
    char buf[65536];
    for (;;) {
        auto end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = request_.find("Content-Length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
            // The blank line takes 4 bytes: with end at 80 and a length of 20, the request is
            // complete at 104.
            if (request_.size() >= end + 4 + len) break;
        }
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request_.append(buf, static_cast<std::size_t>(n));
    }
    if (silent_) {
        pollfd pfd{stop_[0].get(), POLLIN, 0};
        ::poll(&pfd, 1, -1);
        return;
    }
    for (const auto& piece : pieces_) {
        std::size_t off = 0;
        while (off < piece.size()) {
            // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE
            // that would kill the test program.
            ssize_t n = ::send(conn.get(), piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
        // Let the client see each piece in a read of its own.
        ::usleep(2000);
    }
}

}  // namespace fennu::inference::testing
