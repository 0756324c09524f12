/*
 * Runs the indexing work against a real test library: picking items, storing outcomes, forming
 * embedding batches, backfilling the partial index and retrying failures. Most tests insert
 * memories, call one operation and then read the jobs, chunks or embeddings tables to see what it
 * left. The jobs table carries the state between calls, as its rows decide what is picked next and
 * when a failure is tried again. Times come from fixed clocks, so waits are tested without
 * sleeping.
 */
#include "fennu/core/indexing_work.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/transcripts.hpp"
#include "indexing_fixtures.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;

namespace {

using testing::exec;
using testing::insert_asset;
using testing::insert_memory;
using testing::insert_passage;
using testing::query_int;
using testing::query_text;

constexpr int64_t kHour = 3'600'000;

base::SecretBuffer text(std::string_view words) {
    base::SecretBuffer out;
    out.append(words);
    return out;
}

// The library is opened from test_library, so it is declared after it and destroyed before it.
class IndexingWorkTest : public ::testing::Test {
  protected:
    testing::TestLibrary test_library;
    Library library = test_library.open();
    FixedClock clock{5000};

    // A picture with a stored original.
    void picture(std::string id, int64_t captured_at, std::string_view type = "image") {
        // The id goes into the file's bytes as well, so two pictures do not share the same
        // content.
        insert_memory(library,
                      {.id = id, .source_type = std::string(type), .captured_at = captured_at});
        insert_asset(library, id, "original", "picture bytes of " + id);
    }
    // Gives each job as "state:attempts:error", oldest first, so back() is the newest. ifnull
    // matters here: joining a NULL error with || would make the whole string NULL.
    std::vector<std::string> jobs(std::string_view id, std::string_view kind) {
        auto stmt = library.conn().prepare(
            "SELECT state || ':' || attempts || ':' || ifnull(last_error, '') FROM jobs "
            "WHERE memory_id = ?1 AND kind = ?2 ORDER BY id");
        stmt->bind(1, id).bind(2, kind);
        std::vector<std::string> rows;
        while (*stmt->step()) rows.push_back(stmt->column_text(0));
        return rows;
    }
    // Picking changes the library: it marks a job as running and counts a try, so each call moves
    // the test along. An error is reported as a test failure before it comes back as nullopt.
    std::optional<std::string> picked_ocr() {
        auto item = pick_ocr_item(library, true, clock);
        EXPECT_TRUE(item) << item.error().debug();
        return item && *item ? std::optional((*item)->memory_id) : std::nullopt;
    }
};

// Follows the queue through its states. "earlier" is inserted second but captured first, so it
// must be picked first, and the voice note must not be picked for text recognition.
TEST_F(IndexingWorkTest, TextRecognitionPicksEarlierCapturesAndCountsTries) {
    picture("later", 2000, "screenshot");
    picture("earlier", 1000);
    insert_memory(library, {.id = "note", .source_type = "voice_note"});

    EXPECT_EQ(picked_ocr(), "earlier");
    EXPECT_EQ(jobs("earlier", "ocr"), (std::vector<std::string>{"running:1:"}));
    // An interrupted try is tried again, the second time given up without a run.
    EXPECT_EQ(picked_ocr(), "earlier");
    EXPECT_EQ(jobs("earlier", "ocr"), (std::vector<std::string>{"running:2:"}));
    // The third pick finds "earlier" still running after two tries, closes it as crashed and moves
    // on to "later" in the same call.
    EXPECT_EQ(picked_ocr(), "later");
    EXPECT_EQ(jobs("earlier", "ocr"), (std::vector<std::string>{"failed:2:recognition_crashed"}));

    // Storing the outcome completes the job that the pick had started and adds no row, which is
    // why a single job is listed next.
    ASSERT_EQ(store_ocr_outcome(library, "later", text("Quarterly Report 2024"), clock), true);
    EXPECT_EQ(jobs("later", "ocr"), (std::vector<std::string>{"completed:1:"}));
    EXPECT_EQ(query_text(library,
                         "SELECT text FROM chunks WHERE memory_id = 'later' AND kind = "
                         "'ocr' AND ordinal = 0"),
              "Quarterly Report 2024");
    EXPECT_EQ(picked_ocr(), std::nullopt);

    // A cancelled job frees its memory; a missing original file is recorded on the way.
    exec(library, "UPDATE jobs SET state = 'cancelled' WHERE memory_id = 'earlier'");
    const auto relative =
        query_text(library, "SELECT relative_path FROM assets WHERE memory_id = 'earlier'");
    std::filesystem::remove(resolve_asset_path(library.assets().folder, *relative).value());
    // With the file gone, the pick records a new job, already failed, behind the cancelled one and
    // finds nothing else to offer.
    EXPECT_EQ(picked_ocr(), std::nullopt);
    EXPECT_EQ(jobs("earlier", "ocr").back(), "failed:1:asset_missing");
}

// A memory may be deleted while its work is still running. Storing then gives false, not an error,
// and leaves no job behind, whether the outcome is a result or a failure code.
TEST_F(IndexingWorkTest, StoresNothingForAForgottenMemory) {
    picture("p", 1000);
    EXPECT_EQ(store_ocr_outcome(library, "gone", text("text"), clock), false);
    EXPECT_EQ(store_transcript(library, "gone", std::string_view(job::kTooLarge), clock), false);
    EXPECT_EQ(store_video_text(library, "gone", FrameTexts{{0, "x"}}, clock), false);
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM jobs"), 0);

    // A string_view in place of the text is a failure code. No pick came before, so the failed job
    // is written here, with one attempt.
    ASSERT_EQ(store_ocr_outcome(library, "p", std::string_view(job::kTooManyPixels), clock), true);
    EXPECT_EQ(jobs("p", "ocr"), (std::vector<std::string>{"failed:1:too_many_pixels"}));
}

// With the delete-audio setting on, storing a transcript clears stored_copy, but an empty
// transcript still completes its job and leaves the recording in place.
TEST_F(IndexingWorkTest, TranscriptsKeepTheRecordingWhenNothingWasSaid) {
    for (const char* id : {"silent", "spoken"}) {
        insert_memory(library, {.id = id, .source_type = "voice_note"});
        insert_asset(library, id, "original", "wav");
    }
    ASSERT_TRUE(set_setting(library, kDeleteAudioKey, "1"));
    ASSERT_EQ(store_transcript(library, "silent", std::vector<TranscriptPassage>{}, clock), true);
    EXPECT_EQ(jobs("silent", "transcribe"), (std::vector<std::string>{"completed:1:"}));
    EXPECT_EQ(query_int(library, "SELECT stored_copy FROM memories WHERE id = 'silent'"), 1);

    const std::vector<SpeechSegment> said = {{0, 900, "a"}, {1000, 1500, "b"}};
    ASSERT_EQ(store_transcript(library, "spoken", transcript_chunks(said), clock), true);
    // "a b" holds two segments, and at eight bytes a mark that makes the length 16.
    EXPECT_EQ(query_text(library,
                         "SELECT text || ' ' || start_ms || ' ' || end_ms || ' ' || "
                         "length(marks) FROM chunks WHERE memory_id = 'spoken'"),
              "a b 0 1500 16");
    EXPECT_EQ(query_int(library, "SELECT stored_copy FROM memories WHERE id = 'spoken'"), 0);
}

TEST_F(IndexingWorkTest, VideoScenesReplaceTheModelsFrameVectors) {
    insert_memory(library, {.id = "v", .source_type = "video"});
    // A vector of length one with 256 floats, the width accepted below; at four bytes a float it
    // is stored as 1024 bytes.
    const std::vector<float> unit = [] {
        std::vector<float> v(256, 0.0f);
        v[0] = 1.0f;
        return v;
    }();
    ASSERT_EQ(store_video_scenes(library, "v", "m", FrameVectors{{0, unit}, {2000, unit}}, clock),
              true);
    // The finished job is cancelled so that the next store writes one of its own; the two rows are
    // counted further down.
    exec(library, "UPDATE jobs SET state = 'cancelled'");
    ASSERT_EQ(store_video_scenes(library, "v", "m", FrameVectors{{500, unit}}, clock), true);
    // Just 500 is left: the second store removed the vectors at 0 and 2000 and did not add to
    // them.
    EXPECT_EQ(query_text(library,
                         "SELECT group_concat(start_ms) FROM embeddings WHERE part = "
                         "'frame' AND dim = 256 AND length(vector) = 1024"),
              "500");
    // A vector of the wrong width stores nothing and writes no job.
    auto wrong = store_video_scenes(library, "v", "m", FrameVectors{{9, {1.0f}}}, clock);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), LibraryError::Kind::Embedding);
    // The refused call also left the earlier vector alone, so a wrong width does not cost the
    // video what it had.
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM embeddings"), 1);
    EXPECT_EQ(jobs("v", "extract").size(), 2u);

    // Ordinals count the texts given, while start_ms keeps the frame's time, so the frame at 4000
    // is ordinal 1.
    ASSERT_EQ(store_video_text(library, "v", FrameTexts{{0, "first"}, {4000, "third"}}, clock),
              true);
    EXPECT_EQ(query_text(library,
                         "SELECT group_concat(ordinal || '@' || start_ms) FROM chunks "
                         "WHERE kind = 'ocr'"),
              "0@0,1@4000");
}

