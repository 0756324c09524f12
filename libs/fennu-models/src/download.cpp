/*
 * Downloads one model file into the models folder by HTTP ranges and checks the first bytes behind
 * an address. A download takes the lock for its partial file, then runs fresh attempts until one
 * succeeds, the error is not worth repeating, or the retries run out. Each attempt rebuilds its
 * running hash and offset from the partial file on disk, so that file is the only state carried
 * between attempts. The HTTP client calls back into the attempt with head and body, and the
 * attempt records its own failure before ending a transfer. The final name is given only after
 * size and digest match.
 */
#include "fennu/models/download.hpp"
#include "fennu/base/os_error_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/durable_file.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/models/model_files.hpp"
#include "http_client.hpp"
#include "partial_lock.hpp"
#include "probe.hpp"

namespace fennu::models {

using fennu::base::cat;
using fennu::base::UniqueFd;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRangeSize = kDownloadPartBytes;
constexpr std::size_t kBlock = 262144;
constexpr int kMaxRetries = 5;
constexpr int64_t kFirstWaitMs = 2000;
constexpr int64_t kWaitStepMs = 100;

// Running out of room becomes its own error kind, so callers can tell a full disk from other write
// failures.
ModelError write_error(int err, std::string_view what) {
    if (base::is_no_room_errno(err)) return ModelError::disk_full();
    return ModelError::write(cat(what, ": ", base::os_error_text(err)));
}

ModelError write_error(const base::IoError& e, std::string_view what) {
    if (e.kind == base::IoKind::Os) return write_error(e.os_error, what);
    return ModelError::write(cat(what, ": ", e.message));
}

// Creates the folder and its missing parents, private to the user.
std::expected<void, ModelError> make_folder(base::Env& env, const fs::path& dir) {
    fs::path partial;
    // Walks the path one component at a time: for "a/b/c" it creates "a", "a/b" and "a/b/c".
    // EEXIST is accepted, so mode 0700 applies only to folders made here.
    for (const fs::path& part : dir) {
        partial /= part;
        if (auto made = env.create_folder(partial, 0700); !made && made.error().os_error != EEXIST)
            return std::unexpected(write_error(made.error(), "create the model folder"));
    }
    // EEXIST is also what a plain file of that name gives, so the result must be looked at before
    // it is used as a folder.
    auto st = env.stat(dir);
    if (!st) return std::unexpected(write_error(st.error(), "create the model folder"));
    if (st->type != base::FileStat::Type::Folder)
        return std::unexpected(write_error(ENOTDIR, "create the model folder"));
    return {};
}

std::expected<void, ModelError> sync_fd(base::Env& env, int fd, std::string_view what) {
    if (auto synced = env.sync(fd); !synced)
        return std::unexpected(write_error(synced.error(), what));
    return {};
}

// A file that is missing or cannot be examined counts as 0 bytes, the same as an empty one.
uint64_t file_length(base::Env& env, const fs::path& path) {
    auto st = env.stat(path);
    return st ? st->size : 0;
}

// Both ends are inclusive: "bytes 0-99/1000" gives first 0, last 99, total 1000, and covers 100
// bytes. A "*" total leaves it unset.
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    std::optional<uint64_t> total;
};

// Digits only, no sign or spaces; an empty text or a number beyond 64 bits gives none.
std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "bytes {first}-{last}/{total or *}"
std::optional<ContentRange> parse_content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    const auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = decimal(v.substr(0, dash));
    auto last = decimal(v.substr(dash + 1, slash - dash - 1));
    if (!first || !last) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    const std::string_view total = v.substr(slash + 1);
    if (total != "*") {
        auto t = decimal(total);
        if (!t) return std::nullopt;
        r.total = *t;
    }
    return r;
}

// One download attempt: resume the partial file, fetch ranges, verify, move into place.
class Attempt final : public http::Receiver {
  public:
    // Keeps references to its arguments, so they must outlive the attempt. An attempt is good for
    // one run, because the hash and offset are never wound back at its start.
    Attempt(base::Env& env, const ModelFile& entry, const std::string& url, const fs::path& dir,
            const ProgressReporter& progress, const std::atomic<bool>& cancel,
            const RoomCheck& room)
        : env_(env),
          entry_(entry),
          url_(url),
          dir_(dir),
          final_(dir / entry.file),
          part_(dir / (entry.file + ".part")),
          progress_(progress),
          cancel_(cancel),
          room_(room) {}

