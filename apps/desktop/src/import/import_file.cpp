#include "import/import_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "app/disk_room.hpp"
#include "fennu/base/disk_room.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/space_reserve.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::import {

namespace {

constexpr std::string_view kCommands = "fennu_desktop_lib::commands";
constexpr std::string_view kWatch = "fennu_desktop_lib::watch";

// The bookmark names the very file that was read: the path may have been swapped for a link to
// another file between the read and the bookmark, and a bookmark is later opened in place.
bool bookmark_names(platform::FileAccess& files, std::span<const uint8_t> bookmark,
                    const struct stat& read) {
    auto fd = files.open_file(bookmark);
    if (!fd) return false;
    struct stat st {};
    return ::fstat(fd->get(), &st) == 0 && st.st_dev == read.st_dev && st.st_ino == read.st_ino;
}

std::optional<platform::Bookmark> bookmark_of(platform::FileAccess& files, const std::string& path,
                                              const struct stat& read) {
    auto bookmark = files.make_bookmark(path);
    if (!bookmark || !bookmark_names(files, *bookmark, read)) return std::nullopt;
    return std::move(*bookmark);
}

MediaFailed media_failed(const core::LibraryError& error, bool work_disk = false) {
    log::error(kCommands, "media import failed", {{"error", error.message()}});
    const bool full = core::is_disk_full(error);
    return MediaFailed{full, full && work_disk};
}

// Writes the media's copy without the library lock, from the file that was read, and takes the
// lock again; the failure when either fails (logged).
std::expected<core::SealedAsset, MediaFailed> write_copy_unlocked(
    app::AppState& state, std::optional<app::AppState::LibraryAccess>& library,
    core::ImportedMedia& media) {
    auto written = write_unlocked(state, library, [&media](const core::AssetStore& store) {
        return core::write_media_copy(store, media);
    });
    if (!written && written.error()) return std::unexpected(media_failed(*written.error()));
    if (!written) return std::unexpected(MediaFailed{});
    return std::move(*written);
}

// Whether content with this hash needs a copy written: a new memory unless it is read in place,
// and a memory kept in place when this file is imported with a copy.
core::Result<bool> copy_wanted(core::Library& library, const std::string& content_hash,
                               bool in_place, bool bookmarked) {
    auto duplicate = core::find_memory_by_hash(library, content_hash);
    if (!duplicate) return std::unexpected(std::move(duplicate.error()));
    if (!*duplicate) return !(in_place && bookmarked);
    if (in_place) return false;
    return core::is_in_place(library, **duplicate);
}

// The caller's check refused the store once its copy was sealed.
struct DocumentWithdrawn {};
// The library closed, before the store or while the copy was sealed.
struct LibraryClosed {};
using DocumentStore =
    std::variant<core::StoreOutcome, core::LibraryError, DocumentWithdrawn, LibraryClosed>;

// Stores a read document; its original, when one is to be kept, is sealed with the library lock
// let go, as a media copy is.
DocumentStore store_read_document(app::AppState& state, core::ImportedDocument document,
                                  const StoreCheck& still_wanted = {}) {
    auto library = open_library(state);
    if (!library) return LibraryClosed{};
    if (still_wanted && !still_wanted(***library)) return DocumentWithdrawn{};
    auto copy = copy_wanted(***library, document.content_hash, document.in_place,
                            document.source_bookmark.has_value());
    if (!copy) return std::move(copy.error());
    std::optional<core::SealedAsset> sealed;
    if (*copy) {
        auto written = write_unlocked(state, library, [&document](const core::AssetStore& store) {
            return core::seal_asset(store, document.bytes.span());
        });
        if (!written && written.error()) return std::move(*written.error());
        if (!written) return LibraryClosed{};
        sealed = std::move(*written);
        // A copy not stored is deleted with `sealed`.
        if (still_wanted && !still_wanted(***library)) return DocumentWithdrawn{};
    }
    auto stored = core::store_document(***library, std::move(document), std::move(sealed));
    if (!stored) return std::move(stored.error());
    return std::move(*stored);
}

// A file the user chose by name is read through a link to it (a watched folder's walk still
// refuses links). A FIFO or device opens without waiting; the readers take only regular files.
// Empty when it cannot be opened: the reader then opens the path itself and says why.
base::UniqueFd open_chosen(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The readers and the helpers they hand the file to expect blocking reads.
    if (fd) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
    }
    return fd;
}

}  // namespace

ImportDisks import_disks(app::AppState& state) {
    ImportDisks disks;
    if (auto library = open_library(state)) disks.library = (***library).root();
    disks.work = base::work_folders_base();
    return disks;
}

