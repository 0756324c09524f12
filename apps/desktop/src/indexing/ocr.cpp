// Text recognition of pictures, screenshots and scanned PDFs: one item per pass.

#include <cerrno>

#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/extract/jobs.hpp"
#include "indexing/steps.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::indexing {

namespace {

constexpr std::string_view kCoreOcrTarget = "fennu_core::ocr";

using Outcome = core::WorkOutcome<base::SecretBuffer>;

// Why an item gets nothing stored.
enum class NoOutcome {
    StoreError,  // logged; the running job makes the next pick try the item again
    Quit,        // the quit ended the helper: the try is given back
    NoRoom,      // the helper had no room for its work: the try is given back too
};
using Recognised = std::expected<Outcome, NoOutcome>;

// Splits failures in two: a quit or a full disk becomes a NoOutcome, so nothing is stored against
// the item, while the rest become a job code that recognise_text stores. The quit is tested first,
// so a helper it ended is not booked as a failed recognition.
Recognised helper_failure(const extract::HelperError& error) {
    if (ended_by_quit(error)) return std::unexpected(NoOutcome::Quit);
    if (error.kind == extract::HelperError::Kind::DiskFull)
        return std::unexpected(NoOutcome::NoRoom);
    if (error.kind == extract::HelperError::Kind::Unsupported) return core::job::kUnsupported;
    // Damaged, timed-out and too-large input all end here and share one code; only the log line
    // tells them apart.
    log::warn(kCoreOcrTarget, "text recognition failed for an image or a PDF",
              {{"error", error.message()}});
    return core::job::kRecognitionFailed;
}

Recognised run_recognition(const extract::ExtractHelper& helper, std::string_view mode,
                           const base::SecretBuffer& bytes, uint64_t cap,
                           std::chrono::seconds timeout) {
    extract::SpanReader input(bytes.span());
    extract::BufferSink output;
    if (auto r = extract::run_helper(helper, mode, input, output, cap, timeout); !r)
        return helper_failure(r.error());
    base::SecretBuffer text;
    // Newlines go between lines only: "a" and "b" become "a\nb". No lines at all gives an empty
    // text, which is still an outcome to store and not a failure.
    auto lines = extract::helper_text_lines(output.bytes().span());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text.append("\n");
        text.append(lines[i]);
        // Each line is a second copy of the recognised text outside the SecretBuffer, so it is
        // wiped once appended.
        base::wipe_text(lines[i]);
    }
    return text;
}

Recognised recognise(const extract::ExtractHelper& helper, core::OcrItem item) {
    auto read = std::move(item.original).read_all();
    if (!read) {
        const core::LibraryError& e = read.error();
        const base::IoError* io = e.io_cause();
        // Only ENOENT counts as a missing file. Another system error, such as a denied permission,
        // falls through to StoreError unless the library calls the asset corrupt or too large.
        if (io && io->kind == base::IoKind::Os && io->os_error == ENOENT)
            return Outcome(core::job::kAssetMissing);
        if (e.kind() == core::LibraryError::Kind::AssetCorrupt ||
            e.kind() == core::LibraryError::Kind::AssetTooLarge)
            return Outcome(core::job::kAssetUnreadable);
        log::error(kIndexerTarget, "could not store recognised text", {{"error", e.message()}});
        return std::unexpected(NoOutcome::StoreError);
    }
    const base::SecretBuffer& bytes = *read;  // wiped when released
    if (item.scanned_pdf) {
        if (bytes.size() > extract::kOcrScansInputCap)
            return helper_failure(extract::HelperError::too_large());
        return run_recognition(helper, "ocr-scans", bytes, extract::kOcrScansOutputCap,
                               extract::kOcrScansTimeout);
    }
    // Widened to 64 bits before multiplying: 70,000 x 70,000 is 4.9 billion, more than 32 bits
    // hold. A picture whose dimensions cannot be read passes this check and is left to the helper.
    if (const auto size = core::image_dimensions(bytes.span());
        size && uint64_t{size->first} * size->second > core::kMaxImagePixels)
        return Outcome(core::job::kTooManyPixels);
    if (bytes.size() > extract::kOcrInputCap)
        return helper_failure(extract::HelperError::too_large());
    return run_recognition(helper, "ocr", bytes, extract::kOcrOutputCap, extract::kOcrTimeout);
}

}  // namespace

// Locks the library twice, to pick and to store, and not during the slow recognition between. True
// makes the loop start a new pass without its idle sleep; false counts as no work.
bool LibrarySteps::recognise_text() {
    const auto handle = helper();
    if (!handle) return false;
    const bool heic = heic_decoding_available();
    std::optional<core::OcrItem> item;
    {
        auto access = app_.state->lock_library();
        if (!access || !**access) return false;
        auto picked = core::pick_ocr_item(***access, heic, clock_);
        if (!picked) {
            log::error(kIndexerTarget, "could not pick an image for text recognition",
                       {{"error", picked.error().message()}});
            return false;
        }
        if (!*picked) return false;
        item = std::move(**picked);
    }
    // Copied first, because the item is moved into recognise on the next line.
    const std::string memory_id = item->memory_id;
    auto outcome = recognise(*handle, std::move(*item));
    if (!outcome && outcome.error() == NoOutcome::StoreError) return true;
    // The library may have been closed while the lock was free, so it is checked again before
    // anything is written.
    auto access = app_.state->lock_library();
    if (!access || !**access) return true;
    // Only Quit and NoRoom get here, as StoreError has already returned. After NoRoom, false lets
    // the pass go on to its other steps and, if none works, sleep.
    if (!outcome) {
        if (auto r = core::give_back_ocr_try(***access, memory_id); !r)
            log::error(kIndexerTarget, "could not give back a text recognition try",
                       {{"error", r.error().message()}});
        return false;  // the loop's next wait ends with the quit
    }
    if (auto r = core::store_ocr_outcome(***access, memory_id, *outcome, clock_); !r)
        log::error(kIndexerTarget, "could not store recognised text",
                   {{"error", r.error().message()}});
    return true;
}

}  // namespace fennu::desktop::indexing