// Nothing is embedded between the calls, so the same rows stay waiting and just the switches and
// the deletion change the batch.
TEST_F(IndexingWorkTest, EmbeddingBatchesFollowTheSwitches) {
    insert_memory(library, {.id = "doc"});
    std::vector<int64_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(insert_passage(library, "doc", "body", i, "text"));
    insert_passage(library, "doc", "title", 0, "a title");
    picture("pic", 1000);

    FeatureSwitches all_on;
    auto batch = next_embedding_batch(library, "m", all_on, true);
    ASSERT_TRUE(batch);
    // Twelve body passages wait and eight are handed out, lowest ids first. The picture has to
    // wait as long as there are passages to do.
    ASSERT_EQ(batch->passages.size(), 8u);
    EXPECT_EQ(batch->passages.front().chunk_id, ids[0]);
    EXPECT_EQ(batch->passages.back().chunk_id, ids[7]);
    // insert_memory uses the id as the title, hence "doc".
    EXPECT_EQ(batch->passages.front().title, "doc");
    EXPECT_TRUE(batch->pictures.empty());

    FeatureSwitches pictures_only;
    // With meaning search off the waiting passages are passed over, so the picture gets its turn.
    pictures_only.set_off(Feature::Meaning);
    batch = next_embedding_batch(library, "m", pictures_only, true);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->passages.empty());
    ASSERT_EQ(batch->pictures.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<StoredFile>(batch->pictures[0].original));

    FeatureSwitches text_only;
    text_only.set_off(Feature::Visual);
    // Four chunks remain, three of the body and the title with ordinal 0. The batch is expected to
    // hold three, so the title is not handed out as a passage.
    exec(library, "DELETE FROM chunks WHERE ordinal > 2");
    batch = next_embedding_batch(library, "m", text_only, true);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->passages.size(), 3u);
    EXPECT_TRUE(batch->pictures.empty());
}

