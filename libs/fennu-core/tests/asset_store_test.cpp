/*
 * Checks how assets are sealed into files, recorded in rows and read back. The usual path is to
 * insert a memory row, store bytes under it, call keep() on the returned guard and read the
 * original back through the library; the failure tests then change the file, its row or the random
 * source and compare the error kind. An asset is a file and a row together, so refusals are
 * checked for leftovers of both. The guard removes its file when released unless it was kept, so a
 * file that must outlive its guard needs keep() first.
 */
#include "fennu/core/asset_store.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <thread>

#include "asset_fixtures.hpp"
#include "assets/asset_format.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/stored_file.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::IoError;
using base::SecretBuffer;

namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace base::testing;
using K = LibraryError::Kind;

// The largest plain size that is accepted, 67,108,864 bytes: the round trip stores exactly this
// much, and one byte more is refused as too large.
constexpr std::size_t k64MiB = 64u << 20;

// Folds "no original" into an I/O error, so that callers have one result to test. A damaged asset
// keeps its own error kind, which the tampering tests compare.
Result<SecretBuffer> read_original(Library& lib, const std::string& memory_id) {
    auto file = open_memory_original(lib, memory_id);
    if (!file) return fail(file.error());
    if (!*file) return fail(IoError::other("no original"));
    return std::move(**file).read_all();
}

TEST(StoreAsset, RoundTripsAtTheBoundarySizes) {
    TestLibrary t;
    Library lib = t.open();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, k64MiB}) {
        SCOPED_TRACE(size);
        // A memory of its own for each size, so that the row query below finds exactly one asset.
        const std::string memory = "m" + std::to_string(size);
        insert_memory(lib, memory);
        const auto bytes = pattern(size, static_cast<uint32_t>(size));
        auto pending = store_asset(lib, memory, AssetRole::Original, bytes);
        ASSERT_TRUE(pending) << pending.error().debug();
        // Without this the file would go when `pending` ends with the loop pass, while its row
        // stayed. The guard still knows its path afterwards, as the check below uses it.
        pending->keep();

        const auto rows = asset_rows(lib, memory);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].relative_path, rows[0].id + ".rca");
        EXPECT_EQ(rows[0].wrapped_key.size(), asset_format::kWrappedKeySize);
        EXPECT_EQ(rows[0].byte_size, static_cast<int64_t>(size));
        const fs::path path = lib.assets().folder / rows[0].relative_path;
        EXPECT_EQ(pending->path(), path);
        // The file holds the 4-byte prefix, the content and the 40 bytes sealing adds: an empty
        // asset takes 44 bytes, one of 4096 takes 4140.
        EXPECT_EQ(fs::file_size(path), size + 44);
        EXPECT_EQ(mode_of(path), 0600);
        EXPECT_EQ(file_prefix(path, 4), "RCA1");

        auto back = read_original(lib, memory);
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_TRUE(back->equals(bytes));
    }
}

TEST(StoreAsset, RefusesWhatItCannotWriteAndLeavesNoFile) {
    TestLibrary t;
    Library lib = t.open();
    insert_memory(lib, "m");
    const std::vector<uint8_t> small = pattern(100);

    auto too_large = store_asset(lib, "m", AssetRole::Original, std::vector<uint8_t>(k64MiB + 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), K::AssetTooLarge);

    // The row insert fails: no such memory.
    auto orphan = store_asset(lib, "no-such-memory", AssetRole::Original, small);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), K::Database);

    // The random source fails at the asset id, the data key, the body nonce, the wrap nonce.
    for (int good = 0; good < 4; ++good) {
        // `good` = 0 fails the first draw and `good` = 3 the fourth. The loop bound has to match
        // the number of draws in a store: if one were dropped, the last pass would succeed and
        // stop the test here.
        RandomThatRunsOut random(good);
        auto r = store_asset(lib, "m", AssetRole::Thumbnail, small, random);
        ASSERT_FALSE(r) << good;
        EXPECT_EQ(r.error().kind(), K::Random) << good;
    }

    // Checked once after all the refusals, so a file left by any of them shows here, including
    // that of the orphan, whose memory does not exist.
    EXPECT_EQ(count_files(lib.assets().folder), 0u);
    EXPECT_TRUE(asset_rows(lib, "m").empty());
}

