#pragma once
// The work-directory frame of the media modes: sniffing, the input copy and clean-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job_io.hpp"
#include "outcome.hpp"

namespace fennu::extract {

inline constexpr std::uint64_t kMediaInputCap = 2'147'483'648;  // 2 GiB

// The extension of the input copy for a container recognised from its first (up to 16) bytes.
std::optional<std::string_view> sniff_container(std::string_view head);

// A work directory given by the application. Removes, when it goes, only the files this run made.
class WorkDir {
  public:
    explicit WorkDir(std::string path) : path_(std::move(path)) {}
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;
    // Creates `name` new (fails if it exists), read-write, mode 0600; returns its descriptor.
    Outcome<int> create_new(std::string_view name);

  private:
    std::string path_;
    std::vector<std::string> created_;
};

// True when `path` names an existing directory (links followed).
bool is_directory(const std::string& path);

struct MediaInput {
    WorkDir& dir;
    // The input copy, closed; its extension is from the sniffing.
    std::string path;
    std::string_view extension;
};

using MediaJob = Status (*)(const MediaInput& input, Output& out);

// Sniffs and copies the input into the work directory, runs `job` on the copy, removes the files
// the run made. `cap` is the media cap; tests shrink it.
HelperExit run_media_frame(WorkDir& dir, int in_fd, Output& out, MediaJob job,
                           std::uint64_t cap = kMediaInputCap);

}  // namespace fennu::extract
