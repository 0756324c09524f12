#pragma once
// Files written durably: created new (0600, close-on-exec), written whole, flushed, given their
// final name, and the folder flushed, so that after a crash the name holds either the previous
// file or the whole new one. A failure removes what was written and leaves the previous file as
// it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/env.hpp"
#include "fennu/base/error.hpp"
#include "fennu/base/unique_fd.hpp"

namespace fennu::base {

// A new file replaces its target under this suffix first.
inline constexpr std::string_view kReplacementSuffix = ".new";

// One file being written. Until commit succeeds, releasing it removes the file it wrote.
// `what` names the file in error texts ("write recovery file: No space left on device ...").
class DurableFile {
  public:
    // Writes `target` + kReplacementSuffix (a leftover of that name from an interrupted write is
    // removed first; one that cannot go makes this fail) and renames it over `target` on commit.
    [[nodiscard]] static std::expected<DurableFile, IoError> replace(Env& env,
                                                                     std::filesystem::path target,
                                                                     std::string_view what);
    // Writes `path` itself, which must not exist (EEXIST): for names that are new by design, and
    // must never replace a file that happens to be there.
    [[nodiscard]] static std::expected<DurableFile, IoError> create_new(Env& env,
                                                                        std::filesystem::path path,
                                                                        std::string_view what);

    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&& other) noexcept;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    ~DurableFile();

    // The open descriptor, for writers that stream through the same Env.
    int fd() const { return file_.get(); }
    const std::filesystem::path& path() const { return written_; }

    [[nodiscard]] std::expected<void, IoError> write(std::span<const uint8_t> bytes);
    // Flushes the file, closes it, gives it its final name and flushes the folder. On failure
    // the written file is removed (unless the rename already happened).
    [[nodiscard]] std::expected<void, IoError> commit();
    // After a commit that failed: gives the file its final name as it stands, without the flush
    // that failed, for a file whose bytes are worth more than the promise that all of them
    // reached the disk.
    [[nodiscard]] std::expected<void, IoError> keep_unflushed();
    // The target holds the new file: the rename (if any) happened, even when the folder flush
    // after it failed. Nothing can bring the previous file back then.
    bool in_place() const { return in_place_; }

  private:
    DurableFile(Env& env, UniqueFd file, std::filesystem::path written,
                std::filesystem::path target, std::string what);
    void discard();

    Env* env_;
    UniqueFd file_;
    std::filesystem::path written_;  // the file on disk until commit
    std::filesystem::path target_;   // its final name (the same for create_new)
    std::string what_;
    bool pending_ = true;  // written_ is still ours to remove
    bool in_place_ = false;
};

// The whole of `bytes` as the new content of `target`, through DurableFile::replace.
[[nodiscard]] std::expected<void, IoError> write_file_durably(Env& env,
                                                              const std::filesystem::path& target,
                                                              std::span<const uint8_t> bytes,
                                                              std::string_view what);

// Gives a complete, flushed file its final name in one rename over `target`, then flushes the
// folder: the last step of a durable write whose file was built in several sessions.
[[nodiscard]] std::expected<void, IoError> install_file(Env& env, const std::filesystem::path& from,
                                                        const std::filesystem::path& target,
                                                        std::string_view what);

}  // namespace fennu::base