RoomNeed room_to_import(const std::string& path, uint64_t size, bool keep_copy,
                        const core::MediaLimits& limits) {
    // A file its reader refuses, as of no kind it reads or too large, writes nothing: it is told
    // as skipped.
    if (core::media_kind_for_path(path) == core::MediaKind::Neither) {
        const auto kind = core::import_kind_for_path(path);
        if (!kind || size > kind->size_limit()) return {};
        return RoomNeed{size, 0};
    }
    if (size > limits.largest_file) return {};
    // A file over the largest copy keeps only its bookmark, and the helper copies only what it
    // probes.
    const bool copied = keep_copy && size <= limits.largest_copy;
    return RoomNeed{copied ? size : 0, size <= limits.largest_probe ? size : 0};
}

bool room_for_import(const ImportDisks& disks, const RoomNeed& need) {
    const auto fits = [](const std::optional<std::filesystem::path>& disk, uint64_t bytes) {
        return bytes == 0 || !disk || base::room_for(*disk, bytes).has_value();
    };
    return fits(disks.library, need.library) && fits(disks.work, need.work);
}

std::optional<app::AppState::LibraryAccess> open_library(app::AppState& state) {
    auto access = state.lock_library();
    if (!access || !**access) return std::nullopt;
    return std::move(*access);
}

std::expected<core::SealedAsset, std::optional<core::LibraryError>> write_unlocked(
    app::AppState& state, std::optional<app::AppState::LibraryAccess>& library,
    const std::function<core::Result<core::SealedAsset>(const core::AssetStore&)>& write) {
    const core::AssetStore store = (**library)->assets().clone();
    library.reset();
    auto written = write(store);
    if (!written) return std::unexpected(std::move(written.error()));
    auto relocked = open_library(state);
    if (!relocked) return std::unexpected(std::nullopt);
    library.emplace(std::move(*relocked));
    return std::move(*written);
}

MediaImport import_media_file(app::AppState& state, const ImportSeams& seams, FileSource source,
                              bool in_place, const StoreCheck& still_wanted) {
    auto prober = seams.media_prober();
    // A file that will be copied is hashed by its copy: one pass over it, not two.
    const auto hashing = in_place ? core::MediaHashing::Now : core::MediaHashing::WithCopy;
    auto read = source.opened ? core::read_media(std::move(source.opened), source.path, *prober,
                                                 seams.media_limits, base::Env::real(), hashing)
                              : core::read_media(source.path, *prober, seams.media_limits,
                                                 base::Env::real(), hashing);
    // Reading writes only the helper's copy of what it probes.
    if (!read) return media_failed(read.error(), true);
    if (auto* skip = std::get_if<core::ImportSkip>(&*read)) return MediaSkipped{*skip};
    core::ImportedMedia media = std::move(std::get<core::ImportedMedia>(*read));

    struct stat st {};
    if (media.file && ::fstat(media.file->get(), &st) == 0) {
        if (auto bookmark = bookmark_of(*seams.files, source.path, st))
            media.source_bookmark = std::move(*bookmark);
    }
    media.in_place = in_place;

    auto library = open_library(state);
    if (!library) return MediaFailed{};
    if (still_wanted && !still_wanted(***library)) return MediaWithdrawn{};
    std::optional<core::SealedAsset> sealed;
    if (media.content_hash.empty()) {
        // Whether these bytes are already a memory is known once the copy has hashed them;
        // store_recording then deletes a copy that is not needed.
        auto written = write_copy_unlocked(state, library, media);
        if (!written) return written.error();
        sealed = std::move(*written);
    } else if (media.size <= seams.media_limits.largest_copy) {
        auto copy = copy_wanted(***library, media.content_hash, in_place,
                                media.source_bookmark.has_value());
        if (!copy) {
            log::error(kCommands, "media import failed", {{"error", copy.error().message()}});
            return MediaFailed{};
        }
        if (*copy) {
            auto written = write_copy_unlocked(state, library, media);
            if (!written) return written.error();
            sealed = std::move(*written);
        }
    }
    // The lock was let go while the copy was written; a copy not stored is deleted with `sealed`.
    if (sealed && still_wanted && !still_wanted(***library)) return MediaWithdrawn{};
    auto stored =
        core::store_recording(***library, std::move(media), std::move(sealed),
                              base::system_random(), base::system_clock(), seams.media_limits);
    if (!stored) return media_failed(stored.error());
    if (auto* skip = std::get_if<core::ImportSkip>(&*stored)) return MediaSkipped{*skip};
    auto& outcome = std::get<core::StoreOutcome>(*stored);
    if (outcome.kind == core::StoreOutcome::Kind::Created)
        return MediaCreated{std::move(outcome.memory_id)};
    return MediaDuplicate{std::move(outcome.memory_id)};
}

