/*
 * Checks how indexing work is recorded and scheduled: outcomes of text recognition and embedding
 * become job rows or vectors, videos are offered for processing, failed jobs are released for
 * another try, and transcript passages are joined. Tests put memories, passages and jobs into a
 * library opened for that one test, call the job function, then read the tables back with SQL.
 * Time comes only from fixed clocks, so whole rows, timestamps included, can be compared exactly.
 */
#include "fennu/core/jobs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "fennu/core/library.hpp"
#include "indexing_fixtures.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;
using base::IoError;

namespace {

using testing::insert_asset;
using testing::insert_memory;
using testing::insert_passage;
using testing::query_int;
using testing::query_text;

class JobsTest : public ::testing::Test {
  protected:
    // Must stay above library: members are built in this order, and library is opened from this
    // object. Destruction runs the other way round, so library goes first.
    testing::TestLibrary test_library;
    Library library = test_library.open();
    // Tests that need to tell created_at from updated_at insert the first row with another clock,
    // such as FixedClock(1000), and let this one supply the later time.
    FixedClock clock{5000};

    // The field order must match the SELECT in jobs_of, because rows are filled by position. The
    // defaulted comparison covers all five fields, so one EXPECT_EQ checks the whole row.
    struct JobRow {
        std::string state;
        int64_t attempts;
        std::optional<std::string> last_error;
        int64_t created_at;
        int64_t updated_at;
        bool operator==(const JobRow&) const = default;
    };

    // Returns rows in id order, so front() is the oldest job and back() the newest when a test
    // looks at several rows. No matching job gives an empty vector.
    std::vector<JobRow> jobs_of(std::string_view memory_id, std::string_view kind) {
        auto stmt = library.conn().prepare(
            "SELECT state, attempts, last_error, created_at, updated_at FROM jobs "
            "WHERE memory_id = ?1 AND kind = ?2 ORDER BY id");
        EXPECT_TRUE(stmt);
        stmt->bind(1, memory_id).bind(2, kind);
        std::vector<JobRow> rows;
        // The outer star unwraps the result of the step; the bool inside says whether there is
        // another row to read.
        while (*stmt->step())
            rows.push_back({stmt->column_text(0), stmt->column_int64(1),
                            stmt->column_optional_text(2), stmt->column_int64(3),
                            stmt->column_int64(4)});
        return rows;
    }

    // Gives nullopt both for an error and for no video left, but an error also fails the test
    // through the EXPECT above the return. The call is not a pure read: next_video_for_job writes
    // failed jobs for videos it cannot reach.
    std::optional<std::string> next_video_id(std::string_view kind) {
        auto next = next_video_for_job(library, kind, clock);
        EXPECT_TRUE(next) << next.error().debug();
        if (!next || !*next) return std::nullopt;
        return (*next)->memory_id;
    }

