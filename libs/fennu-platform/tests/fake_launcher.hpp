/*
 * Stands in for the desktop in tests: both calls append the URI to their own list under one mutex
 * and return `answer`, so a test can play a refusal by setting it to false.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fennu/platform/file_access.hpp"

namespace fennu::platform::testing {

// Records what would have been handed to other applications.
class FakeLauncher final : public DesktopLauncher {
  public:
    bool answer = true;
    std::vector<std::string> opened;
    std::vector<std::string> shown;

    bool open_uri(const std::string& uri) override {
        std::lock_guard l(mutex_);
        // Recorded even when the answer is a refusal.
        opened.push_back(uri);
        return answer;
    }
    bool show_item(const std::string& uri) override {
        std::lock_guard l(mutex_);
        shown.push_back(uri);
        return answer;
    }

  private:
    std::mutex mutex_;
};

}  // namespace fennu::platform::testing
