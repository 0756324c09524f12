/*
 * Pins down how html_to_text turns markup into plain text, through tables of snippets paired with
 * the exact text expected. The tests take block structure, hidden content, tag endings, character
 * references and empty results in turn, and pass their tables to one shared loop. Many inputs are
 * malformed on purpose, so the expected texts also fix how broken markup is recovered.
 */
#include <gtest/gtest.h>

#include <string>

#include "ingest/html_text.hpp"

namespace fennu::core {
namespace {

struct Case {
    const char* html;
    const char* text;
};

// A mismatch prints the HTML that caused it and the loop goes on, so one run reports every failing
// row of a table.
void expect_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html).view(), c.text) << c.html;
}

// Neighbouring block tags give a single line break, not one for the end and one for the start. An
// inline tag leaves a space ("bold text"), and a line break in the source survives while the
// blanks around it are folded.
TEST(HtmlToText, Structure) {
    expect_cases({
        {"<HTML><HEAD><TITLE>Plan &amp; budget</TITLE><STYLE>p{}</STYLE></HEAD>"
         "<BODY><P>First</P><P>Second</P></BODY></HTML>",
         "Plan & budget\nFirst\nSecond"},
        {"<b>bold</b>text", "bold text"},
        {"<p>a</p><p>b</p>", "a\nb"},
        {"one<br>two<BR/>three", "one\ntwo\nthree"},
        {"<div>  lots   of \t space\r\n here </div>", "lots of space\nhere"},
        {"<ul><li>x</li><li>y</li></ul>", "x\ny"},
        // A title outside the head is ordinary text that ends its line.
        {"<title>Alone</title>after", "Alone\nafter"},
        {"<!DOCTYPE html><p>doc</p>", "doc"},
        {"<>empty name</>", "empty name"},
        {"<//p>x", "x"},
    });
}

// Hidden elements are matched by whole name without regard to letter case, and one that is not
// closed swallows the rest of the input. Unlike a tag, a comment leaves no space behind: "a", a
// comment and "c" give "ac". The short form in "a<!-->b" is already a complete comment.
TEST(HtmlToText, HiddenContentAndComments) {
    expect_cases({
        {"<head><meta charset=utf-8></head><p>body</p>", "body"},
        {"<p>before</p><script>var a = '<p>no</p>';</script><p>after</p>", "before\nafter"},
        {"<p>kept</p><script>everything after is lost<p>gone</p>", "kept"},
        {"<svg><text>drawn</text></svg>visible", "visible"},
        {"<NoScript>enable js</NOSCRIPT>shown", "shown"},
        {"<template><p>t</p></template>x", "x"},
        {"a<!-- hidden <p>b</p> -->c", "ac"},
        {"a<!-->b", "ab"},
        {"a<!-- never closed", "a"},
        // "scripts" is not "script": its content stays.
        {"<scripts>x</scripts>", "x"},
    });
}

// A bare "<" opens a tag that runs to the next ">", so "a < b and c > d" loses its middle and
// gives "a d". A ">" inside quotes does not end the tag, and the other kind of quote inside a
// quoted value does not close it. A tag still open at the end of input is dropped.
TEST(HtmlToText, TagEnds) {
    expect_cases({
        {"a < b and c > d", "a d"},
        {"<a title='x>y'>link</a>", "link"},
        {"<a title=\"x>y\">link</a>", "link"},
        {"<a title=\"it's\">ok</a>", "ok"},
        {"text<p class=\"never closed", "text"},
        {"x<", "x"},
    });
}

// Whatever cannot be decoded stays as written, including unknown names, "&LT;" in capitals,
// surrogates and values past U+10FFFF. Decoding is done once, so "&amp;amp;" stops at "&amp;". For
// the length rule, eight digits put the ";" at offset 10 from the "&" and decode to "A", while
// nine put it at 11 and stay as text.
TEST(HtmlToText, CharacterReferences) {
    expect_cases({
        {"&nbsp;&nbsp;x", "x"},
        {"&copy; 2024", "\u00a9 2024"},
        {"&#233;t&#xE9;", "\u00e9t\u00e9"},
        {"&#X41;&#x+42;&#+67;", "ABC"},
        {"&lt;tag&gt; &quot;q&quot; &apos;s&apos;", "<tag> \"q\" 's'"},
        {"&ndash;&mdash;&lsquo;&rsquo;&ldquo;&rdquo;&hellip;&eacute;",
         "\u2013\u2014\u2018\u2019\u201c\u201d\u2026\u00e9"},
        {"&#0;&#128;&#127;&#8;", "&#0;&#128;&#127;&#8;"},
        {"&#133;&#160;x", "x"},  // U+0085 and U+00A0 decode, then fold away as white space
        {"&#xD800;&#x110000;", "&#xD800;&#x110000;"},
        {"&bogus; &LT; & b", "&bogus; &LT; & b"},
        {"&#; &#x; &#+; &#12a;", "&#; &#x; &#+; &#12a;"},
        // The ";" must come within ten bytes of the "&".
        {"&#000000065;", "&#000000065;"},
        {"&#00000065;", "A"},
        {"&amp;amp;", "&amp;"},
        {"AT&T;", "AT&T;"},
    });
}

// Line breaks are written between pieces of text, so block tags with nothing in them give an empty
// string and not a lone newline.
TEST(HtmlToText, NothingButMarkupOrSpace) {
    expect_cases({{"", ""},
                  {"   \n\t ", ""},
                  {"<div><p></p><br></div>", ""},
                  {"<head><title></title></head>", ""}});
}

}  // namespace
}  // namespace fennu::core
