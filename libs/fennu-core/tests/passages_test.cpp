/*
 * Checks how search hits become the material for an answer: a label, a text of limited length, and
 * for a second look the passage or picture behind a hit. The first three tests call the pure
 * functions with values made by hand. The rest use the Passages fixture, which opens a new
 * library, fills it with memories and chunks, and passes hits or a question to
 * second_look_material or gather_answer_passages. Whether a hit is dropped, kept as an empty item
 * or filled depends on its part, its chunk and what is stored for its memory.
 */
#include "fennu/core/passages.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "asset_fixtures.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/query.hpp"
#include "fennu/core/stored_file.hpp"
#include "freed_memory.hpp"
#include "search_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

using testing::add_chunk;
using testing::add_memory;

// Both times are midnight UTC, so adding an hour or a millisecond stays on the same date, while
// one millisecond less would fall on the day before.
constexpr int64_t k20240305 = 1'709'596'800'000;  // 2024-03-05T00:00:00Z
constexpr int64_t k20230714 = 1'689'292'800'000;  // 2023-07-14T00:00:00Z

TEST(PassageLabels, KindDatePlaceAndUntitled) {
    // Fills in only the fields the label depends on; the id and the application are the same for
    // each case.
    auto summary = [](std::optional<std::string> title, SourceType type, int64_t captured,
                      std::optional<int64_t> taken, std::optional<std::string> place) {
        return MemorySummary{"id",     type,  std::move(title), std::nullopt,
                             captured, taken, std::move(place)};
    };
    // The date in brackets is the time taken when there is one, and otherwise the time captured:
    // the Porto photo shows 2023 although it was captured in 2024. Dates round down, so -1 ms is
    // the last day of 1969. Only a missing title becomes "untitled"; an empty one stays empty and
    // leaves a leading space.
    struct Case {
        MemorySummary summary;
        const char* label;
    } cases[] = {
        {summary("Quarterly plan", SourceType::Document, k20240305 + 3'600'000, {}, "Lisbon"),
         "Quarterly plan (document, 2024-03-05, Lisbon)"},
        {summary("Harbour", SourceType::Image, k20240305, k20230714 + 1, "Porto"),
         "Harbour (photo, 2023-07-14, Porto)"},
        {summary("Harbour", SourceType::Image, k20240305, k20230714, {}),
         "Harbour (photo, 2023-07-14)"},
        {summary({}, SourceType::VoiceNote, -1, {}, {}), "untitled (voice note, 1969-12-31)"},
        {summary("", SourceType::Audio, 0, {}, {}), " (recording, 1970-01-01)"},
        {summary("s", SourceType::Screenshot, 0, {}, {}), "s (screenshot, 1970-01-01)"},
        {summary("v", SourceType::Video, 0, {}, {}), "v (video, 1970-01-01)"},
    };
    for (const Case& c : cases) EXPECT_EQ(passage_label(c.summary), c.label);
}

TEST(PassageText, CutsOnCharactersAndFallsBackToWhatItShows) {
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "\u00e9";
    std::string cut = passage_text(long_text, SourceType::Document);
    // Each "é" is one character of two bytes, so the 900-character limit gives 1800 bytes. A limit
    // counted in bytes would keep half as many.
    EXPECT_EQ(utf8::count_chars(cut), 900u);
    EXPECT_EQ(cut.size(), 1800u);
    // Spaces around real text are kept. Only text that is missing or all white space is replaced
    // by the sentence naming the kind of memory.
    EXPECT_EQ(passage_text("  spaced  ", SourceType::Document), "  spaced  ");
    EXPECT_EQ(passage_text(" \n\t ", SourceType::Screenshot),
              "A screenshot that matches the question by what it shows.");
    EXPECT_EQ(passage_text(std::nullopt, SourceType::Image),
              "A photo that matches the question by what it shows.");
}