TEST(StoreAsset, NeverOverwritesAnExistingFile) {
    TestLibrary t;
    Library lib = t.open();
    insert_memory(lib, "a");
    insert_memory(lib, "b");
    RepeatingRandom same;
    const auto first_bytes = pattern(10, 1);
    // The repeating source gives both stores the same asset id and so the same file name; the
    // second store has to meet the first one's file.
    auto first = store_asset(lib, "a", AssetRole::Original, first_bytes, same);
    ASSERT_TRUE(first);
    first->keep();

    auto second = store_asset(lib, "b", AssetRole::Original, pattern(10, 2), same);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), K::Io);
    EXPECT_EQ(second.error().io_cause()->os_error, EEXIST);

    // The refused store must not only leave the bytes alone: cleaning up after itself, it must not
    // remove a file that it did not create.
    auto back = read_original(lib, "a");
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_TRUE(back->equals(first_bytes));
}

TEST(StoreAsset, UncommittedRowTakesItsFileAlong) {
    TestLibrary t;
    Library lib = t.open();
    insert_memory(lib, "m");
    // Opened by hand so that the asset's row belongs to a transaction the test can undo after the
    // store has succeeded.
    exec(lib, "BEGIN");
    fs::path path;
    {
        auto pending = store_asset(lib, "m", AssetRole::Original, pattern(10));
        ASSERT_TRUE(pending);
        path = pending->path();
        EXPECT_TRUE(fs::exists(path));
        // The row is gone from here on, but the file stays until the guard is released. This is
        // why keep() belongs after the commit: a guard kept earlier would leave a file without a
        // row.
        exec(lib, "ROLLBACK");
    }  // released armed
    EXPECT_FALSE(fs::exists(path));
}

