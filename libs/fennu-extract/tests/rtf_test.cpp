/*
 * Feeds RTF strings to extract_text and compares the plain UTF-8 text that comes back. A table
 * pairs short inputs with their exact expected text, and two further tests probe the refusals, the
 * deepest nesting accepted and the cut at kTextLimit. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "document_text.hpp"

namespace fennu::extract {
namespace {

using platform::DocumentKind;

TEST(RtfText, VisibleTextOfTheTokenizer) {
    struct Case {
        const char* name;
        std::string rtf;
        std::string expected;
    };
    const Case cases[] = {
        {"paragraphs", R"({\rtf1\ansi hello\par world})", "hello\nworld"},
        {"font table skipped", R"({\rtf1{\fonttbl{\f0 Times;}{\f1 Arial;}}text})", "text"},
        {"destination word only at group start", R"({\rtf1{\b\fonttbl bold}})", "bold"},
        {"starred destination dropped", R"({\rtf1{\*\unknowndest hidden {nested}}after})", "after"},
        {"unicode escape swallows its fallback", R"({\rtf1 caf\u233e!})", "caf\u00e9!"},
        {"uc 0 keeps the fallback", R"({\rtf1\uc0 caf\u233 e})", "caf\u00e9e"},
        {"surrogate escape writes nothing", R"({\rtf1 a\u-10179?b})", "ab"},
        {"negative escape is taken plus 65536", R"({\rtf1 \u-4064?})", "\uf020"},
        {"hex escape swallowed as fallback", R"({\rtf1 \u8364\'80 z})", "\u20ac z"},
        {"uc is scoped to its group", R"({\rtf1{\uc2 \u233 ab}\u233 cd})", "\u00e9\u00e9d"},
        {"code page 1252 by default", R"({\rtf1 \'e9\'80\'81\'9f})", "\u00e9\u20ac\u0178"},
        {"other code page drops high bytes", R"({\rtf1\ansi\ansicpg1251 \'e9x})", "x"},
        {"mac drops high bytes", "{\\rtf1\\mac \\'e9z\xe9}", "z"},
        {"raw high bytes decoded", "{\\rtf1 caf\xe9}", "caf\u00e9"},
        {"malformed hex writes nothing", R"({\rtf1 a\'zzb})", "ab"},
        {"tabs and cells", R"({\rtf1 a\tab b\cell c})", "a\tb\tc"},
        {"rows, lines, sections and pages", R"({\rtf1 a\row b\line c\sect d\page e})",
         "a\nb\nc\nd\ne"},
        {"escaped characters", R"({\rtf1 \{x\}\\\~\_})", "{x}\\\u00a0-"},
        {"typography",
         R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote\emspace x})",
         "\u2014\u2013\u2022\u2018\u2019\u201c\u201d x"},
        {"line ends are not text", "{\\rtf1 a\r\nb\\\nc}", "ab\nc"},
        {"bytes after the outer group ignored", R"({\rtf1 in}after)", "in"},
        {"missing closing braces keep the text", R"({\rtf1 abc{\b def)", "abcdef"},
        {"control bytes write nothing",
         "{\\rtf1 a\x01\x1f"
         "b}",
         "ab"},
        {"parameters end at eleven characters", R"({\rtf1\fs123456789012 x})", "2 x"},
        {"field instructions dropped, result kept",
         R"({\rtf1{\field{\*\fldinst HYPERLINK "x"}{\fldrslt shown}}})", "shown"},
    };
    for (const Case& c : cases) {
        auto text = extract_text(DocumentKind::Rtf, c.rtf);
        ASSERT_TRUE(text.ok()) << c.name;
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

TEST(RtfText, RefusesWhatIsNotRtfAndDeepNesting) {
    // Each string ends or strays before a full {\rtf opening, so even the plain word must be
    // refused rather than returned as text.
    for (std::string bad : {"", "{\\rt", "hello", "{\\rtx"})
        EXPECT_FALSE(extract_text(DocumentKind::Rtf, bad).ok()) << bad;

    auto nested = [](int depth) {
        std::string rtf = "{\\rtf1 ";
        // The opening group is already level one, so this loop adds depth - 1 braces while the
        // closing loop writes depth of them.
        for (int i = 1; i < depth; ++i) rtf += "{";
        rtf += "deep";
        for (int i = 0; i < depth; ++i) rtf += "}";
        return rtf;
    };
    auto ok = extract_text(DocumentKind::Rtf, nested(512));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "deep");
    // One level past 512 must fail, and with a failure that callers can tell from a text that is
    // too large.
    auto too_deep = extract_text(DocumentKind::Rtf, nested(513));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_FALSE(too_deep.failure().is_too_large());
}

TEST(RtfText, LongTextStopsAtTheLimit) {
    std::string rtf = "{\\rtf1 ";
    // Each escape becomes two UTF-8 bytes, so the full text would run past the limit by 4096
    // bytes. The last check shows that the cut leaves a whole character at the end.
    for (std::size_t i = 0; i < (kTextLimit + 4096) / 2; ++i) rtf += "\\'e9";
    rtf += "}";
    auto text = extract_text(DocumentKind::Rtf, rtf);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), kTextLimit);
    EXPECT_TRUE(text->ends_with("\u00e9"));
}

}  // namespace
}  // namespace fennu::extract