TEST(PassageMeaningHits, FloorFollowsTheBestScore) {
    // Gives the hits the ids "0", "1" and so on in order and no chunk. The scores are all that
    // matters to the filter under test.
    auto hits = [](std::initializer_list<float> scores) {
        std::vector<MeaningHit> out;
        int i = 0;
        for (float s : scores) out.push_back({std::nullopt, std::nullopt, std::to_string(i++), s});
        return out;
    };
    auto scores = [](const std::vector<MeaningHit>& kept) {
        std::vector<float> out;
        for (const MeaningHit& h : kept) out.push_back(h.score);
        return out;
    };
    // Two limits work together. With a best score of 0.90 the floor lies between 0.79 and 0.82, so
    // 0.70 is dropped even though it would pass alone. A single 0.63 fails and a single 0.64
    // passes, so there is also a lowest score that the best hit itself must reach.
    EXPECT_EQ(scores(passage_meaning_hits(hits({0.90f, 0.82f, 0.79f, 0.70f}))),
              (std::vector<float>{0.90f, 0.82f}));
    EXPECT_TRUE(passage_meaning_hits(hits({0.63f})).empty());
    EXPECT_EQ(passage_meaning_hits(hits({0.64f})).size(), 1u);
    // NaN compares false with everything, so taken as the best score it could spoil the floor for
    // the others. It is dropped, and 0.7 is judged as the best.
    EXPECT_EQ(scores(passage_meaning_hits(hits({NAN, 0.7f}))), (std::vector<float>{0.7f}));
}

class Passages : public ::testing::Test {
  protected:
    // tl has to stay above lib: the folder must exist before the library opens, and members are
    // destroyed in reverse order, so the library goes first.
    testing::TestLibrary tl;
    Library lib = tl.open();

    // sql_set becomes part of the statement, which lets one call set several columns with literals
    // written in the test. The id is bound as a value.
    void set(std::string_view id, std::string_view sql_set) {
        auto stmt = lib.conn().prepare(std::string("UPDATE memories SET ") + std::string(sql_set) +
                                       " WHERE id = ?1");
        ASSERT_TRUE(stmt);
        stmt->bind(1, id);
        ASSERT_TRUE(stmt->run());
    }
};

TEST_F(Passages, SummariesSkipMissingAndUnknownKinds) {
    add_memory(lib, "a", 5, "Lisbon");
    add_memory(lib, "b", 6);
    add_memory(lib, "c", 7);
    set("a", "title = 'A', application = 'Mail', taken_at = 3");
    ASSERT_TRUE(lib.conn().execute_batch("DELETE FROM memories WHERE id = 'b'"));
    // Holds a deleted memory, an id given twice and one that never existed.
    std::vector<std::string> ids{"c", "b", "a", "a", "zz"};
    auto summaries = load_memory_summaries(lib, ids);
    ASSERT_TRUE(summaries);
    // The result follows the order asked for and repeats "a", but "b" and "zz" leave no gap.
    // Positions therefore do not line up with the ids passed in, and a caller has to match by id.
    ASSERT_EQ(summaries->size(), 3u);
    EXPECT_EQ((*summaries)[0].id, "c");
    EXPECT_EQ((*summaries)[1],
              (MemorySummary{"a", SourceType::Document, "A", "Mail", 5, 3, "Lisbon"}));
    EXPECT_EQ((*summaries)[2].id, "a");
}

TEST_F(Passages, GatheredByWordsWithLabelsAndCutText) {
    add_memory(lib, "plan", k20240305, "Lisbon");
    set("plan", "title = 'Quarterly plan'");
    std::string body = "budget ";
    while (utf8::count_chars(body) < 1000) body += "\u00e9t\u00e9 ";
    // The text starts with 7 characters and grows by 4 at a time, so the loop stops at 7 + 249 * 4
    // = 1003, just long enough to be cut. The two-byte letters would expose a cut made by bytes.
    add_chunk(lib, "plan", "body", body);
    add_memory(lib, "other", k20230714);
    add_chunk(lib, "other", "body", "nothing relevant here");

    auto passages = gather_answer_passages(lib, std::nullopt, "budget", std::nullopt);
    ASSERT_TRUE(passages) << passages.error().message();
    // The second memory does not contain the word, so it must not appear even though there is room
    // for more passages.
    ASSERT_EQ(passages->size(), 1u);
    EXPECT_EQ((*passages)[0].memory_id, "plan");
    EXPECT_EQ((*passages)[0].label, "Quarterly plan (document, 2024-03-05, Lisbon)");
    EXPECT_EQ(utf8::count_chars((*passages)[0].text), 900u);
    EXPECT_TRUE((*passages)[0].text.starts_with("budget "));
}

