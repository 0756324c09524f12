#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with a port the system picks, for download tests.
// Each connection answers one request and closes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fennu::models::testing {

struct Request {
    std::string path;
    std::optional<std::string> range;  // the "range" header's value
};

struct Response {
    uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::size_t> cut_after;  // close after this many body bytes (length stays full)
    bool hang_up = false;                  // close without any answer
};

// The body or the asked range of `content`: 206 with a content range, or 200 without a range.
Response serve_range(const std::string& content, const Request& request);

class TestServer {
  public:
    using Handler = std::function<Response(const Request&)>;
    explicit TestServer(Handler handler);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<Request> requests_;
};

}  // namespace fennu::models::testing
