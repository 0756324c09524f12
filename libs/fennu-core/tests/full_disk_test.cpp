// A library opened on the room kept for forgetting: nothing new may take that room, or the next
// forget and the next open fail for want of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fennu/base/testing/files.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/forget.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/screenshot_import.hpp"
#include "fennu/core/space_reserve.hpp"
#include "indexing_fixtures.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

namespace fs = std::filesystem;
using base::testing::SmallDisk;
using testing::insert_asset;
using testing::insert_memory;
using testing::insert_passage;
using testing::query_int;

base::SecretBuffer secret(std::string_view text) {
    base::SecretBuffer out;
    out.append(text);
    return out;
}

ImportedDocument document(const std::string& words) {
    ImportedDocument doc;
    doc.bytes = secret(words);
    doc.body = secret(words);
    doc.title = "Notes";
    doc.mime_type = "text/plain";
    return doc;
}

std::vector<uint8_t> png_of(const std::string& tail) {
    static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    // Made whole from one string: GCC 12 at -O2 warns, wrongly, of an insert past a vector's end.
    const std::string bytes = std::string(kSignature) + tail;
    return {bytes.begin(), bytes.end()};
}

struct FullDisk : ::testing::Test {
    base::testing::TempDir dir;
    SmallDisk disk{dir / "disk", "40m"};
    base::MemoryKeyStore keys;
    fs::path folder = dir / "disk" / "library";

    // A library of 40 notes, closed cleanly, then the disk filled by another program.
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        {
            auto opened = open_library(folder, keys);
            ASSERT_TRUE(opened) << opened.error().debug();
            for (int i = 0; i < 40; ++i) {
                const std::string id = "note" + std::to_string(i);
                insert_memory(*opened, {.id = id, .source_type = "image"});
                insert_passage(*opened, id, "body", 0, "a note about otters " + id);
                insert_asset(*opened, id, "original", "the words of " + id);
            }
        }
        ASSERT_TRUE(disk.fill());
    }

    int64_t asset_files() {
        return static_cast<int64_t>(base::testing::file_names(folder / kAssetsFolderName).size());
    }
};

// Every way in of new content refuses with the disk-full error while the room is missing, however
// often it is tried; forget still works and the library opens again; room freed from outside
// brings the reserve back, and adding works again.
TEST_F(FullDisk, NothingNewTakesTheRoomKeptForForgetting) {
    {
        auto opened = open_library(folder, keys);
        ASSERT_TRUE(opened) << opened.error().debug();
        Library& library = *opened;
        ASSERT_FALSE(space_reserve_kept(library));
        const int64_t files = asset_files();
        const std::string words(64 * 1024, 'w');
        const fs::path clip = dir / "clip.bin";
        std::ofstream(clip, std::ios::binary) << words;
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            const std::string n = std::to_string(round);
            const auto refused = [](const auto& result) {
                return !result && is_disk_full(result.error());
            };
            EXPECT_TRUE(refused(store_document(library, document(words + n))));
            EXPECT_TRUE(refused(store_screenshot(library, png_of(words + n), "Shot", "App")));
            Rca2Source copy;
            copy.path = clip;
            copy.expected_size = words.size();
            EXPECT_TRUE(refused(write_rca2_asset(library.assets(), copy)));
            EXPECT_TRUE(refused(store_ocr_outcome(library, "note1", secret(words + n))));
            const std::vector<EmbeddingOutcome> vectors = {
                {"note2", ImagePart{}, std::vector<float>(kVectorWidth, 0.5f)}};
            EXPECT_TRUE(refused(apply_embedding_results(library, "model", vectors)));
        }
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories"), 40);
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM chunks"), 40);
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM embeddings"), 0);
        EXPECT_EQ(asset_files(), files);
        EXPECT_FALSE(library.conn().in_transaction());

        auto erased = erase_memory(library, "note0");
        EXPECT_EQ(erased, true) << (erased ? "" : erased.error().debug());
    }
    {
        auto opened = open_library(folder, keys);
        ASSERT_TRUE(opened) << opened.error().debug();
        Library& library = *opened;
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories"), 39);
        auto erased = erase_memory(library, "note1");
        EXPECT_EQ(erased, true) << (erased ? "" : erased.error().debug());

        // Room comes back from outside: the next write makes the reserve again, then goes on.
        disk.empty();
        auto stored = store_document(library, document("otters again"));
        EXPECT_TRUE(stored) << stored.error().debug();
        EXPECT_TRUE(space_reserve_kept(library));
    }
}

