/*
 * Runs the speech program as a guarded child process over one WAV file and turns the JSON
 * transcript it leaves in the work folder into segments. The work goes straight through
 * transcribe: the audio's size sets the time-out, an old transcript is cleared, disk room is
 * checked, the child is started and polled, and its output is read and parsed. Clock, pause and
 * processor count come through SpeechSeams, so the wait loop can run without real time. Once the
 * transcript guard exists, each return path deletes the transcript.
 */
#include "fennu/extract/speech.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/processors.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/spawn/guard.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;
using core::SpeechSegment;

// An exit is noticed up to about one interval late, and a time-out can overrun by as much.
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr uint64_t kWavBytesPerSecond = 32'000;  // 16 kHz, mono, 16 bits
constexpr std::size_t kReadChunk = 64 * 1024;

// Whatever the program wrote, the transcript leaves with the run.
struct TranscriptGuard {
    fs::path path;
    ~TranscriptGuard() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// At most cap + 1 bytes of the file; none when it cannot be opened or read.
std::optional<base::SecretBuffer> read_capped(const fs::path& path, uint64_t cap) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    base::SecretBuffer bytes;
    for (;;) {
        // Counting down from cap + 1 lets the caller tell a full file from one too large: with a
        // cap of 100, a file of 100 bytes gives 100 and a file of 500 gives 101.
        const uint64_t room = cap + 1 - bytes.size();
        if (room == 0) return bytes;
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(std::min<uint64_t>(room, kReadChunk)));
        ssize_t got;
        do {
            got = ::read(fd.get(), bytes.data() + at, bytes.size() - at);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::nullopt;
        // Cut back to what really arrived; a short read only means another round, and 0 bytes is
        // the end of the file.
        bytes.resize(at + static_cast<std::size_t>(got));
        if (got == 0) return bytes;
    }
}

}  // namespace

SpeechSeams SpeechSeams::system() {
    return {
        .online_processors = [] { return base::usable_processors(); },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
    };
}

unsigned speech_thread_count(long online_processors) {
    return base::model_program_threads(online_processors);
}

std::chrono::seconds speech_timeout(uint64_t wav_bytes) {
    // Two minutes plus two seconds for each whole second of audio: 19,200,000 bytes are 600 s, so
    // the limit is 1,320 s.
    return std::chrono::seconds(120 + 2 * (wav_bytes / kWavBytesPerSecond));
}

SpeechRunner::SpeechRunner(fs::path cli_path, fs::path model_path, SpeechSeams seams)
    : cli(std::move(cli_path)),
      model(std::move(model_path)),
      threads(speech_thread_count(seams.online_processors())),
      seams_(std::move(seams)) {}

std::expected<std::vector<SpeechSegment>, HelperError> SpeechRunner::transcribe(
    const fs::path& wav, const fs::path& work_folder) const {
    struct stat wav_info {};
    if (::stat(wav.c_str(), &wav_info) != 0) return std::unexpected(HelperError::damaged());
    const uint64_t wav_bytes = static_cast<uint64_t>(wav_info.st_size);

    const fs::path prefix = work_folder / "transcript";
    TranscriptGuard transcript{work_folder / kTranscriptName};
    {
        std::error_code ignored;
        // A leftover transcript must not pass for this run's: if the program exits with 0 but
        // writes nothing, the later read has to fail.
        fs::remove(transcript.path, ignored);
    }
    const auto timeout = speech_timeout(wav_bytes);
    // The program writes its transcript (at most the cap) beside the audio: without room for it
    // the run could only fail part-way.
    if (!base::room_for(work_folder, kTranscriptCap))
        return std::unexpected(HelperError::disk_full());

    // -of takes the path without an extension and -oj makes the program add .json, so prefix and
    // kTranscriptName must keep naming the same file.
    const spawn::SpawnRequest request{
        .program = cli,
        .args = {"-m", model.string(), "-f", wav.string(), "-l", "auto", "-oj", "-np", "-t",
                 std::to_string(threads), "-of", prefix.string()},
        .stdin_piped = false,
        .stdout_piped = false,
        .background = background,
    };
    auto child = spawn::spawn_guarded(request);
    if (!child)
        return std::unexpected(
            HelperError::failed("could not start speech helper: " + child.error().message()));

    const auto start = seams_.now();
    int status = 0;
    for (;;) {
        // Gives 0 while the program still runs, which falls through to the time-out check and the
        // pause.
        const pid_t ended = ::waitpid(child->pid, &status, WNOHANG);
        if (ended == child->pid) {
            child->status = status;
            break;
        }
        if (ended < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                HelperError::failed("wait failed: " + base::IoError::from_errno(errno).message));
        }
        // Checked after waitpid, so a program that ended during the last pause counts as finished
        // even when the time is up.
        if (seams_.now() - start > timeout) {
            (void)spawn::kill_helper(*child);
            (void)spawn::wait_helper(*child);
            return std::unexpected(HelperError::timed_out());
        }
        seams_.sleep(kPollInterval);
    }
    // The program does not say why it failed: a failure on a disk left without room is taken
    // for the disk's, never booked against the recording.
    const auto unless_no_room = [&work_folder](HelperError error) {
        if (!base::room_for(work_folder, 0)) return HelperError::disk_full();
        return error;
    };
    // Zero is left only by a normal exit with code 0: on Linux exit code 1 arrives as 256 and
    // death by SIGKILL as 9.
    if ((status & ~WCOREFLAG) != 0)
        return std::unexpected(unless_no_room(HelperError::failed("speech helper failed")));

    auto bytes = read_capped(transcript.path, kTranscriptCap);
    if (!bytes) return std::unexpected(unless_no_room(HelperError::damaged()));
    // Must come before parsing: JSON cut off at the cap would otherwise be reported as damaged.
    if (bytes->size() > kTranscriptCap) return std::unexpected(HelperError::too_large());
    auto segments = parse_transcript(bytes->view());
    if (!segments) return std::unexpected(unless_no_room(segments.error()));
    return segments;
}

}  // namespace fennu::extract