// Imports seal their copies with the library's lock let go, so several may find the space
// reserve missing at once (a forget on a full disk leaves it so). One of them makes it again; the
// others go on beside it, their room counted without it: none is told the disk is full on a
// disk with room to spare, and the reserve ends whole.
TEST(SealAsset, SealsThatFindTheReserveMissingTogetherAreAllLetThrough) {
    TempDir dir;
    SmallDisk disk(dir / "disk", "64m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    auto opened = open_library(dir / "disk" / "library", keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& lib = *opened;
    const auto bytes = pattern(4096);
    constexpr int kSeals = 3;
    int refused = 0;
    // Whether the seals really meet at the missing reserve depends on thread timing, so the race
    // is run many times over.
    for (int round = 0; round < 200; ++round) {
        // Removes the reserve the round before made again, so each round starts without one.
        ASSERT_TRUE(give_up_space_reserve(lib)) << round;
        std::barrier start(kSeals);
        // One slot for each thread, sized before the threads start: no two threads write the same
        // slot, so no lock is needed. A slot still empty afterwards means that its seal never
        // finished.
        std::vector<std::optional<Result<SealedAsset>>> sealed(kSeals);
        {
            // The threads join when this vector leaves its block, so the results are read only
            // after all seals ended. The barrier and the slots are declared outside it because the
            // threads use them until then.
            std::vector<std::jthread> seals;
            for (int i = 0; i < kSeals; ++i)
                seals.emplace_back([&, i] {
                    // Each thread seals through its own clone, as an import does that has let go
                    // of the library's lock.
                    const AssetStore store = lib.assets().clone();
                    start.arrive_and_wait();
                    sealed[i] = seal_asset(store, bytes, base::system_random());
                });
        }
        for (auto& one : sealed) {
            ASSERT_TRUE(one.has_value());
            if (!*one) {
                ++refused;
                ADD_FAILURE() << "round " << round << ": " << one->error().debug();
            }
        }
        EXPECT_TRUE(space_reserve_kept(lib)) << round;
        // No seal was kept, so dropping the results removes the files. It also stops them from
        // adding up over the rounds and filling the small disk, which would refuse seals for
        // another reason.
        sealed.clear();  // their files go with them
        if (refused > 0) break;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(count_files(lib.assets().folder), 0u);
}

// An import killed after writing its file and before committing its row leaves a file no row
// names: the start-up sweep removes it once it is old enough not to be a write in flight.
TEST(SweepUnnamedAssetFiles, RemovesOnlyOldFilesNoRowNames) {
    TestLibrary t;
    Library lib = t.open();
    insert_memory(lib, "m");
    auto kept = store_asset(lib, "m", AssetRole::Original, pattern(10));
    ASSERT_TRUE(kept);
    kept->keep();
    const fs::path folder = lib.assets().folder;
    const fs::path named = kept->path();

    // One instant serves both for setting the files' ages and for the sweep, so an age is exact
    // however slowly the test runs.
    const auto now = fs::file_time_type::clock::now();
    // With 600 seconds of grace, the unnamed file aged 3600 is swept and the one aged 30 is left,
    // as its row may still be on the way.
    const std::chrono::seconds grace(600);
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool stays;
    };
    const Case cases[] = {
        {"0a1b2c3d-0000-4000-8000-000000000001.rca", std::chrono::seconds(3600), false},
        {"0a1b2c3d-0000-4000-8000-000000000002.rca", std::chrono::seconds(30), true},  // in flight
        {"notes.txt", std::chrono::seconds(3600), true},  // not an asset file
    };
    for (const Case& c : cases) {
        write_file(folder / c.name, pattern(5));
        fs::last_write_time(folder / c.name, now - c.age);
    }
    // Made as old as the swept file, so that only its row can be what saves it.
    fs::last_write_time(named, now - std::chrono::seconds(3600));

    auto swept = sweep_unnamed_asset_files(lib, now, grace);
    ASSERT_TRUE(swept) << swept.error().debug();
    EXPECT_EQ(*swept, 1u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;
    EXPECT_TRUE(fs::exists(named));
    auto back = read_original(lib, "m");
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_TRUE(back->equals(pattern(10)));
}

TEST(PendingAssetFile, KeepDiscardAndMove) {
    TempDir dir;
    // Writes a file and hands back a guard armed for it, as if a store had just sealed it.
    auto make = [&](const std::string& name) {
        write_file(dir / name, pattern(3));
        return PendingAssetFile(dir / name);
    };
    {
        auto kept = make("kept");
        kept.keep();
    }
    EXPECT_TRUE(fs::exists(dir / "kept"));
    { auto dropped = make("dropped"); }
    EXPECT_FALSE(fs::exists(dir / "dropped"));

    // Discarding removes the file at once, while the guard is still in scope, and leaves it
    // disarmed.
    auto now = make("now");
    now.discard();
    EXPECT_FALSE(now.armed());
    EXPECT_FALSE(fs::exists(dir / "now"));

    auto from = make("moved");
    PendingAssetFile to = std::move(from);
    // Assigning over a guard that still owned the file would remove it, so the file's survival
    // shows that the move passed ownership to `to`.
    from = PendingAssetFile();  // the moved-from guard owns nothing
    EXPECT_TRUE(fs::exists(dir / "moved"));
    to.keep();
}

TEST(Rca1Tampering, AnyChangedByteOrMovedKeyIsCorrupt) {
    TestLibrary t;
    Library lib = t.open();
    insert_memory(lib, "a");
    insert_memory(lib, "b");
    for (const char* m : {"a", "b"}) {
        auto p = store_asset(lib, m, AssetRole::Original, pattern(10));
        ASSERT_TRUE(p);
        p->keep();
    }
    const AssetRow a = asset_rows(lib, "a")[0];
    const AssetRow b = asset_rows(lib, "b")[0];
    const fs::path a_path = lib.assets().folder / a.relative_path;
    const fs::path b_path = lib.assets().folder / b.relative_path;
    const auto original = read_file(a_path);
    // 10 bytes of content and 44 of overhead; the loop below then covers every byte of the file.
    ASSERT_EQ(original.size(), 54u);

    auto expect_corrupt = [&](const std::string& memory, const std::string& what) {
        auto r = read_original(lib, memory);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().kind(), K::AssetCorrupt) << what << ": " << r.error().debug();
    };

    // Each pass starts from the untouched bytes and flips one bit, so exactly one byte is wrong at
    // a time, be it in the prefix, the content or what sealing added.
    for (std::size_t i = 0; i < original.size(); ++i) {
        auto changed = original;
        changed[i] ^= 0x01;
        write_file(a_path, changed);
        expect_corrupt("a", "byte " + std::to_string(i));
    }
    write_file(a_path, std::span(original).first(original.size() - 1));
    expect_corrupt("a", "truncated");
    auto longer = original;
    longer.push_back(0);
    write_file(a_path, longer);
    expect_corrupt("a", "extended");
    write_file(a_path, {});
    expect_corrupt("a", "emptied");

    // A's file under B's name: sealed for another id.
    write_file(a_path, original);
    // B's own bytes are set aside so that they can be put back after A's file has stood in for
    // them.
    const auto b_original = read_file(b_path);
    write_file(b_path, original);
    expect_corrupt("b", "renamed");
    write_file(b_path, b_original);
    // B must read well again before the keys are touched; otherwise the failures below could come
    // from the file.
    ASSERT_TRUE(read_original(lib, "b"));

    // Wrapped keys swapped between the rows.
    auto set_key = [&](const std::string& id, const std::vector<uint8_t>& key) {
        auto stmt = lib.conn().prepare("UPDATE assets SET wrapped_key = ?1 WHERE id = ?2");
        stmt->bind_blob(1, key).bind(2, id);
        ASSERT_TRUE(stmt->run());
    };
    // Both keys were read into `a` and `b` beforehand, so the second update still has A's own key
    // after the first has overwritten it in the table.
    set_key(a.id, b.wrapped_key);
    set_key(b.id, a.wrapped_key);
    expect_corrupt("a", "swapped key a");
    expect_corrupt("b", "swapped key b");
    // 39 bytes is one less than sealing adds even to an empty value, so the length alone rules it
    // out.
    set_key(a.id, std::vector<uint8_t>(a.wrapped_key.begin(), a.wrapped_key.begin() + 39));
    expect_corrupt("a", "short wrapped key");
}

TEST(Rca1Tampering, PathsLeavingTheAssetsFolderAreRefusedBeforeAnyAccess) {
    TestLibrary t;
    Library lib = t.open();
    insert_memory(lib, "m");
    auto p = store_asset(lib, "m", AssetRole::Original, pattern(10));
    ASSERT_TRUE(p);
    p->keep();
    const AssetRow row = asset_rows(lib, "m")[0];
    const auto sealed = read_file(lib.assets().folder / row.relative_path);
    // A valid copy waits wherever each path leads, so only the rule can refuse it.
    write_file(lib.root() / "x.rca", sealed);
    // These copies are sealed for this very asset and its row still holds the right key, so they
    // would open if the path were followed.
    write_file(lib.assets().folder / ".hidden", sealed);
    fs::create_directories(lib.assets().folder / "sub");
    write_file(lib.assets().folder / "sub" / "x.rca", sealed);

    // A step up to the parent, an absolute path, a hidden name, an empty one, a subfolder and a
    // trailing line break: a stored path has to be one plain file name.
    for (const std::string& bad :
         {std::string("../x.rca"), (lib.root() / "x.rca").string(), std::string(".hidden"),
          std::string(""), std::string("sub/x.rca"), std::string("x.rca\n")}) {
        auto stmt = lib.conn().prepare("UPDATE assets SET relative_path = ?1 WHERE id = ?2");
        stmt->bind(1, bad).bind(2, row.id);
        ASSERT_TRUE(stmt->run());
        auto r = open_memory_original(lib, "m");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), K::AssetCorrupt) << bad;
    }
    // The rule must not be too narrow either: digits, dashes and letters of both cases pass.
    EXPECT_TRUE(is_valid_relative_path("0a-B.rca"));
}