    // Counts vectors across all memories, parts and models, so a test can spot both duplicates and
    // vectors that should have been dropped.
    int64_t vector_rows() { return query_int(library, "SELECT count(*) FROM embeddings"); }
};

// An outcome closes the running job of that memory if there is one, and otherwise adds a finished
// row. For m1 the row started at 1000 is updated in place: created_at stays 1000, updated_at
// becomes 5000 and attempts stays 1.
TEST_F(JobsTest, OcrOutcomeEndsTheRunningJobOrRecordsANewOne) {
    insert_memory(library, {.id = "m1"});
    insert_memory(library, {.id = "m2"});
    ASSERT_TRUE(
        insert_job(library, job::kOcr, "m1", job::kRunning, std::nullopt, FixedClock(1000)));

    ASSERT_TRUE(record_ocr_outcome(library, "m1", job::kFailed, "timeout", clock));
    EXPECT_EQ(jobs_of("m1", "ocr"), (std::vector<JobRow>{{"failed", 1, "timeout", 1000, 5000}}));

    // Nothing running any more: a second outcome is a row of its own.
    ASSERT_TRUE(record_ocr_outcome(library, "m1", job::kCompleted, std::nullopt, clock));
    EXPECT_EQ(jobs_of("m1", "ocr").size(), 2u);
    // m2 never had a job, so the outcome alone creates the row, with one attempt and both
    // timestamps at 5000.
    ASSERT_TRUE(record_ocr_outcome(library, "m2", job::kCompleted, std::nullopt, clock));
    EXPECT_EQ(jobs_of("m2", "ocr"),
              (std::vector<JobRow>{{"completed", 1, std::nullopt, 5000, 5000}}));
}

// Videos are offered by captured_at, lowest first, so "early" (1000) comes before "late" (2000)
// although it was inserted second. A job of the same kind takes a video out of the running unless
// that job is cancelled.
TEST_F(JobsTest, OldestVideoWithoutALiveJobIsNext) {
    const std::vector<uint8_t> bookmark{1, 2, 3};
    insert_memory(library, {.id = "late",
                            .source_type = "video",
                            .captured_at = 2000,
                            .stored_copy = false,
                            .bookmark = bookmark,
                            .byte_size = 77});
    insert_memory(library, {.id = "early",
                            .source_type = "video",
                            .captured_at = 1000,
                            .stored_copy = false,
                            .bookmark = bookmark,
                            .byte_size = -1});
    // With captured_at 10 this is the oldest memory of all, so it would be picked first if the
    // source type were not checked.
    insert_memory(library, {.id = "audio",
                            .source_type = "audio",
                            .captured_at = 10,
                            .stored_copy = false,
                            .bookmark = bookmark});

    auto first = next_video_for_job(library, job::kExtract, clock);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->memory_id, "early");
    // Without a stored copy the original is handed over as the bookmark bytes. std::get throws if
    // the variant holds a StoredFile instead.
    EXPECT_EQ(std::get<std::vector<uint8_t>>((*first)->original), bookmark);
    EXPECT_EQ((*first)->size, 0u);  // a negative byte_size counts as unknown

    struct Case {
        std::string_view job_state;
        std::string_view expected;
    };
    // Only a cancelled job leaves "early" available; that is what lets retry_failed_jobs bring a
    // memory back by cancelling its failed job.
    for (const Case& c : {Case{"cancelled", "early"}, Case{"failed", "late"},
                          Case{"completed", "late"}, Case{"running", "late"}}) {
        SCOPED_TRACE(c.job_state);
        // Each case starts without jobs, otherwise the row of the previous case would still block
        // "early".
        testing::exec(library, "DELETE FROM jobs");
        ASSERT_TRUE(insert_job(library, job::kExtract, "early", c.job_state, std::nullopt, clock));
        EXPECT_EQ(next_video_id(job::kExtract), c.expected);
        // A job of another kind does not count.
        EXPECT_EQ(next_video_id(job::kOcr), "early");
    }
    // The last case left a running job on "early", so "late" is the one offered here.
    auto late = next_video_for_job(library, job::kExtract, clock);
    EXPECT_EQ((*late)->size, 77u);

    ASSERT_TRUE(insert_job(library, job::kExtract, "late", job::kCompleted, std::nullopt, clock));
    // Both videos now have a job that blocks them, and the audio memory still does not step in.
    EXPECT_EQ(next_video_id(job::kExtract), std::nullopt);
}

