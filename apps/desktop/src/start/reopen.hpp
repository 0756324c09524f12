#pragma once
// Starting the application again while a copy runs is the user opening it again: the new copy
// finds the library taken and asks the running one, through a socket beside the lock file, to
// bring its main window back before it quits.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

inline constexpr std::string_view kReopenSocketName = "fennu.sock";

// The running copy's socket. Closed as the quit begins, so a copy started while the work
// drains finds nobody to hand over to and waits for the lock instead.
class ReopenListener {
  public:
    // Any thread; later calls do nothing. Connections are refused from here on.
    virtual void close() = 0;
    virtual ~ReopenListener() = default;
};

// While the lock is held: each request runs `reopen` on the main thread, until `close` or the
// quit. A socket that cannot be made is logged and none is returned; the run goes on without it.
std::shared_ptr<ReopenListener> listen_for_reopen(const std::filesystem::path& data_dir,
                                                  runtime::Runtime& runtime,
                                                  std::function<void()> reopen);

// From a copy that found the library taken; false when no running copy took the request.
bool ask_running_copy_to_reopen(const std::filesystem::path& data_dir);

}  // namespace fennu::desktop::app