// The reserve is made again as soon as it fits, but new content goes in only with as much again
// free beyond it: on the last megabyte, its writes failed for want of room and what they were
// for was booked as failed.
TEST_F(FullDisk, RoomIsToldOnlyWithHeadroomBeyondTheReserve) {
    auto opened = open_library(folder, keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    constexpr uint64_t kMiB = 1024 * 1024;
    struct Case {
        uint64_t free;
        bool room;
    };
    const std::vector<Case> cases = {
        {kSpaceReserveBytes + kMiB, false},
        {kSpaceReserveBytes + kNewContentHeadroomBytes - kMiB, false},
        {kSpaceReserveBytes + kNewContentHeadroomBytes + 2 * kMiB, true},
    };
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        (void)give_up_space_reserve(library);
        disk.empty();
        ASSERT_TRUE(disk.leave_free(c.free));
        auto room = room_for_new_content(library);
        EXPECT_EQ(room.has_value(), c.room);
        if (!room) {
            EXPECT_TRUE(is_disk_full(room.error()));
        }
        EXPECT_TRUE(space_reserve_kept(library)) << "made again as soon as it fits";
        auto doc = store_document(library, document("otters " + std::to_string(c.free)));
        EXPECT_EQ(doc.has_value(), c.room);
        if (doc) ++stored;
    }
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories"), 40 + stored);
}

// A text recognition whose store is refused for want of room is no failed try: however long the
// disk stays full, the item is picked again, and it is not booked as crashed.
TEST_F(FullDisk, ARecognitionRefusedForWantOfRoomIsNoFailedTry) {
    auto opened = open_library(folder, keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    disk.empty();
    // Room for the pick's small commits, none for new content.
    ASSERT_TRUE(disk.leave_free(kSpaceReserveBytes + 1024 * 1024));
    const base::FixedClock clock{1'750'000'000'000};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto picked = pick_ocr_item(library, false, clock);
        ASSERT_TRUE(picked) << picked.error().debug();
        ASSERT_TRUE(*picked);
        EXPECT_EQ((*picked)->memory_id, "note0");
        auto stored = store_ocr_outcome(library, "note0", secret("otters in the picture"), clock);
        ASSERT_FALSE(stored);
        EXPECT_TRUE(is_disk_full(stored.error()));
    }
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM jobs WHERE state = 'failed'"), 0);
    EXPECT_EQ(query_int(library, "SELECT max(attempts) FROM jobs WHERE kind = 'ocr'"), 0);

    disk.empty();
    auto picked = pick_ocr_item(library, false, clock);
    ASSERT_TRUE(picked && *picked);
    EXPECT_EQ((*picked)->memory_id, "note0");
    auto stored = store_ocr_outcome(library, "note0", secret("otters in the picture"), clock);
    EXPECT_EQ(stored, true) << (stored ? "" : stored.error().debug());
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM chunks WHERE kind = 'ocr'"), 1);
}

// A copy whose size is known is refused before its first byte when it cannot fit with the
// headroom left over: the disk never goes below the headroom, for this library or any other
// program on it. One that fits with the headroom is stored.
TEST_F(FullDisk, ACopyThatCannotFitWithTheHeadroomIsRefusedBeforeItsFirstByte) {
    auto opened = open_library(folder, keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    constexpr uint64_t kMiB = 1024 * 1024;
    const auto store = [&](const std::string& bytes) {
        return store_asset(library, "note3", AssetRole::Thumbnail,
                           std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    const auto copy = [&](const std::string& bytes) {
        const fs::path source = dir / "source.bin";
        std::ofstream(source, std::ios::binary) << bytes;
        Rca2Source from;
        from.path = source;
        from.expected_size = bytes.size();
        return write_rca2_asset(library.assets(), from);
    };
    struct Case {
        std::string name;
        uint64_t size;
        bool fits;
    };
    const uint64_t room = kNewContentHeadroomBytes + 6 * kMiB;
    const std::vector<Case> cases = {
        {"fits with the headroom", 4 * kMiB, true},
        {"fits only into the headroom", 10 * kMiB, false},
        {"larger than the room", 20 * kMiB, false},
    };
    for (const bool chunked : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (chunked ? " (chunked copy)" : " (whole copy)"));
            disk.empty();
            ASSERT_TRUE(room_for_new_content(library)) << "the reserve made again";
            ASSERT_TRUE(disk.leave_free(room));
            const int64_t files = asset_files();
            const std::string bytes(c.size, 'b');
            base::testing::RoomWatch watch(folder);
            Result<void> written;
            if (chunked) {
                if (auto r = copy(bytes); !r) written = fail(r.error());
            } else if (auto r = store(bytes); !r) {
                written = fail(r.error());
            } else {
                r->keep();
            }
            const uint64_t least = watch.least();
            EXPECT_EQ(written.has_value(), c.fits);
            if (!written) {
                EXPECT_TRUE(is_disk_full(written.error())) << written.error().debug();
                EXPECT_EQ(asset_files(), files);
            }
            EXPECT_GE(least, kNewContentHeadroomBytes);
        }
    }
}

}  // namespace
}  // namespace fennu::core
