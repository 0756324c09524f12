// Modes "media", "speech-wav", "frames" and "ocr-frames", on the input copy in the work directory.

#include <fcntl.h>
#include <unistd.h>

#include "media.hpp"
#include "modes.hpp"
#include "recognize.hpp"

namespace fennu::extract {
namespace {

// Appends eight bytes of time, four of length and then the data, numbers low byte first whatever
// the host's byte order. A time of 1500 ms (0x5dc) starts with dc 05 and six zero bytes. The
// length lets a reader find the next record.
void put_frame_record(std::string& out, std::uint64_t time_ms, std::string_view data) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((time_ms >> (8 * i)) & 0xff);
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out += data;
}

Status write_record(Output& out, std::uint64_t time_ms, std::string_view data) {
    std::string record;
    put_frame_record(record, time_ms, data);
    return out.write(record);
}

}  // namespace

Status run_media(const MediaInput& input, Output& out) {
    NoSoundClassifier classifier;
    return report_media(input.path, out, classifier);
}

Status run_speech_wav(const MediaInput& input, Output& out) {
    // Creating it through the work directory also registers it for removal when the run ends.
    auto created = input.dir.create_new("speech.wav");
    if (!created) return created.failure();
    Status converted = write_speech_wav(input.path, *created);
    // Closes before either result is checked, so a failed conversion does not leak the descriptor.
    const bool closed = ::close(*created) == 0;
    if (!converted) return converted;
    if (!closed) return JobFailure::failed("could not write speech audio");
    // A fresh read-only descriptor starts at offset 0, wherever the writing one had stopped.
    const int fd = ::open(input.dir.file("speech.wav").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return JobFailure::failed("could not reopen speech audio");
    Status copied = out.copy_file(fd);
    ::close(fd);
    return copied;
}

Status run_frames(const MediaInput& input, Output& out) {
    // Frames are all held in memory before the first write, so a failed grab leaves no partial
    // output.
    auto frames = grab_frames(input.path);
    if (!frames) return frames.failure();
    for (const GrabbedFrame& frame : *frames)
        if (auto ok = write_record(out, frame.time_ms, frame.jpeg); !ok) return ok;
    return done();
}

Status run_ocr_frames(const MediaInput& input, Output& out) {
    auto frames = grab_frames(input.path);
    if (!frames) return frames.failure();
    for (const GrabbedFrame& frame : *frames) {
        auto lines = recognize_text(frame.jpeg);
        // A frame whose recognition fails is skipped and the rest go on, whereas a failed write
        // ends the run. If no frame has visible text, the result is success with no records.
        if (!lines) continue;
        const std::string text = join_lines(*lines);
        if (!has_visible_text(text)) continue;
        if (auto ok = write_record(out, frame.time_ms, text); !ok) return ok;
    }
    return done();
}

}  // namespace fennu::extract
