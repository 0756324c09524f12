/*
 * Keeps the jobs table, which records per memory and kind of work what failed, finished or is
 * still open, and applies embedding results to the library. A job that is not cancelled generally
 * keeps its memory from being picked again, so cancelling a failed row is how a retry is granted,
 * and the cancelled rows left behind count the earlier tries. The media pickers follow this rule
 * and write a failed job themselves when an original cannot be reached. The retry functions cancel
 * failed rows once their wait is over, or at once after a change of app version.
 */
#include "fennu/core/jobs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "jobs/retry_rules.hpp"
#include "store/transaction.hpp"

namespace fennu::core {

using base::Clock;
using base::FixedClock;
using base::IoError;
using base::IoKind;
namespace log = base::log;
namespace utf8 = base::utf8;

namespace {

constexpr std::string_view kIngestTarget = "fennu_core::ingest";
constexpr std::string_view kRetryTarget = "fennu_core::retry";
constexpr int64_t kMostRetries = retry_rules::kMostRetries;

bool is_not_found(const LibraryError& e) {
    const IoError* io = e.io_cause();
    return io && io->kind == IoKind::Os && io->os_error == ENOENT;
}

// The job code of an error tied to one memory; nothing for errors that stop the batch.
std::optional<std::string_view> embedding_failure_code(const LibraryError& e) {
    // Sorts by whether another item could still succeed. A missing or damaged file and a rejected
    // input concern one memory, while an unavailable embedder or another I/O error would hit the
    // following items as well.
    switch (e.kind()) {
        case LibraryError::Kind::AssetCorrupt:
        case LibraryError::Kind::AssetTooLarge:
            return job::kAssetUnreadable;
        case LibraryError::Kind::Io:
            if (is_not_found(e)) return job::kAssetMissing;
            return std::nullopt;
        case LibraryError::Kind::Embedding:
            switch (e.embedding()->kind) {
                case EmbeddingError::Kind::Rejected:
                    return job::kRejected;
                case EmbeddingError::Kind::InvalidOutput:
                    return job::kInvalidOutput;
                case EmbeddingError::Kind::Unavailable:
                    return std::nullopt;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void warn_not_indexed(std::string_view code) {
    log::warn(kIngestTarget, "memory could not be indexed for search by meaning",
              {{"code", std::string(code)}});
}

// Replaces the vector of one passage or picture for one model. The check, the delete and the
// insert share a transaction, so a failure leaves the old vector in place. A vector whose target
// is gone is dropped and still counts as success.
Result<void> store_vector(Library& library, std::string_view model, const EmbeddingOutcome& item,
                          const std::vector<float>& vector) {
    auto& conn = library.conn();
    const auto* text = std::get_if<TextPart>(&item.part);
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());

    // The passage or memory may have gone while the indexer worked: then the vector is dropped.
    auto exists = text
                      ? conn.prepare_cached(
                            "SELECT EXISTS (SELECT 1 FROM chunks WHERE id = ?1 AND memory_id = ?2)")
                      : conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM memories WHERE id = ?1)");
    if (!exists) return fail(exists.error());
    // The memory id is compared too, so a passage id that does not belong to this memory counts as
    // gone.
    if (text)
        exists->bind(1, text->chunk_id).bind(2, item.memory_id);
    else
        exists->bind(1, item.memory_id);
    auto row = exists->step();
    if (!row) return fail(row.error());
    const bool present = *row && exists->column_int64(0) != 0;
    exists->reset();
    if (!present) return {};

    const std::string_view part = text ? "text" : "image";
    // Pictures have NULL as chunk_id, which = never matches in SQL. Both sides therefore use -1
    // for it, and one DELETE serves both kinds.
    const int64_t passage = text ? text->chunk_id : -1;
    auto old = conn.prepare_cached(
        "DELETE FROM embeddings WHERE memory_id = ?1 AND part = ?2 AND model = ?3 "
        "AND ifnull(chunk_id, -1) = ?4");
    if (!old) return fail(old.error());
    old->bind(1, item.memory_id).bind(2, part).bind(3, model).bind(4, passage);
    if (auto r = old->run(); !r) return fail(r.error());

    // Each float is written as four bytes, lowest first, whatever the byte order of the host. 1.0
    // has the bits 3F800000 and is stored as 00 00 80 3F.
    std::vector<uint8_t> bytes(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &vector[i], 4);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    if (auto r = room_for_new_content(library); !r) return fail(r.error());
    auto insert = conn.prepare_cached(
        "INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail(insert.error());
    insert->bind(1, item.memory_id).bind(2, part);
    if (text)
        insert->bind(3, text->chunk_id);
    else
        insert->bind_null(3);
    insert->bind(4, model).bind(5, static_cast<int64_t>(vector.size())).bind_blob(6, bytes);
    if (auto r = insert->run(); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
}

// A memory survives one crash of the embedding server and is given up after the second.
Result<void> record_embedding_crash(Library& library, std::string_view memory_id,
                                    const Clock& clock) {
    auto& conn = library.conn();
    // Only a pending row with this error counts as an earlier crash. Failed and cancelled rows do
    // not, so after a granted retry the count starts anew.
    auto earlier = conn.prepare_cached(
        "SELECT id, attempts FROM jobs WHERE memory_id = ?1 AND kind = 'embed' "
        "AND state = 'pending' AND last_error = 'helper_crash'");
    if (!earlier) return fail(earlier.error());
    earlier->bind(1, memory_id);
    auto row = earlier->step();
    if (!row) return fail(row.error());
    if (!*row) {
        earlier->reset();
        return insert_job(library, job::kEmbed, memory_id, job::kPending, job::kHelperCrash, clock);
    }
    const int64_t id = earlier->column_int64(0);
    // insert_job stored the first crash with attempts 1. The second makes it 2, which is no longer
    // below 2, so the row turns to failed and the batch query leaves the memory out.
    const int64_t attempts = earlier->column_int64(1) + 1;
    earlier->reset();
    const std::string_view state = attempts < 2 ? job::kPending : job::kFailed;
    if (state == job::kFailed) warn_not_indexed(job::kHelperCrash);
    auto update = conn.prepare_cached(
        "UPDATE jobs SET state = ?2, attempts = ?3, updated_at = ?4 WHERE id = ?1");
    if (!update) return fail(update.error());
    update->bind(1, id).bind(2, state).bind(3, attempts).bind(4, clock.now_ms());
    if (auto r = update->run(); !r) return fail(r.error());
    return {};
}

}  // namespace

// Adds a row without looking for an existing one of the same kind. Attempts starts at 1, as the
// row stands for a try already made, and both times are equal. It opens no transaction, so it
// joins the caller's if there is one.
Result<void> insert_job(Library& library, std::string_view kind, std::string_view memory_id,
                        std::string_view state, std::optional<std::string_view> last_error,
                        const Clock& clock) {
    auto stmt = library.conn().prepare_cached(
        "INSERT INTO jobs (kind, memory_id, state, attempts, last_error, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?5)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, kind)
        .bind(2, memory_id)
        .bind(3, state)
        .bind(4, last_error)
        .bind(5, clock.now_ms());
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// Closes the running row that was booked when the item was picked and keeps its attempts. A
// missing error is written as NULL and clears an older one.
Result<void> record_ocr_outcome(Library& library, std::string_view memory_id,
                                std::string_view state, std::optional<std::string_view> last_error,
                                const Clock& clock) {
    auto& conn = library.conn();
    const int64_t now = clock.now_ms();
    auto update = conn.prepare_cached(
        "UPDATE jobs SET state = ?2, last_error = ?3, updated_at = ?4 "
        "WHERE memory_id = ?1 AND kind = 'ocr' AND state = 'running'");
    if (!update) return fail(update.error());
    update->bind(1, memory_id).bind(2, state).bind(3, last_error).bind(4, now);
    if (auto r = update->run(); !r) return fail(r.error());
    // Holds the row count of the update just run, so no other statement may come between the two.
    if (conn.changes() > 0) return {};
    // Without a running row, for example when the original could not be opened on the first pick,
    // the outcome gets a row of its own. The fixed clock gives it the time already read above.
    return insert_job(library, job::kOcr, memory_id, state, last_error, FixedClock(now));
}

namespace {

// How one work step picks its recordings or videos.
struct MediaPick {
    std::string_view kind;          // the job kind
    std::string_view source_types;  // SQL list
    std::string_view copy_missing;  // the code when a copy is recorded but none is found
    bool size_from_copy = false;    // else the memory's byte_size
};

// A picked memory with its original, either an open stored copy or the bookmark bytes of a file
// kept elsewhere. A size of 0 means that none is known.
struct PickedMedia {
    std::string memory_id;
    std::variant<StoredFile, std::vector<uint8_t>> original;
    uint64_t size = 0;
    std::optional<uint64_t> duration_ms;
};

// The oldest memory of those types without a live job of the kind, other than those passed over.
// Memories whose original cannot be reached get a failed job of that kind and are passed over.
Result<std::optional<PickedMedia>> next_media_for_job(Library& library, const MediaPick& how,
                                                      const Clock& clock,
                                                      std::span<const std::string> passed_over) {
    using Found = std::optional<PickedMedia>;
    // The source types are pasted into the SQL because a list cannot be bound as one parameter;
    // both callers pass fixed literals. Cancelled jobs are ignored, so a cancelled failure makes
    // the memory eligible again.
    const std::string sql =
        std::string(
            "SELECT id, stored_copy, source_bookmark, byte_size, duration_ms FROM memories "
            "AS m WHERE source_type IN (") +
        std::string(how.source_types) +
        ") AND NOT EXISTS (SELECT 1 FROM jobs AS j "
        "WHERE j.memory_id = m.id AND j.kind = ?1 AND j.state != 'cancelled') "
        "ORDER BY captured_at, id";
    // Checked here and not in the query, so the skipped memories stay without a job and can be
    // picked by a later call.
    const auto passed = [passed_over](const std::string& id) {
        return std::find(passed_over.begin(), passed_over.end(), id) != passed_over.end();
    };
    // Each round runs the query again. It ends because a memory that cannot be reached gets a
    // failed job below, which removes it from the next result.
    while (true) {
        auto pick = library.conn().prepare_cached(sql);
        if (!pick) return fail(pick.error());
        pick->bind(1, how.kind);
        std::string id;
        while (true) {
            auto row = pick->step();
            if (!row) return fail(row.error());
            if (!*row) {
                pick->reset();
                return Found{};
            }
            id = pick->column_text(0);
            if (!passed(id)) break;
        }
        const bool stored_copy = pick->column_int64(1) != 0;
        std::optional<std::vector<uint8_t>> bookmark;
        if (!pick->is_null(2)) {
            const auto bytes = pick->column_blob(2);
            bookmark.emplace(bytes.begin(), bytes.end());
        }
        const int64_t byte_size = pick->column_optional_int64(3).value_or(0);
        // NULL, zero and negative sizes all become 0, so the cast cannot turn a negative number
        // into a huge one. A duration that is not positive is treated as unknown in the same way.
        const uint64_t size = byte_size > 0 ? static_cast<uint64_t>(byte_size) : 0;
        std::optional<uint64_t> duration_ms;
        if (auto ms = pick->column_optional_int64(4); ms && *ms > 0)
            duration_ms = static_cast<uint64_t>(*ms);
        pick->reset();

        // A memory without a stored copy is handed out by its bookmark, unopened, or fails when it
        // has none. One with a stored copy is opened here, so a missing or damaged file is found
        // before any work starts. Open errors that say nothing about this file are returned and
        // leave no job.
        std::optional<std::string_view> failure;
        if (!stored_copy) {
            if (bookmark)
                return Found(PickedMedia{std::move(id), std::move(*bookmark), size, duration_ms});
            failure = job::kNoOriginal;
        } else {
            auto file = open_memory_original(library, id);
            if (file && *file) {
                const uint64_t length = how.size_from_copy ? (*file)->length() : size;
                return Found(PickedMedia{std::move(id), std::move(**file), length, duration_ms});
            }
            if (file)
                failure = how.copy_missing;
            else if (is_not_found(file.error()))
                failure = job::kAssetMissing;
            else if (file.error().kind() == LibraryError::Kind::AssetCorrupt)
                failure = job::kAssetUnreadable;
            else
                return fail(file.error());
        }
        if (auto r = insert_job(library, how.kind, id, job::kFailed, *failure, clock); !r)
            return fail(r.error());
    }
}

}  // namespace

// Takes the kind from the caller, so the same video can be picked once for each kind of work. The
// size comes from the stored copy itself and falls back to the recorded one only for a bookmark.
Result<std::optional<VideoCandidate>> next_video_for_job(Library& library, std::string_view kind,
                                                         const Clock& clock,
                                                         std::span<const std::string> passed_over) {
    // A video marked as copied without a recorded copy has no original to read.
    auto picked =
        next_media_for_job(library, {kind, "'video'", job::kNoOriginal, true}, clock, passed_over);
    if (!picked) return fail(picked.error());
    if (!*picked) return std::optional<VideoCandidate>{};
    return std::optional<VideoCandidate>(VideoCandidate{
        std::move((*picked)->memory_id), std::move((*picked)->original), (*picked)->size});
}

// Videos are included because their sound is transcribed as well. Size is the recorded byte_size
// even for a stored copy, and the duration is passed on when it is known.
Result<std::optional<RecordingItem>> next_recording_to_transcribe(
    Library& library, const Clock& clock, std::span<const std::string> passed_over) {
    auto picked = next_media_for_job(
        library, {job::kTranscribe, "'voice_note', 'audio', 'video'", job::kAssetUnreadable, false},
        clock, passed_over);
    if (!picked) return fail(picked.error());
    if (!*picked) return std::optional<RecordingItem>{};
    return std::optional<RecordingItem>(RecordingItem{std::move((*picked)->memory_id),
                                                      std::move((*picked)->original),
                                                      (*picked)->size, (*picked)->duration_ms});
}

// Filters the ids down to those still in the library, keeping their order and any duplicates.
Result<std::vector<std::string>> present_memories(Library& library,
                                                  std::span<const std::string> ids) {
    std::vector<std::string> present;
    for (const std::string& id : ids) {
        auto stmt = library.conn().prepare_cached("SELECT 1 FROM memories WHERE id = ?1");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, id);
        auto row = stmt->step();
        // The step result is already held in row, so the cached statement can be reset before the
        // error check and is clean on both paths.
        stmt->reset();
        if (!row) return fail(row.error());
        if (*row) present.push_back(id);
    }
    return present;
}

// Applies the items in order, each committed on its own, so an error midway keeps what came before
// it. The three cases are a vector, an error and a crash of the helper. On success the count
// covers all items, also those that failed or whose vector was dropped.
Result<std::size_t> apply_embedding_results(Library& library, std::string_view model,
                                            std::span<const EmbeddingOutcome> items,
                                            const Clock& clock) {
    for (const EmbeddingOutcome& item : items) {
        if (const auto* vector = std::get_if<std::vector<float>>(&item.outcome)) {
            if (auto r = store_vector(library, model, item, *vector); !r) return fail(r.error());
        } else if (const auto* error = std::get_if<LibraryError>(&item.outcome)) {
            const auto code = embedding_failure_code(*error);
            // An error that is not tied to one memory stops here without a job, so this item and
            // the rest stay eligible for a later batch.
            if (!code) return fail(*error);
            warn_not_indexed(*code);
            if (auto r =
                    insert_job(library, job::kEmbed, item.memory_id, job::kFailed, *code, clock);
                !r)
                return fail(r.error());
        } else {
            if (auto r = record_embedding_crash(library, item.memory_id, clock); !r)
                return fail(r.error());
        }
    }
    return items.size();
}

// Waits longer after each earlier try: 1 hour for 0, 6 for 1, 24 for 2, 72 for 3 and 168 for 4.
// The clamp keeps the index inside the table, so 9 also gives 168 hours and a negative count gives
// 1.
int64_t retry_delay_ms(int64_t earlier_tries) {
    constexpr int64_t kHour = 3'600'000;
    constexpr std::array<int64_t, 5> kWaits = {1 * kHour, 6 * kHour, 24 * kHour, 72 * kHour,
                                               168 * kHour};
    return kWaits[static_cast<std::size_t>(std::clamp<int64_t>(earlier_tries, 0, 4))];
}

namespace {

// Cancels the retryable failed jobs that are due; all of them, whatever their age, when forced.
// Runs inside the caller's transaction.
Result<int64_t> cancel_due_jobs(db::Connection& conn, int64_t now, bool forced) {
    // Each cancelled row of the same memory and kind is one earlier try.
    auto select = conn.prepare(
        base::cat("SELECT id, updated_at, (SELECT count(*) FROM jobs AS e WHERE e.memory_id = "
                  "j.memory_id AND e.kind = j.kind AND e.state = 'cancelled') FROM jobs AS j "
                  "WHERE state = 'failed' AND last_error IN ",
                  retry_rules::kRetryableCodesSql));
    if (!select) return fail(select.error());
    // The ids are gathered before anything is changed. Cancelling during the read would raise the
    // count of tries for other rows of the same memory and kind, and change the table under the
    // open query.
    std::vector<int64_t> due;
    while (true) {
        auto row = select->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const int64_t tries = select->column_int64(2);
        // Applies to forced runs too, so a forced caller has to delete the cancelled rows first to
        // bring the count back to 0.
        if (tries >= kMostRetries) continue;
        // updated_at is the time of the failure. A job with one cancelled predecessor that failed
        // at 10:00 is due from 16:00 on.
        if (forced || select->column_int64(1) + retry_delay_ms(tries) <= now)
            due.push_back(select->column_int64(0));
    }
    select->reset();
    auto cancel =
        conn.prepare("UPDATE jobs SET state = 'cancelled', updated_at = ?2 WHERE id = ?1");
    if (!cancel) return fail(cancel.error());
    for (int64_t id : due) {
        // SQLite refuses new bindings on a statement that has run and was not reset.
        cancel->reset();
        if (auto r = cancel->bind(1, id).bind(2, now).run(); !r) return fail(r.error());
    }
    return static_cast<int64_t>(due.size());
}

}  // namespace

// Grants the retries that are due by age and returns how many. It does not look at the app
// version, so the count of earlier tries always applies.
Result<int64_t> retry_failed_jobs(Library& library, const Clock& clock) {
    auto& conn = library.conn();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto cancelled = cancel_due_jobs(conn, clock.now_ms(), false);
    if (!cancelled) return fail(cancelled.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return *cancelled;
}

// Like retry_failed_jobs, but a change of app version makes all retryable failures due at once.
// The version is stored in the same transaction, so a failure on the way leaves the old one and
// the next call forces again.
Result<int64_t> retry_failed_work(Library& library, std::string_view app_version,
                                  const Clock& clock) {
    auto& conn = library.conn();
    const int64_t now = clock.now_ms();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto applied = get_setting(library, kRetriesVersionKey);
    if (!applied) return fail(applied.error());
    const bool forced = *applied != app_version;
    if (forced) {
        // Forgets the earlier tries, so that no job is held back by the retry limit and later
        // waits start again at one hour. It must come before cancel_due_jobs, which counts these
        // rows and adds new ones.
        if (auto r = conn.execute_batch("DELETE FROM jobs WHERE state = 'cancelled'"); !r)
            return fail(r.error());
    }
    auto cancelled = cancel_due_jobs(conn, now, forced);
    if (!cancelled) return fail(cancelled.error());
    if (forced) {
        if (auto r = set_setting(library, kRetriesVersionKey, app_version); !r)
            return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    if (*cancelled > 0)
        log::info(kRetryTarget, "failed indexing work will be tried again",
                  {{"retried", std::to_string(*cancelled)}});
    return *cancelled;
}

// Clears the earlier tries after a change of app version but leaves the failed jobs as they are,
// so these become due by age with the shortest wait. It stores the same setting as
// retry_failed_work, so whichever runs first uses up the version change and the other sees nothing
// new.
Result<void> reset_job_retries(Library& library, std::string_view app_version) {
    auto applied = get_setting(library, kRetriesVersionKey);
    if (!applied) return fail(applied.error());
    if (*applied == app_version) return {};
    auto tx = Transaction::begin(library.conn());
    if (!tx) return fail(tx.error());
    if (auto r = library.conn().execute_batch("DELETE FROM jobs WHERE state = 'cancelled'"); !r)
        return fail(r.error());
    if (auto r = set_setting(library, kRetriesVersionKey, app_version); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
}

// Joins the passages of a transcript in order, one per line. No passages, or only white space,
// gives no text instead of an empty string.
Result<std::optional<std::string>> transcript_text(Library& library, std::string_view memory_id) {
    auto stmt = library.conn().prepare_cached(
        "SELECT text FROM chunks WHERE memory_id = ?1 AND kind = 'transcript' ORDER BY ordinal");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    std::string text;
    // A flag and not a check for empty text, so an empty first passage still gets its line break.
    bool first = true;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (!first) text += '\n';
        text += stmt->column_text(0);
        first = false;
    }
    stmt->reset();
    // Unicode white space too: a transcript of no-break spaces says nothing.
    if (utf8::trim(text).empty()) return std::optional<std::string>{};
    // The untrimmed text is returned; trimming only decides whether it says anything.
    return std::optional<std::string>(std::move(text));
}

}  // namespace fennu::core