WatchedOutcome import_watched_file(app::AppState& state, const ImportSeams& seams, int root,
                                   const SeenFile& file, bool keep_copy,
                                   const StoreCheck& still_wanted) {
    if (seams.before_open) seams.before_open(file.relative_path);
    base::UniqueFd opened = open_seen_file(root, file);
    if (!opened) {
        log::warn(kWatch, "watched file import failed",
                  {{"error", "the file changed before it could be read"}});
        // Recorded as the walk saw it: the next walk sees the change and takes the file again.
        return std::unexpected(NotImported::Refused);
    }
    if (core::media_kind_for_path(file.absolute_path) != core::MediaKind::Neither) {
        auto result =
            import_media_file(state, seams, FileSource{file.absolute_path, std::move(opened)},
                              !keep_copy, still_wanted);
        if (auto* created = std::get_if<MediaCreated>(&result))
            return WatchedImport{std::move(created->id), true};
        if (auto* duplicate = std::get_if<MediaDuplicate>(&result))
            return WatchedImport{std::move(duplicate->id), false};
        if (auto* skipped = std::get_if<MediaSkipped>(&result))
            return std::unexpected(skipped->reason == core::ImportSkip::ExtractionInterrupted
                                       ? NotImported::MayPass
                                       : NotImported::Refused);
        if (std::holds_alternative<MediaWithdrawn>(result))
            return std::unexpected(NotImported::Withdrawn);
        if (const auto& failed = std::get<MediaFailed>(result); failed.disk_full)
            return std::unexpected(failed.work_disk ? NotImported::WorkDiskFull
                                                    : NotImported::DiskFull);
        return std::unexpected(NotImported::MayPass);  // a read, copy or store error
    }

    auto extractor = seams.document_extractor();
    auto read = core::read_document(std::move(opened), file.absolute_path, *extractor);
    if (!read) {
        log::error(kWatch, "watched file import failed", {{"error", read.error().message()}});
        return std::unexpected(NotImported::MayPass);
    }
    if (auto* skip = std::get_if<core::ImportSkip>(&*read))
        return std::unexpected(*skip == core::ImportSkip::ExtractionInterrupted
                                   ? NotImported::MayPass
                                   : NotImported::Refused);
    core::ImportedDocument document = std::move(std::get<core::ImportedDocument>(*read));

    struct stat walked {};
    walked.st_dev = file.device;
    walked.st_ino = file.inode;
    auto bookmark = bookmark_of(*seams.files, file.absolute_path, walked);
    if (!bookmark) return std::unexpected(NotImported::Refused);
    document.source_bookmark = std::move(*bookmark);
    if (!keep_copy) document.in_place = true;

    auto stored = store_read_document(state, std::move(document), still_wanted);
    if (auto* error = std::get_if<core::LibraryError>(&stored)) {
        log::error(kWatch, "watched folder update failed", {{"error", error->message()}});
        return std::unexpected(core::is_disk_full(*error) ? NotImported::DiskFull
                                                          : NotImported::MayPass);
    }
    if (std::holds_alternative<DocumentWithdrawn>(stored))
        return std::unexpected(NotImported::Withdrawn);
    if (std::holds_alternative<LibraryClosed>(stored)) return std::unexpected(NotImported::MayPass);
    auto& outcome = std::get<core::StoreOutcome>(stored);
    return WatchedImport{std::move(outcome.memory_id),
                         outcome.kind == core::StoreOutcome::Kind::Created};
}

FileFilter import_filter() {
    FileFilter filter{"Documents, images, audio and video", {}, {}, {}};
    for (std::string_view ext : importable_extensions()) filter.extensions.emplace_back(ext);
    return filter;
}

ImportProgress::Reading ImportProgress::read() const {
    std::lock_guard lock(mutex_);
    return reading_;
}

void ImportProgress::cancel() {
    std::lock_guard lock(mutex_);
    if (reading_.running) cancelled_ = true;
}

std::unique_lock<std::mutex> ImportProgress::take_turn() {
    {
        std::lock_guard lock(mutex_);
        ++queued_;
    }
    std::unique_lock turn(turn_);
    std::lock_guard lock(mutex_);
    --queued_;
    return turn;
}

std::size_t ImportProgress::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void ImportProgress::begin(uint32_t total) {
    std::lock_guard lock(mutex_);
    reading_ = {true, 0, total};
    cancelled_ = false;
}

void ImportProgress::advance() {
    std::lock_guard lock(mutex_);
    if (reading_.done < reading_.total) ++reading_.done;
}

