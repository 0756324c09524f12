/*
 * Runs the outside helper program once per call: run_helper starts it in a given mode, feeds its
 * standard input from a ByteReader on one thread, and drains its standard output into a ByteSink
 * on another. The calling thread watches a single deadline that covers both the output and the
 * exit, and then turns the result into success or a HelperError. OCR runs take turns on one
 * process-wide lock, and modes that need a work folder get a fresh one that lasts as long as the
 * run.
 */
#include "fennu/extract/helper.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper_exit.hpp"
#include "fennu/spawn/guard.hpp"

namespace fennu::extract {
namespace {

using base::IoError;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPipeChunk = 8192;

bool is_ocr_mode(std::string_view mode) {
    return mode == "ocr" || mode == "ocr-scans" || mode == "ocr-frames";
}

bool needs_work_folder(std::string_view mode) {
    return mode == "media" || mode == "speech-wav" || mode == "frames" || mode == "ocr-frames";
}

std::mutex& ocr_lock() {
    static std::mutex lock;
    return lock;
}

// Removes the run's work folder on every path out of the run.
struct FolderGuard {
    std::optional<std::filesystem::path> path;
    ~FolderGuard() {
        if (!path) return;
        std::error_code ignored;
        // The error code form reports a failed removal without a filesystem_error, which must not
        // leave a destructor.
        std::filesystem::remove_all(*path, ignored);
    }
};

// Owns the write end of the pipe, so returning closes it, and that is how the child sees the end
// of its input.
void copy_input(core::ByteReader& input, base::UniqueFd pipe) {
    uint8_t buffer[kPipeChunk];
    for (;;) {
        auto got = input.read(buffer);
        if (!got || *got == 0) return;
        std::size_t done = 0;
        while (done < *got) {
            const ssize_t wrote = ::write(pipe.get(), buffer + done, *got - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return;  // the child closed its input or died
            done += static_cast<std::size_t>(wrote);
        }
    }
}

// Returns the number of bytes passed to the sink, never more than limit. Returning closes the read
// end, so a child that still writes after the limit is not left blocked on a full pipe.
std::expected<uint64_t, IoError> copy_output(base::UniqueFd pipe, ByteSink& output,
                                             uint64_t limit) {
    uint8_t buffer[kPipeChunk];
    uint64_t total = 0;
    while (total < limit) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(kPipeChunk, limit - total));
        const ssize_t got = ::read(pipe.get(), buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(IoError::from_errno(errno));
        if (got == 0) break;
        FENNU_TRY(output.write({buffer, static_cast<std::size_t>(got)}));
        total += static_cast<uint64_t>(got);
    }
    return total;
}

// Waits until the child has ended (without reaping it) or the deadline passes.
bool wait_for_exit(pid_t pid, Clock::time_point deadline) {
    // A pidfd becomes readable when the process ends, even before it is reaped. Where the call
    // fails, the result is negative and the loop below falls back to polling with waitid.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    base::UniqueFd owned(pidfd);
    for (;;) {
        // Rounded up: with 0.3 ms left, rounding down would give 0 and count as a passed deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (pidfd >= 0) {
            // One last look without waiting, so that a child which has already ended is not
            // reported as late.
            if (left.count() <= 0) {
                struct pollfd entry = {pidfd, POLLIN, 0};
                return ::poll(&entry, 1, 0) > 0;
            }
            struct pollfd entry = {pidfd, POLLIN, 0};
            // poll takes its timeout as an int, so long waits are cut into slices of at most 60 s
            // and the loop works out the rest anew.
            const int ready =
                ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
            continue;
        }
        // Zeroed because waitid with WNOHANG also succeeds when nothing has ended; si_pid then
        // stays 0 and does not match. WNOWAIT leaves the child for wait_helper to reap.
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        if (left.count() <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left.count(), 5)));
    }
}

// The outcome of a run that did not succeed, from how the child ended.
HelperError from_exit(const spawn::ChildExit& exit) {
    if (exit.kind() == spawn::ChildExit::Kind::Code) {
        switch (exit.exit_code()) {
            // run_helper has already returned success for exit code 0 within the cap, so this code
            // arrives here only with too much output.
            case static_cast<int>(HelperExit::Ok):  // more than the cap
            case static_cast<int>(HelperExit::TooLarge):
                return HelperError::too_large();
            case static_cast<int>(HelperExit::Failed):
                return HelperError::damaged();
            case static_cast<int>(HelperExit::Unreadable):
                return HelperError::unsupported();
            case static_cast<int>(HelperExit::NoRoom):
                return HelperError::disk_full();
            default:
                break;
        }
    }
    // Reached for an exit code not listed above and for a child that did not end with a code at
    // all.
    return HelperError::failed("helper failed");
}

}  // namespace