    std::expected<fs::path, ModelError> run() {
        FENNU_TRY(make_folder(env_, dir_));
        if (check_model_file(entry_, final_)) {
            report(entry_.size);
            return final_;
        }
        // A partial file is made only by the first byte of a body: an answer without one (a
        // refusal, a missing file) leaves nothing that could read as a download begun.
        if (FENNU_TRY(resume())) FENNU_TRY(open_partial());
        report(offset_);

        // Ends because a successful fetch_range has added at least one byte. A partial file that
        // is already full skips the loop and goes straight to the digest check.
        while (offset_ < entry_.size) {
            if (cancel_.load()) return std::unexpected(ModelError::cancelled());
            FENNU_TRY(fetch_range());
        }
        // Still closed only when the approved size is 0 and no partial file existed, since no body
        // then ever opened it.
        if (!fd_) return std::unexpected(write_error(ENOENT, "open the partial file"));
        // The bytes must reach the disk before the file gets its final name; otherwise a crash
        // could leave an installed name with incomplete content.
        FENNU_TRY(sync_fd(env_, fd_.get(), "sync the partial file"));
        fd_.reset();
        // The hash covers what resume() read plus each block since. On a mismatch the partial file
        // goes, or the next download would resume from the same bad bytes.
        if (sha_.finish_hex() != entry_.sha256) {
            delete_partial();
            return std::unexpected(ModelError::mismatch());
        }
        // The partial file is the download's own state: it stays when this fails.
        if (auto installed = base::install_file(env_, part_, final_, "model file"); !installed)
            return std::unexpected(ModelError::write(installed.error().message));
        return final_;
    }

    // Decides from the status what the body will be and sets expected_, which on_body counts
    // against. offset_ has not moved since the request, so `end` is the one fetch_range asked for.
    bool on_head(const http::Head& head) override {
        const uint64_t end = std::min(offset_ + kRangeSize, entry_.size) - 1;
        if (head.status == 206) {
            auto range = parse_content_range(head.header("content-range").value_or(""));
            if (!range) return stop(ModelError::network(kWrongPart));
            // The host has a file of another size, so the bytes already kept cannot belong to the
            // approved one.
            if (range->total && *range->total != entry_.size) {
                delete_partial();
                return stop(ModelError::mismatch());
            }
            // A shorter answer is accepted as long as it starts at offset_. When 0-999 was asked
            // and 0-499 comes, expected_ is 500 and the next request starts at 500.
            if (range->first != offset_ || range->last < range->first || range->last > end)
                return stop(ModelError::network(kWrongPart));
            expected_ = range->last - range->first + 1;
            return true;
        }
        if (head.status == 200) {
            // Status 200 means the range was ignored and the whole file is coming. That is refused
            // for a file larger than one part, and retryable() does not repeat a 200.
            if (entry_.size > kRangeSize) return stop(ModelError::server_status(200));
            // A small file served whole: start it over.
            if (fd_) {
                // The file is open for appending, so after this the next write lands at byte 0.
                if (auto emptied = env_.truncate(fd_.get(), 0); !emptied)
                    return stop(write_error(emptied.error(), "empty the partial file"));
            }
            // Bytes hashed by resume() or earlier parts are about to arrive again; keeping them in
            // the hash would make a good file fail its digest.
            sha_ = fennu::base::Sha256();
            offset_ = 0;
            report(0);
            expected_ = entry_.size;
            return true;
        }
        return stop(ModelError::server_status(head.status));
    }

    bool on_body(std::span<const uint8_t> block) override {
        if (cancel_.load()) return stop(ModelError::cancelled());
        // received_ never passes expected_, so the subtraction cannot wrap. More bytes than the
        // head announced condemn the whole partial file.
        if (block.size() > expected_ - received_) {
            delete_partial();
            return stop(ModelError::mismatch());
        }
        if (!fd_) {
            if (auto opened = open_partial(); !opened) return stop(opened.error());
        }
        // Hashing ahead of the write is harmless when the write fails: the attempt ends, and the
        // next one hashes what the file really holds.
        sha_.update(block);
        if (auto written = env_.write(fd_.get(), block); !written)
            return stop(write_error(written.error(), "write the partial file"));
        received_ += block.size();
        offset_ += block.size();
        report(offset_);
        return true;
    }

    // Polled during the transfer as well, so a cancel takes effect even while no body bytes
    // arrive.
    bool wants_stop() const override { return cancel_.load(); }

