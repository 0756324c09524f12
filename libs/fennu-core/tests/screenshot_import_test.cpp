/*
 * Checks how a screenshot becomes a memory: the stored row, the original that can be read back,
 * and the passages made from the window's title and application. Each test opens a temporary
 * library, calls store_screenshot and then reads the tables directly. The images are a PNG
 * signature with a short tail, enough to tell one from another by content hash.
 */
#include "fennu/core/screenshot_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennu/base/sha256.hpp"
#include "fennu/core/stored_file.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

using namespace std::string_literals;

// The tail makes the content unique. The hex escape ends after 89 because P is no hex digit.
std::vector<uint8_t> png_of(std::string_view tail) {
    std::string bytes = "\x89PNG\r\n\x1a\n"s + std::string(tail);
    return {bytes.begin(), bytes.end()};
}

// What one screenshot left in the database, in a form that can be written out as an expected
// value.
struct Row {
    std::optional<std::string> title, application;
    std::vector<std::string> chunks;  // "kind:text" in kind order
};

Row row_of(Library& lib, const std::string& id) {
    Row row;
    auto m = lib.conn().prepare("SELECT title, application FROM memories WHERE id = ?1");
    m->bind(1, id);
    EXPECT_TRUE(*m->step());
    row.title = m->column_optional_text(0);
    row.application = m->column_optional_text(1);
    // Sorting by kind puts "meta" before "title", the order the expected lists use.
    auto c = lib.conn().prepare("SELECT kind, text FROM chunks WHERE memory_id = ?1 ORDER BY kind");
    c->bind(1, id);
    while (*c->step()) row.chunks.push_back(c->column_text(0) + ":" + c->column_text(1));
    return row;
}

TEST(ScreenshotImport, StoresThePngAsAnEncryptedOriginalOnce) {
    testing::TestLibrary t;
    Library lib = t.open();
    const auto png = png_of("pixels");
    auto first = store_screenshot(lib, png, std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->kind, StoreOutcome::Kind::Created);

    auto stmt = lib.conn().prepare(
        "SELECT source_type, mime_type, content_hash, byte_size, title IS NULL, source_path IS NULL"
        " FROM memories WHERE id = ?1");
    stmt->bind(1, first->memory_id);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "screenshot");
    EXPECT_EQ(stmt->column_text(1), "image/png");
    // The hash and the size are those of the PNG as handed in, not of the stored file.
    EXPECT_EQ(stmt->column_text(2), base::sha256_hex(png));
    EXPECT_EQ(stmt->column_int64(3), static_cast<int64_t>(png.size()));
    EXPECT_EQ(stmt->column_int64(4), 1);
    EXPECT_EQ(stmt->column_int64(5), 1);

    auto original = open_memory_original(lib, first->memory_id);
    // The first test is for an error, the second for a memory that has no original.
    ASSERT_TRUE(original && *original);
    auto bytes = std::move(**original).read_all();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(base::sha256_hex(bytes->span()), base::sha256_hex(png));

    // The same pixels again, whatever the window: the first memory, nothing new written.
    auto second = store_screenshot(lib, png, "Other", "app");
    ASSERT_TRUE(second);
    // Duplicates are known by their bytes alone: the new title and application do not make a
    // second memory.
    EXPECT_EQ(*second, StoreOutcome::duplicate(first->memory_id));
    auto count = lib.conn().prepare("SELECT count(*) FROM memories");
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->column_int64(0), 1);
}

TEST(ScreenshotImport, TitleAndApplicationBecomePassages) {
    struct Case {
        std::optional<std::string> title, application;
        Row want;
    };
    // Cut after 300 characters, not bytes.
    const std::string long_title = std::string(299, 'x') + "é tail";
    // 299 letters and "é" make 300 characters but 301 bytes in UTF-8, so a cut at 300 bytes would
    // split the "é".
    const std::string cut = std::string(299, 'x') + "é";
    // An application gets a meta passage only when it differs from the final title. Blanks around
    // it are trimmed, and a blank one is stored as NULL.
    const Case cases[] = {
        {"Notes", "gedit", {"Notes", "gedit", {"meta:gedit", "title:Notes"}}},
        // A missing or blank title falls back to the application, which then is no meta passage.
        {std::nullopt, " gedit ", {"gedit", "gedit", {"title:gedit"}}},
        {"  \t", "gedit", {"gedit", "gedit", {"title:gedit"}}},
        {"Same", "Same", {"Same", "Same", {"title:Same"}}},
        {"Only title", "   ", {"Only title", std::nullopt, {"title:Only title"}}},
        {long_title, std::nullopt, {cut, std::nullopt, {"title:" + cut}}},
    };
    // Labels a failing case and also gives each case its own image bytes.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        testing::TestLibrary t;
        Library lib = t.open();
        auto r = store_screenshot(lib, png_of(std::to_string(n++)), c.title, c.application);
        ASSERT_TRUE(r);
        const Row row = row_of(lib, r->memory_id);
        EXPECT_EQ(row.title, c.want.title);
        EXPECT_EQ(row.application, c.want.application);
        // Compares the whole list, so an extra passage fails as well as a missing one.
        EXPECT_EQ(row.chunks, c.want.chunks);
    }
}

}  // namespace
}  // namespace fennu::core
