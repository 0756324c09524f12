/*
 * Stores memories with and without originals and checks how they are shown and handed out again.
 * memory_detail gathers the fields, picture text and transcript of one memory together with its
 * content, and check_original_type then decides from the recorded type and the real bytes whether
 * that content is a document, text or unavailable. The last tests stream an original piece by
 * piece and fetch one with a file name, which leaves an audit event.
 */
#include "fennu/core/memory_view.hpp"

#include <gtest/gtest.h>

#include "asset_fixtures.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/asset_store.hpp"
#include "freed_memory.hpp"
#include "search_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::IoError;
namespace utf8 = base::utf8;

namespace {

using testing::add_chunk;
using testing::insert_memory;

// A literal passed in ends at its first zero byte, so a test that needs one has to append it
// itself.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The library is opened from tl, so tl is declared first and destroyed last.
class MemoryView : public ::testing::Test {
  protected:
    testing::TestLibrary tl;
    Library lib = tl.open();

    // Makes a memory with an original in three steps: the row, its type and size, and then the
    // sealed asset, which refers to the row by id. It returns void so that the ASSERT macros can
    // be used.
    void stored(const std::string& id, const std::string& type, const std::string& mime,
                const std::vector<uint8_t>& content) {
        insert_memory(lib, id, type);
        auto stmt = lib.conn().prepare(
            "UPDATE memories SET mime_type = ?2, byte_size = ?3 "
            "WHERE id = ?1");
        ASSERT_TRUE(stmt);
        // The numbers match the placeholders, not their order in the text: ?1 is the id in the
        // WHERE clause.
        stmt->bind(1, id).bind(2, mime).bind(3, static_cast<int64_t>(content.size()));
        ASSERT_TRUE(stmt->run());
        auto pending = store_asset(lib, id, AssetRole::Original, content);
        ASSERT_TRUE(pending);
        // The asset is handed back as pending; keep() makes it stay after pending goes out of
        // scope, for the test to read.
        pending->keep();
    }

    // Runs both steps of opening a memory and returns the content to show. The id has to belong to
    // a memory in the library, because the result is dereferenced. The content is moved out of the
    // detail, not copied.
    ViewContent classified(const std::string& id) {
        auto detail = memory_detail(lib, id);
        EXPECT_TRUE(detail && *detail);
        auto content = check_original_type(std::move((*detail)->content));
        EXPECT_TRUE(content);
        return std::move(*content);
    }
};

TEST_F(MemoryView, PdfIsADocumentOnlyWhenItsTypeAndBytesAgree) {
    std::vector<uint8_t> pdf = bytes_of("%PDF-1.7\nbody");
    stored("pdf", "document", "application/pdf", pdf);
    auto detail = memory_detail(lib, "pdf");
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->byte_size, static_cast<int64_t>(pdf.size()));
    EXPECT_EQ((*detail)->mime_type, "application/pdf");
    EXPECT_TRUE((*detail)->openable);
    EXPECT_EQ((*detail)->transcript_state, TranscriptState::NotApplicable);
    auto content = check_original_type(std::move((*detail)->content));
    ASSERT_TRUE(content);
    auto* doc = std::get_if<ViewDocument>(&*content);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->kind, platform::DocumentKind::Pdf);
    EXPECT_EQ(doc->bytes.view(), "%PDF-1.7\nbody");

    // The same bytes recorded as plain text are shown as text: a PDF signature alone does not make
    // a document.
    stored("as-text", "document", "text/plain", pdf);
    auto text = classified("as-text");
    ASSERT_TRUE(std::holds_alternative<ViewText>(text));
    EXPECT_EQ(std::get<ViewText>(text).text.view(), "%PDF-1.7\nbody");

    // One zero byte is enough for content recorded as plain text to count as binary, and it is not
    // shown.
    std::vector<uint8_t> with_nul = pdf;
    with_nul.push_back(0);
    stored("binary", "document", "text/plain", with_nul);
    EXPECT_TRUE(std::holds_alternative<UnavailableContent>(classified("binary")));

    // A docx file is a zip archive. These bytes are not one, but they are readable, so they are
    // shown as text.
    stored("fake-docx", "document",
           "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
           bytes_of("not a zip"));
    EXPECT_TRUE(std::holds_alternative<ViewText>(classified("fake-docx")));
}

TEST_F(MemoryView, VeryLongTextIsCutAndMarked) {
    std::string text;
    text.reserve(3'000'000);
    // Each round adds two characters in three bytes, since the accented letter takes two in UTF-8:
    // 2,000,000 characters and 3,000,000 bytes in all.
    for (int i = 0; i < 1'000'000; ++i) text += "a\u00e9";
    stored("long", "document", "text/plain", bytes_of(text));
    auto content = classified("long");
    auto* view = std::get_if<ViewText>(&content);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->truncated);
    // The limit counts characters, not bytes. 1,000,000 characters are 500,000 pairs of three
    // bytes, which gives the 1,500,000 bytes below.
    EXPECT_EQ(utf8::count_chars(view->text.view()), 1'000'000u);
    EXPECT_EQ(view->text.size(), 1'500'000u);
}

