/*
 * Exercises how a text is cut into overlapping passages and how single passages are stored. The
 * pinned arithmetic is a window of 1,200 characters, a cut after white space no earlier than
 * position 600 or else at the window's end, and a next window that starts 150 characters before
 * the cut. The last test works on an open library, where a passage is identified by its memory,
 * kind and ordinal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennu/base/utf8.hpp"
#include "fennu/core/library.hpp"
#include "ingest/chunking.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::SecretBuffer;
namespace utf8 = base::utf8;

namespace {

std::vector<std::string> texts(const std::vector<SecretBuffer>& passages) {
    std::vector<std::string> out;
    for (const SecretBuffer& p : passages) out.emplace_back(p.view());
    return out;
}

// A text of `n` letters without white space, cycling through the alphabet so cuts are visible.
std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(ChunkText, BlankTextGivesNoPassage) {
    // The last case holds a no-break space and an ideographic space: white space beyond ASCII
    // counts as blank too.
    for (const char* text : {"", "   ", "\n\r\n \t\n", "\u00a0\u3000"}) {
        EXPECT_TRUE(chunk_text(text).empty()) << text;
    }
}

TEST(ChunkText, LineEndsAreNormalisedAndTheTextTrimmed) {
    EXPECT_EQ(texts(chunk_text("a\r\nb\rc")), std::vector<std::string>{"a\nb\nc"});
    EXPECT_EQ(texts(chunk_text("  \n hello world \n\n")), std::vector<std::string>{"hello world"});
}

TEST(ChunkText, WindowBoundaries) {
    // Exactly one window's worth is one passage.
    EXPECT_EQ(texts(chunk_text(letters(1200))), std::vector<std::string>{letters(1200)});

    // Without white space the cut is hard; neighbours share 150 characters.
    const std::string text = letters(2000);
    const auto two = texts(chunk_text(text));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], text.substr(0, 1200));
    // The cut is at 1200, so the second passage starts at 1200 - 150 = 1050 and takes the
    // remaining 950 characters.
    EXPECT_EQ(two[1], text.substr(1050));

    // One character more than a window is searched: the space at 700 is the cut.
    std::string spaced = letters(1201);
    spaced[700] = ' ';
    const auto cut = texts(chunk_text(spaced));
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], spaced.substr(0, 700));
    // The cut falls after the space, at 701, and trimming removes the space; the second passage
    // starts at 701 - 150 = 551.
    EXPECT_EQ(cut[1], spaced.substr(701 - 150));
}

TEST(ChunkText, PrefersParagraphThenLineThenSpace) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, char>> marks;
        std::size_t first_end;  // the first passage is text[0, first_end) before trimming
    };
    // A cut falls just after the break it uses: line feeds at 899 and 900 end the first window at
    // 901, and trimming leaves 899 characters. In the straddling case the pair starts at 599, too
    // early to count, so only the feed at 600 is left; as a line break it still beats the space at
    // 700.
    const Case cases[] = {
        {"paragraph wins over later line and space",
         {{899, '\n'}, {900, '\n'}, {1000, '\n'}, {1100, ' '}},
         901},
        {"line wins over later spaces", {{1100, '\n'}, {1150, ' '}, {1190, ' '}}, 1101},
        {"right-most space", {{650, ' '}, {1199, ' '}}, 1200},
        {"breaks before 600 are ignored", {{300, '\n'}, {301, '\n'}, {599, '\n'}, {800, ' '}}, 801},
        {"a paragraph break straddling 600 is only a line break",
         {{599, '\n'}, {600, '\n'}, {700, ' '}},
         601},
        {"nothing found cuts hard", {{100, ' '}}, 1200},
    };
    for (const auto& c : cases) {
        std::string text = letters(3000);
        for (auto [pos, ch] : c.marks) text[pos] = ch;
        const auto passages = texts(chunk_text(text));
        ASSERT_FALSE(passages.empty()) << c.name;
        EXPECT_EQ(passages[0], std::string(utf8::trim(text.substr(0, c.first_end)))) << c.name;
        ASSERT_GE(passages.size(), 2u) << c.name;
        EXPECT_EQ(passages[1].substr(0, 10),
                  std::string(utf8::trim(text.substr(c.first_end - 150))).substr(0, 10))
            << c.name;
    }
}

TEST(ChunkText, CountsCharactersNotBytes) {
    std::string cjk;
    for (int i = 0; i < 1200; ++i) cjk += "\u6587";
    const auto one = texts(chunk_text(cjk));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 3600u);

    const auto two = texts(chunk_text(cjk + "\u6587"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(utf8::count_chars(two[0]), 1200u);
    // One character too many makes a second passage of 1201 - 1050 = 151 characters, nearly all of
    // it overlap.
    EXPECT_EQ(utf8::count_chars(two[1]), 151u);
}

TEST(ChunkText, StopsAfterTheMostPassages) {
    // Each hard-cut window advances by 1,050 characters.
    const std::string text = letters(1050 * 2000 + 5000);
    const auto passages = texts(chunk_text(text));
    ASSERT_EQ(passages.size(), kMostPassages);
    // The last passage covers 2,098,950 to 2,100,150 of 2,105,000 characters: the rest is dropped
    // without an error, and the passage is not lengthened to hold it.
    EXPECT_EQ(passages.back(), text.substr(1050 * 1999, 1200));
}

TEST(InsertChunk, StoresAPassageAndRefusesTheSameOrdinalTwice) {
    testing::TestLibrary t;
    Library library = t.open();
    ASSERT_TRUE(library.conn().execute_batch(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES ('m1', 'document', 'h', 1, 1, 1)"));

    ASSERT_TRUE(insert_chunk(library, "m1", "body", 0, "first passage about otters"));
    ASSERT_TRUE(insert_chunk(library, "m1", "body", 1, "second"));
    // Ordinals count separately for each kind, so meta 0 can stand beside body 0.
    ASSERT_TRUE(insert_chunk(library, "m1", "meta", 0, "Ushuaia, Tierra del Fuego, Argentina"));

    auto again = insert_chunk(library, "m1", "body", 1, "again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), LibraryError::Kind::Database);

    EXPECT_EQ(*library.conn().query_int64("SELECT count(*) FROM chunks WHERE memory_id = 'm1'"), 3);
    // The word index follows through the schema's triggers.
    EXPECT_EQ(*library.conn().query_int64(
                  "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'otters'"),
              1);
}

}  // namespace
}  // namespace fennu::core
