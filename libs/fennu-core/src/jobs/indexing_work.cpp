/*
 * Chooses the next items for text recognition and embedding and stores what the workers return.
 * pick_ocr_item books a try in the jobs table before handing an item out, and store_ocr_outcome
 * closes that same row. The store functions share one pattern: begin a transaction, check that the
 * memory still exists, write the rows together with the job outcome, then commit, so a result and
 * its job row appear together or not at all. They return false when the memory is gone. For
 * recordings and videos the cleanup of the original follows only after the commit.
 * backfill_partial_index is separate and copies older passages into a second text table in steps.
 */
#include "fennu/core/indexing_work.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include "fennu/base/log.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/transcripts.hpp"
#include "fennu/core/vector_index.hpp"
#include "ingest/chunking.hpp"
#include "store/transaction.hpp"

namespace fennu::core {

using base::Clock;
using base::FixedClock;
namespace log = base::log;

namespace {

constexpr std::string_view kOcrTarget = "fennu_core::ocr";
constexpr std::string_view kSpeechTarget = "fennu_core::speech";
constexpr std::string_view kScenesTarget = "fennu_core::scenes";

// Only ENOENT from the operating system counts; an error without an I/O cause is not a missing
// file.
bool is_missing_file(const LibraryError& e) {
    const base::IoError* io = e.io_cause();
    return io && io->kind == base::IoKind::Os && io->os_error == ENOENT;
}

// Begins the store of a result; nothing when the memory is gone (the transaction is dropped).
Result<std::optional<Transaction>> begin_if_present(Library& library, std::string_view memory_id) {
    auto& conn = library.conn();
    // Begun before the check so that the check and the caller's inserts belong to one transaction.
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto exists = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM memories WHERE id = ?1)");
    if (!exists) return fail(exists.error());
    exists->bind(1, memory_id);
    auto row = exists->step();
    if (!row) return fail(row.error());
    const bool present = *row && exists->column_int64(0) != 0;
    exists->reset();
    if (!present) return std::optional<Transaction>{};
    return std::optional<Transaction>(std::move(*tx));
}

// Writes one passage with its optional times and marks; absent values become NULL. It must run
// inside the caller's transaction, because a refusal for lack of room can come after earlier
// passages were already inserted and those have to be undone with it.
Result<void> insert_timed_chunk(Library& library, std::string_view memory_id, std::string_view kind,
                                int64_t ordinal, std::string_view text,
                                std::optional<uint64_t> start_ms, std::optional<uint64_t> end_ms,
                                std::optional<std::span<const uint8_t>> marks) {
    if (auto r = room_for_new_content(library); !r) return fail(r.error());
    auto stmt = library.conn().prepare_cached(
        "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms, end_ms, marks) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt) return fail(stmt.error());
    auto as_i64 = [](std::optional<uint64_t> v) -> std::optional<int64_t> {
        if (!v) return std::nullopt;
        // SQLite integers are signed 64-bit, so a larger time is capped instead of turning
        // negative.
        return static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
    };
    stmt->bind(1, memory_id).bind(2, kind).bind(3, ordinal).bind(4, text);
    stmt->bind(5, as_i64(start_ms)).bind(6, as_i64(end_ms));
    if (marks)
        stmt->bind_blob(7, *marks);
    else
        stmt->bind_null(7);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// The job code of a failed open of an original.
std::optional<std::string_view> open_failure_code(const LibraryError& e) {
    if (is_missing_file(e)) return job::kAssetMissing;
    if (e.kind() == LibraryError::Kind::AssetCorrupt) return job::kAssetUnreadable;
    // No code means that the error is not tied to this item, so the caller passes it on instead of
    // marking the item as failed.
    return std::nullopt;
}

}  // namespace

// Loops until an item can be handed out or none is left. Items that were interrupted too often or
// whose original cannot be opened get a failed job on the way, and the query leaves those out from
// then on, which is what moves the loop forward. Other errors end the call and leave the item
// without an outcome.
Result<std::optional<OcrItem>> pick_ocr_item(Library& library, bool heic_readable,
                                             const Clock& clock) {
    auto& conn = library.conn();
    while (true) {
        // A job in any state but running or cancelled rules a memory out. A running row does not,
        // since it may be left from a try that was cut short, and its attempts are read along with
        // the item. A memory marked as copied also needs an original among its assets. IS NOT
        // keeps rows whose mime type is NULL, which != would drop.
        auto pick = conn.prepare_cached(
            "SELECT m.id, m.source_type = 'document', ifnull((SELECT max(attempts) FROM jobs AS r "
            "WHERE r.memory_id = m.id AND r.kind = 'ocr' AND r.state = 'running'), 0) "
            "FROM memories AS m WHERE (m.source_type IN ('image', 'screenshot') OR "
            "(m.source_type = 'document' AND m.mime_type = 'application/pdf')) "
            "AND (m.stored_copy = 0 OR EXISTS (SELECT 1 FROM assets AS a WHERE a.memory_id = m.id "
            "AND a.role = 'original')) AND NOT EXISTS (SELECT 1 FROM jobs AS j WHERE "
            "j.memory_id = m.id AND j.kind = 'ocr' AND j.state NOT IN ('running', 'cancelled')) "
            "AND (?1 OR m.mime_type IS NOT 'image/heic') ORDER BY m.captured_at, m.id LIMIT 1");
        if (!pick) return fail(pick.error());
        pick->bind(1, int64_t{heic_readable ? 1 : 0});
        auto row = pick->step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<OcrItem>{};
        std::string id = pick->column_text(0);
        const bool scanned_pdf = pick->column_int64(1) != 0;
        const int64_t attempts = pick->column_int64(2);
        // The values are copied out before the reset, and the reset ends the read before the
        // writes below.
        pick->reset();

        // The count is of tries already started. The first pick books 1, a pick after an
        // interruption books 2, and if that one is cut short too the next pick reads 2 and gives
        // the item up.
        if (attempts >= 2) {
            log::warn(kOcrTarget, "text recognition was interrupted too often for an item",
                      {{"code", std::string(job::kRecognitionCrashed)}});
            if (auto r =
                    record_ocr_outcome(library, id, job::kFailed, job::kRecognitionCrashed, clock);
                !r)
                return fail(r.error());
            continue;
        }
        auto file = open_memory_original(library, id);
        if (!file || !*file) {
            // An open that succeeds but yields no file counts as unreadable; a failed open is
            // sorted by its error.
            std::optional<std::string_view> code =
                file ? std::optional(job::kAssetUnreadable) : open_failure_code(file.error());
            if (!code) return fail(file.error());
            if (auto r = record_ocr_outcome(library, id, job::kFailed, *code, clock); !r)
                return fail(r.error());
            continue;
        }

        // Committed before the try starts, so that a crash during it leaves the row behind.
        const int64_t now = clock.now_ms();
        auto mark = conn.prepare_cached(
            "UPDATE jobs SET attempts = ?2, updated_at = ?3 WHERE memory_id = ?1 AND kind = 'ocr' "
            "AND state = 'running'");
        if (!mark) return fail(mark.error());
        mark->bind(1, id).bind(2, attempts + 1).bind(3, now);
        if (auto r = mark->run(); !r) return fail(r.error());
        // No running row exists on a first try or when the earlier jobs were cancelled. The count
        // then starts from 0, as only running rows are read for it, and the new row gets 1.
        if (conn.changes() == 0) {
            auto insert = conn.prepare_cached(
                "INSERT INTO jobs (kind, memory_id, state, attempts, created_at, updated_at) "
                "VALUES ('ocr', ?1, 'running', ?2, ?3, ?3)");
            if (!insert) return fail(insert.error());
            insert->bind(1, id).bind(2, attempts + 1).bind(3, now);
            if (auto r = insert->run(); !r) return fail(r.error());
        }
        return std::optional<OcrItem>(OcrItem{std::move(id), scanned_pdf, std::move(**file)});
    }
}

// Undoes the booking made by pick_ocr_item but leaves the row running, so the item stays eligible
// and can be picked again. The attempts > 0 condition keeps the count from going negative, and
// without a running row nothing changes.
Result<void> give_back_ocr_try(Library& library, std::string_view memory_id) {
    auto back = library.conn().prepare_cached(
        "UPDATE jobs SET attempts = attempts - 1 WHERE memory_id = ?1 AND kind = 'ocr' "
        "AND state = 'running' AND attempts > 0");
    if (!back) return fail(back.error());
    back->bind(1, memory_id);
    if (auto r = back->run(); !r) return fail(r.error());
    return {};
}

namespace {

// Stores the passages and the completed job, or only the failed job with its code. Any early
// return drops the transaction, so the running row that pick_ocr_item committed is still there
// afterwards. store_ocr_outcome relies on that when it gives a try back.
Result<bool> store_ocr_rows(Library& library, std::string_view memory_id,
                            const WorkOutcome<base::SecretBuffer>& outcome, const Clock& clock) {
    auto tx = begin_if_present(library, memory_id);
    if (!tx) return fail(tx.error());
    if (!*tx) return false;
    if (const auto* text = std::get_if<base::SecretBuffer>(&outcome)) {
        const auto passages = chunk_text(text->view());
        // A text without passages skips the loop and still completes the job, so the item is not
        // picked again.
        for (std::size_t i = 0; i < passages.size(); ++i) {
            if (auto r = insert_chunk(library, memory_id, "ocr", static_cast<int64_t>(i),
                                      passages[i].view());
                !r)
                return fail(r.error());
        }
        if (auto r = record_ocr_outcome(library, memory_id, job::kCompleted, std::nullopt, clock);
            !r)
            return fail(r.error());
    } else {
        if (auto r = record_ocr_outcome(library, memory_id, job::kFailed,
                                        std::get<std::string_view>(outcome), clock);
            !r)
            return fail(r.error());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error());
    return true;
}

}  // namespace

Result<bool> store_ocr_outcome(Library& library, std::string_view memory_id,
                               const WorkOutcome<base::SecretBuffer>& outcome, const Clock& clock) {
    auto stored = store_ocr_rows(library, memory_id, outcome, clock);
    // Refused for want of room, the try was not the item's: it is given back, or a disk that
    // stays full a while books the item as crashed.
    if (!stored && is_disk_full(stored.error())) {
        // The transaction ended when store_ocr_rows returned, so this update stands on its own. If
        // it fails, that is only logged and the caller still gets the original disk error.
        if (auto r = give_back_ocr_try(library, memory_id); !r)
            log::warn(kOcrTarget, "could not give back a text recognition try",
                      {{"error", r.error().message()}});
    }
    return stored;
}

// Stores a transcript as timed passages with their marks and adds the outcome as a transcribe job.
// An empty passage list is a valid result and completes the job.
Result<bool> store_transcript(Library& library, std::string_view memory_id,
                              const WorkOutcome<std::vector<TranscriptPassage>>& outcome,
                              const Clock& clock) {
    auto tx = begin_if_present(library, memory_id);
    if (!tx) return fail(tx.error());
    if (!*tx) return false;
    const auto* passages = std::get_if<std::vector<TranscriptPassage>>(&outcome);
    if (passages) {
        for (std::size_t i = 0; i < passages->size(); ++i) {
            const TranscriptPassage& p = (*passages)[i];
            if (auto r = insert_timed_chunk(library, memory_id, "transcript",
                                            static_cast<int64_t>(i), p.text, p.start_ms, p.end_ms,
                                            std::span<const uint8_t>(p.marks));
                !r)
                return fail(r.error());
        }
        if (auto r =
                insert_transcribe_job(library, memory_id, job::kCompleted, std::nullopt, clock);
            !r)
            return fail(r.error());
    } else {
        const std::string_view code = std::get<std::string_view>(outcome);
        log::warn(kSpeechTarget, "speech recognition failed for a recording",
                  {{"code", std::string(code)}});
        if (auto r = insert_transcribe_job(library, memory_id, job::kFailed, code, clock); !r)
            return fail(r.error());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error());
    // Runs after the commit, so the original is not touched while the transcript could still be
    // rolled back. A failed or empty transcript does not get here, which keeps the recording when
    // there is no text to stand in for it.
    if (passages && !passages->empty()) {
        if (auto r = delete_recording_when_done(library, memory_id); !r) return fail(r.error());
    }
    return true;
}

// Stores the text found in video frames under the same kind as picture text, each passage with the
// time of its frame and no end time. Its job row is inserted fresh, not taken over from a running
// one as for pictures.
Result<bool> store_video_text(Library& library, std::string_view memory_id,
                              const WorkOutcome<FrameTexts>& outcome, const Clock& clock) {
    auto tx = begin_if_present(library, memory_id);
    if (!tx) return fail(tx.error());
    if (!*tx) return false;
    if (const auto* frames = std::get_if<FrameTexts>(&outcome)) {
        // Counts on across frames, so ordinals stay distinct within the memory: a frame with two
        // passages and one with a single passage give 0, 1 and 2.
        int64_t ordinal = 0;
        for (const auto& [time_ms, text] : *frames) {
            for (const auto& passage : chunk_text(text)) {
                if (auto r =
                        insert_timed_chunk(library, memory_id, "ocr", ordinal++, passage.view(),
                                           time_ms, std::nullopt, std::nullopt);
                    !r)
                    return fail(r.error());
            }
        }
        if (auto r =
                insert_job(library, job::kOcr, memory_id, job::kCompleted, std::nullopt, clock);
            !r)
            return fail(r.error());
    } else {
        const std::string_view code = std::get<std::string_view>(outcome);
        log::warn(kOcrTarget, "text in a video could not be read", {{"code", std::string(code)}});
        if (auto r = insert_job(library, job::kOcr, memory_id, job::kFailed, code, clock); !r)
            return fail(r.error());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error());
    // Unlike for a transcript, this is called whatever the outcome was, and after the commit so
    // that the new job row is already in place.
    if (auto r = delete_recording_when_done(library, memory_id); !r) return fail(r.error());
    return true;
}

// Replaces the frame vectors of one model for a video and records the result as an extract job.
// Vectors of other models stay.
Result<bool> store_video_scenes(Library& library, std::string_view memory_id,
                                std::string_view model, const WorkOutcome<FrameVectors>& outcome,
                                const Clock& clock) {
    auto tx = begin_if_present(library, memory_id);
    if (!tx) return fail(tx.error());
    if (!*tx) return false;
    auto& conn = library.conn();
    if (const auto* frames = std::get_if<FrameVectors>(&outcome)) {
        // The old vectors go in the same transaction, so a failure further down brings them back
        // and a repeated run does not leave duplicates.
        auto old = conn.prepare_cached(
            "DELETE FROM embeddings WHERE memory_id = ?1 AND part = 'frame' AND model = ?2");
        if (!old) return fail(old.error());
        old->bind(1, memory_id).bind(2, model);
        if (auto r = old->run(); !r) return fail(r.error());
        // An empty result only deletes rows, so it must not fail for lack of room.
        if (!frames->empty()) {
            if (auto r = room_for_new_content(library); !r) return fail(r.error());
        }
        for (const auto& [time_ms, vector] : *frames) {
            // Checked before the copy below, which reads a fixed kVectorBytes from the vector and
            // would run past the end of a shorter one. The error also drops the frames already
            // inserted in this call.
            if (vector.size() != kVectorWidth)
                return fail(EmbeddingError{EmbeddingError::Kind::InvalidOutput,
                                           "frame vector has the wrong size"});
            std::vector<uint8_t> bytes(kVectorBytes);
            std::memcpy(bytes.data(), vector.data(), kVectorBytes);  // little-endian host
            auto insert = conn.prepare_cached(
                "INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector, start_ms) "
                "VALUES (?1, 'frame', NULL, ?2, ?3, ?4, ?5)");
            if (!insert) return fail(insert.error());
            insert->bind(1, memory_id)
                .bind(2, model)
                .bind(3, static_cast<int64_t>(kVectorWidth))
                .bind_blob(4, bytes)
                .bind(5, static_cast<int64_t>(
                             std::min<uint64_t>(time_ms, std::numeric_limits<int64_t>::max())));
            if (auto r = insert->run(); !r) return fail(r.error());
        }
        if (auto r =
                insert_job(library, job::kExtract, memory_id, job::kCompleted, std::nullopt, clock);
            !r)
            return fail(r.error());
    } else {
        const std::string_view code = std::get<std::string_view>(outcome);
        log::warn(kScenesTarget, "video scenes could not be read", {{"code", std::string(code)}});
        if (auto r = insert_job(library, job::kExtract, memory_id, job::kFailed, code, clock); !r)
            return fail(r.error());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error());
    if (auto r = delete_recording_when_done(library, memory_id); !r) return fail(r.error());
    return true;
}

// Fills a batch with passages first and uses what is left of it for pictures. With a batch size of
// 8 and 5 passages found, up to 3 pictures follow. What already has a vector of this model is left
// out, as are memories with a failed embed job. The call writes no rows itself, so asking again
// before results are stored can return the same work.
Result<EmbeddingBatch> next_embedding_batch(Library& library, std::string_view model_key,
                                            const FeatureSwitches& switches, bool heic_readable) {
    auto& conn = library.conn();
    EmbeddingBatch batch;
    if (switches.is_on(Feature::Meaning)) {
        // Built at run time because the filter depends on the switches. The filter text lands in
        // the middle of the WHERE clause, so it has to be empty or continue it with a further
        // condition.
        const std::string sql =
            "SELECT c.id, c.memory_id, c.text, m.title FROM chunks AS c JOIN memories AS m ON "
            "m.id = c.memory_id WHERE c.kind != 'title'" +
            chunk_kind_filter_sql(switches) +
            " AND NOT EXISTS (SELECT 1 FROM embeddings AS e WHERE e.chunk_id = c.id AND e.model = "
            "?1) AND NOT EXISTS (SELECT 1 FROM jobs AS j WHERE j.memory_id = c.memory_id AND "
            "j.kind = 'embed' AND j.state = 'failed') ORDER BY c.id LIMIT ?2";
        auto stmt = conn.prepare_cached(sql);
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, model_key).bind(2, static_cast<int64_t>(kEmbeddingBatch));
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            batch.passages.push_back({stmt->column_int64(0), stmt->column_text(1),
                                      stmt->column_text(2), stmt->column_optional_text(3)});
        }
        stmt->reset();
    }
    // Past this point at least one place is free, so the limit bound below is 1 or more.
    if (batch.passages.size() >= kEmbeddingBatch || switches.is_off(Feature::Visual)) return batch;