TEST_F(Passages, SecondLookMaterialLeavesOutFramesAndReadsText) {
    add_memory(lib, "doc", 1);
    set("doc", "title = 'T'");
    int64_t chunk = add_chunk(lib, "doc", "body", "words");
    // All three hits point to the same memory, but only the last one names a chunk whose text can
    // be read.
    std::vector<MeaningHit> hits{
        {std::nullopt, std::nullopt, "doc", 0.9f, VectorPart::Frame},
        {std::nullopt, std::nullopt, "doc", 0.9f, VectorPart::Text},
        {chunk, std::nullopt, "doc", 0.9f, VectorPart::Text},
    };
    auto items = second_look_material(lib, hits);
    ASSERT_TRUE(items);
    // The other two hits are left out altogether, so here too the items cannot be matched to the
    // hits by position.
    ASSERT_EQ(items->size(), 1u);
    auto* text = std::get_if<SecondLookMaterial::Text>(&(*items)[0].material.value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "words");
    EXPECT_EQ(text->title, "T");
    // Set only for a passage of kind "sound"; this one is a body passage.
    EXPECT_FALSE(text->sound);
}

TEST_F(Passages, PatternScopeGivesAtMostSixPassages) {
    // Nine memories match, three more than the limit of six. Their times differ by a millisecond
    // each, and each has a single passage.
    for (int i = 0; i < 9; ++i) {
        const std::string id = "m" + std::to_string(i);
        add_memory(lib, id, k20240305 + i);
        add_chunk(lib, id, "body", "the gray harbour, take " + std::to_string(i));
    }
    add_memory(lib, "other", k20240305);
    add_chunk(lib, "other", "body", "nothing here");
    auto parsed = parse_search_query("\"gray harbour\"", false);
    // Parsing gives a variant, and query points into it, so parsed has to live as long as the
    // pointer is used.
    const auto* query = std::get_if<SearchQuery>(&parsed);
    ASSERT_NE(query, nullptr);
    auto passages = gather_answer_passages(lib, std::nullopt, "gray harbour", *query);
    ASSERT_TRUE(passages) << passages.error().message();
    EXPECT_EQ(passages->size(), 6u);
    for (const Passage& p : *passages) {
        EXPECT_NE(p.memory_id, "other");
        EXPECT_TRUE(p.text.starts_with("the gray harbour")) << p.text;
    }
}

TEST_F(Passages, PictureTextIsGatheredWithoutUnwipedCopies) {
    const std::string secret = "Zq7-plaintext";
    testing::insert_memory(lib, "shot", "screenshot", true, std::nullopt, std::string(64, 'a'));
    auto stored = store_asset(lib, "shot", AssetRole::Original, testing::pattern(50));
    ASSERT_TRUE(stored);
    stored->keep();
    // Forty lines of about 24 bytes make the joined text grow past several buffer sizes. Each time
    // a string grows it frees its old buffer, and that is where an unwiped copy would be left
    // behind.
    for (int i = 0; i < 40; ++i)
        add_chunk(lib, "shot", "ocr", secret + " on line " + std::to_string(i));
    const std::vector<MeaningHit> hits{
        {std::nullopt, std::nullopt, "shot", 0.9f, VectorPart::Image}};

    // Declared outside the block so that the result outlives the watch: the picture's text is
    // meant to hold the words, and only copies freed on the way count. The checks below also make
    // copies of their own, after the watch has ended.
    std::optional<Result<std::vector<SecondLookItem>>> items;
    {
        testing::FreedMemoryWatch watch(secret);
        items = second_look_material(lib, hits);
        EXPECT_EQ(watch.hits(), 0u);
    }
    ASSERT_TRUE(*items);
    auto* picture = std::get_if<SecondLookMaterial::Picture>(&(**items)[0].material.value);
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(picture->ocr_text);
    // The rows are joined in the order they were added, with a line break between them.
    EXPECT_TRUE(picture->ocr_text->starts_with(secret + " on line 0\n" + secret));
}