void ImportProgress::end() {
    std::lock_guard lock(mutex_);
    reading_ = {};
    cancelled_ = false;
}

bool ImportProgress::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

ImportSummary import_picked_files(app::AppState& state, const ImportSeams& seams,
                                  ImportProgress* progress) {
    ImportSummary summary;
    std::unique_lock<std::mutex> turn;
    if (progress) turn = progress->take_turn();
    // Nothing is picked that could not be kept.
    if (!app::room_for_new_content(state)) {
        summary.disk_full = true;
        return summary;
    }
    auto chosen = seams.pickers->pick_files(import_filter());
    if (!chosen) {
        summary.cancelled = true;
        return summary;
    }
    ImportProgress idle;
    ImportProgress& told = progress ? *progress : idle;
    told.begin(static_cast<uint32_t>(std::min<std::size_t>(chosen->size(), UINT32_MAX)));
    struct End {
        ImportProgress& progress;
        ~End() { progress.end(); }
    } end{told};
    auto extractor = seams.document_extractor();
    for (std::size_t next = 0; next < chosen->size(); ++next) {
        const std::string& path = (*chosen)[next];
        if (told.cancelled()) break;
        // A file refused for want of room may have left too little for anything, and one that
        // failed may have met a full disk: the rest would only be refused the same way. A file
        // too large for the room left stops nothing while the others still fit.
        if ((summary.failed > 0 || summary.no_room > 0) && !app::room_for_new_content(state)) {
            summary.disk_full = true;
            summary.no_room += static_cast<uint32_t>(
                std::min<std::size_t>(chosen->size() - next, UINT32_MAX - summary.no_room));
            break;
        }
        // Counted as done however the file ends; the summary says how.
        struct Advance {
            ImportProgress& progress;
            ~Advance() { progress.advance(); }
        } advance{told};
        if (path.empty()) {
            ++summary.failed;
            continue;
        }
        // One the room left cannot hold is refused before a byte of it is read or copied.
        if (struct stat st{};
            ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            !room_for_import(import_disks(state),
                             room_to_import(path, static_cast<uint64_t>(st.st_size), true,
                                            seams.media_limits))) {
            log::warn(kCommands, "a picked file is too large for the room left on the disk",
                      {{"bytes", std::to_string(st.st_size)}});
            ++summary.no_room;
            continue;
        }
        if (seams.before_open) seams.before_open(path);
        base::UniqueFd opened = open_chosen(path);
        if (core::media_kind_for_path(path) != core::MediaKind::Neither) {
            auto result =
                import_media_file(state, seams, FileSource{path, std::move(opened)}, false);
            // A file refused for want of room could be read: it is told as waiting for room.
            if (std::holds_alternative<MediaCreated>(result))
                ++summary.created;
            else if (std::holds_alternative<MediaDuplicate>(result))
                ++summary.duplicates;
            else if (std::holds_alternative<MediaSkipped>(result))
                ++summary.skipped;
            else if (auto* failed = std::get_if<MediaFailed>(&result); failed && failed->disk_full)
                ++summary.no_room;
            else
                ++summary.failed;
            continue;
        }
        auto read = opened ? core::read_document(std::move(opened), path, *extractor)
                           : core::read_document(path, *extractor);
        if (!read) {
            log::error(kCommands, "import failed", {{"error", read.error().message()}});
            ++summary.failed;
            continue;
        }
        if (std::holds_alternative<core::ImportSkip>(*read)) {
            ++summary.skipped;
            continue;
        }
        core::ImportedDocument document = std::move(std::get<core::ImportedDocument>(*read));
        if (auto bookmark = seams.files->make_bookmark(path))
            document.source_bookmark = std::move(*bookmark);
        document.in_place = false;  // a picked file is always kept as a copy

        auto stored = store_read_document(state, std::move(document));
        if (auto* error = std::get_if<core::LibraryError>(&stored)) {
            log::error(kCommands, "import failed", {{"error", error->message()}});
            if (core::is_disk_full(*error))
                ++summary.no_room;
            else
                ++summary.failed;
        } else if (auto* outcome = std::get_if<core::StoreOutcome>(&stored)) {
            if (outcome->kind == core::StoreOutcome::Kind::Created)
                ++summary.created;
            else
                ++summary.duplicates;
        } else {
            ++summary.failed;  // the library closed
        }
    }
    // The last file refused may have left no room for anything: then the disk is told as full.
    if (summary.no_room > 0 && !summary.disk_full && !app::room_for_new_content(state))
        summary.disk_full = true;
    return summary;
}

}  // namespace fennu::desktop::import