// The views point at string literals and so outlive the error. Unsupported has no reason to show.
std::optional<std::string_view> helper_error_reason(const HelperError& error) {
    switch (error.kind) {
        case HelperError::Kind::Unsupported:
            return std::nullopt;
        case HelperError::Kind::Damaged:
            return "unreadable";
        case HelperError::Kind::TooLarge:
            return "too large";
        case HelperError::Kind::TimedOut:
            return "timed out";
        case HelperError::Kind::Failed:
            return "helper failed";
        case HelperError::Kind::DiskFull:
            return "disk full";
    }
    return "helper failed";
}

std::expected<void, IoError> BufferSink::write(std::span<const uint8_t> bytes) {
    bytes_.append(bytes);
    return {};
}

// A write may take just part of the bytes, so the rest is offered again. The errno is kept in the
// error, from which run_helper recognises a full disk.
std::expected<void, IoError> FileSink::write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Returns 0 once the span is used up, which copy_input takes as the end of the input.
std::expected<std::size_t, IoError> SpanReader::read(std::span<uint8_t> out) {
    const std::size_t n = std::min(out.size(), bytes_.size());
    if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
}

// Succeeds when the child exits with 0 in time and its output fits cap. On an error the sink may
// already hold part of the output, so callers must not use it.
std::expected<void, HelperError> run_helper(const ExtractHelper& helper, std::string_view mode,
                                            core::ByteReader& input, ByteSink& output, uint64_t cap,
                                            std::chrono::nanoseconds timeout, uint64_t work_bytes) {
    std::unique_lock<std::mutex> ocr;
    // Taken before the clock starts, so waiting for another OCR run does not use up this run's
    // timeout. Being declared first, it is released last, after the folder is removed.
    if (is_ocr_mode(mode)) ocr = std::unique_lock(ocr_lock());

    FolderGuard folder;
    if (needs_work_folder(mode)) {
        auto made = base::make_work_folder(kMediaGroup);
        if (!made && base::is_no_room(made.error()))
            return std::unexpected(HelperError::disk_full());
        if (!made)
            return std::unexpected(HelperError::failed("no work folder: " + made.error().message));
        folder.path = std::move(*made);
        // The helper reads its input from a pipe and cannot tell its length: its copy's room is
        // asked here, before it starts.
        if (!base::room_for(*folder.path, work_bytes))
            return std::unexpected(HelperError::disk_full());
    }

    spawn::SpawnRequest request{.program = helper.path,
                                .args = {std::string(mode)},
                                .stdin_piped = true,
                                .stdout_piped = true,
                                .background = helper.background};
    if (folder.path) request.args.push_back(folder.path->string());
    auto child = spawn::spawn_guarded(request);
    if (!child)
        return std::unexpected(
            HelperError::failed("could not start helper: " + child.error().message()));
    if (!child->stdin_write) return std::unexpected(HelperError::failed("no stdin"));
    if (!child->stdout_read) return std::unexpected(HelperError::failed("no stdout"));

    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    // Compared this way round because start + timeout could overflow; a timeout that large leaves
    // no deadline.
    if (timeout < Clock::time_point::max() - start) deadline = start + timeout;

    // One byte more than allowed is enough to prove an excess: with a cap of 100, a total of 101
    // means too large. UINT64_MAX stays as it is, since adding 1 would wrap to 0 and read nothing.
    const uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
    std::promise<std::expected<uint64_t, IoError>> sent;
    auto result = sent.get_future();
    // Both directions need their own thread: a child blocked on a full output pipe stops reading
    // its input, and a single thread doing both could then wait forever.
    std::thread writer(copy_input, std::ref(input), std::move(child->stdin_write));
    std::thread reader([&output, &sent, limit, pipe = std::move(child->stdout_read)]() mutable {
        try {
            sent.set_value(copy_output(std::move(pipe), output, limit));
        } catch (const std::bad_alloc&) {
            sent.set_value(std::unexpected(IoError::other("out of memory")));
        }
    });

    bool timed_out = false;
    if (deadline) {
        // The end of the output is not the end of the child, which may close its output and run
        // on, so both are awaited against the same deadline.
        timed_out = result.wait_until(*deadline) != std::future_status::ready ||
                    !wait_for_exit(child->pid, *deadline);
    }
    // Must come before the joins: the child's death closes its pipe ends, which frees threads
    // blocked in read or write.
    if (timed_out) (void)spawn::kill_helper(*child);
    writer.join();
    reader.join();
    auto read = result.get();
    auto ended = spawn::wait_helper(*child);

    // Checked first, or the exit status caused by our own kill would be reported as a helper
    // failure.
    if (timed_out) return std::unexpected(HelperError::timed_out());
    if (!ended)
        return std::unexpected(HelperError::failed("wait failed: " + ended.error().message()));
    // The output's own file met a disk without room.
    if (!read && base::is_no_room(read.error())) return std::unexpected(HelperError::disk_full());
    // A failed read outranks the exit status, because closing the pipe early can itself make the
    // child fail.
    if (!read) return std::unexpected(HelperError::failed("read failed: " + read.error().message));
    if (ended->kind() == spawn::ChildExit::Kind::Code && ended->exit_code() == 0 && *read <= cap)
        return {};
    return std::unexpected(from_exit(*ended));
}

}  // namespace fennu::extract
