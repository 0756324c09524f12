#pragma once
// Starting the application again while a copy runs is the user opening it again: the new copy
// finds the library taken and asks the running one, through a socket beside the lock file, to
// bring its main window back before it quits.

#include <filesystem>
#include <functional>
#include <string_view>

#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

inline constexpr std::string_view kReopenSocketName = "fennu.sock";

// While the lock is held: each request runs `reopen` on the main thread, until the quit. A
// socket that cannot be made is logged; the run goes on without it.
void listen_for_reopen(const std::filesystem::path& data_dir, runtime::Runtime& runtime,
                       std::function<void()> reopen);

// From a copy that found the library taken; false when no running copy took the request.
bool ask_running_copy_to_reopen(const std::filesystem::path& data_dir);

}  // namespace fennu::desktop::app