    auto stmt = conn.prepare_cached(
        "SELECT m.id, m.content_hash FROM memories AS m WHERE m.source_type IN ('image', "
        "'screenshot') AND (m.stored_copy = 0 OR EXISTS (SELECT 1 FROM assets AS a WHERE "
        "a.memory_id = m.id AND a.role = 'original')) AND NOT EXISTS (SELECT 1 FROM embeddings "
        "AS e WHERE e.memory_id = m.id AND e.part = 'image' AND e.model = ?1) AND NOT EXISTS "
        "(SELECT 1 FROM jobs AS j WHERE j.memory_id = m.id AND j.kind = 'embed' AND j.state = "
        "'failed') AND (?3 OR m.mime_type IS NOT 'image/heic') ORDER BY m.captured_at, m.id "
        "LIMIT ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, model_key)
        .bind(2, static_cast<int64_t>(kEmbeddingBatch - batch.passages.size()))
        .bind(3, int64_t{heic_readable ? 1 : 0});
    // The rows are collected and the statement is reset before any original is opened, so the
    // query is not left open during file access.
    std::vector<std::pair<std::string, std::string>> pictures;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        pictures.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
    stmt->reset();
    for (auto& [id, hash] : pictures) {
        auto file = open_memory_original(library, id);
        // Starts out as a corrupt-asset error, which stays in place when the open succeeds but
        // finds no file. Otherwise the file or the real error replaces it, so a picture that
        // cannot be read still reaches the caller as an item with its reason.
        PictureToEmbed picture{std::move(id), std::move(hash),
                               LibraryError(LibraryError::Kind::AssetCorrupt)};
        if (file && *file)
            picture.original = std::move(**file);
        else if (!file)
            picture.original = std::move(file.error());
        batch.pictures.push_back(std::move(picture));
    }
    return batch;
}

// Copies one step of passages into chunks_tri and moves the stored position in the same
// transaction, so an interrupted step is repeated as a whole and no row is copied twice. Returns
// true while more remains, so the caller repeats it until false.
Result<bool> backfill_partial_index(Library& library) {
    auto& conn = library.conn();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto state = conn.prepare_cached("SELECT next_id, end_id FROM partial_index_backfill");
    if (!state) return fail(state.error());
    auto row = state->step();
    if (!row) return fail(row.error());
    // The single state row is required. Without it the position is unknown, so this is an error
    // and not a finished backfill.
    if (!*row) {
        state->reset();
        return fail(DbError{0, "the partial-word backfill row is missing"});
    }
    const int64_t next = state->column_int64(0);
    const int64_t end = state->column_int64(1);
    state->reset();
    if (next >= end) return false;
    // Compared this way round because next + kBackfillBatch could overflow near the largest
    // integer. The range includes next and excludes upto: with a batch of 100, next 950 and end
    // 1000, the step covers 950 to 999 and returns false.
    const int64_t upto = next > std::numeric_limits<int64_t>::max() - kBackfillBatch
                             ? end
                             : std::min(end, next + kBackfillBatch);
    auto copy = conn.prepare_cached(
        "INSERT INTO chunks_tri (rowid, text) SELECT id, text FROM chunks WHERE id >= ?1 AND "
        "id < ?2");
    if (!copy) return fail(copy.error());
    copy->bind(1, next).bind(2, upto);
    if (auto r = copy->run(); !r) return fail(r.error());
    auto advance = conn.prepare_cached("UPDATE partial_index_backfill SET next_id = ?1");
    if (!advance) return fail(advance.error());
    // Moves by id range and not by rows copied, so gaps left by deleted passages cannot stall the
    // backfill.
    advance->bind(1, upto);
    if (auto r = advance->run(); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return upto < end;
}

}  // namespace fennu::core