// Five videos are captured at 1 to 5 and only the last can be opened. A single call must walk past
// the other four, leave a failed job on each, and return "good".
TEST_F(JobsTest, UnreachableVideosGetFailedJobsAndTheNextIsTried) {
    insert_memory(
        library,
        {.id = "no-original", .source_type = "video", .captured_at = 1, .stored_copy = false});
    insert_memory(library, {.id = "missing", .source_type = "video", .captured_at = 2});
    // The asset row stays in the database and only the file is removed, which separates this case
    // from a video that has no asset row.
    const auto missing = insert_asset(library, "missing", "original", "gone soon");
    std::filesystem::remove(missing);
    insert_memory(library, {.id = "damaged", .source_type = "video", .captured_at = 3});
    insert_asset(library, "damaged", "original", "bytes to spoil");
    // Here both the row and the file remain but the stored key is replaced, so the outcome is
    // asset_unreadable rather than asset_missing.
    testing::exec(library,
                  "UPDATE assets SET wrapped_key = zeroblob(72) WHERE memory_id = 'damaged'");
    insert_memory(library, {.id = "no-asset-row", .source_type = "video", .captured_at = 4});
    insert_memory(library, {.id = "good", .source_type = "video", .captured_at = 5});
    insert_asset(library, "good", "original", "twelve bytes");

    auto next = next_video_for_job(library, job::kOcr, clock);
    ASSERT_TRUE(next && *next) << (next ? "none" : next.error().debug());
    EXPECT_EQ((*next)->memory_id, "good");
    // The size is that of the readable content: "twelve bytes" is 12 characters long.
    EXPECT_EQ((*next)->size, 12u);
    // This is a reference into next, so next has to stay alive and unchanged while the file is
    // being read.
    auto& file = std::get<StoredFile>((*next)->original);
    std::string text(12, '\0');
    auto n = file.read(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n);
    EXPECT_EQ(text, "twelve bytes");

    // A video with neither copy nor bookmark and one that merely lacks its asset row get the same
    // code, no_original.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"no-original", "no_original"},
        {"missing", "asset_missing"},
        {"damaged", "asset_unreadable"},
        {"no-asset-row", "no_original"},
    };
    for (const auto& [id, code] : expected)
        EXPECT_EQ(jobs_of(id, "ocr"), (std::vector<JobRow>{{"failed", 1, code, 5000, 5000}})) << id;
}

// Builds a successful outcome for a text passage. The memory id and the passage id are given
// separately, so a test can pair a passage with a memory that does not own it.
EmbeddingOutcome text_vector(std::string memory_id, int64_t chunk_id, std::vector<float> v) {
    return {std::move(memory_id), TextPart{chunk_id}, std::move(v)};
}

// A vector is identified by its memory, its part or passage, and the model. Applying the same
// batch twice therefore replaces two rows instead of leaving four.
TEST_F(JobsTest, VectorsAreStoredLittleEndianAndReplacedPerTargetAndModel) {
    insert_memory(library, {.id = "m"});
    const int64_t passage = insert_passage(library, "m", "body", 0, "words");
    const std::vector<EmbeddingOutcome> batch = {
        text_vector("m", passage, {1.0f, -2.5f}),
        {"m", ImagePart{}, std::vector<float>{0.5f}},
    };
    ASSERT_EQ(apply_embedding_results(library, "model-a", batch, clock), 2u);
    ASSERT_EQ(apply_embedding_results(library, "model-a", batch, clock), 2u);
    EXPECT_EQ(vector_rows(), 2);
    // Each replaced vector is logged for the in-memory copy.
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM removed_vectors"), 2);
    // 1.0f has the bit pattern 3F800000, stored low byte first as 0000803F; -2.5f is C0200000,
    // stored as 000020C0. The dimension, 2, counts floats, not bytes.
    EXPECT_EQ(query_text(library,
                         "SELECT hex(vector) || ':' || dim || ':' || chunk_id "
                         "FROM embeddings WHERE part = 'text'"),
              "0000803F000020C0:2:" + std::to_string(passage));
    // An image vector belongs to the memory as a whole, so it has no passage id.
    EXPECT_EQ(query_int(library, "SELECT chunk_id IS NULL FROM embeddings WHERE part = 'image'"),
              1);

    ASSERT_TRUE(apply_embedding_results(library, "model-b", batch, clock));
    // Vectors of model-a survive when model-b is applied: two targets times two models makes four
    // rows.
    EXPECT_EQ(vector_rows(), 4);
}

