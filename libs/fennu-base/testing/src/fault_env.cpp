/*
 * Decides for each call whether it fails or goes on to the wrapped Env. Every override first asks
 * take, which counts the call, runs a pending hook and returns an errno, or 0 to forward. Rules
 * sit in an array indexed by FaultOp, one per operation, and a single mutex guards them and the
 * failure count. Hooks and forwarded calls run outside that mutex.
 */
#include "fennu/base/testing/fault_env.hpp"

#include <utility>

namespace fennu::base::testing {

namespace {

std::unexpected<IoError> injected(int error, std::string_view operation) {
    return std::unexpected(IoError::from_errno(error, operation));
}

}  // namespace

// Faults do not queue: a second one for the same op replaces the first. error must not be 0, which
// take returns for "no fault".
void FaultEnv::fail(FaultOp op, int error, int nth) {
    std::lock_guard held(mutex_);
    Rule& rule = rules_[static_cast<std::size_t>(op)];
    rule.countdown = nth;
    rule.error = error;
}

void FaultEnv::before(FaultOp op, std::function<void()> hook) {
    std::lock_guard held(mutex_);
    rules_[static_cast<std::size_t>(op)].hook = std::move(hook);
}

// Only the countdowns go: pending hooks, call counts and the failure count stay.
void FaultEnv::clear() {
    std::lock_guard held(mutex_);
    for (Rule& rule : rules_) rule.countdown = 0;
}

int FaultEnv::calls(FaultOp op) const {
    std::lock_guard held(mutex_);
    return rules_[static_cast<std::size_t>(op)].calls;
}

int FaultEnv::failures() const {
    std::lock_guard held(mutex_);
    return failures_;
}

int FaultEnv::take(FaultOp op) {
    std::function<void()> hook;
    int error = 0;
    {
        std::lock_guard held(mutex_);
        Rule& rule = rules_[static_cast<std::size_t>(op)];
        ++rule.calls;
        // Emptied under the lock, so of two threads calling at once only one gets the hook.
        hook = std::exchange(rule.hook, {});
        // With a countdown of 2, the first call lowers it to 1 and passes, the second reaches 0
        // and fails, and later ones find 0 and pass.
        if (rule.countdown != 0 && --rule.countdown == 0) {
            ++failures_;
            error = rule.error;
        }
    }
    // Run without the lock, because a hook that uses this Env would otherwise deadlock on the
    // mutex. The error is already settled, so a fault the hook sets up meets later calls only.
    if (hook) hook();
    return error;
}

std::expected<UniqueFd, IoError> FaultEnv::create_new(const std::filesystem::path& path,
                                                      mode_t mode) {
    if (int error = take(FaultOp::CreateNew)) return injected(error, "create");
    return EnvWrapper::create_new(path, mode);
}

std::expected<UniqueFd, IoError> FaultEnv::open_append(const std::filesystem::path& path,
                                                       mode_t mode) {
    if (int error = take(FaultOp::OpenAppend)) return injected(error, "open");
    return EnvWrapper::open_append(path, mode);
}

std::expected<void, IoError> FaultEnv::write(int fd, std::span<const uint8_t> bytes) {
    if (int error = take(FaultOp::Write)) {
        // The half is rounded down: of 5 bytes 2 are written, of 1 byte none. If this write itself
        // fails, its own error is returned instead of the injected one.
        if (auto half = EnvWrapper::write(fd, bytes.first(bytes.size() / 2)); !half) return half;
        return injected(error, "write");
    }
    return EnvWrapper::write(fd, bytes);
}

std::expected<void, IoError> FaultEnv::truncate(int fd, uint64_t length) {
    if (int error = take(FaultOp::Truncate)) return injected(error, "truncate");
    return EnvWrapper::truncate(fd, length);
}

std::expected<void, IoError> FaultEnv::sync(int fd) {
    if (int error = take(FaultOp::Sync)) return injected(error, "flush");
    return EnvWrapper::sync(fd);
}

std::expected<void, IoError> FaultEnv::rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    if (int error = take(FaultOp::Rename)) return injected(error, "rename");
    return EnvWrapper::rename(from, to);
}

std::expected<void, IoError> FaultEnv::remove(const std::filesystem::path& path) {
    if (int error = take(FaultOp::Remove)) return injected(error, "remove");
    return EnvWrapper::remove(path);
}

std::expected<void, IoError> FaultEnv::create_folder(const std::filesystem::path& path,
                                                     mode_t mode) {
    if (int error = take(FaultOp::CreateFolder)) return injected(error, "create folder");
    return EnvWrapper::create_folder(path, mode);
}

std::expected<void, IoError> FaultEnv::sync_folder(const std::filesystem::path& folder) {
    if (int error = take(FaultOp::SyncFolder)) return injected(error, "flush folder");
    return EnvWrapper::sync_folder(folder);
}

std::expected<UniqueFd, IoError> FaultEnv::open_write_existing(const std::filesystem::path& path) {
    if (int error = take(FaultOp::OpenWriteExisting)) return injected(error, "open");
    return EnvWrapper::open_write_existing(path);
}

std::expected<void, IoError> FaultEnv::reserve(int fd, uint64_t length) {
    if (int error = take(FaultOp::Reserve)) return injected(error, "reserve");
    return EnvWrapper::reserve(fd, length);
}

std::expected<void, IoError> FaultEnv::sync_file_system(const std::filesystem::path& path) {
    if (int error = take(FaultOp::SyncFileSystem)) return injected(error, "flush file system");
    return EnvWrapper::sync_file_system(path);
}

std::expected<void, IoError> FaultEnv::close(UniqueFd fd) {
    if (int error = take(FaultOp::Close)) {
        // fd came by value, so a caller that moved it in has nothing left to close after the
        // failure.
        fd.reset();
        return injected(error, "close");
    }
    return EnvWrapper::close(std::move(fd));
}

}  // namespace fennu::base::testing
