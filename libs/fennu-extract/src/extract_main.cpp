/*
 * Turns the arguments into one job and the job's result into an exit status. Two arguments mean a
 * media mode and a work directory, one means a single-input mode or a document kind, and other
 * counts are a usage error. Single inputs are read whole under a cap before their job starts.
 * Results gather in one Output, whose flush has to succeed before the run counts as Ok.
 */
#include "fennu/extract/extract_main.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "document_text.hpp"
#include "job_io.hpp"
#include "media_frame.hpp"
#include "modes.hpp"

namespace fennu::extract {
namespace {

constexpr std::uint64_t kImageInputCap = 67'108'864;  // 64 MiB
constexpr std::uint64_t kPdfInputCap = 52'428'800;    // 50 MiB

struct SingleMode {
    std::string_view name;
    std::uint64_t cap;
    Status (*run)(std::string_view input, Output& out);
};

constexpr std::array<SingleMode, 6> kSingleModes = {{
    {"ocr", kImageInputCap, run_ocr},
    {"ocr-scans", kPdfInputCap, run_ocr_scans},
    {"scans", kPdfInputCap, run_scans},
    {"image-jpeg", kImageInputCap, run_image_jpeg},
    {"image-thumbnail", kImageInputCap, run_image_thumbnail},
    {"photo-info", kImageInputCap, run_photo_info},
}};

struct MediaMode {
    std::string_view name;
    MediaJob run;
};

constexpr std::array<MediaMode, 4> kMediaModes = {{
    {"media", run_media},
    {"speech-wav", run_speech_wav},
    {"frames", run_frames},
    {"ocr-frames", run_ocr_frames},
}};

// Compares whole names, so "ocr" does not match "ocr-scans". The decltype gives a pointer to the
// table's own entry, which lets one template serve both tables; nullptr means no such mode.
template <typename Table>
auto find_mode(const Table& table, std::string_view name) -> decltype(&table[0]) {
    for (const auto& mode : table)
        if (mode.name == name) return &mode;
    return nullptr;
}

// Small outputs reach the descriptor first in this flush, so a write error may show here although
// the job succeeded. A failed job returns before it and what is still buffered stays unwritten.
HelperExit finish(Status status, Output& out) {
    if (!status) return exit_for(status.failure());
    if (auto flushed = out.flush(); !flushed) return exit_for(flushed.failure());
    return HelperExit::Ok;
}

HelperExit run_single(const SingleMode& mode, int in_fd, Output& out) {
    auto input = read_input_within(in_fd, mode.cap);
    if (!input) return exit_for(input.failure());
    return finish(mode.run(*input, out), out);
}

HelperExit run_document(platform::DocumentKind kind, int in_fd, Output& out) {
    auto input = read_input_within(in_fd, kDocumentInputCap);
    if (!input) return exit_for(input.failure());
    auto text = extract_text(kind, *input);
    if (!text) return exit_for(text.failure());
    if (auto written = out.write(*text); !written) return exit_for(written.failure());
    return finish(done(), out);
}

}  // namespace

HelperExit extract_main(std::span<const std::string_view> args, int in_fd, int out_fd) {
    Output out(out_fd);
    if (args.size() == 2) {
        if (const MediaMode* mode = find_mode(kMediaModes, args[0])) {
            const std::string path(args[1]);
            // A string_view may hold a NUL byte, at which a C path would end early and name
            // another directory.
            if (path.find('\0') != std::string::npos || !is_directory(path))
                return HelperExit::Usage;
            WorkDir dir(path);
            HelperExit status = run_media_frame(dir, in_fd, out, mode->run);
            if (status == HelperExit::Ok) status = finish(done(), out);
            return status;
        }
        return HelperExit::Usage;
    }
    if (args.size() != 1) return HelperExit::Usage;
    // Mode names are tried before extensions, so a name found in the table wins over an equal
    // extension.
    if (const SingleMode* mode = find_mode(kSingleModes, args[0]))
        return run_single(*mode, in_fd, out);
    if (const auto kind = platform::document_kind_from_extension(args[0]))
        return run_document(*kind, in_fd, out);
    return HelperExit::Usage;
}

}  // namespace fennu::extract