// Targets can disappear while their vectors are being computed. Such vectors are skipped without
// an error, so the rest of the batch is still stored.
TEST_F(JobsTest, VectorsForVanishedTargetsAreDropped) {
    insert_memory(library, {.id = "m"});
    insert_memory(library, {.id = "other"});
    const int64_t gone = insert_passage(library, "m", "body", 0, "old words");
    const int64_t kept = insert_passage(library, "m", "body", 1, "new words");
    const int64_t elsewhere = insert_passage(library, "other", "body", 0, "not m's");
    testing::exec(library, "DELETE FROM chunks WHERE id = " + std::to_string(gone));

    const std::vector<EmbeddingOutcome> batch = {
        text_vector("m", gone, {1.0f}),
        text_vector("m", elsewhere, {1.0f}),  // a passage of another memory
        {"forgotten", ImagePart{}, std::vector<float>{1.0f}},
        text_vector("m", kept, {1.0f}),
    };
    // The return value counts outcomes dealt with, including the dropped ones: four were handled
    // although only one vector was stored.
    ASSERT_EQ(apply_embedding_results(library, "model", batch, clock), 4u);
    EXPECT_EQ(vector_rows(), 1);
    EXPECT_EQ(query_int(library, "SELECT chunk_id FROM embeddings"), kept);
}

// These errors say something about one memory only, so each becomes a failed job of kind "embed"
// and the batch carries on. Every outcome counts as handled, which is why the result equals the
// number of cases.
TEST_F(JobsTest, ErrorsOfOneMemoryBecomeFailedJobs) {
    testing::CapturedLog log;
    struct Case {
        std::string memory_id;
        LibraryError error;
        std::string code;
    };
    // Corrupt and too large assets share one code. A file error counts as a missing asset here
    // because its errno is ENOENT; with EACCES the whole batch stops instead.
    const std::vector<Case> cases = {
        {"corrupt", LibraryError::Kind::AssetCorrupt, "asset_unreadable"},
        {"too-large", LibraryError::Kind::AssetTooLarge, "asset_unreadable"},
        {"missing", IoError::from_errno(ENOENT, "open"), "asset_missing"},
        {"rejected", EmbeddingError{EmbeddingError::Kind::Rejected, "no"}, "rejected"},
        {"invalid", EmbeddingError{EmbeddingError::Kind::InvalidOutput, "nan"}, "invalid_output"},
    };
    std::vector<EmbeddingOutcome> batch;
    for (const Case& c : cases) {
        insert_memory(library, {.id = c.memory_id});
        batch.push_back({c.memory_id, ImagePart{}, c.error});
    }
    ASSERT_EQ(apply_embedding_results(library, "model", batch, clock), cases.size());
    for (const Case& c : cases)
        EXPECT_EQ(jobs_of(c.memory_id, "embed"),
                  (std::vector<JobRow>{{"failed", 1, c.code, 5000, 5000}}))
            << c.memory_id;
    const auto lines = log.sink().lines();
    // One log line per memory given up, in batch order, with the same code that went into the
    // job's last_error.
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_EQ(lines[0].target, "fennu_core::ingest");
    EXPECT_EQ(lines[0].message, "memory could not be indexed for search by meaning");
    EXPECT_EQ(lines[0].fields.at(0).name, "code");
    EXPECT_EQ(lines[0].fields.at(0).value, "asset_unreadable");
}