TEST(SealedValues, OpenOnlyWithTheirKeyAndAssociatedData) {
    const auto key = pattern(32, 9);
    const std::vector<uint8_t> ad = {'a', 'd'};
    const auto plain = pattern(33);
    auto sealed = seal_with_random_nonce(key, ad, plain);
    ASSERT_TRUE(sealed);
    // The overhead is the same for any length: 33 bytes become 73, and an empty value becomes 40.
    EXPECT_EQ(sealed->size(), plain.size() + 40);
    auto again = seal_with_random_nonce(key, ad, plain);
    EXPECT_NE(*sealed, *again);  // a fresh nonce each time
    auto opened = open_sealed(key, ad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->equals(plain));

    // One thing is wrong at a time: the associated data is cut to its first byte, then the key
    // comes from another seed, then the sealed value is shorter than the overhead. All three give
    // the same error kind.
    EXPECT_EQ(open_sealed(key, std::vector<uint8_t>{'a'}, *sealed).error().kind(), K::AssetCorrupt);
    EXPECT_EQ(open_sealed(pattern(32, 8), ad, *sealed).error().kind(), K::AssetCorrupt);
    EXPECT_EQ(open_sealed(key, ad, std::span(*sealed).first(39)).error().kind(), K::AssetCorrupt);
    auto empty = seal_with_random_nonce(key, ad, {});
    ASSERT_TRUE(empty);
    // Opening to nothing is a success here, unlike the 39 bytes above: the 40-byte value is the
    // shortest that can be valid.
    EXPECT_TRUE(open_sealed(key, ad, *empty)->empty());

    FailingRandom failing;
    EXPECT_EQ(seal_with_random_nonce(key, ad, plain, failing).error().kind(), K::Random);
}

