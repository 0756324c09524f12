/*
 * Checks how text is drawn from iWork packages, from the choice of zip entries down to single
 * varints. The helpers build test data from the inside out: strings become a message payload,
 * stream_of puts an archive info before the payloads, iwa compresses the stream into a chunk and
 * make_zip packs the entries. Most rules are then checked through extract_text, while the last
 * test hands uncompressed streams straight to the wire walker.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_text.hpp"
#include "iwa_writer.hpp"
#include "iwork_wire.hpp"
#include "zip_writer.hpp"

namespace fennu::extract {
namespace {

using platform::DocumentKind;
using testing::make_zip;
using testing::ZipEntry;

using testing::bytes_field;
using testing::iwa;
using testing::varint;
using testing::varint_field;

struct Message {
    std::uint64_t type;
    std::string payload;
};

// One archive info announcing the messages, then their payloads.
std::string stream_of(const std::vector<Message>& messages) {
    std::string info = varint_field(1, 42);  // identifier, not used
    std::string payloads;
    for (const Message& m : messages) {
        // The walker finds payload borders by these lengths alone, so entries and payloads must
        // keep the same order. A storage of "one" takes 2 + 5 + 5 = 12 bytes, hence a length field
        // of 12.
        info += bytes_field(
            2, varint_field(1, m.type) + varint_field(2, 1) + varint_field(3, m.payload.size()));
        payloads += m.payload;
    }
    return varint(info.size()) + info + payloads;
}

Message text_storage(const std::vector<std::string>& strings) {
    // The tag 0x15 is 2 << 3 | 5, field 2 with four fixed bytes. Both leading fields have to be
    // skipped correctly to reach the text in field 3.
    std::string payload = varint_field(1, 7) + "\x15\x01\x02\x03\x04";  // a varint and a fixed32
    for (const std::string& s : strings) payload += bytes_field(3, s);
    return {kTextStorageType, payload};
}

Message string_list(const std::vector<std::string>& strings) {
    std::string payload;
    // Strings sit one level deeper than in a text storage: "A" is encoded as 1a 03 1a 01 41.
    for (const std::string& s : strings) payload += bytes_field(3, bytes_field(3, s));
    return {kStringListType, payload};
}

std::string words_iwa(const std::string& word) {
    return iwa(stream_of({text_storage({word})}));
}

std::string text_of(const std::vector<ZipEntry>& entries) {
    auto text = extract_text(DocumentKind::Pages, make_zip(entries));
    // The marker keeps a failed extraction apart from a successful one without text.
    if (!text) return "<failed>";
    return *text;
}

TEST(IworkText, EntriesInDocumentThenNameOrder) {
    // The zip order is deliberately not the expected order. Document comes first and the rest
    // follow by name, while master slides, metadata, entries outside Index/ and messages of type
    // 2002 add nothing. Document holds two archive infos in one stream, and both are read.
    const std::vector<ZipEntry> entries = {
        {"Index/Tables/DataList.iwa", iwa(stream_of({string_list({"A", "B"})}))},
        {"Index/MasterSlide-1.iwa", words_iwa("master")},
        {"Index/Metadata.iwa", words_iwa("metadata")},
        {"Index/Document.iwa",
         iwa(stream_of({text_storage({"first", "second"}), {2002, bytes_field(3, "other type")}}) +
             stream_of({text_storage({"third"})}))},
        {"Index/CalculationEngine.iwa", words_iwa("calc")},
        {"Data/image.iwa", words_iwa("not under Index")},
    };
    EXPECT_EQ(text_of(entries), "first\nsecond\nthird\ncalc\nA\nB\n");
}

TEST(IworkText, DamagedEntriesContributeNothing) {
    std::string short_block;  // declares 100 bytes, holds a literal of 99
    short_block += static_cast<char>(100);
    // In Snappy, a literal tag of 60 means that the length minus one is in the next byte, so 98
    // stands for 99 bytes.
    short_block += static_cast<char>(60 << 2);
    short_block += static_cast<char>(98);
    short_block += std::string(99, 'x');
    // A damaged entry is dropped whole, even when a good chunk precedes the stray bytes as in A,
    // and its neighbours still count. In F, spaces and U+FFFC are trimmed from both ends, and a
    // string of blanks gives no line.
    const std::vector<ZipEntry> entries = {
        {"Index/Document.iwa", words_iwa("kept")},
        {"Index/A.iwa", words_iwa("stray bytes") + std::string("\x00\x01", 2)},
        {"Index/B.iwa", "\x01" + words_iwa("bad header").substr(1)},
        {"Index/C.iwa", testing::iwa_chunk(short_block)},
        {"Index/D.iwa", ""},
        {"Index/E.iwa", iwa("\xff\xff\xff")},  // a message stream that ends at once
        {"Index/F.iwa", words_iwa("  \xef\xbf\xbc also kept \xef\xbf\xbc  ") + words_iwa("   ")},
        {"Index/G.iwa", words_iwa("bad \xff utf-8")},
    };
    EXPECT_EQ(text_of(entries), "kept\nalso kept\n");
    // Damage inside the required entry is still a success with empty text; only its absence is a
    // failure.
    EXPECT_EQ(text_of({{"Index/Document.iwa", "\x01\x02"}}), "");
}

TEST(IworkText, RequiresTheDocumentEntryAndBoundsEntries) {
    EXPECT_FALSE(
        extract_text(DocumentKind::Key, make_zip({{"Index/Other.iwa", words_iwa("x")}})).ok());
    EXPECT_FALSE(extract_text(DocumentKind::Numbers, "not a zip").ok());

    std::vector<ZipEntry> entries = {{"Index/Document.iwa", words_iwa("x")}};
    // Together with Document this makes exactly 5,000 entries, which is accepted; one more is too
    // large.
    for (int i = 0; i < 4999; ++i)
        entries.push_back({"Index/T" + std::to_string(i) + ".iwa", "", false});
    EXPECT_EQ(text_of(entries), "x\n");
    entries.push_back({"Index/last.iwa", "", false});
    auto text = extract_text(DocumentKind::Numbers, make_zip(entries));
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.failure().is_too_large());
}

TEST(IworkText, WireWalkerStopsAtMalformedFields) {
    std::string text;
    // A payload length past the end ends the walk; the text found before stays.
    std::string stream = stream_of({text_storage({"one"})});
    // Announces 1,000 bytes where only the six of the "lost" field follow.
    std::string info = bytes_field(2, varint_field(1, kTextStorageType) + varint_field(3, 1000));
    stream += varint(info.size()) + info + bytes_field(3, "lost");
    EXPECT_TRUE(walk_iwa_messages(stream, text));
    EXPECT_EQ(text, "one\n");

    // Wire type 3 inside a payload stops that payload's walk.
    text.clear();
    EXPECT_TRUE(walk_iwa_messages(
        stream_of({{kTextStorageType,
                    bytes_field(3, "before") + varint(3 << 3 | 3) + bytes_field(3, "after")}}),
        text));
    EXPECT_EQ(text, "before\n");

    std::size_t pos = 0;
    // A 64-bit varint has at most ten bytes, so eleven continuation bytes are refused. Nine bytes
    // of 0xff give 63 bits, and the final 0x01 below supplies the last one.
    EXPECT_FALSE(read_varint(std::string(11, '\x80'), pos).has_value());
    pos = 0;
    EXPECT_EQ(read_varint("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", pos), UINT64_MAX);
}

}  // namespace
}  // namespace fennu::extract