// An unavailable runtime or a denied file says nothing about the memory being processed. The batch
// ends there and returns that error: the vector for a is kept, b is not stored, and m gets no
// failed job.
TEST_F(JobsTest, ABatchStopsAtAnErrorOfTheWholeRuntimeKeepingWhatCameBefore) {
    insert_memory(library, {.id = "m"});
    const int64_t a = insert_passage(library, "m", "body", 0, "a");
    const int64_t b = insert_passage(library, "m", "body", 1, "b");
    for (const LibraryError& stop :
         {LibraryError(EmbeddingError{EmbeddingError::Kind::Unavailable, "down"}),
          LibraryError(IoError::from_errno(EACCES, "open"))}) {
        SCOPED_TRACE(stop.debug());
        // Both tables are emptied so the second error is not judged by rows from the first.
        testing::exec(library, "DELETE FROM embeddings; DELETE FROM jobs;");
        const std::vector<EmbeddingOutcome> batch = {
            text_vector("m", a, {1.0f}),
            {"m", ImagePart{}, stop},
            text_vector("m", b, {1.0f}),
        };
        auto applied = apply_embedding_results(library, "model", batch, clock);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), stop);
        EXPECT_EQ(query_int(library, "SELECT group_concat(chunk_id) FROM embeddings"), a);
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM jobs"), 0);
        // The early return must not leave a transaction open on the shared connection.
        EXPECT_FALSE(library.conn().in_transaction());
    }
}

// A crash does not prove that the memory caused it, so the first one leaves the job pending with
// one attempt. The second raises the same row to two attempts and fails it, keeping created_at at
// 1000.
TEST_F(JobsTest, AMemoryIsGivenUpAfterItsSecondEmbeddingCrash) {
    testing::CapturedLog log;
    insert_memory(library, {.id = "m"});
    const std::vector<EmbeddingOutcome> crash = {{"m", ImagePart{}, EmbeddingCrashed{}}};

    ASSERT_TRUE(apply_embedding_results(library, "model", crash, FixedClock(1000)));
    EXPECT_EQ(jobs_of("m", "embed"),
              (std::vector<JobRow>{{"pending", 1, "helper_crash", 1000, 1000}}));
    // The log stays silent while the memory still has another try ahead; only giving up is
    // reported.
    EXPECT_TRUE(log.sink().lines().empty());

    ASSERT_TRUE(apply_embedding_results(library, "model", crash, FixedClock(2000)));
    EXPECT_EQ(jobs_of("m", "embed"),
              (std::vector<JobRow>{{"failed", 2, "helper_crash", 1000, 2000}}));
    EXPECT_TRUE(log.sink().contains("memory could not be indexed for search by meaning"));

    // The given-up job is final; a later crash starts a new count.
    ASSERT_TRUE(apply_embedding_results(library, "model", crash, FixedClock(3000)));
    EXPECT_EQ(jobs_of("m", "embed").size(), 2u);
}

