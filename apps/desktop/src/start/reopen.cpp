/*
 * Lets a second copy ask the running one to show itself, over a Unix socket in the data folder. No
 * bytes are exchanged: a successful connection is the whole request. The running copy's worker
 * polls the socket, accepts each connection and posts the callback to the main thread. Closing the
 * listener or stopping the worker ends the loop, after which the socket file is removed.
 */
#include "start/reopen.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "fennu/base/os_error_text.hpp"
#include "fennu/base/unique_fd.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "fennu_desktop_lib";
constexpr int kPollMs = 200;  // how soon the listener sees the quit

std::optional<sockaddr_un> address_of(const std::filesystem::path& data_dir) {
    const std::string path = (data_dir / kReopenSocketName).string();
    sockaddr_un address{};
    // The path needs room for its closing zero. On Linux sun_path holds 108 bytes, so 107
    // characters fit and 108 do not.
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

base::UniqueFd new_socket() {
    return base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Shut down rather than closed: the worker may be polling the descriptor, which must not be
// reused under it. A shut listening socket refuses every new connection at once.
class Listening final : public ReopenListener {
  public:
    explicit Listening(base::UniqueFd fd) : fd_(std::move(fd)) {}
    void close() override {
        // The exchange lets one caller through, so the shutdown happens once even when two threads
        // close together.
        if (closed_.exchange(true)) return;
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    bool closed() const { return closed_.load(); }
    int fd() const { return fd_.get(); }

  private:
    base::UniqueFd fd_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<ReopenListener> listen_for_reopen(const std::filesystem::path& data_dir,
                                                  runtime::Runtime& runtime,
                                                  std::function<void()> reopen) {
    auto address = address_of(data_dir);
    if (!address) {
        log::warn(kLogTarget, "reopening unavailable", {{"error", "folder path too long"}});
        return nullptr;
    }
    base::UniqueFd listener = new_socket();
    // The lock is held: a socket left here is an earlier run's.
    ::unlink(address->sun_path);
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
            0 ||
        ::listen(listener.get(), 4) != 0) {
        log::warn(kLogTarget, "reopening unavailable", {{"error", base::os_error_text(errno)}});
        return nullptr;
    }
    auto socket = std::make_shared<Listening>(std::move(listener));
    // The worker shares ownership of the listener, so the descriptor stays open while it polls,
    // even if the caller drops its pointer. The runtime is held by reference and must outlive the
    // worker.
    runtime.start_worker("reopen", [&runtime, socket, path = *address,
                                    reopen = std::move(reopen)](std::stop_token stop) {
        while (!stop.stop_requested() && !socket->closed()) {
            pollfd ready{socket->fd(), POLLIN, 0};
            // A timeout or an error goes back to the loop's test, which is how a stop is noticed.
            // The second look at the flag catches a close that woke the poll.
            if (::poll(&ready, 1, kPollMs) <= 0 || socket->closed()) continue;
            base::UniqueFd peer(::accept4(socket->fd(), nullptr, nullptr, SOCK_CLOEXEC));
            // The peer is closed at the end of this pass without being read.
            if (peer) runtime.on_main([reopen] { reopen(); });
        }
        // A stop can end the loop with the listener still open, so it is shut here before its name
        // is removed.
        socket->close();
        ::unlink(path.sun_path);
    });
    return socket;
}

bool ask_running_copy_to_reopen(const std::filesystem::path& data_dir) {
    auto address = address_of(data_dir);
    base::UniqueFd peer = new_socket();
    if (!address || !peer) return false;
    // This succeeds once the connection is queued, before the other side accepts it. A missing
    // socket file or a refused connection gives false.
    return ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) ==
           0;
}

}  // namespace fennu::desktop::app
