/*
 * Answers requests about one stored memory: its details as Json, an export to a chosen path,
 * opening or revealing its source, and a preview that toggles. Library data is moved out under the
 * library lock, which is released before dialogs, file writes and calls to other programs. Opening
 * and previewing prefer the bookmarked source and otherwise go through decrypted_copy, which
 * writes plaintext into a fresh private folder. An opened copy is then handed to
 * seams_.open_copies, while a previewed one goes when the preview's end reaches preview_ended.
 * previewing_ records the memory on screen, under a lock of its own.
 */
#include "viewer/viewer.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/unicode_case.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/base/user_file.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/export_names.hpp"
#include "fennu/core/memory_view.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/source_type.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::viewer {

namespace fs = std::filesystem;

namespace {

// The originals and Quick Look targets match those used where leftover copies are removed, so
// messages about one kind of copy share a target.
constexpr std::string_view kViewerTarget = "fennu_desktop_lib::viewer";
constexpr std::string_view kOriginalsTarget = "fennu_desktop_lib::originals";
constexpr std::string_view kQuickLookTarget = "fennu_desktop_lib::quick_look";

Json state_only(std::string_view state) {
    Json out;
    out["state"] = state;
    return out;
}

// An absent value becomes null rather than a missing key, so a reply keeps the same keys whether
// or not the memory has, say, a title.
template <typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The first `limit` characters of valid UTF-8 text, and whether anything was cut.
std::pair<std::string, bool> cut_chars(std::string_view text, std::size_t limit) {
    // pos counts bytes and n counts characters. For "né!" with limit 2, pos goes 0, 1, 3, so "né"
    // is returned with true, as one of the four bytes is left. Text that ends before the limit
    // comes back whole with false.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) base::utf8::next(text, pos);
    return {std::string(text.substr(0, pos)), pos < text.size()};
}

// The descriptor stays the caller's: write_temporary_copy closes its own on return, while
// export_memory still has to commit through its UserFile. A failure can leave part of the content
// written, so callers must drop the folder or not commit.
std::expected<void, base::IoError> stream_into(int fd, core::StoredFile& original) {
    auto streamed = core::stream_stored_file(
        original, [fd](std::span<const uint8_t> piece) -> std::expected<void, base::IoError> {
            return base::Env::real().write(fd, piece);
        });
    if (!streamed) {
        // The write's own error, so that a full disk is told as one.
        if (const base::IoError* cause = streamed.error().io_cause())
            return std::unexpected(*cause);
        // Failures without an I/O cause are converted too, so callers have one error type to test
        // for lack of room.
        return std::unexpected(streamed.error().to_io_error());
    }
    return {};
}

// A folder made 0700 whatever the file-creation mask; one that exists is fine.
bool private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // lstat does not follow a link, so a link put in the folder's place fails S_ISDIR. A directory
    // that was already there must also belong to this user before its mode is set.
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           ::chmod(folder.c_str(), 0700) == 0;
}

// The platform's texts live with its toolkit code, which this library does not link.
std::string platform_error_text(const platform::PlatformError& error) {
    using K = platform::PlatformError::Kind;
    // These words go to the log only; open_original_file decides by the kind itself.
    switch (error.kind()) {
        case K::Gone:
            return "gone";
        case K::Refused:
            return "refused";
        case K::Unsupported:
            return "unsupported";
        default:
            return "failed";
    }
}

// Explains an empty transcript; memory_view asks only when there are no segments. An empty result
// means there is nothing to explain and becomes null in the reply.
std::string_view transcript_state(const core::MemoryDetail& detail, const ViewerSeams& seams) {
    using S = core::TranscriptState;
    switch (detail.transcript_state) {
        case S::NotApplicable:
            return {};
        case S::NoJob:
            // Without its program speech cannot run, and no download would change that.
            if (!seams.speech_ready()) return "needsModel";
            return seams.speech_program_found() ? "pending" : "unavailable";
        // The job finished and still left no segments.
        case S::Completed:
            return "noSpeech";
        case S::Other:
            return "failed";
    }
    return {};
}

}  // namespace