  private:
    std::expected<void, ModelError> open_partial() {
        auto opened = env_.open_append(part_, 0600);
        if (!opened) return std::unexpected(write_error(opened.error(), "open the partial file"));
        fd_ = std::move(*opened);
        return {};
    }

    // Hashes what the partial file already holds and resumes from its end; false when there is
    // none.
    std::expected<bool, ModelError> resume() {
        auto in = env_.open_read(part_);
        if (!in) {
            if (in.error().os_error == ENOENT) return false;
            return std::unexpected(write_error(in.error(), "read the partial file"));
        }
        auto st = env_.stat(part_);
        if (!st) return std::unexpected(write_error(st.error(), "read the partial file"));
        // Longer than the approved file, so it cannot be a beginning of it; the download starts
        // again from nothing.
        if (st->size > entry_.size) {
            in->reset();
            if (auto removed = env_.remove(part_); !removed && removed.error().os_error != ENOENT)
                return std::unexpected(write_error(removed.error(), "delete the partial file"));
            return false;
        }
        std::vector<uint8_t> block(kBlock);
        uint64_t length = 0;
        for (;;) {
            auto n = env_.read_at(in->get(), block, length);
            if (!n) return std::unexpected(write_error(n.error(), "read the partial file"));
            if (*n == 0) break;
            sha_.update(std::span(block.data(), *n));
            length += *n;
        }
        // Takes the count of bytes actually read rather than the stat size, so offset_ and sha_
        // describe the same bytes.
        offset_ = length;
        return true;
    }

    // Fetches at most one part, starting at offset_. The callbacks do the writing; this sets up
    // their counters and turns the outcome into an error.
    std::expected<void, ModelError> fetch_range() {
        // A part at most is written before the next look: what the library keeps stays free.
        if (room_ && !room_()) return std::unexpected(ModelError::disk_full());
        // The rest of the file is known: a download that cannot fit with the headroom left over
        // is refused before its first byte, not part-way with the disk full.
        if (!base::room_for(dir_, entry_.size - offset_))
            return std::unexpected(ModelError::disk_full());
        // HTTP ranges include their last byte, hence the minus one: a 10-byte file with 4 bytes on
        // disk asks for "4-9".
        const uint64_t end = std::min(offset_ + kRangeSize, entry_.size) - 1;
        failure_.reset();
        expected_ = 0;
        received_ = 0;
        const http::Outcome out =
            http::get(url_, cat(offset_, "-", end), http::Policy{.allow_local_http = true}, *this);
        // Comes before the outcome, because a transfer ended through stop() reports only Stopped
        // while failure_ says why.
        if (failure_) return std::unexpected(*failure_);
        // A cancel noticed through wants_stop() ends the transfer without setting failure_.
        if (out.end == http::End::Stopped && cancel_.load())
            return std::unexpected(ModelError::cancelled());
        if (out.end == http::End::Failed)
            return std::unexpected(out.unreachable ? ModelError::unreachable(out.error)
                                                   : ModelError::network(out.error));
        if (out.end == http::End::Stopped)
            return std::unexpected(ModelError::network("the transfer stopped"));
        // The byte count decides, not the way the connection ended. What did arrive is synced and
        // kept, so the next attempt resumes after it.
        if (received_ < expected_) {
            if (fd_) FENNU_TRY(sync_fd(env_, fd_.get(), "sync the partial file"));
            return std::unexpected(ModelError::network(kClosedEarly));
        }
        return {};
    }

    // Returns false, the receiver's sign to end the transfer, so callbacks can record and refuse
    // in one statement.
    bool stop(ModelError e) {
        failure_ = std::move(e);
        return false;
    }

    void delete_partial() { (void)env_.remove(part_); }

    void report(uint64_t bytes) {
        if (progress_) progress_(bytes);
    }

    base::Env& env_;
    const ModelFile& entry_;
    const std::string& url_;
    const fs::path& dir_;
    const fs::path final_;
    const fs::path part_;
    const ProgressReporter& progress_;
    const std::atomic<bool>& cancel_;
    const RoomCheck& room_;

    UniqueFd fd_;
    fennu::base::Sha256 sha_;
    uint64_t offset_ = 0;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    std::optional<ModelError> failure_;
};

// Repeats only what may pass with time: network trouble, 408, 429 and 5xx. A wrong range would
// come back the same, and mismatches, disk errors and cancels are final.
bool retryable(const ModelError& e) {
    switch (e.kind()) {
        case ModelError::Kind::Network:
            return e.detail() != kWrongPart;
        case ModelError::Kind::ServerStatus:
            return e.status() == 408 || e.status() == 429 ||
                   (e.status() >= 500 && e.status() <= 599);
        default:
            return false;
    }
}

}  // namespace

