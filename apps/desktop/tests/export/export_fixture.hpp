/*
 * Sets up a temporary library behind a real AppState and fills it with rows written straight in
 * SQL, while originals go through the asset store. The helpers that touch the database all pass
 * through with_library, which takes the state's lock for the length of one callback. A test
 * usually adds memories first, then transcripts under the same ids, and reads the audit table
 * after the action it checks. The launcher stands apart from the library: it keeps the URIs it is
 * given in order, so a test can compare them afterwards.
 */
#pragma once
// A library with memories as import leaves them, for the export and viewer tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/platform/file_access.hpp"
#include "test_support.hpp"

namespace fennu::desktop::testing {

// Records what the desktop was asked to open or show.
class FakeLauncher final : public platform::DesktopLauncher {
  public:
    bool open_uri(const std::string& uri) override {
        opened.push_back(uri);
        // Called after the URI is recorded and before the result is returned, so a test can act in
        // the middle of the open call.
        if (on_open) on_open(uri);
        return succeed;
    }
    // Succeeds whatever `succeed` holds; that switch governs open_uri alone.
    bool show_item(const std::string& uri) override {
        shown.push_back(uri);
        return true;
    }
    std::vector<std::string> opened;
    std::vector<std::string> shown;
    std::function<void(const std::string&)> on_open;
    bool succeed = true;
};

// Describes one row of the memories table; an optional left empty is stored as NULL.
struct FixtureMemory {
    std::string id;
    std::string type;
    std::optional<std::string> title;
    std::optional<std::string> mime_type;
    int64_t captured_at = 0;
    std::optional<std::vector<uint8_t>> stored;  // the original kept encrypted
    std::optional<std::string> source_path;
    std::optional<int64_t> taken_at = std::nullopt;
    std::optional<std::string> place = std::nullopt;
    std::optional<std::string> application = std::nullopt;
    std::optional<std::vector<uint8_t>> bookmark = std::nullopt;
};

class LibraryFixture {
  public:
    LibraryFixture() {
        state = std::make_unique<app::AppState>(tl.open(), std::nullopt, tl.folder);
    }

    template <typename F>
    void with_library(F f) {
        // Both the access and the library inside it can be absent, hence the two checks before the
        // third dereference. A failed ASSERT returns from this helper only: f is skipped, but the
        // calling test runs on.
        auto access = state->lock_library();
        ASSERT_TRUE(access && **access);
        f(***access);
    }

    void exec(const std::string& sql) {
        with_library([&](core::Library& lib) { ASSERT_TRUE(lib.conn().execute_batch(sql)); });
    }

    // Gives the stored file's path (empty without one).
    std::filesystem::path add(const FixtureMemory& m) {
        std::filesystem::path stored_path;
        with_library([&](core::Library& lib) {
            // ?1 fills both id and content_hash, so distinct ids also have distinct hashes, and ?5
            // sets the created, captured and updated times alike.
            auto stmt = lib.conn().prepare(
                "INSERT INTO memories (id, source_type, title, mime_type, content_hash, "
                "created_at, captured_at, updated_at, stored_copy, source_path, taken_at, place, "
                "application, source_bookmark, byte_size) VALUES (?1, ?2, ?3, ?4, ?1, ?5, ?5, ?5, "
                "?6, ?7, ?8, ?9, ?10, ?11, ?12)");
            ASSERT_TRUE(stmt) << stmt.error().message;
            stmt->bind(1, m.id)
                .bind(2, m.type)
                .bind(3, m.title)
                .bind(4, m.mime_type)
                .bind(5, m.captured_at)
                .bind(6, m.stored ? 1 : 0)
                .bind(7, m.source_path)
                .bind(8, m.taken_at)
                .bind(9, m.place)
                .bind(10, m.application);
            if (m.bookmark)
                stmt->bind_blob(11, *m.bookmark);
            else
                stmt->bind_null(11);
            // Follows the original: five stored bytes give stored_copy 1 and byte_size 5, while no
            // original gives 0 and NULL. An empty but present vector still counts as stored, with
            // size 0.
            stmt->bind(12, m.stored ? std::optional<int64_t>(static_cast<int64_t>(m.stored->size()))
                                    : std::nullopt);
            auto ran = stmt->run();
            ASSERT_TRUE(ran) << ran.error().message;
            // Reached only once the row is in; an assertion failing earlier leaves the lambda, and
            // add then returns an empty path.
            if (m.stored) {
                auto pending = core::store_asset(lib, m.id, core::AssetRole::Original, *m.stored);
                ASSERT_TRUE(pending);
                stored_path = pending->path();
                pending->keep();
            }
        });
        return stored_path;
    }

    void add_transcript(const std::string& id, const std::string& text) {
        with_library([&](core::Library& lib) {
            // The ordinal is the number of transcript chunks the memory already has, so the first
            // call gives 0 and the next 1. Every chunk starts at 0 ms.
            auto stmt = lib.conn().prepare(
                "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms) VALUES (?1, "
                "'transcript', (SELECT count(*) FROM chunks WHERE memory_id = ?1 AND kind = "
                "'transcript'), ?2, 0)");
            ASSERT_TRUE(stmt);
            stmt->bind(1, id).bind(2, text);
            ASSERT_TRUE(stmt->run());
        });
    }

    int64_t audit_rows(const std::string& event) {
        // Stays -1 if the query never completes, which tells a failure from a true count of zero.
        int64_t n = -1;
        with_library([&](core::Library& lib) {
            auto stmt = lib.conn().prepare("SELECT count(*) FROM audit_events WHERE event = ?1");
            ASSERT_TRUE(stmt);
            stmt->bind(1, event);
            ASSERT_TRUE(stmt->step());
            n = stmt->column_int64(0);
        });
        return n;
    }

    // Declared before state so that it is built first, as the constructor needs, and destroyed
    // after it.
    core::testing::TestLibrary tl;
    std::unique_ptr<app::AppState> state;
};

inline std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are on disk, so comparisons are exact.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A UUID whose last digits are `n`.
inline std::string uuid(int n) {
    // 36 characters and the terminating null. The number is padded to twelve digits, so 7 ends in
    // 000000000007; n must not be negative, or a minus sign would enter the id.
    char out[37];
    std::snprintf(out, sizeof out, "00000000-0000-4000-8000-%012d", n);
    return out;
}

}  // namespace fennu::desktop::testing