std::expected<void, base::IoError> write_temporary_copy(const fs::path& path,
                                                        core::StoredFile& original) {
    // The file must not exist yet, so nothing already at the path is written over. The mode is set
    // again through the descriptor before the first plaintext byte is written.
    auto fd = base::Env::real().create_new(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    // Never executable, whatever the mask or the name says.
    if (::fchmod(fd->get(), 0600) != 0)
        return std::unexpected(base::IoError::from_errno(errno, "set copy mode"));
    return stream_into(fd->get(), original);
}

// Picks the name that decides which program opens the copy. The extension comes from the recorded
// type, and an unrecognised source type counts as Document.
std::string safe_copy_name(const std::string& stem, std::optional<std::string_view> mime_type,
                           std::string_view source_type) {
    const auto type = core::source_type_from_text(source_type).value_or(core::SourceType::Document);
    std::string extension(core::export_extension(mime_type, type));
    // Data of a type we cannot name opens as plain bytes, never as whatever its name suggests.
    if (extension.empty()) extension = "bin";
    // Compared in lower case so that an extension already there is not doubled: with "pdf",
    // "Report.PDF" stays as it is, while "Report" becomes "Report.pdf". The length test wants
    // something before the dot, so ".pdf" (4 bytes, not more than 3 + 1) becomes ".pdf.pdf".
    const std::string lower = base::lower_case(stem);
    if (lower.size() > extension.size() + 1 && lower.ends_with("." + extension)) return stem;
    return stem + "." + extension;
}

// Takes the library lock itself, so call it only after releasing one's own. A library that is not
// open, a failed query, an unknown id and a NULL column all give nullopt, which callers treat as
// having no source to open.
std::optional<platform::Bookmark> Viewer::source_bookmark(std::string_view id) {
    auto access = state_.lock_library();
    if (!access || !**access) return std::nullopt;
    auto stmt =
        (***access).conn().prepare_cached("SELECT source_bookmark FROM memories WHERE id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row || stmt->is_null(0)) return std::nullopt;
    auto blob = stmt->column_blob(0);
    // Copied out while the statement and the lock are still held, so the bookmark can be used
    // after both are gone.
    return platform::Bookmark(blob.begin(), blob.end());
}

Json Viewer::memory_view(std::string_view id) {
    if (!is_uuid_any_case(id)) return state_only("notFound");
    std::optional<core::MemoryDetail> detail;
    {
        // Held only until the detail is moved out. The type check, the text extraction and the
        // question whether the source is reachable all run without it, so a slow document does not
        // hold up other users of the library.
        auto access = state_.lock_library();
        if (!access || !**access) return state_only("failed");
        auto found = core::memory_detail(***access, id);
        if (!found) {
            log::error(kViewerTarget, "could not open memory",
                       {{"error", found.error().message()}});
            return state_only("failed");
        }
        if (!*found) return state_only("notFound");
        detail = std::move(**found);
    }
    auto content = core::check_original_type(std::move(detail->content));
    if (!content) {
        log::error(kViewerTarget, "could not open memory", {{"error", content.error().message()}});
        return state_only("failed");
    }
    // A bookmark alone is not enough: the source may have been moved or deleted since, so it
    // counts as available only if it can be reached now.
    const auto bookmark = source_bookmark(id);
    const bool available = bookmark && seams_.files && seams_.files->is_reachable(*bookmark);

    Json shown;
    if (auto* text = std::get_if<core::ViewText>(&*content)) {
        shown["kind"] = "text";
        shown["text"] = std::string(text->text.view());
        shown["truncated"] = text->truncated;
    } else if (auto* image = std::get_if<core::ViewImage>(&*content)) {
        shown["kind"] = "image";
        // Only the kind is sent, not the picture. needsCodec is true just for image/heic on a
        // system that cannot decode it.
        shown["needsCodec"] = image->mime_type == "image/heic" && !seams_.heic_decoding_available();
    } else if (auto* document = std::get_if<core::ViewDocument>(&*content)) {
        // Made for this one request. Without a factory, without an extractor or when reading
        // fails, extracted stays empty and the content is shown as unavailable rather than failing
        // the whole view.
        std::unique_ptr<core::DocumentExtractor> extractor;
        if (seams_.document_extractor) extractor = seams_.document_extractor();
        std::optional<std::string> extracted;
        if (extractor) {
            if (auto read =
                    extractor->extract_document_text(document->kind, document->bytes.span()))
                extracted = std::move(*read);
        }
        // The document's plaintext is no longer needed once its text is out, so it is dropped
        // before the reply is built.
        document->bytes.clear();
        if (extracted) {
            auto [text, truncated] = cut_chars(*extracted, core::kViewTextChars);
            shown["kind"] = "text";
            shown["text"] = std::move(text);
            shown["truncated"] = truncated;
            // Only the first kViewTextChars characters go into the reply; the full extracted text
            // is overwritten here, since freeing a string does not erase it. sodium_memzero is
            // used because a plain memset before destruction may be optimised away.
            sodium_memzero(extracted->data(), extracted->size());
        } else {
            shown["kind"] = "unavailable";
        }
    } else if (auto* media = std::get_if<core::MediaContent>(&*content)) {
        shown["kind"] = "media";
        shown["video"] = media->is_video;
        shown["durationMs"] = optional_json(media->duration_ms);
        shown["playable"] = media->openable;
    } else {
        shown["kind"] = "unavailable";
    }
    content = core::ViewContent(core::UnavailableContent{});  // plaintext wiped now

    Json segments = Json::array();
    for (const auto& segment : detail->transcript) {
        Json s;
        s["startMs"] = segment.start_ms;
        // A segment with no recorded end gets its own start: one starting at 1200 is sent as 1200
        // to 1200, so endMs is a number in every segment.
        s["endMs"] = segment.end_ms.value_or(segment.start_ms);
        s["text"] = segment.text;
        segments.push_back(std::move(s));
    }
    // Segments take precedence over the job's state: when there are some, no reason is given and
    // transcriptState is null.
    const std::string_view why =
        detail->transcript.empty() ? transcript_state(*detail, seams_) : "";

    const auto& summary = detail->summary;
    Json out;
    out["state"] = "found";
    out["id"] = summary.id;
    out["sourceType"] = core::to_text(summary.source_type);
    out["title"] = optional_json(summary.title);
    out["application"] = optional_json(summary.application);
    out["capturedAt"] = summary.captured_at;
    out["takenAt"] = optional_json(summary.taken_at);
    out["place"] = optional_json(summary.place);
    out["byteSize"] = optional_json(detail->byte_size);
    out["content"] = std::move(shown);
    out["imageText"] = optional_json(detail->image_text);
    out["originalAvailable"] = available;
    out["transcript"] = std::move(segments);
    out["transcriptState"] = why.empty() ? Json(nullptr) : Json(why);
    out["quickLook"] = true;
    return out;
}

// Works in three steps: propose a name under the lock, let the user choose a path without it, then
// take the lock again to fetch the original. The memory can be forgotten while the dialog is open,
// so the second lookup must handle its absence.
Json Viewer::export_memory(std::string_view id) {
    auto state = [](std::string_view word) {
        Json out;
        out["state"] = word;
        return out;
    };
    if (!is_uuid_any_case(id)) return state("unavailable");
    std::string proposed;
    {
        auto access = state_.lock_library();
        if (!access || !**access) return state("failed");
        // The loader takes a span of strings, so the id is copied into one string that serves as a
        // span of length one.
        const std::string key(id);
        auto summaries =
            core::load_memory_summaries(***access, std::span<const std::string>(&key, 1));
        if (!summaries || summaries->empty()) return state("failed");
        const auto& title = summaries->front().title;
        proposed =
            core::export_file_stem(title ? std::optional<std::string_view>(*title) : std::nullopt);
    }
    if (!seams_.ui) return state("failed");
    const app::SaveChoice choice = seams_.ui->choose_save_path(proposed, "", "");
    if (choice.kind == app::SaveChoice::Kind::Cancelled) return state("cancelled");
    if (choice.kind == app::SaveChoice::Kind::NotAPath || choice.path.empty())
        return state("failed");
    // The dialog asked before replacing a file that was there; a name it found free was not
    // asked about, and a file that takes it meanwhile stays.
    std::error_code unknown;
    // Asked after the dialog has closed. If the check itself fails, exists returns false and the
    // target must be new, so doubt never leads to replacing a file.
    const auto target = fs::exists(choice.path, unknown) ? base::UserFileTarget::MayReplace
                                                         : base::UserFileTarget::MustBeNew;

    std::optional<core::NamedOriginal> original;
    {
        auto access = state_.lock_library();
        if (!access || !**access) return state("failed");
        auto named = core::original_copy_with_name(***access, id, core::AuditEvent::MemoryExported);
        if (!named) {
            log::error(kViewerTarget, "export failed", {{"error", named.error().message()}});
            return state("failed");
        }
        if (!*named) return state("unavailable");
        original = std::move(**named);
    }
    // Written beside the chosen path and renamed over it only when whole: a failure leaves a
    // file already there as it was.
    // A disk with no room is told as such: the user can free room or choose another place.
    auto fail = [&](const base::IoError& error) {
        log::error(kViewerTarget, "could not write export", {{"error", error.message}});
        Json out = state("failed");
        // The state stays "failed" and only the reason is added, so a caller that ignores the
        // reason still sees a failure.
        if (base::is_no_room(error)) out["reason"] = "diskFull";
        return out;
    };
    // seams_.env is dereferenced unchecked, so it must be set before an export is asked for.
    auto file = base::UserFile::replace(*seams_.env, choice.path, base::UserFileAccess::Shared,
                                        "export", target);
    if (!file) return fail(file.error());
    if (auto written = stream_into(file->fd(), original->file); !written)
        return fail(written.error());
    if (auto committed = file->commit(); !committed) {
        Json out = fail(committed.error());
        // The content was written in full but could not take its final name. If a copy was kept,
        // the reply says where it is, so that the user can still find it.
        if (file->kept_copy()) {
            // File names may hold arbitrary bytes, while Json text must be valid UTF-8, hence the
            // lossy decoding.
            out["name"] = base::utf8::decode_lossy(file->destination().filename().string());
            out["kept"] = base::utf8::decode_lossy(file->kept_copy()->string());
        }
        return out;
    }
    return state("saved");
}

// Gives either the new file with its folder, which the caller must then see removed, or a state
// word: "missing" when there is no original, "noRoom" when space ran out, "failed" otherwise. On
// failure it tries to remove the copy's own folder but leaves the shared group folder.
std::variant<Viewer::Copy, std::string_view> Viewer::decrypted_copy(
    std::string_view id, std::string_view group, std::string_view log_target,
    std::string_view decrypt_message, std::string_view write_message) {
    std::optional<core::NamedOriginal> original;
    std::optional<std::string> mime_type;
    std::string source_type;
    {
        auto access = state_.lock_library();
        if (!access || !**access) return std::string_view("failed");
        auto named =
            core::original_copy_with_name(***access, id, core::AuditEvent::MemoryOpenedCopy);
        if (!named) {
            log::error(log_target, decrypt_message, {{"error", named.error().message()}});
            return std::string_view("failed");
        }
        if (!*named) return std::string_view("missing");
        original = std::move(**named);
        // Needed only for the file's name. If this query fails, the type stays empty and the copy
        // is still made.
        if (auto stmt = (***access).conn().prepare_cached(
                "SELECT mime_type, source_type FROM memories WHERE id = ?1")) {
            stmt->bind(1, id);
            if (auto row = stmt->step(); row && *row) {
                mime_type = stmt->column_optional_text(0);
                source_type = stmt->column_text(1);
            }
        }
    }
    auto fail = [&](const std::string& error, const std::optional<fs::path>& folder) {
        log::error(log_target, write_message, {{"error", error}});
        if (folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        }
        return std::string_view("failed");
    };
    // The runtime folder is memory, often a tenth of it: what it cannot hold goes to the cache
    // folder on disk. Each is asked for the copy's room first, so that neither is filled near its
    // last byte; a copy that still meets a full folder is tried in the next.
    const uint64_t size = original->file.length();
    // Both seams may name the same folder; the second turn is then skipped, as it would only meet
    // the same result.
    std::optional<fs::path> tried;
    // Tells a full disk from an unusable folder at the end. If the first base is full and the
    // second takes the copy, the flag is not read; if the second is full or unusable, the answer
    // is "noRoom"; if neither base is usable, it stays false and the answer is "failed".
    bool no_room = false;
    for (const auto* where : {&seams_.temp_base, &seams_.cache_base}) {
        if (!*where) continue;
        auto base = (*where)();
        if (!base) {
            log::warn(log_target, "a private folder for copies is unusable",
                      {{"error", base.error().message}});
            continue;
        }
        if (tried == *base) continue;
        tried = *base;
        if (!base::room_for(*base, size, kCopyHeadroomBytes)) {
            no_room = true;
            continue;
        }
        // A new folder for each copy lets two copies with the same file name exist side by side,
        // and lets one be removed without touching the other.
        auto uuid = base::new_uuid();
        if (!uuid) return fail("no random source", std::nullopt);
        const fs::path group_folder = *base / std::string(group);
        const fs::path folder = group_folder / *uuid;
        if (!private_folder(group_folder) || !private_folder(folder)) {
            const int error = errno;
            if (base::is_no_room_errno(error)) {
                no_room = true;
                std::error_code ignored;
                fs::remove_all(folder, ignored);
                continue;
            }
            return fail("create copy folder: " + base::os_error_text(error), folder);
        }
        const fs::path file = folder / safe_copy_name(original->stem, mime_type, source_type);
        auto written = write_temporary_copy(file, original->file);
        if (written) return Copy{folder, file};
        // Only lack of room moves on to the next base. Other errors end the attempt here, after
        // the partly written folder is removed.
        if (!base::is_no_room(written.error())) return fail(written.error().message, folder);
        no_room = true;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    if (!no_room) return fail("no private folder", std::nullopt);
    log::error(log_target, write_message, {{"error", "no room for the copy"}});
    return std::string_view("noRoom");
}

// Tries three things in order: the bookmarked source, the live copy from an earlier open, then a
// newly decrypted copy. "done" means the source itself opened and "openedCopy" that a copy did, so
// callers can tell which one the user is editing.
std::string_view Viewer::open_original_file(std::string_view id) {
    if (auto bookmark = source_bookmark(id); bookmark && seams_.files) {
        auto opened = seams_.files->open_bookmarked(*bookmark);
        if (opened) return "done";
        // Only a source that is gone falls through to a copy. One that exists but cannot be opened
        // is reported, so that the user is not given a copy in its place unawares.
        if (opened.error().kind() != platform::PlatformError::Kind::Gone) {
            log::error(kOriginalsTarget, "could not open the original",
                       {{"error", platform_error_text(opened.error())}});
            return "failed";
        }
    }
    auto open_copy = [&](const fs::path& file) {
        // Without a files seam this acts like a platform that refuses: the failure is logged and
        // false returned, so a copy just made is still cleaned up below.
        auto opened = seams_.files ? seams_.files->open_path(file.string())
                                   : std::expected<void, platform::PlatformError>(std::unexpected(
                                         platform::PlatformError::Kind::Unsupported));
        if (!opened)
            log::error(kOriginalsTarget, "could not open the temporary copy",
                       {{"error", platform_error_text(opened.error())}});
        return opened.has_value();
    };
    // Opened again: its live copy, not one more decrypted file.
    if (auto live = seams_.open_copies->reuse(id)) {
        {
            // Handing out the live copy decrypts nothing, so the opening is recorded here instead
            // of through original_copy_with_name. A record that fails is only a warning, but a
            // library that is not open stops the request.
            auto access = state_.lock_library();
            if (!access || !**access) return "failed";
            if (auto audit = core::insert_memory_audit_event(
                    ***access, core::AuditEvent::MemoryOpenedCopy, id);
                !audit)
                log::warn(kOriginalsTarget, "could not record the opened copy",
                          {{"error", audit.error().message()}});
        }
        return open_copy(*live) ? "openedCopy" : "failed";
    }
    // A Forget that lets every copy go while this one is made may have forgotten its memory.
    const uint64_t made_at = seams_.open_copies->lets_go();
    auto copy = decrypted_copy(id, kOpenCopies, kOriginalsTarget, "could not decrypt for open",
                               "could not write a temporary copy");
    if (auto* why = std::get_if<std::string_view>(&copy)) return *why;
    Copy& made = std::get<Copy>(copy);
    // Looked at before the program has it: one that writes to it at once has changed the memory's
    // copy, which is then not handed out again as the memory.
    const auto written = base::Env::real().lstat(made.file);
    // This keeps a forgotten memory's copy from being opened. add compares the count with made_at
    // again under its own lock, which covers a removal that happens while the program is being
    // started.
    if (seams_.open_copies->lets_go() != made_at) {
        std::error_code ignored;
        fs::remove_all(made.folder, ignored);
        return "missing";
    }
    if (open_copy(made.file)) {
        // From here OpenCopies owns the folder and decides when it goes. The stat taken before
        // opening is what reuse later compares the file with.
        seams_.open_copies->add(std::string(id), std::move(made.folder), std::move(made.file),
                                written ? *written : base::FileStat{}, made_at);
        return "openedCopy";
    }
    // The copy was never handed to OpenCopies, so nothing else tracks its folder and it has to be
    // removed here.
    std::error_code ignored;
    fs::remove_all(made.folder, ignored);
    return "failed";
}

std::string_view Viewer::open_original(std::string_view id) {
    if (!is_uuid_any_case(id)) return "failed";
    return open_original_file(id);
}

// Reveals the source only and never makes a copy. No bookmark, no files seam and a failed reveal
// all answer "missing".
std::string_view Viewer::show_original(std::string_view id) {
    if (!is_uuid_any_case(id)) return "failed";
    auto bookmark = source_bookmark(id);
    if (!bookmark || !seams_.files) return "missing";
    return seams_.files->reveal(*bookmark) ? "done" : "missing";
}

// A lock that cannot be taken counts as nothing showing.
bool Viewer::quick_look_showing() {
    auto current = previewing_.lock();
    return current && (*current)->has_value();
}

void Viewer::close_quick_look() {
    // quick_look_showing has released its lock by the time close is called, which matters because
    // the preview's end takes the same lock in preview_ended.
    if (quick_look_showing() && seams_.preview) seams_.preview->close();
}

// The folder is absent when the source itself was previewed, so the user's own file is never
// removed here. If A's end arrives after B was recorded, A's copy goes but the record stays B, as
// the names differ.
void Viewer::preview_ended(const std::string& id, const std::optional<fs::path>& folder) {
    if (folder) {
        std::error_code error;
        fs::remove_all(*folder, error);
        if (error)
            log::warn(kQuickLookTarget, "could not remove a Quick Look copy",
                      {{"error", base::os_error_text(error)}});
    }
    if (auto current = previewing_.lock(); current && **current == id) (*current)->reset();
}

// Works as a toggle: asking for the memory on screen closes it, and asking for another replaces
// it.
std::string_view Viewer::quick_look(std::string_view id) {
    if (!is_uuid_any_case(id) || !seams_.preview) return "failed";
    // An owned copy, because the end callback keeps the id and can run long after the caller's
    // view has gone.
    const std::string key(id);
    bool showing_this = false;
    // The lock is held for this comparison only. With nothing recorded the optional is empty and
    // equals no key, so the request goes on to show the item.
    if (auto current = previewing_.lock()) showing_this = **current == key;
    if (showing_this) {
        seams_.preview->close();  // its end clears the record, under the lock
        return "closed";
    }
    PreviewItem item;
    std::optional<fs::path> folder;
    if (auto bookmark = source_bookmark(id);
        bookmark && seams_.files && seams_.files->is_reachable(*bookmark)) {
        // A reachable source is previewed in place: nothing is decrypted and folder stays empty.
        item = std::move(*bookmark);
    } else {
        auto copy =
            decrypted_copy(id, kPreviewCopies, kQuickLookTarget, "could not decrypt for Quick Look",
                           "could not write a Quick Look copy");
        if (auto* why = std::get_if<std::string_view>(&copy)) return *why;
        item = std::get<Copy>(copy).file.string();
        // Captured by the end callback, which is what removes this copy once the preview is over.
        folder = std::get<Copy>(copy).folder;
    }
    // Named only once it shows: a refused item leaves the preview on screen, which stays the one
    // recorded. The replaced item's end clears only its own name.
    const bool shown =
        seams_.preview->show(item, [this, key, folder] { preview_ended(key, folder); });
    if (!shown) return "failed";
    // Locked only after show has returned, since the end of the item it replaces also needs this
    // lock.
    if (auto current = previewing_.lock()) **current = key;
    return "shown";
}

}  // namespace fennu::desktop::viewer
