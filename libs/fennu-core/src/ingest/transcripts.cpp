/*
 * Queues transcription jobs and, if a setting asks for it, deletes a recording once its transcript
 * is stored. delete_recording_when_done checks the setting and the transcript, then calls
 * delete_transcribed_recording, which decides by source type, other jobs and watched folders
 * whether the original may go. The rows go in one transaction; the files and the write-ahead log
 * are dealt with after its commit.
 */
#include "fennu/core/transcripts.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "assets/asset_removal.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "jobs/retry_rules.hpp"
#include "store/transaction.hpp"
#include "store/writer_waits.hpp"

namespace fennu::core {

using base::Clock;

Result<void> insert_transcribe_job(Library& library, std::string_view memory_id,
                                   std::string_view state,
                                   std::optional<std::string_view> last_error, const Clock& clock) {
    return insert_job(library, job::kTranscribe, memory_id, state, last_error, clock);
}

// Only the exact value "1" turns deletion on; any other value reads as off.
Result<bool> delete_audio_enabled(Library& library) {
    auto value = get_setting(library, kDeleteAudioKey);
    if (!value) return fail(value.error());
    return *value == "1";
}

// Does not look for a transcript itself, so that check belongs to the caller. When no original
// qualifies it succeeds without a change, which also makes a second call for the same memory
// harmless.
Result<void> delete_transcribed_recording(Library& library, std::string_view memory_id) {
    auto& conn = library.conn();
    std::vector<std::string> paths;
    {
        auto tx = Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        // A video keeps its copy until the text in its frames and its scenes were read, or
        // their reading failed for good (a final code, or no tries left).
        auto settled = [](std::string_view kind) {
            // A video with no job of this kind is not settled and keeps its copy. The ifnull
            // matters because NOT IN on a NULL error would give NULL instead of true or false. The
            // kind is pasted into the SQL, so it must be a fixed word like the two used below.
            return base::cat(
                "EXISTS (SELECT 1 FROM jobs AS j WHERE j.memory_id = m.id AND j.kind = '", kind,
                "' AND (j.state = 'completed' OR (j.state = 'failed' AND (ifnull(j.last_error, "
                "'') NOT IN ",
                retry_rules::kRetryableCodesSql,
                " OR (SELECT count(*) FROM jobs AS c WHERE c.memory_id = m.id AND c.kind = '", kind,
                "' AND c.state = 'cancelled') >= ", retry_rules::kMostRetries, "))))");
        };
        // A folder that keeps private copies keeps this one: its next scan would only copy the
        // file again.
        auto select = conn.prepare(base::cat(
            "SELECT a.relative_path FROM assets AS a JOIN memories AS m ON m.id = a.memory_id "
            "WHERE a.memory_id = ?1 AND a.role = 'original' AND m.stored_copy = 1 "
            "AND (m.source_type IN ('voice_note', 'audio') OR (m.source_type = 'video' AND ",
            settled("ocr"), " AND ", settled("extract"),
            ")) AND NOT EXISTS (SELECT 1 FROM watched_files AS f JOIN watched_folders AS w "
            "ON w.id = f.folder_id WHERE f.memory_id = m.id AND w.keep_copy = 1)"));
        if (!select) return fail(select.error());
        select->bind(1, memory_id);
        auto found = collect_relative_paths(*select);
        if (!found) return fail(found.error());
        // Nothing has been written yet, so leaving without a commit loses nothing.
        if (found->empty()) return {};
        // The paths are taken before the DELETE, as the asset rows are where they are read from.
        paths = std::move(*found);

        auto remove = conn.prepare("DELETE FROM assets WHERE memory_id = ?1 AND role = 'original'");
        if (!remove) return fail(remove.error());
        if (auto r = remove->bind(1, memory_id).run(); !r) return fail(r.error());
        // Goes together with the asset row, so the memory does not claim a copy it no longer has.
        auto update = conn.prepare("UPDATE memories SET stored_copy = 0 WHERE id = ?1");
        if (!update) return fail(update.error());
        if (auto r = update->bind(1, memory_id).run(); !r) return fail(r.error());
        if (auto r = insert_memory_audit_event(conn, AuditEvent::RecordingDeleted, memory_id); !r)
            return fail(r.error());
        // Files are removed only after this commit: had they gone first, a failed commit would
        // leave rows pointing at missing files.
        if (auto r = tx->commit(); !r) return fail(r.error());
    }
    // The wrapped key went with the row: a file left behind can no longer be read.
    remove_asset_files(library.assets(), paths, "fennu_core::speech",
                       "could not remove a transcribed recording");
    // Deleted content can remain in the write-ahead log until a checkpoint. An error from here
    // comes after the deletion was committed and does not undo it.
    return checkpoint_wal(library);
}

Result<void> delete_recording_when_done(Library& library, std::string_view memory_id) {
    auto enabled = delete_audio_enabled(library);
    if (!enabled) return fail(enabled.error());
    if (!*enabled) return {};
    // Only a recording whose words were stored: an empty transcript keeps its recording.
    auto said = library.conn().prepare_cached(
        "SELECT EXISTS (SELECT 1 FROM chunks WHERE memory_id = ?1 AND kind = 'transcript')");
    if (!said) return fail(said.error());
    said->bind(1, memory_id);
    auto row = said->step();
    if (!row) return fail(row.error());
    const bool transcribed = *row && said->column_int64(0) != 0;
    // A cached statement left on its row would keep a read open while the deletion and its
    // checkpoint run.
    said->reset();
    if (!transcribed) return {};
    return delete_transcribed_recording(library, memory_id);
}

// The check has to come before the join, because operator/ lets an absolute right-hand side
// replace the folder.
Result<std::filesystem::path> resolve_asset_path(const std::filesystem::path& assets_folder,
                                                 std::string_view relative_path) {
    if (!is_valid_relative_path(relative_path)) return fail(LibraryError::Kind::AssetCorrupt);
    return assets_folder / std::filesystem::path(std::string(relative_path));
}

}  // namespace fennu::core