TEST(ReadThumbnail, GivesStoredBytesTheOriginalOrNothing) {
    TestLibrary t;
    Library lib = t.open();
    const auto thumb = pattern(500, 3);
    const auto original = pattern(700, 4);
    insert_memory(lib, "doc", "document");
    insert_memory(lib, "img", "image");
    insert_memory(lib, "shot", "screenshot");
    insert_memory(lib, "gone", "image");
    // For "shot" the thumbnail is stored before the original; the damage steps below take row 0 as
    // the thumbnail and depend on this order.
    for (auto [memory, role, bytes] : {std::tuple{"doc", AssetRole::Thumbnail, thumb},
                                       std::tuple{"img", AssetRole::Original, original},
                                       std::tuple{"shot", AssetRole::Thumbnail, thumb},
                                       std::tuple{"shot", AssetRole::Original, original}}) {
        auto p = store_asset(lib, memory, role, bytes);
        ASSERT_TRUE(p);
        p->keep();
    }

    // Nothing to show is a success without a value, not an error: a document even though it has a
    // stored thumbnail, an image without any asset, and an unknown memory.
    for (const char* none : {"doc", "gone", "no-such-memory"}) {
        auto r = read_thumbnail(lib, none);
        ASSERT_TRUE(r) << none;
        EXPECT_FALSE(*r) << none;
    }

    // With both roles stored, the thumbnail wins and comes as bytes already opened.
    auto shot = read_thumbnail(lib, "shot");
    ASSERT_TRUE(shot && *shot);
    ASSERT_TRUE(std::holds_alternative<SecretBuffer>(**shot));
    EXPECT_TRUE(std::get<SecretBuffer>(**shot).equals(thumb));

    // Without a thumbnail an image falls back to its original, given as a stored file that the
    // caller still has to read.
    auto img = read_thumbnail(lib, "img");
    ASSERT_TRUE(img && *img);
    ASSERT_TRUE(std::holds_alternative<StoredFile>(**img));
    auto all = std::move(std::get<StoredFile>(**img)).read_all();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->equals(original));

    // A damaged thumbnail is an error; a damaged original without a thumbnail is just none.
    const fs::path shot_thumb = lib.assets().folder / asset_rows(lib, "shot")[0].relative_path;
    auto bytes = read_file(shot_thumb);
    bytes.back() ^= 1;
    write_file(shot_thumb, bytes);
    EXPECT_EQ(read_thumbnail(lib, "shot").error().kind(), K::AssetCorrupt);
    // One byte past the largest sealed file: refused by its size, before anything is read.
    fs::resize_file(shot_thumb, 4 + (64u << 20) + 40 + 1);
    EXPECT_EQ(read_thumbnail(lib, "shot").error().kind(), K::AssetCorrupt);
    // Shorter than the 4-byte prefix, so there is not even a whole prefix to compare.
    write_file(shot_thumb, std::vector<uint8_t>{'R', 'C'});
    EXPECT_EQ(read_thumbnail(lib, "shot").error().kind(), K::AssetCorrupt);
    // A file that is missing is told apart from one that is damaged: the kind is now Io. The
    // original of "shot" is still there, yet it does not stand in for the lost thumbnail.
    fs::remove(shot_thumb);
    EXPECT_EQ(read_thumbnail(lib, "shot").error().kind(), K::Io);

    // For "img" the original was only the fallback, so losing its file gives no thumbnail rather
    // than an error.
    fs::remove(lib.assets().folder / asset_rows(lib, "img")[0].relative_path);
    auto img_gone = read_thumbnail(lib, "img");
    ASSERT_TRUE(img_gone);
    EXPECT_FALSE(*img_gone);
}

}  // namespace
}  // namespace fennu::core
