/*
 * Checks the caller's side of the helper: how jobs are started, bounded and timed, and how their
 * output is turned into text, photo facts, media details, JPEGs and frames. Most process tests use
 * the fake helper, for which the job's input is itself a script, so bytes_of("text ok") makes the
 * helper answer "ok". Size limits come in two kinds, one on input that is refused before any
 * process starts and one on output, where document text is cut but other results fail. The parsers
 * for the wire formats are also tested directly, without a process.
 */
#include "fennu/extract/jobs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fennu/base/log.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/work_folders.hpp"

namespace fennu::extract {
namespace {

using namespace std::chrono_literals;
using core::MediaInfo;
using core::PhotoInfo;
using Kind = HelperError::Kind;
using platform::DocumentKind;

const ExtractHelper kFake{.path = FENNU_FAKE_HELPER};

// The span only borrows: a temporary string is good until the end of the full expression, and
// anything used in a later statement needs a named string or a literal.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A script for the fake helper, padded with NUL bytes to `size`.
std::string padded(std::string script, std::size_t size) {
    // The fake stops at the first NUL, so the padding changes the input's size but not the script.
    // A `size` below the script's length would cut the script.
    script.resize(size, '\0');
    return script;
}

class JobsTest : public ::testing::Test {
  protected:
    void SetUp() override { temp_base_.emplace(base_.path()); }
    // The override is dropped while the directory it was made from still exists.
    void TearDown() override { temp_base_.reset(); }
    base::testing::TempDir base_;
    std::optional<base::testing::ScopedTempBase> temp_base_;
};

TEST_F(JobsTest, DocumentInputCapIsInclusive) {
    auto extractor = helper_document_extractor(kFake);
    // Input of exactly the cap is delivered and run.
    auto at = extractor->extract_document_text(DocumentKind::Pdf,
                                               bytes_of(padded("text ok", kDocumentInputCap)));
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(*at, "ok");
    // A helper that cannot start would fail otherwise: the refusal comes first.
    auto missing = helper_document_extractor({.path = base_.path() / "missing"});
    auto over = missing->extract_document_text(DocumentKind::Pdf,
                                               bytes_of(padded("", kDocumentInputCap + 1)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::TooLarge);
}

TEST_F(JobsTest, DocumentTextIsCutAtACharacterBoundary) {
    auto extractor = helper_document_extractor(kFake);
    // The two-byte character starts at the last allowed byte: 10,485,759 + 2 is one over
    // 10,485,760. It is dropped whole, and the final "out 1" must not slip into the free byte, so
    // the size stays 10,485,759.
    auto cut = extractor->extract_document_text(DocumentKind::Docx,
                                                bytes_of("out 10485759\ntext \xC3\xA9\nout 1"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 10'485'759u);
    auto whole = extractor->extract_document_text(DocumentKind::Docx, bytes_of("out 10485760"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 10'485'760u);
    // An invalid byte becomes U+FFFD and the text around it stays. The literal is split because
    // `b` would otherwise be read as part of the \xFF escape.
    auto lossy = extractor->extract_document_text(DocumentKind::Rtf, bytes_of("text a\xFF"
                                                                              "b"));
    ASSERT_TRUE(lossy);
    EXPECT_EQ(*lossy,
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(JobsTest, RealHelperReadsADocument) {
    auto extractor = helper_document_extractor({.path = FENNU_EXTRACT_PATH});
    auto text =
        extractor->extract_document_text(DocumentKind::Rtf, bytes_of("{\\rtf1\\ansi hello there}"));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("hello there"), std::string::npos) << *text;
    // Input that is not a zip reaches the caller as Damaged, not as a failure to run the helper.
    auto damaged = extractor->extract_document_text(DocumentKind::Docx, bytes_of("not a zip"));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, Kind::Damaged);
}

TEST_F(JobsTest, MissingHelperGivesTheNullSetsWithAWarning) {
    auto sink = std::make_shared<base::log::MemorySink>();
    // Held in an optional so that capturing can end before the checks, which keeps later log lines
    // out of the sink.
    std::optional<base::log::SinkScope> captured(std::in_place, sink);
    const auto missing = existing_helper(base_.path() / "fennu-extract");
    // Without a helper, both factories still return usable objects: each logs one warning here,
    // then answers Unsupported, or no facts for a photo, instead of failing to start a process.
    auto extractor = document_extractor(missing);
    auto prober = media_prober(missing);
    captured.reset();

    EXPECT_TRUE(sink->contains("document helper not found; PDF and Word import disabled"));
    EXPECT_TRUE(sink->contains("document helper not found; media is kept without details"));
    for (const auto& line : sink->lines()) EXPECT_EQ(line.target, "fennu_extract::documents");
    auto text = extractor->extract_document_text(DocumentKind::Pdf, bytes_of("x"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, Kind::Unsupported);
    EXPECT_EQ(extractor->read_photo_info(bytes_of("x")), std::nullopt);
    SpanReader input(bytes_of("x"));
    auto media = prober->probe_media(input, 1);
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().kind, Kind::Unsupported);
}

TEST_F(JobsTest, PhotoFactsFromTheHelper) {
    auto extractor = helper_document_extractor(kFake);
    EXPECT_EQ(extractor->read_photo_info(bytes_of("text {\"takenAt\":5,\"lat\":1.5,\"lon\":-2}")),
              (PhotoInfo{5, core::PhotoLocation{1.5, -2.0}}));
    // The output "{}" would be valid on its own; the failing exit status discards it.
    EXPECT_EQ(extractor->read_photo_info(bytes_of("text {}\nexit 2")), std::nullopt);
    EXPECT_EQ(extractor->read_photo_info(bytes_of("out 513")), std::nullopt);
}

TEST(PhotoWireTest, AcceptanceRules) {
    struct Case {
        std::string_view json;
        std::optional<PhotoInfo> expected;
    };
    const core::PhotoLocation here{10, 20};
    // Two outcomes are kept apart. A well-formed value outside its range is dropped and the rest
    // stays, while a wrong shape rejects the whole answer: unknown or repeated keys, a fraction or
    // string for a number, trailing text. The time range includes its lower bound and excludes its
    // upper one. Latitude and longitude stand or fall together, so a latitude of 91 also loses the
    // longitude. The array form goes by position and needs all three values.
    const Case cases[] = {
        {R"({"takenAt":-2208988800000})", PhotoInfo{-2'208'988'800'000, {}}},
        {R"({"takenAt":-2208988800001})", PhotoInfo{}},
        {R"({"takenAt":4133980800000})", PhotoInfo{}},
        {R"({"takenAt":4133980799999})", PhotoInfo{4'133'980'799'999, {}}},
        {R"({"takenAt":7,"lat":91,"lon":20})", PhotoInfo{7, {}}},
        {R"({"lat":10})", PhotoInfo{}},
        {R"({"lat":10,"lon":20})", PhotoInfo{{}, here}},
        {R"({"lat":10,"lon":-180.0})", PhotoInfo{{}, core::PhotoLocation{10.0, -180.0}}},
        {R"( {"takenAt":null,"lat":null} )", PhotoInfo{}},
        {R"({})", PhotoInfo{}},
        {R"([7,10,20])", PhotoInfo{7, here}},
        {R"({"takenAt":7,"other":1})", std::nullopt},
        {R"({"takenAt":7,"takenAt":8})", std::nullopt},
        {R"({"takenAt":7.5})", std::nullopt},
        {R"({"lat":"10","lon":20})", std::nullopt},
        {R"({"takenAt":18446744073709551615})", std::nullopt},
        {R"({} x)", std::nullopt},
        {R"([7,10])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"takenAt":)", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_photo_wire(c.json), c.expected) << c.json;
}

TEST(MediaWireTest, ReadsAndCleansTheReport) {
    const std::string title600(600, 'a');
    std::string sounds = "[";
    // One sound more than the 2,000 that are kept; the surplus is cut off and the report is still
    // accepted.
    for (int i = 0; i < 2001; ++i)
        sounds += std::string(i ? "," : "") + R"({"label":"dog","start_ms":1,"end_ms":2})";
    sounds += "]";
    const std::string report =
        R"({"duration_ms":1000,"title":")" + title600 +
        R"(","artist":"  \u0007  ","album":"A\u0085lbum","has_video":false,"has_audio":true,"sounds":[)"
        R"({"label":"dog_bark!","start_ms":0,"end_ms":5},)"
        R"({"label":"!!!","start_ms":0,"end_ms":5},)"
        R"({"label":"cat","start_ms":6,"end_ms":5}]})";
    auto info = parse_media_wire(report);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->duration_ms, 1000u);
    EXPECT_EQ(info->title, std::string(500, 'a'));
    EXPECT_EQ(info->artist, std::nullopt);
    EXPECT_EQ(info->album, "Album");
    EXPECT_TRUE(info->has_audio);
    EXPECT_FALSE(info->has_video);
    // Of three sounds one survives: "dog_bark!" is reduced to "dogbark", "!!!" has nothing left,
    // and the cat ends at 5 before it starts at 6.
    ASSERT_EQ(info->sounds.size(), 1u);
    EXPECT_EQ(info->sounds[0], (core::SpeechSegment{0, 5, "dogbark"}));

    auto many = parse_media_wire(R"({"has_video":true,"has_audio":false,"sounds":)" + sounds + "}");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->sounds.size(), 2000u);
    // In the array form the title is the second value, and the sounds may be left out.
    auto array = parse_media_wire(R"([null,"t",null,null,true,false])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->title, "t");

    // Both flags are required, and an error of shape fails the whole report. A sound without an
    // end time is such an error, unlike the backward one above, which is merely dropped.
    for (const std::string_view bad : {
             R"({"has_video":true})",
             R"({"has_video":true,"has_audio":false,"extra":1})",
             R"({"has_video":true,"has_audio":false,"has_audio":false})",
             R"({"duration_ms":-1,"has_video":true,"has_audio":false})",
             R"({"has_video":true,"has_audio":false,"sounds":[{"label":"a","start_ms":1}]})",
             R"({"has_video":1,"has_audio":false})",
             "not json",
         }) {
        auto failed = parse_media_wire(bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().kind, Kind::Damaged);
    }
}

TEST_F(JobsTest, MediaProbeLimits) {
    auto prober = helper_media_prober(kFake);
    SpanReader report(bytes_of(R"(text {"duration_ms":1000,"has_video":false,"has_audio":true})"));
    auto info = prober->probe_media(report, 100);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->duration_ms, 1000u);

    // A named string, because the reader is used in the next statement. A report over the cap
    // fails instead of being cut, since cut JSON could not be parsed.
    const std::string script = "out " + std::to_string(kMediaReportCap + 1);
    SpanReader over(bytes_of(script));
    auto too_long = prober->probe_media(over, 100);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, Kind::TooLarge);

    // Only the declared size is too big; the reader is empty and the helper does not exist, so
    // TooLarge shows that the size is judged first.
    SpanReader unused(bytes_of(""));
    auto too_big = helper_media_prober({.path = base_.path() / "missing"})
                       ->probe_media(unused, kMediaInputCap + 1);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, Kind::TooLarge);

