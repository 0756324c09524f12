#pragma once
// The one seam between the libraries and the operating system: files, clocks, sleeps and
// threads. The real one calls the system; tests wrap it (EnvWrapper) to inject faults or to move
// time, so a full disk or a failed flush can be made to happen anywhere.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/error.hpp"
#include "fennu/base/unique_fd.hpp"

namespace fennu::base {

struct FileStat {
    enum class Type { Regular, Folder, Link, Other };
    Type type = Type::Other;
    uint64_t size = 0;
    uint32_t mode = 0;  // permission bits
    uint32_t uid = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modified_ns = 0;  // last change of the content, nanoseconds since 1970 UTC
};

// Every descriptor is opened close-on-exec and every interrupted call is repeated. Errors are
// IoError values of kind Os carrying errno, with the operation as context ("write: ...").
class Env : public Clock {
  public:
    ~Env() override = default;

    // The operating system itself; lives as long as the process.
    static Env& real();

    // ---- files
    [[nodiscard]] virtual std::expected<UniqueFd, IoError> open_read(
        const std::filesystem::path& path) = 0;
    // For files named by the user: a final symbolic link is refused (ELOOP), and a FIFO or device
    // opens without waiting for a writer or becoming the controlling terminal.
    [[nodiscard]] virtual std::expected<UniqueFd, IoError> open_read_no_follow(
        const std::filesystem::path& path) = 0;
    // Created new, write-only: an existing name (a link included) fails with EEXIST.
    [[nodiscard]] virtual std::expected<UniqueFd, IoError> create_new(
        const std::filesystem::path& path, mode_t mode) = 0;
    // Write-only at the end of the file, created with `mode` when missing.
    [[nodiscard]] virtual std::expected<UniqueFd, IoError> open_append(
        const std::filesystem::path& path, mode_t mode) = 0;
    // Write-only at the start of an existing file, which is neither created nor cut; a final
    // symbolic link is refused (ELOOP).
    [[nodiscard]] virtual std::expected<UniqueFd, IoError> open_write_existing(
        const std::filesystem::path& path) = 0;
    // All of `bytes`, or an error (after which some of them may have been written).
    [[nodiscard]] virtual std::expected<void, IoError> write(int fd,
                                                             std::span<const uint8_t> bytes) = 0;
    // Reads at `offset` until `out` is full or the file ends; gives the count.
    [[nodiscard]] virtual std::expected<std::size_t, IoError> read_at(int fd,
                                                                      std::span<uint8_t> out,
                                                                      uint64_t offset) = 0;
    [[nodiscard]] virtual std::expected<void, IoError> truncate(int fd, uint64_t length) = 0;
    // Flushes the file's bytes to stable storage.
    [[nodiscard]] virtual std::expected<void, IoError> sync(int fd) = 0;
    // Closes the file, which is gone whatever the answer: a file system that writes back only
    // now (a network share) tells here that the bytes did not all reach it.
    [[nodiscard]] virtual std::expected<void, IoError> close(UniqueFd fd) = 0;
    // Makes sure the file's first `length` bytes have room on its disk without changing its
    // size or content: ENOSPC (or EDQUOT) now rather than part-way through a write.
    [[nodiscard]] virtual std::expected<void, IoError> reserve(int fd, uint64_t length) = 0;
    // Flushes everything written on the file system that holds `path`, with the errors of
    // every file's write-back.
    [[nodiscard]] virtual std::expected<void, IoError> sync_file_system(
        const std::filesystem::path& path) = 0;
    // Replaces `to` when it exists.
    [[nodiscard]] virtual std::expected<void, IoError> rename(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) = 0;
    // stat follows a final symbolic link; lstat describes the link itself.
    [[nodiscard]] virtual std::expected<FileStat, IoError> stat(
        const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual std::expected<FileStat, IoError> lstat(
        const std::filesystem::path& path) = 0;
    // Describes an open file: what was opened, whatever its name now names.
    [[nodiscard]] virtual std::expected<FileStat, IoError> fstat(int fd) = 0;
    // Removes a file (never a folder's contents).
    [[nodiscard]] virtual std::expected<void, IoError> remove(
        const std::filesystem::path& path) = 0;
    // The names in a folder, "." and ".." left out, in no particular order.
    [[nodiscard]] virtual std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) = 0;
    // One folder whose parent exists; an existing name fails with EEXIST.
    [[nodiscard]] virtual std::expected<void, IoError> create_folder(
        const std::filesystem::path& path, mode_t mode) = 0;
    // Makes the folder's entries (a new or renamed name) durable.
    [[nodiscard]] virtual std::expected<void, IoError> sync_folder(
        const std::filesystem::path& folder) = 0;

