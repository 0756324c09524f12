#pragma once
// The run's log file: "fennu.log" in the log folder, moved aside as "fennu.log.1" at start when
// it grew over 5 MiB, readable by the user alone, one line per event of our own modules.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit.hpp"

namespace fennu::desktop::app {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;

// "2024-05-01T09:30:00.123456Z  WARN fennu_desktop_lib::hotkeys: message error=... action=..."
// and a line feed. Line breaks inside the message or a value are written as "\n", so one event
// stays one line.
std::string format_log_line(std::chrono::system_clock::time_point when, const log::Record& record);

// Rotates, opens, writes the banner "--- Fennu {version} started" and installs the file as the
// process's log sink while the returned scope lasts. None, with nothing installed, when there is
// no log this run.
std::unique_ptr<log::SinkScope> start_log_file(const std::optional<std::filesystem::path>& folder,
                                               std::string_view version);

}  // namespace fennu::desktop::app
