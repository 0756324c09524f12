#pragma once
// Taking one file into the library: a file a watched folder holds, or one the user picked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/document_import.hpp"
#include "import/folder_walk.hpp"
#include "import/services.hpp"

namespace fennu::desktop::import {

// The library lock, held, when a library is open; none when it is closed or the lock poisoned.
std::optional<app::AppState::LibraryAccess> open_library(app::AppState& state);
// Writes a copy with the library lock let go (`write` is given the asset store's own copy) and
// takes the lock again. The write's error; none when the library closed meanwhile.
std::expected<core::SealedAsset, std::optional<core::LibraryError>> write_unlocked(
    app::AppState& state, std::optional<app::AppState::LibraryAccess>& library,
    const std::function<core::Result<core::SealedAsset>(const core::AssetStore&)>& write);

// The disks an import writes to: the library's, and the work folders' (the helper's copy of a
// recording); none where there is none.
struct ImportDisks {
    std::optional<std::filesystem::path> library;
    std::optional<std::filesystem::path> work;
};
ImportDisks import_disks(app::AppState& state);
// What importing a file of `size` bytes writes on each disk: its copy or its text on the
// library's, the helper's copy of a recording on the work folders'.
RoomNeed room_to_import(const std::string& path, uint64_t size, bool keep_copy,
                        const core::MediaLimits& limits);
// Whether each disk has that room with the headroom left over.
bool room_for_import(const ImportDisks& disks, const RoomNeed& need);

struct WatchedImport {
    std::string memory_id;
    bool created = false;  // false: a memory with the same content already stood for it
    bool operator==(const WatchedImport&) const = default;
};

struct MediaCreated {
    std::string id;
};
struct MediaDuplicate {
    std::string id;
};
struct MediaSkipped {
    core::ImportSkip reason;
};
struct MediaFailed {
    bool disk_full = false;  // the copy or the store met a full disk
    bool work_disk = false;  // that disk was the work folders' (the helper's copy)
};
// The caller's check refused the store: nothing was written.
struct MediaWithdrawn {};
using MediaImport =
    std::variant<MediaCreated, MediaDuplicate, MediaSkipped, MediaFailed, MediaWithdrawn>;

// Run under the library lock right before anything is stored (and before a copy is written):
// false withdraws the import. Lets a caller whose reason to import may have gone meanwhile (a
// memory forgotten while its copy was being made) store nothing.
using StoreCheck = std::function<bool(core::Library&)>;

// Where a file's bytes come from: a path the user chose, or a file a walk opened, whose
// bookmark must name that same file.
struct FileSource {
    std::string path;
    base::UniqueFd opened;  // empty: read_media/read_document open `path` themselves
};

// `files` makes the bookmark; one that names another file than the one read is dropped.
[[nodiscard]] MediaImport import_media_file(app::AppState& state, const ImportSeams& seams,
                                            FileSource source, bool in_place,
                                            const StoreCheck& still_wanted = {});

// Why no memory stands for a watched file after its import.
enum class NotImported {
    // For what the file is (empty, damaged, too large, unsupported, no bookmark), or it changed
    // while read: taken again only once it changes.
    Refused,
    MayPass,       // a helper that timed out or failed, a read or store error: worth another try
    Withdrawn,     // the caller's check refused the store
    DiskFull,      // no room to keep it: taken again once there is, and no failed try
    WorkDiskFull,  // the same, for the helper's copy on the work folders' disk
};
using WatchedOutcome = std::expected<WatchedImport, NotImported>;

// The walked file, opened again below the watched folder `root` and imported.
[[nodiscard]] WatchedOutcome import_watched_file(app::AppState& state, const ImportSeams& seams,
                                                 int root, const SeenFile& file, bool keep_copy,
                                                 const StoreCheck& still_wanted = {});

struct ImportSummary {
    uint32_t created = 0;
    uint32_t duplicates = 0;
    uint32_t skipped = 0;
    uint32_t failed = 0;
    bool cancelled = false;
    // Files refused for want of room (never counted as failed): too large for the room left,
    // read or not, and those not tried once the disk had no room for new content.
    uint32_t no_room = 0;
    // The disk had no room for new content: nothing more was tried.
    bool disk_full = false;
    bool operator==(const ImportSummary&) const = default;
};

// The file dialog's filter: every importable extension.
FileFilter import_filter();

// How far the running file import is, for the page to show, and the user's request to stop it.
class ImportProgress {
  public:
    struct Reading {
        bool running = false;
        uint32_t done = 0;
        uint32_t total = 0;
        bool operator==(const Reading&) const = default;
    };
    Reading read() const;
    // Asks the running import to stop before its next file; nothing when none runs.
    void cancel();

    // The import's side: its turn, the files chosen, each file finished, the end.
    // One import at a time: a second one (menu and button) waits for its turn before its dialog,
    // so the line shown and the Cancel always belong to the import that runs.
    [[nodiscard]] std::unique_lock<std::mutex> take_turn();
    void begin(uint32_t total);
    void advance();
    void end();
    bool cancelled() const;
    // Imports waiting for their turn.
    std::size_t queued() const;

  private:
    mutable std::mutex mutex_;
    Reading reading_;
    bool cancelled_ = false;
    std::size_t queued_ = 0;
    std::mutex turn_;
};

// Shows the file dialog and imports each chosen file with a stored copy, telling `progress`
// (when given) as it goes; a cancel there stops it between files, leaving the rest uncounted.
[[nodiscard]] ImportSummary import_picked_files(app::AppState& state, const ImportSeams& seams,
                                                ImportProgress* progress = nullptr);

}  // namespace fennu::desktop::import
