#pragma once
// The application's side of one fennu-extract run: start it through the spawn guard, feed its
// input, collect its output up to a cap within a time-out, reap it and read its outcome.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fennu/base/secret.hpp"
#include "fennu/core/byte_reader.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/extractor.hpp"

namespace fennu::extract {

// The outcome of a failed run; the library receives it unchanged.
using HelperError = core::DocumentError;

// The short reason of a job that failed this way; none for Unsupported.
std::optional<std::string_view> helper_error_reason(const HelperError& error);

struct ExtractHelper {
    std::filesystem::path path;
    // For the modes whose wrapper uses the handle's time-out.
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    bool background = false;  // nice value 10
};

inline constexpr std::chrono::seconds kHelperTimeout{30};

// Where a run's standard output goes, as it arrives.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual std::expected<void, base::IoError> write(
        std::span<const uint8_t> bytes) = 0;
};

// Collects the output in a buffer that is wiped when released.
class BufferSink final : public ByteSink {
  public:
    [[nodiscard]] std::expected<void, base::IoError> write(std::span<const uint8_t> bytes) override;
    base::SecretBuffer& bytes() { return bytes_; }

  private:
    base::SecretBuffer bytes_;
};

// Writes the output into a file it does not own, as it arrives (a WAV file of hours, say).
class FileSink final : public ByteSink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    [[nodiscard]] std::expected<void, base::IoError> write(std::span<const uint8_t> bytes) override;

  private:
    int fd_;
};

// Reads bytes it does not own.
class SpanReader final : public core::ByteReader {
  public:
    explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    [[nodiscard]] std::expected<std::size_t, base::IoError> read(std::span<uint8_t> out) override;

  private:
    std::span<const uint8_t> bytes_;
};

// One run: the mode on the command line (with a fresh work folder for the media modes), `input`
// on its standard input, its standard output into `output` (at most cap + 1 bytes). The
// time-out bounds the whole run, reaping included; a time-out too large to add to the clock
// means no limit. Only an exit status of 0 with at most `cap` bytes succeeds; on failure
// `output` may hold a partial result. The text-recognition modes run one at a time.
// `work_bytes` is what the run's work folder will hold (the input's length for the media modes):
// without room for it and the headroom on that folder's disk the helper is not started.
// DiskFull when a work copy or `output` met a disk without room, never Damaged or Failed.
[[nodiscard]] std::expected<void, HelperError> run_helper(
    const ExtractHelper& helper, std::string_view mode, core::ByteReader& input, ByteSink& output,
    uint64_t cap, std::chrono::nanoseconds timeout, uint64_t work_bytes = 0);

// The work folder groups (folders made by base::make_work_folder).
inline constexpr std::string_view kMediaGroup = "Fennu media";
inline constexpr std::string_view kSpeechGroup = "Fennu speech";
inline constexpr std::string_view kVoiceGroup = "Fennu voice";
// A voice note the disk had no room for keeps its title in this file of its recording's folder
// until it is stored: such a folder outlives a restart.
inline constexpr std::string_view kKeptNoteTitle = "kept-title.txt";

// Removes the groups' folders and "fennu-media-*" folders left in both bases by an earlier run,
// but for the voice notes kept for want of room; gives the number of removals that failed.
std::size_t remove_stale_work_folders();

// `path` when it is a regular file (symbolic links followed).
std::optional<std::filesystem::path> existing_helper(std::filesystem::path path);
// The fennu-extract beside the running executable, if it is an existing file.
std::optional<std::filesystem::path> extract_helper_path();

}  // namespace fennu::extract