    // The time limit grows in whole seconds: one byte short of 100 MiB gives 61 s, and the full
    // 100 MiB gives 62 s.
    EXPECT_EQ(media_timeout(104'857'599), 61s);
    EXPECT_EQ(media_timeout(104'857'600), 62s);
    EXPECT_EQ(frames_timeout(20'971'520), 181s);
}

TEST_F(JobsTest, ImageOutputMustBeAJpeg) {
    auto jpeg = run_image_mode(kFake, "image-thumbnail", bytes_of("text \xFF\xD8\xFF\xE0"), 100);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->size(), 4u);
    // Two bytes of the JPEG start are not enough to be accepted.
    auto short_one = run_image_mode(kFake, "image-jpeg", bytes_of("text \xFF\xD8"), 100);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().kind, Kind::Damaged);
    // The 101 bytes are not a JPEG either, but the limit of 100 decides the error.
    auto capped = run_image_mode(kFake, "image-jpeg", bytes_of("out 101"), 100);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, Kind::TooLarge);
}

// Builds a record of time, length and data, with both numbers little-endian. The length is passed
// separately so that a test can make it disagree with the data. frame(10'000, "j", 1) takes 8 + 4
// + 1 = 13 bytes and starts with 10 27.
std::string frame(uint64_t time, std::string_view data, uint32_t length) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((time >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    return out + std::string(data);
}

TEST(FrameRecordsTest, StrictRecords) {
    std::string full;
    // 360 records is the most that is accepted; the last has the time 359 * 10,000 = 3,590,000 ms.
    for (uint64_t i = 0; i < 360; ++i) full += frame(i * 10'000, "j", 1);
    auto parsed = parse_frame_records(bytes_of(full));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 360u);
    EXPECT_EQ((*parsed)[359].time_ms, 3'590'000u);
    EXPECT_EQ((*parsed)[359].bytes.view(), "j");
    EXPECT_TRUE(parse_frame_records({})->empty());

    // One bad record fails the whole list, even after good ones. The cases are a 361st record, an
    // empty frame, a tail too short for the 12-byte header, a length beyond the data, and a length
    // one over 4 MiB.
    for (const std::string& bad :
         {full + frame(1, "j", 1), frame(0, "", 0), frame(0, "ab", 2) + "short", frame(0, "ab", 3),
          frame(0, "", 4'194'305)}) {
        auto failed = parse_frame_records(bytes_of(bad));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, Kind::Damaged);
    }
}

TEST(TextLinesTest, KeepsEveryPiece) {
    // Text is split at each line feed, so a final one leaves an empty last piece. A carriage
    // return stays in its line, and only empty input gives no lines at all.
    EXPECT_EQ(helper_text_lines(bytes_of("a\nb\n")), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(helper_text_lines(bytes_of("a\r\n\xFF")),
              (std::vector<std::string>{"a\r", "\xEF\xBF\xBD"}));
    EXPECT_TRUE(helper_text_lines({}).empty());
}

}  // namespace
}  // namespace fennu::extract
