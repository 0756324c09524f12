/*
 * Checks how document kinds, output formats and labels are read from JSON, and the words given to
 * the phases. The decoders take JSON that is already parsed and answer an empty optional for
 * values they refuse, so the tests compare whole optionals rather than expect exceptions. Range
 * checks come in two stages: decoding takes slide counts from 0 to 255, and clamped() narrows them
 * separately.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fennu/docs/doc_kind.hpp"

namespace fennu::docs {
namespace {

using nlohmann::json;

TEST(DocKind, DecodesTheTaggedForms) {
    // A count must be a whole number from 0 to 255: 300, -1 and 2.5 are refused rather than
    // rounded or wrapped. A bare string is refused too, even when it names a valid kind.
    const std::vector<std::pair<std::string, std::optional<DocKind>>> cases = {
        {R"({"kind":"brief"})", DocKind::brief()},
        {R"({"kind":"shortSlides"})", DocKind::short_slides()},
        {R"({"kind":"slides","count":0})", DocKind::slides(0)},
        {R"({"kind":"slides","count":255})", DocKind::slides(255)},
        {R"({"kind":"slides","count":300})", std::nullopt},
        {R"({"kind":"slides","count":-1})", std::nullopt},
        {R"({"kind":"slides","count":2.5})", std::nullopt},
        {R"({"kind":"slides"})", std::nullopt},
        {R"({"kind":"poster"})", std::nullopt},
        {R"({"count":3})", std::nullopt},
        {R"("brief")", std::nullopt},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(doc_kind_from_json(json::parse(text)), kind) << text;
}

TEST(DocKind, WritesTheTaggedFormsAndClampsCounts) {
    EXPECT_EQ(doc_kind_to_json(DocKind::brief()).dump(), R"({"kind":"brief"})");
    // The JSON library sorts object keys, so "count" comes out before "kind" in the dumped text.
    EXPECT_EQ(doc_kind_to_json(DocKind::slides(4)).dump(), R"({"count":4,"kind":"slides"})");
    EXPECT_EQ(doc_kind_to_json(DocKind::short_slides()).dump(), R"({"kind":"shortSlides"})");
    // Clamping keeps counts within 1 to 8: 0 rises to 1, 12 falls to 8 and 5 stays.
    EXPECT_EQ(DocKind::slides(0).clamped(), DocKind::slides(1));
    EXPECT_EQ(DocKind::slides(12).clamped(), DocKind::slides(8));
    EXPECT_EQ(DocKind::slides(5).clamped(), DocKind::slides(5));
}

TEST(DocFormatAndLabels, Decode) {
    EXPECT_EQ(doc_format_from_json(nullptr), DocFormat::Office);
    // A missing value and a JSON null both mean the default, Office. A value that is present but
    // unknown or not a string is refused instead.
    const json null_value = nullptr, pdf = "pdf", office = "office", other = "png", number = 1;
    EXPECT_EQ(doc_format_from_json(&null_value), DocFormat::Office);
    EXPECT_EQ(doc_format_from_json(&pdf), DocFormat::Pdf);
    EXPECT_EQ(doc_format_from_json(&office), DocFormat::Office);
    EXPECT_EQ(doc_format_from_json(&other), std::nullopt);
    EXPECT_EQ(doc_format_from_json(&number), std::nullopt);

    EXPECT_FALSE(doc_labels_from_json(json::parse(R"({"sources":"Sources"})")));
    EXPECT_FALSE(doc_labels_from_json(json::parse(R"({"sources":"Sources","name":7})")));
    auto labels =
        doc_labels_from_json(json::parse(R"({"sources":"Quellen","name":"Kurzbericht"})"));
    ASSERT_TRUE(labels);
    EXPECT_EQ(labels->sources, "Quellen");
    EXPECT_TRUE(labels->within_limits());
    // The limit counts characters, not bytes.
    EXPECT_TRUE((DocLabels{std::string(50, 'a'), std::string(100, 'b')}.within_limits()));
    // Each of these characters takes two bytes in UTF-8, so 100 of them fill 200 bytes and still
    // pass. One more "x" makes 101 characters and fails.
    std::string hundred_e;
    for (int i = 0; i < 100; ++i) hundred_e += "\u00e9";
    EXPECT_TRUE((DocLabels{hundred_e, "n"}.within_limits()));
    EXPECT_FALSE((DocLabels{hundred_e + "x", "n"}.within_limits()));
    EXPECT_FALSE((DocLabels{"s", std::string(101, 'n')}.within_limits()));
}

TEST(DocPhase, Words) {
    EXPECT_EQ(doc_phase_word(DocPhase::Writing), "writing");
    EXPECT_EQ(doc_phase_word(DocPhase::Done), "done");
    EXPECT_EQ(doc_phase_word(DocPhase::Failed), "failed");
    EXPECT_EQ(doc_phase_word(DocPhase::Cancelled), "cancelled");
}

}  // namespace
}  // namespace fennu::docs
