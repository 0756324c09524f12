#pragma once
// An Env that fails chosen calls, for tests of what a full disk or a failed flush leaves behind.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>

#include "fennu/base/env.hpp"

namespace fennu::base::testing {

// The calls that can be made to fail.
enum class FaultOp {
    CreateNew,
    OpenAppend,
    Write,
    Truncate,
    Sync,
    Rename,
    Remove,
    CreateFolder,
    SyncFolder,
    OpenWriteExisting,
    Reserve,
    SyncFileSystem,
    Close,
};

// Forwards every call to another Env, except the calls it was told to fail. A failing write first
// writes half of its bytes, as a disk that fills up does.
class FaultEnv final : public EnvWrapper {
  public:
    explicit FaultEnv(Env& target = Env::real()) : EnvWrapper(target) {}

    // The `nth` call of `op` from now (1: the next one) fails with `error`; the calls after it
    // succeed again.
    void fail(FaultOp op, int error, int nth = 1);
    // Runs `hook` once, at the next call of `op` and before it: something else happening to the
    // files meanwhile.
    void before(FaultOp op, std::function<void()> hook);
    // Forgets every fault not yet triggered.
    void clear();
    // The calls of `op` made so far, failed ones included.
    int calls(FaultOp op) const;
    // The faults triggered so far.
    int failures() const;

    std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path,
                                                mode_t mode) override;
    std::expected<UniqueFd, IoError> open_append(const std::filesystem::path& path,
                                                 mode_t mode) override;
    std::expected<void, IoError> write(int fd, std::span<const uint8_t> bytes) override;
    std::expected<void, IoError> truncate(int fd, uint64_t length) override;
    std::expected<void, IoError> sync(int fd) override;
    std::expected<void, IoError> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) override;
    std::expected<void, IoError> remove(const std::filesystem::path& path) override;
    std::expected<void, IoError> create_folder(const std::filesystem::path& path,
                                               mode_t mode) override;
    std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) override;
    std::expected<UniqueFd, IoError> open_write_existing(
        const std::filesystem::path& path) override;
    std::expected<void, IoError> reserve(int fd, uint64_t length) override;
    std::expected<void, IoError> sync_file_system(const std::filesystem::path& path) override;
    // A failing close still closes the file.
    std::expected<void, IoError> close(UniqueFd fd) override;

  private:
    static constexpr std::size_t kOps = static_cast<std::size_t>(FaultOp::Close) + 1;
    struct Rule {
        int countdown = 0;  // 0: no fault pending
        int error = 0;
        int calls = 0;
        std::function<void()> hook;
    };

    // Counts the call; the errno to fail it with, or 0.
    int take(FaultOp op);

    mutable std::mutex mutex_;
    std::array<Rule, kOps> rules_{};
    int failures_ = 0;
};

}  // namespace fennu::base::testing