// Which material each kind of hit gives: meta passages and unopenable pictures give nothing,
// a picture's recognised text stops after the row that crosses 8 KiB.
TEST_F(Passages, SecondLookMaterialForPicturesSoundAndMeta) {
    using testing::insert_memory;
    insert_memory(lib, "shot", "screenshot", true, std::nullopt, std::string(64, 'a'));
    auto stored = store_asset(lib, "shot", AssetRole::Original, testing::pattern(500));
    ASSERT_TRUE(stored);
    stored->keep();
    // The spaces around the text are trimmed, which leaves 5000 bytes. That is under 8192, so the
    // second row is read too and taken whole, for 10'001 bytes with the line break. The limit is
    // then passed and the third row is not read.
    const int64_t ocr = add_chunk(lib, "shot", "ocr", "  " + std::string(5000, 'x') + " \n");
    add_chunk(lib, "shot", "ocr", std::string(5000, 'y'));
    add_chunk(lib, "shot", "ocr", "never read");
    const int64_t shot_meta = add_chunk(lib, "shot", "meta", "title words");

    insert_memory(lib, "lost", "image");  // no stored copy to open
    insert_memory(lib, "blank", "image", true, std::nullopt, std::string(64, 'b'));
    auto blank = store_asset(lib, "blank", AssetRole::Original, testing::pattern(10));
    ASSERT_TRUE(blank);
    blank->keep();
    // White space alone counts as no recognised text. The picture still has a stored copy to open,
    // so it gives a Picture without text and not an empty item.
    add_chunk(lib, "blank", "ocr", " \t ");

    insert_memory(lib, "call", "audio");
    const int64_t sound = add_chunk(lib, "call", "sound", "applause");
    const int64_t meta = add_chunk(lib, "call", "meta", "call title");

    // The order matters, since the checks below pick items by the position of their hit.
    std::vector<MeaningHit> hits{
        {std::nullopt, std::nullopt, "shot", 0.9f, VectorPart::Image},
        {ocr, std::nullopt, "shot", 0.9f, VectorPart::Text},
        {shot_meta, std::nullopt, "shot", 0.9f, VectorPart::Image},
        {std::nullopt, std::nullopt, "lost", 0.9f, VectorPart::Image},
        {std::nullopt, std::nullopt, "blank", 0.9f, VectorPart::Image},
        {sound, std::nullopt, "call", 0.9f, VectorPart::Text},
        {meta, std::nullopt, "call", 0.9f, VectorPart::Text},
    };
    auto items = second_look_material(lib, hits);
    ASSERT_TRUE(items) << items.error().message();
    // Here each hit has an item, even where the material is Nothing, so item i belongs to hit i.
    ASSERT_EQ(items->size(), hits.size());

    // A hit on the picture itself and a hit on its recognised text lead to the same material: the
    // opened original and the whole joined text, not just the row that matched.
    for (std::size_t i : {0u, 1u}) {
        auto* picture = std::get_if<SecondLookMaterial::Picture>(&(*items)[i].material.value);
        ASSERT_NE(picture, nullptr) << i;
        EXPECT_EQ(picture->content_hash, std::string(64, 'a'));
        EXPECT_EQ(picture->ocr_text, std::string(5000, 'x') + "\n" + std::string(5000, 'y'));
        ASSERT_NE(picture->original, nullptr);
        EXPECT_EQ(picture->original->length(), 500u);
    }
    EXPECT_EQ((*items)[1].chunk_id, ocr);
    // Item 2 belongs to a memory whose picture can be opened, and its hit is even marked as an
    // image. The meta passage it names still decides, so it gives nothing.
    for (std::size_t i : {2u, 3u, 6u})
        EXPECT_TRUE(std::holds_alternative<SecondLookMaterial::Nothing>((*items)[i].material.value))
            << i;
    auto* blank_picture = std::get_if<SecondLookMaterial::Picture>(&(*items)[4].material.value);
    ASSERT_NE(blank_picture, nullptr);
    EXPECT_EQ(blank_picture->ocr_text, std::nullopt);
    auto* heard = std::get_if<SecondLookMaterial::Text>(&(*items)[5].material.value);
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->text, "applause");
    // The memory has no title of its own, and the text of its meta passage is not used in place of
    // one.
    EXPECT_EQ(heard->title, std::nullopt);
    EXPECT_TRUE(heard->sound);
}

}  // namespace
}  // namespace fennu::core
