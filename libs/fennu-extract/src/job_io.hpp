#pragma once
// Standard input and output of one helper run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "outcome.hpp"

namespace fennu::extract {

// Reads `fd` to its end, never more than cap + 1 bytes; interrupted reads are retried. The caller
// compares the length with the cap.
Outcome<std::string> read_input_limited(int fd, std::uint64_t cap);

// Reads the input and refuses one over the cap before any work is done.
Outcome<std::string> read_input_within(int fd, std::uint64_t cap);

// The run's single output: everything written goes through here and is flushed once at the end.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    Status write(std::string_view bytes);
    Status flush();
    // Copies an open file to the output in 8 KiB pieces.
    Status copy_file(int file_fd);

  private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    int fd_;
    std::string buffer_;
};

// Writes all of `bytes`, retrying short and interrupted writes. A disk without room is told
// apart from any other failure (`what` is the debugging message of the latter).
Status write_all(int fd, std::string_view bytes, std::string_view what);

// Whether `bytes` fit on the disk of the open file `fd` with the headroom left over.
Status room_for(int fd, std::uint64_t bytes);

// True when the text holds a character outside the Unicode White_Space property.
bool has_visible_text(std::string_view text);

}  // namespace fennu::extract