// The wait depends on how many cancelled jobs the same memory and kind already has. "first" has
// none and waits 1 hour, "again" has one and waits 6, and "final" failed with asset_unreadable,
// which is not retried even after 1000 hours.
TEST_F(JobsTest, RetryableFailuresAreCancelledAfterAGrowingWait) {
    constexpr int64_t kHour = 3'600'000;
    insert_memory(library, {.id = "first"});
    insert_memory(library, {.id = "again"});
    insert_memory(library, {.id = "final"});
    ASSERT_TRUE(insert_job(library, job::kOcr, "first", job::kFailed, "timeout", FixedClock(0)));
    ASSERT_TRUE(insert_job(library, job::kOcr, "again", job::kCancelled, "timeout", FixedClock(0)));
    ASSERT_TRUE(insert_job(library, job::kOcr, "again", job::kFailed, "timeout", FixedClock(0)));
    // An earlier try of another kind does not count.
    ASSERT_TRUE(
        insert_job(library, job::kEmbed, "first", job::kCancelled, "rejected", FixedClock(0)));
    ASSERT_TRUE(insert_job(library, job::kOcr, "final", job::kFailed, job::kAssetUnreadable,
                           FixedClock(0)));

    // The limit is inclusive: one millisecond before the hour nothing is released, and exactly on
    // the hour the job is.
    EXPECT_EQ(retry_failed_jobs(library, FixedClock(kHour - 1)), 0);
    EXPECT_EQ(retry_failed_jobs(library, FixedClock(kHour)), 1);
    // Releasing a job changes its state and updated_at only; attempts, error and creation time
    // remain as a record.
    EXPECT_EQ(jobs_of("first", "ocr"),
              (std::vector<JobRow>{{"cancelled", 1, "timeout", 0, kHour}}));
    EXPECT_EQ(retry_failed_jobs(library, FixedClock(6 * kHour - 1)), 0);
    EXPECT_EQ(retry_failed_jobs(library, FixedClock(6 * kHour)), 1);
    // back() is the row inserted as failed; the one before it was cancelled from the start and
    // would prove nothing.
    EXPECT_EQ(jobs_of("again", "ocr").back().state, "cancelled");
    EXPECT_EQ(retry_failed_jobs(library, FixedClock(1000 * kHour)), 0);
    EXPECT_EQ(jobs_of("final", "ocr").front().state, "failed");

    // The steps are 1, 6, 24, 72 and 168 hours. From four earlier tries on the wait stays at 168
    // hours, so nine tries give the same as four.
    const std::vector<std::pair<int64_t, int64_t>> waits = {{0, 1},  {1, 6},   {2, 24},
                                                            {3, 72}, {4, 168}, {9, 168}};
    for (const auto& [tries, hours] : waits) EXPECT_EQ(retry_delay_ms(tries), hours * kHour);
}

// The version last reset for is kept in the settings. With none stored, the first call clears
// history and two rows shrink to one; a repeat with 1.2.5 leaves both rows alone; 1.2.6 clears
// again.
TEST_F(JobsTest, ANewVersionForgetsTheRetryHistory) {
    insert_memory(library, {.id = "m"});
    ASSERT_TRUE(insert_job(library, job::kOcr, "m", job::kCancelled, "timeout", clock));
    ASSERT_TRUE(insert_job(library, job::kOcr, "m", job::kFailed, "timeout", clock));
    ASSERT_TRUE(reset_job_retries(library, "1.2.5"));
    EXPECT_EQ(jobs_of("m", "ocr").size(), 1u);
    EXPECT_EQ(
        query_text(library, "SELECT value FROM settings WHERE key = 'indexing.retries_version'"),
        "1.2.5");
    ASSERT_TRUE(insert_job(library, job::kOcr, "m", job::kCancelled, "timeout", clock));
    ASSERT_TRUE(reset_job_retries(library, "1.2.5"));
    EXPECT_EQ(jobs_of("m", "ocr").size(), 2u);
    ASSERT_TRUE(reset_job_retries(library, "1.2.6"));
    EXPECT_EQ(jobs_of("m", "ocr").size(), 1u);
}

// Passages are joined by their position, not by insertion: "world" goes in first but has position
// 1. The title passage is left out because only the transcript kind counts.
TEST_F(JobsTest, TranscriptTextJoinsThePassagesInOrder) {
    insert_memory(library, {.id = "m"});
    insert_passage(library, "m", "transcript", 1, "world", 900);
    insert_passage(library, "m", "transcript", 0, "Hello", 0);
    insert_passage(library, "m", "title", 0, "Title");
    EXPECT_EQ(transcript_text(library, "m").value(), std::optional<std::string>("Hello\nworld"));

    // A transcript made only of white space, including the no-break space U+00A0, counts as no
    // text. It gives nullopt, as does an unknown memory, and neither is an error.
    insert_memory(library, {.id = "silent"});
    insert_passage(library, "silent", "transcript", 0, " \u00a0", 0);
    insert_passage(library, "silent", "transcript", 1, "\t", 0);
    EXPECT_EQ(transcript_text(library, "silent").value(), std::optional<std::string>());
    EXPECT_EQ(transcript_text(library, "nobody").value(), std::optional<std::string>());
}

}  // namespace
}  // namespace fennu::core