// Turning HTML or UTF-16 into text needs working buffers, and none of them may be freed with the
// plain text still in it.
TEST_F(MemoryView, TextIsShownWithoutUnwipedCopies) {
    const std::string secret = "Zq7-plaintext";
    std::string page;
    // Tags and entities make the page go through real conversion. The page itself is pure ASCII,
    // which the UTF-16 version below relies on.
    for (int i = 0; i < 200; ++i) page += "<p>" + secret + " d&eacute;j&#224; vu</p>";
    stored("page", "document", "text/html", bytes_of(page));
    // ff fe marks little-endian UTF-16, in which an ASCII character is its own byte followed by a
    // zero.
    std::vector<uint8_t> utf16{0xff, 0xfe};
    for (char c : page) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
    stored("wide", "document", "text/plain", utf16);

    for (const char* id : {"page", "wide"}) {
        // Started after both pages are stored, so buffers freed during the setup do not count. The
        // hits are read while content is still alive, so its own buffer has not been freed yet.
        testing::FreedMemoryWatch watch(secret);
        auto content = classified(id);
        ASSERT_TRUE(std::holds_alternative<ViewText>(content)) << id;
        EXPECT_NE(std::get<ViewText>(content).text.view().find(secret), std::string_view::npos);
        EXPECT_EQ(watch.hits(), 0u) << id;
    }
}

TEST_F(MemoryView, ScreenshotWithoutItsOriginalKeepsSummaryAndPictureText) {
    // The row is made without storing an original, so the content is unavailable while the summary
    // and the recognised text still load.
    insert_memory(lib, "shot", "screenshot");
    add_chunk(lib, "shot", "ocr", "first");
    add_chunk(lib, "shot", "ocr", "second");
    auto detail = memory_detail(lib, "shot");
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->summary.source_type, SourceType::Screenshot);
    EXPECT_TRUE(std::holds_alternative<UnavailableContent>((*detail)->content));
    // Separate ocr chunks are joined with an ellipsis on a line of its own, which shows where one
    // ends and the next begins.
    EXPECT_EQ((*detail)->image_text, "first\n\u2026\nsecond");

    // An unknown id is not an error: the call succeeds with an empty result.
    auto missing = memory_detail(lib, "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(MemoryView, VoiceNoteSegmentsAndTranscriptState) {
    insert_memory(lib, "voice", "voice_note");
    add_chunk(lib, "voice", "transcript", "one", 0);
    // A passage without a start time cannot be placed in the recording, so it is left out and
    // "two" becomes the second segment.
    add_chunk(lib, "voice", "transcript", "no time");
    add_chunk(lib, "voice", "transcript", "two", 1500);
    // The completed job lies between an older failed one and a newer cancelled one. The state
    // shown is still Completed, so neither the first nor the latest job decides it alone.
    ASSERT_TRUE(lib.conn().execute_batch(
        "INSERT INTO jobs (kind, memory_id, state, created_at, updated_at) VALUES "
        "('transcribe', 'voice', 'failed', 1, 1), ('transcribe', 'voice', 'completed', 2, 2), "
        "('transcribe', 'voice', 'cancelled', 3, 3)"));
    auto detail = memory_detail(lib, "voice");
    ASSERT_TRUE(detail && *detail);
    ASSERT_EQ((*detail)->transcript.size(), 2u);
    EXPECT_EQ((*detail)->transcript[0].text, "one");
    EXPECT_EQ((*detail)->transcript[1].start_ms, 1500);
    EXPECT_EQ((*detail)->transcript_state, TranscriptState::Completed);
    auto* media = std::get_if<MediaContent>(&(*detail)->content);
    ASSERT_NE(media, nullptr);
    EXPECT_FALSE(media->is_video);
}

TEST_F(MemoryView, StreamingGoesInOneMebibytePieces) {
    // 2.5 MiB, or 2,621,440 bytes: two full pieces of 1,048,576 and a last one of 524,288.
    std::vector<uint8_t> content = testing::pattern(5 * (1 << 20) / 2);
    stored("big", "document", "application/octet-stream", content);
    auto file = open_memory_original(lib, "big");
    ASSERT_TRUE(file && *file);
    std::vector<std::size_t> pieces;
    std::vector<uint8_t> copy;
    auto done = stream_stored_file(**file, [&](std::span<const uint8_t> piece) {
        pieces.push_back(piece.size());
        copy.insert(copy.end(), piece.begin(), piece.end());
        return std::expected<void, IoError>();
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1 << 20, 1 << 20, 1 << 19}));
    EXPECT_EQ(copy, content);

    auto again = open_memory_original(lib, "big");
    ASSERT_TRUE(again && *again);
    // An error from the receiver ends the streaming and comes back as an Io error of the library.
    auto failed = stream_stored_file(**again, [](std::span<const uint8_t>) {
        return std::expected<void, IoError>(std::unexpected(IoError::other("disk full")));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LibraryError::Kind::Io);
}

// Fetching an original together with a name for its copy is recorded as one audit event for that
// memory.
TEST_F(MemoryView, OriginalWithNameRecordsTheEvent) {
    stored("named", "document", "application/pdf", bytes_of("%PDF-1.4 x"));
    ASSERT_TRUE(
        lib.conn().execute_batch("UPDATE memories SET title = 'May invoice' WHERE id = 'named'"));
    auto named = original_copy_with_name(lib, "named", AuditEvent::MemoryOpenedCopy);
    ASSERT_TRUE(named && *named);
    EXPECT_FALSE((*named)->stem.empty());
    auto events =
        lib.conn().query_int64("SELECT COUNT(*) FROM audit_events WHERE memory_id = 'named'");
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, 1);
    // A memory without an original gives an empty result, not an error.
    insert_memory(lib, "bare", "document", false);
    auto none = original_copy_with_name(lib, "bare", AuditEvent::MemoryOpenedCopy);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace fennu::core
