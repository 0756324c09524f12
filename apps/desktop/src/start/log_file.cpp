/*
 * Turns log events into UTC-stamped text lines and appends them to one private file. Starting
 * prepares the folder, moves an oversized log aside, opens the file and writes a banner before the
 * sink is handed to the scope. From then on, each accepted event is formatted first and written
 * under a mutex. A log that cannot be opened gives a null scope and a failed write drops the rest
 * of its line, so neither stops the run.
 */
#include "start/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "app/folders.hpp"
#include "fennu/base/unique_fd.hpp"

namespace fennu::desktop::app {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        // A real line break becomes two characters, a backslash and a letter. A backslash already
        // in the text is copied unchanged.
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
}

const char* padded_level(log::Level level) {
    // Each name is padded to five characters so the targets line up. The return after the switch
    // serves a value outside the four levels.
    switch (level) {
        case log::Level::Error:
            return "ERROR";
        case log::Level::Warn:
            return " WARN";
        case log::Level::Info:
            return " INFO";
        case log::Level::Debug:
            return "DEBUG";
    }
    return "ERROR";
}

// Holds the open file; each event is one write on an O_APPEND descriptor, so lines never mix.
class FileSink final : public log::Sink {
  public:
    explicit FileSink(base::UniqueFd fd) : fd_(std::move(fd)) {}

    void write(const log::Record& record) override {
        if (!record.target.starts_with("fennu") || record.level == log::Level::Debug) return;
        // The time is taken before the lock, so two threads' lines may land slightly out of stamp
        // order.
        const std::string line = format_log_line(std::chrono::system_clock::now(), record);
        std::lock_guard lock(mutex_);
        write_all(line);
    }

    void write_all(std::string_view bytes) {
        // A short write continues with the remaining bytes, and an interrupted one is tried again.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses the line, never the run
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

  private:
    std::mutex mutex_;
    base::UniqueFd fd_;
};

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, const log::Record& record) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    long frac = static_cast<long>(micros % 1'000'000);
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. With micros
    // = -1, secs 0 and frac -1 become -1 and 999999, which prints as 23:59:59.999999 on the last
    // day of 1969.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    // Room for the widest values the fields' types allow, so that no build warns of truncation.
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    std::string line = stamp;
    line += ' ';
    line += padded_level(record.level);
    line += ' ';
    append_escaped(line, record.target);
    line += ": ";
    append_escaped(line, record.message);
    for (const log::Field& field : record.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        append_escaped(line, field.value);
    }
    line += '\n';
    return line;
}

std::unique_ptr<log::SinkScope> start_log_file(const std::optional<std::filesystem::path>& folder,
                                               std::string_view version) {
    if (!folder) return nullptr;
    if (!make_private_folders(*folder)) return nullptr;
    const std::filesystem::path path = *folder / "fennu.log";

    struct stat st {};
    // A log of exactly 5,242,880 bytes stays; one byte more moves it. The rename replaces an
    // earlier ".1", so one old log is kept.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes)
        (void)::rename(path.c_str(), (path.string() + ".1").c_str());  // failing, we append

    // O_NOFOLLOW refuses a log path that is a symbolic link. The 0600 mode applies just when the
    // file is created.
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return nullptr;
    // A log left readable by others by an older run is narrowed to its owner.
    (void)::fchmod(fd.get(), 0600);

    auto sink = std::make_shared<FileSink>(std::move(fd));
    sink->write_all("--- Fennu " + std::string(version) + " started\n");
    return std::make_unique<log::SinkScope>(std::move(sink));
}

}  // namespace fennu::desktop::app