TEST_F(IndexingWorkTest, PartialWordBackfillGoesBy300Ids) {
    // Sets a range whose length is no multiple of 300, so that the last step is a short one.
    exec(library, "UPDATE partial_index_backfill SET first_id = 1, next_id = 1, end_id = 1000");
    std::vector<int64_t> stops;
    while (true) {
        auto more = backfill_partial_index(library);
        ASSERT_TRUE(more);
        // The position is recorded before the loop tests for the end, so the final step is in the
        // list too: 901 + 300 would be 1201, and it stops at 1000.
        stops.push_back(query_int(library, "SELECT next_id FROM partial_index_backfill"));
        if (!*more) break;
    }
    EXPECT_EQ(stops, (std::vector<int64_t>{301, 601, 901, 1000}));
    // Once finished, a further call gives false again and leaves the position alone.
    EXPECT_EQ(backfill_partial_index(library), false);
    EXPECT_EQ(query_int(library, "SELECT next_id FROM partial_index_backfill"), 1000);
}

TEST_F(IndexingWorkTest, RetryWaitsGrowAndEndAfterFiveRetries) {
    // The stored version equals the one passed below, which keeps the rules for an update out of
    // this test.
    ASSERT_TRUE(set_setting(library, kRetriesVersionKey, "1.2.5"));
    insert_memory(library, {.id = "m"});
    insert_memory(library, {.id = "spent"});
    ASSERT_TRUE(
        insert_job(library, job::kOcr, "m", job::kFailed, "recognition_failed", FixedClock(0)));
    // A retry leaves its failed job behind as cancelled, so five cancelled rows stand for five
    // retries already used.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            insert_job(library, job::kOcr, "spent", job::kCancelled, "timeout", FixedClock(0)));
    ASSERT_TRUE(insert_job(library, job::kOcr, "spent", job::kFailed, "timeout", FixedClock(0)));
    // Another kind's retries do not count.
    ASSERT_TRUE(
        insert_job(library, job::kTranscribe, "m", job::kCancelled, "timeout", FixedClock(0)));

    // The first wait is one hour from the failure at time 0: 59 minutes is too early, and exactly
    // one hour is enough.
    EXPECT_EQ(retry_failed_work(library, "1.2.5", FixedClock(59 * 60'000)), 0);
    EXPECT_EQ(retry_failed_work(library, "1.2.5", FixedClock(kHour)), 1);
    // The retry adds no job. It cancels the failed one, keeping its attempts and error, and that
    // frees the memory to be picked again.
    EXPECT_EQ(jobs("m", "ocr"), (std::vector<std::string>{"cancelled:1:recognition_failed"}));
    // However long the wait, "spent" stays failed, and "m" has no failed job left to retry.
    EXPECT_EQ(retry_failed_work(library, "1.2.5", FixedClock(10'000 * kHour)), 0);
    EXPECT_EQ(jobs("spent", "ocr").back(), "failed:1:timeout");
}

// A version other than the stored one lifts both the wait and the limit of five: the failure
// carries the same time as the retry, and five retries are already used.
TEST_F(IndexingWorkTest, AnUpdateRequeuesEveryRetryableFailureAtOnce) {
    ASSERT_TRUE(set_setting(library, kRetriesVersionKey, "1.2.4"));
    insert_memory(library, {.id = "m"});
    insert_memory(library, {.id = "big"});
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(insert_job(library, job::kOcr, "m", job::kCancelled, "timeout", clock));
    ASSERT_TRUE(insert_job(library, job::kOcr, "m", job::kFailed, "timeout", clock));
    ASSERT_TRUE(insert_job(library, job::kOcr, "big", job::kFailed, "too_many_pixels", clock));
    // Installed after the setup, so that the line count at the end covers the retries alone.
    testing::CapturedLog log;

    EXPECT_EQ(retry_failed_work(library, "1.2.5", clock), 1);
    // The five older cancelled rows are gone, so the count of retries starts afresh under the new
    // version.
    EXPECT_EQ(jobs("m", "ocr"), (std::vector<std::string>{"cancelled:1:timeout"}));
    // Too many pixels is a property of the picture, and this failure is not requeued even by an
    // update.
    EXPECT_EQ(jobs("big", "ocr"), (std::vector<std::string>{"failed:1:too_many_pixels"}));
    EXPECT_EQ(get_setting(library, kRetriesVersionKey).value(), "1.2.5");
    EXPECT_TRUE(log.sink().contains("failed indexing work will be tried again"));
    // The new version is stored by now, so the same call finds nothing to do and logs no second
    // line.
    EXPECT_EQ(retry_failed_work(library, "1.2.5", clock), 0);
    EXPECT_EQ(log.sink().lines().size(), 1u);
}

}  // namespace

}  // namespace fennu::core