    // ---- time
    // Wall-clock milliseconds since 1970 UTC; a time before 1970 reads as 0.
    int64_t now_ms() const override = 0;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

    // ---- threads
    // Runs `body` on a new thread; the handle joins it when released, so none outlives its owner.
    [[nodiscard]] virtual std::jthread start_thread(std::function<void()> body) = 0;
};

// Forwards every call to another Env; a test derives from it and overrides what it changes.
class EnvWrapper : public Env {
  public:
    explicit EnvWrapper(Env& target) : target_(target) {}
    Env& target() const { return target_; }

    std::expected<UniqueFd, IoError> open_read(const std::filesystem::path& path) override {
        return target_.open_read(path);
    }
    std::expected<UniqueFd, IoError> open_read_no_follow(
        const std::filesystem::path& path) override {
        return target_.open_read_no_follow(path);
    }
    std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path,
                                                mode_t mode) override {
        return target_.create_new(path, mode);
    }
    std::expected<UniqueFd, IoError> open_append(const std::filesystem::path& path,
                                                 mode_t mode) override {
        return target_.open_append(path, mode);
    }
    std::expected<UniqueFd, IoError> open_write_existing(
        const std::filesystem::path& path) override {
        return target_.open_write_existing(path);
    }
    std::expected<void, IoError> write(int fd, std::span<const uint8_t> bytes) override {
        return target_.write(fd, bytes);
    }
    std::expected<std::size_t, IoError> read_at(int fd, std::span<uint8_t> out,
                                                uint64_t offset) override {
        return target_.read_at(fd, out, offset);
    }
    std::expected<void, IoError> truncate(int fd, uint64_t length) override {
        return target_.truncate(fd, length);
    }
    std::expected<void, IoError> sync(int fd) override { return target_.sync(fd); }
    std::expected<void, IoError> close(UniqueFd fd) override {
        return target_.close(std::move(fd));
    }
    std::expected<void, IoError> reserve(int fd, uint64_t length) override {
        return target_.reserve(fd, length);
    }
    std::expected<void, IoError> sync_file_system(const std::filesystem::path& path) override {
        return target_.sync_file_system(path);
    }
    std::expected<void, IoError> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) override {
        return target_.rename(from, to);
    }
    std::expected<FileStat, IoError> stat(const std::filesystem::path& path) override {
        return target_.stat(path);
    }
    std::expected<FileStat, IoError> lstat(const std::filesystem::path& path) override {
        return target_.lstat(path);
    }
    std::expected<FileStat, IoError> fstat(int fd) override { return target_.fstat(fd); }
    std::expected<void, IoError> remove(const std::filesystem::path& path) override {
        return target_.remove(path);
    }
    std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) override {
        return target_.list(folder);
    }
    std::expected<void, IoError> create_folder(const std::filesystem::path& path,
                                               mode_t mode) override {
        return target_.create_folder(path, mode);
    }
    std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) override {
        return target_.sync_folder(folder);
    }
    int64_t now_ms() const override { return target_.now_ms(); }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return target_.monotonic_now();
    }
    void sleep_for(std::chrono::nanoseconds duration) override { target_.sleep_for(duration); }
    std::jthread start_thread(std::function<void()> body) override {
        return target_.start_thread(std::move(body));
    }

  private:
    Env& target_;
};

}  // namespace fennu::base
