#pragma once
// A one-connection Unix-socket server for client tests: reads the request, then answers with
// scripted pieces (each sent by its own write), or keeps the connection open without answering.

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fennu/base/unique_fd.hpp"

namespace fennu::inference::testing {

class ScriptedServer {
  public:
    ScriptedServer(std::filesystem::path socket, std::vector<std::string> pieces,
                   bool silent = false);
    ~ScriptedServer();
    const std::filesystem::path& socket() const { return socket_; }
    // The request head and body as received (complete once the client has its reply).
    std::string request();

  private:
    void run();
    std::filesystem::path socket_;
    std::vector<std::string> pieces_;
    bool silent_;
    base::UniqueFd listener_;
    base::UniqueFd stop_[2];
    std::string request_;
    std::thread thread_;
};

}  // namespace fennu::inference::testing
