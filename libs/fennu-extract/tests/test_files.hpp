#pragma once
// Files, folders and processes for the helper's tests.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/testing/files.hpp"

namespace fennu::extract::testing {

using base::testing::TempDir;

// The names in a folder.
std::vector<std::string> entries_of(const TempDir& dir);
// `dir / name` as text, for command lines.
std::string path_in(const TempDir& dir, std::string_view name);

// An open descriptor, closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    int get() const { return fd_; }
    int release();
    void reset();

  private:
    int fd_;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
// A file of `size` bytes starting with `head` and filled with zeros (sparse), opened for reading.
Fd input_file(const TempDir& dir, std::string_view head, std::uint64_t size);
// An unlinked file holding `bytes`, at offset 0.
Fd input_of(const TempDir& dir, std::string_view bytes);
// A fresh unlinked file to collect output in.
Fd output_file(const TempDir& dir);
// Everything in the file from its start.
std::string contents(int fd);
std::int64_t offset_of(int fd);

// Starts the fennu-extract executable with these descriptors as its standard input and output.
pid_t start_helper(const std::vector<std::string>& args, int in_fd, int out_fd);
// The exit status, or 128 + the signal number.
int wait_exit(pid_t pid);

struct HelperRun {
    int status;
    std::string output;
};
HelperRun run_helper(const std::vector<std::string>& args, std::string_view input);

// The little-endian u32 at `at`.
std::uint32_t le_u32(std::string_view bytes, std::size_t at);

// One run of extract_main inside the test process.
HelperRun run_mode(const std::vector<std::string>& args, std::string_view input);

// Runs a fixture tool (convert, ffmpeg, ...) found on PATH, output discarded; true on status 0.
bool run_tool(const std::vector<std::string>& args);
// A picture drawn by ImageMagick's convert from these arguments into `dir / name`, as bytes;
// throws when convert fails.
std::string drawn_picture(const TempDir& dir, const std::string& name,
                          const std::vector<std::string>& convert_args);

}  // namespace fennu::extract::testing