std::expected<fs::path, ModelError> download_model_file(const ModelFile& entry,
                                                        const std::string& url,
                                                        const fs::path& models_dir,
                                                        const ProgressReporter& progress,
                                                        const std::atomic<bool>& cancel,
                                                        base::Env& env, const RoomCheck& room) {
    std::error_code ec;
    fs::path absolute_dir = fs::absolute(models_dir, ec);
    if (ec) absolute_dir = models_dir;
    // Two spellings of one folder, such as "models" and "./models", must give the same lock key,
    // so the path is made absolute and normalized first.
    const fs::path part = (absolute_dir / (entry.file + ".part")).lexically_normal();
    // Held until return, waits between retries included, so two downloads under this lock never
    // append to the same partial file. No hold is reported as a cancel.
    auto hold = detail::PartialFileLocks::instance().acquire(part.string(), cancel);
    if (!hold) return std::unexpected(ModelError::cancelled());

    int failures = 0;
    // Length before the first attempt, to tell whether this download has gained anything; `before`
    // below asks the same of a single attempt.
    const uint64_t at_start = file_length(env, part);
    for (;;) {
        const uint64_t before = file_length(env, part);
        auto result = Attempt(env, entry, url, models_dir, progress, cancel, room).run();
        if (result) return result;
        const ModelError& error = result.error();
        if (!retryable(error)) return result;
        // A host never reached in this download will not answer the retries either: waiting
        // a minute for each file would only show a dead network as progress.
        if (error.unreachable() && file_length(env, part) <= at_start) return result;

        int64_t wait_ms = kFirstWaitMs;
        // Growth on disk counts as progress and resets the count, so a long download may break off
        // many times. A file emptied and restarted by a 200 answer may end shorter and then counts
        // as no progress.
        if (file_length(env, part) > before) {
            failures = 1;
        } else {
            // Failures without growth wait 2, 4, 8, 16 and 32 seconds, 62 in all, and the sixth
            // gives up. After an attempt with growth the count stands at 1, so the next barren one
            // waits 4 seconds.
            if (++failures > kMaxRetries) return result;
            wait_ms = kFirstWaitMs << (failures - 1);
        }
        // Sleeps in 100 ms steps so that a cancel is seen promptly, not after up to 32 seconds.
        for (int64_t waited = 0; waited < wait_ms; waited += kWaitStepMs) {
            if (cancel.load()) return std::unexpected(ModelError::cancelled());
            env.sleep_for(std::chrono::milliseconds(kWaitStepMs));
        }
    }
}

namespace detail {

namespace {

class ProbeReceiver final : public http::Receiver {
  public:
    std::optional<ModelError> failure;
    std::string bytes;

    bool on_head(const http::Head& head) override {
        if (head.status == 200 || head.status == 206) return true;
        failure = ModelError::server_status(head.status);
        return false;
    }
    bool on_body(std::span<const uint8_t> block) override {
        // Takes just the first four bytes, however large the block. The transfer is ended once
        // four are held, so the subtraction stays at 1 or more.
        const std::size_t take = std::min<std::size_t>(4 - bytes.size(), block.size());
        bytes.append(reinterpret_cast<const char*>(block.data()), take);
        return bytes.size() < 4;
    }
};

}  // namespace

std::expected<void, ModelError> probe(const std::string& url, bool allow_local_http) {
    ProbeReceiver receiver;
    const http::Outcome out =
        http::get(url, "0-3", http::Policy{.allow_local_http = allow_local_http}, receiver);
    if (receiver.failure) return std::unexpected(*receiver.failure);
    // Looks at the bytes rather than the outcome: with four in hand the receiver itself stopped
    // the transfer, so Stopped is the normal end here.
    if (receiver.bytes.size() < 4) {
        if (out.end == http::End::Failed) return std::unexpected(ModelError::network(out.error));
        return std::unexpected(ModelError::network(kClosedEarly));
    }
    // "GGUF", or "ggml" as a little-endian 32-bit number.
    if (receiver.bytes == "GGUF" || receiver.bytes == "lmgg") return {};
    return std::unexpected(ModelError::mismatch());
}

}  // namespace detail

// Only https addresses pass here; the local-server exception is open to callers of detail::probe.
std::expected<void, ModelError> probe_model_url(const std::string& url) {
    return detail::probe(url, false);
}

}  // namespace fennu::models
