/*
 * Checks the picture modes and the reading of photo facts. Sample pictures are drawn by an
 * external tool, tagged with exiv2 or assembled byte by byte, and then passed either to run_mode,
 * which works in process, or to run_helper, which starts the executable. The resulting JPEGs are
 * decoded with libvips to compare size and pixels, and the date and position functions are also
 * called directly with edge values. Several tests run both paths, because the executable makes
 * some thumbnails by its own route.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>
#include <random>
#include <string>
#include <vector>

#include "photo_facts.hpp"
#include "pictures.hpp"
#include "test_files.hpp"

namespace fennu::extract {
namespace {

using testing::TempDir;

struct Decoded {
    int width = 0;
    int height = 0;
    vips::VImage image;
};

// libvips does not copy the buffer and may read pixels only when they are asked for, so the string
// passed in must outlive the returned Decoded. Bytes it cannot recognise raise an exception, which
// fails the test.
Decoded decode(const std::string& jpeg) {
    start_vips();
    vips::VImage image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    return {image.width(), image.height(), image};
}

// Tags written with exiv2, as a camera would.
std::string with_exif(const std::string& jpeg,
                      const std::vector<std::pair<std::string, std::string>>& tags) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                           static_cast<long>(jpeg.size()));
    // Loads what the file already holds, so the new tags are added to it rather than replacing it.
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    for (const auto& [key, value] : tags) exif[key] = value;
    // Changes the image's own in-memory copy; the string passed in keeps its bytes, so one base
    // picture can be tagged several times.
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    // Back to the start, so that the read below covers the whole file.
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(buf.pData_),
                       static_cast<std::size_t>(buf.size_));
}

// Both modes fit the picture into a square and keep its proportions: 3000 * 2048 / 4000 = 1536 and
// 3000 * 192 / 4000 = 144.
TEST(Images, BoundedJpegAndThumbnailOfALargePhoto) {
    TempDir dir;
    const std::string photo =
        testing::drawn_picture(dir, "photo.jpg", {"-size", "4000x3000", "gradient:red-blue"});
    struct Case {
        const char* mode;
        int width, height;
    };
    for (const Case& c : {Case{"image-jpeg", 2048, 1536}, Case{"image-thumbnail", 192, 144}}) {
        const auto run = testing::run_mode({c.mode}, photo);
        ASSERT_EQ(run.status, 0) << c.mode;
        // The first three bytes of a JPEG file.
        ASSERT_TRUE(run.output.starts_with("\xff\xd8\xff")) << c.mode;
        const Decoded out = decode(run.output);
        EXPECT_EQ(out.width, c.width) << c.mode;
        EXPECT_EQ(out.height, c.height) << c.mode;
    }
    // Small pictures are not enlarged; PNG with alpha becomes a JPEG too.
    const std::string small =
        testing::drawn_picture(dir, "small.png", {"-size", "100x40", "xc:rgba(0,0,255,0.5)"});
    const auto run = testing::run_mode({"image-jpeg"}, small);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(decode(run.output).width, 100);
}

TEST(Images, RotatedPhotoComesOutUpright) {
    TempDir dir;
    // Stored 300x200, left half red, right half blue; orientation 6 turns it clockwise.
    const std::string stored =
        with_exif(testing::drawn_picture(
                      dir, "stored.jpg",
                      {"-size", "150x200", "xc:red", "-size", "150x200", "xc:blue", "+append"}),
                  {{"Exif.Image.Orientation", "6"}});
    // In process (the full helper's path) and through the executable (its own quick path).
    for (const bool executable : {false, true}) {
        const auto run = executable ? testing::run_helper({"image-thumbnail"}, stored)
                                    : testing::run_mode({"image-thumbnail"}, stored);
        ASSERT_EQ(run.status, 0) << executable;
        const Decoded out = decode(run.output);
        // Upright, the photo is 200x300. Fitting its height into 192 gives a width of 200 * 192 /
        // 300 = 128. Swapped numbers would mean the orientation was ignored.
        EXPECT_EQ(out.width, 128) << executable;
        EXPECT_EQ(out.height, 192) << executable;
        // After a clockwise turn the stored left (red) is on top.
        const std::vector<double> top = out.image.getpoint(64, 10);
        const std::vector<double> bottom = out.image.getpoint(64, 180);
        EXPECT_GT(top[0], 200) << executable;
        EXPECT_LT(top[2], 60) << executable;
        EXPECT_GT(bottom[2], 200) << executable;
        EXPECT_LT(bottom[0], 60) << executable;
    }
}

// The executable makes thumbnails of JPEG, PNG and WebP itself and hands every other picture to
// the full helper: either way the thumbnail is the full helper's, within rounding.
TEST(Images, ThumbnailsOfTheExecutableMatchTheFullHelpers) {
    TempDir dir;
    // The fixed seed makes the random plasma repeatable between runs.
    const std::vector<std::string> photo = {"-seed",          "3",     "-size", "1600x1200",
                                            "plasma:fractal", "-blur", "0x2"};
    // Appends options to the photo's arguments, so the variants differ only in encoding, colour or
    // depth.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = photo;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Half-transparent blue on the left and full transparency elsewhere, which shows whether both
    // paths flatten alpha onto the same background.
    const std::vector<std::string> half_clear = {"-size",
                                                 "300x200",
                                                 "xc:none",
                                                 "-fill",
                                                 "rgba(0,0,255,0.5)",
                                                 "-draw",
                                                 "rectangle 0,0 150,200"};
    // The expected size follows from a longest side of 192: the tall picture gets 90 * 192 / 1000
    // = 17.28, rounded to 17, and the 100x40 one keeps its size.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int width, height;
    } cases[] = {
        {"photo.jpg", with({"-quality", "90"}), 192, 144},
        {"grey.jpg", with({"-colorspace", "Gray"}), 192, 144},
        {"cmyk.jpg", with({"-colorspace", "CMYK"}), 192, 144},
        {"photo.png", with({}), 192, 144},
        {"clear.png", half_clear, 192, 128},
        {"deep.png", with({"-depth", "16"}), 192, 144},
        {"interlaced.png", with({"-interlace", "PNG"}), 192, 144},
        {"palette.png", with({"-colors", "16"}), 192, 144},
        {"grey.png", with({"-colorspace", "Gray"}), 192, 144},
        {"photo.webp", with({"-quality", "80"}), 192, 144},
        {"clear.webp", half_clear, 192, 128},
        {"photo.heic", with({"-quality", "80"}), 192, 144},
        {"photo.gif", with({}), 192, 144},
        {"tall.jpg", {"-size", "90x1000", "gradient:red-blue"}, 17, 192},
        {"small.png", {"-size", "100x40", "xc:rgba(0,0,255,0.5)"}, 100, 40},
    };
    // An ASSERT in here leaves only the lambda, so one failing picture does not keep the others
    // from being checked.
    auto check = [](const char* name, const std::string& bytes, int width, int height) {
        const auto quick = testing::run_helper({"image-thumbnail"}, bytes);
        const auto full = testing::run_mode({"image-thumbnail"}, bytes);
        ASSERT_EQ(quick.status, 0) << name;
        ASSERT_EQ(full.status, 0) << name;
        ASSERT_TRUE(quick.output.starts_with("\xff\xd8\xff")) << name;
        const Decoded a = decode(quick.output), b = decode(full.output);
        EXPECT_EQ(a.width, width) << name;
        EXPECT_EQ(a.height, height) << name;
        // Size and band count must agree before the two pictures can be subtracted pixel by pixel.
        ASSERT_EQ(a.width, b.width) << name;
        ASSERT_EQ(a.height, b.height) << name;
        ASSERT_EQ(a.image.bands(), b.image.bands()) << name;
        // The mean absolute difference over all pixels and bands, on a scale of 0 to 255.
        EXPECT_LT((a.image.cast(VIPS_FORMAT_FLOAT) - b.image.cast(VIPS_FORMAT_FLOAT)).abs().avg(),
                  4.0)
            << name;
    };
    for (const auto& c : cases)
        check(c.name, testing::drawn_picture(dir, c.name, c.args), c.width, c.height);
    // A HEIF picture with the small copy cameras store beside it, which the thumbnail starts from.
    const std::string with_copy = testing::path_in(dir, "stored-thumbnail.heic");
    // Needs photo.jpg in the directory, which the first case of the loop above has drawn. The
    // stored copy is limited to 320 pixels, still larger than the 192 of the thumbnail.
    ASSERT_TRUE(testing::run_tool({"heif-enc", "-q", "60", "-t", "320", "-o", with_copy,
                                   testing::path_in(dir, "photo.jpg")}));
    check("stored-thumbnail.heic", testing::read_file(with_copy), 192, 144);
}

// A black 1-bit PNG of the given size: a few kilobytes that decode to many pixels.
std::string png_of_size(std::uint32_t width, std::uint32_t height) {
    // Most significant byte first, as PNG stores numbers: 8001 becomes 00 00 1F 41.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The length counts the data alone, while the checksum covers the type and the data.
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
    };
    // After the size come bit depth 1 and colour type 0, greyscale. The explicit length keeps the
    // zero bytes, at which a plain literal would end.
    const std::string ihdr = be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
    // Each row is a filter byte followed by its pixels, eight to a byte and rounded up: 8001
    // pixels need 1001 bytes, so a row takes 1002. Zero means no filter and black.
    const std::string rows(static_cast<std::size_t>(height) * (1 + (width + 7) / 8), '\0');
    // Sized for the worst case, so compress cannot run out of room; it then stores the real length
    // in packed_size, and the rest is cut off.
    std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()));
    packed.resize(packed_size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
           chunk("IEND", "");
}

TEST(Images, RefusesWhatCannotBeAPictureAndDecompressionBombs) {
    for (const std::string& bad :
         {std::string("not a picture at all"), std::string(), png_of_size(8001, 8000)}) {
        for (const char* mode : {"image-jpeg", "image-thumbnail", "ocr"}) {
            const auto run = testing::run_mode({mode}, bad);
            // Status 2 with no output at all: a refused picture must not leave part of a result
            // behind.
            EXPECT_EQ(run.status, 2) << mode;
            EXPECT_EQ(run.output, "") << mode;
        }
    }
    // The limit lies at 64,000,000 pixels: 8000 by 8000 is still opened, and one more column,
    // 64,008,000 pixels, is not.
    EXPECT_TRUE(open_picture(png_of_size(8000, 8000)).ok());
    EXPECT_FALSE(open_picture(png_of_size(8001, 8000)).ok());
}

TEST(Images, ExecutableThumbnailRefusesWhatItCannotRead) {
    // The truncated headers are given with explicit lengths because they contain zero bytes. The
    // last input is one byte over 64 MiB and has a status of its own, 4, apart from the 2 for
    // unreadable pictures.
    const struct {
        const char* name;
        std::string input;
        int status;
    } cases[] = {
        {"no picture", "not a picture at all", 2},
        {"empty", "", 2},
        {"cut JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), 2},
        {"cut PNG", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10), 2},
        {"decompression bomb", png_of_size(8001, 8000), 2},
        {"over the cap", std::string(67'108'865, '\xff'), 4},
    };
    for (const auto& c : cases) {
        const auto run = testing::run_helper({"image-thumbnail"}, c.input);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.output, "") << c.name;
    }
}

TEST(PhotoFacts, ReadsDateAndPlaceFromExif) {
    TempDir dir;
    const std::string jpeg =
        testing::drawn_picture(dir, "plain.jpg", {"-size", "32x32", "xc:green"});
    // The latitude is stored as three fractions for degrees, minutes and seconds; here
    // 488584/10000 degrees alone give 48.8584.
    const std::string full =
        with_exif(jpeg, {
                            {"Exif.Photo.DateTimeOriginal", "2020:05:13 14:20:00"},
                            {"Exif.GPSInfo.GPSLatitude", "488584/10000 0/1 0/1"},
                            {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                            {"Exif.GPSInfo.GPSLongitude", "22945/10000 0/1 0/1"},
                            {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                        });
    auto run = testing::run_mode({"photo-info"}, full);
    EXPECT_EQ(run.status, 0);
    // Compared as a whole string, so the order of the keys and the number format are fixed too.
    // The date is read as UTC.
    EXPECT_EQ(run.output, R"({"takenAt":1589379600000,"lat":48.8584,"lon":2.2945})");

    // Degrees, minutes and seconds; south and west; a bad original date falls back.
    const std::string south =
        with_exif(jpeg, {
                            {"Exif.Photo.DateTimeOriginal", "2020-05-13 14:20:00"},
                            {"Exif.Photo.DateTimeDigitized", "2020:02:29 00:00:00"},
                            {"Exif.GPSInfo.GPSLatitude", "33/1 54/1 0/1"},
                            {"Exif.GPSInfo.GPSLatitudeRef", "S"},
                            {"Exif.GPSInfo.GPSLongitude", "151/1 12/1 0/1"},
                            {"Exif.GPSInfo.GPSLongitudeRef", "W"},
                        });
    // The dashes make the original date unreadable, so the digitized one, 29 February 2020, is
    // used. The position is 33 + 54/60 = 33.9 and 151 + 12/60 = 151.2, both negative for south and
    // west.
    const PhotoFacts facts = read_photo_facts(south);
    EXPECT_EQ(facts.taken_at, 1582934400000);
    ASSERT_TRUE(facts.position.has_value());
    EXPECT_NEAR(facts.position->lat, -33.9, 1e-9);
    EXPECT_NEAR(facts.position->lon, -151.2, 1e-9);

    std::string noise(4096, '\0');
    // Seeded, so the noise is the same on each run.
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    const std::string png =
        testing::drawn_picture(dir, "bare.png", {"-size", "8x8", "xc:white", "-strip"});
    // A file without facts is not an error in this mode: even noise and empty input give status 0
    // and an empty object, unlike the picture modes.
    for (const std::string& none : {png, noise, jpeg, std::string()}) {
        run = testing::run_mode({"photo-info"}, none);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "{}");
    }
}

TEST(PhotoFacts, ExifDateTimes) {
    // Trailing zero bytes and surrounding spaces are ignored, and so are a fraction and a zone
    // offset: 14:20:00.123+02:00 gives the same time as plain 14:20:00. Days are checked against
    // the calendar, and years 1899 and 2101 are refused. A leap second rolls over, so 2016:12:31
    // 23:59:60 is midnight on 1 January 2017.
    const struct {
        std::string text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2020:05:13 14:20:00", 1'589'379'600'000},
        {std::string("2020:05:13 14:20:00\0\0", 21), 1'589'379'600'000},
        {"  2020:05:13 14:20:00 ", 1'589'379'600'000},
        {"2020:05:13 14:20:00.123+02:00", 1'589'379'600'000},
        {"2020-05-13 14:20:00", std::nullopt},
        {"1899:12:31 23:59:59", std::nullopt},
        {"2101:01:01 00:00:00", std::nullopt},
        {"1900:01:01 00:00:00", -2'208'988'800'000},
        {"2021:02:29 12:00:00", std::nullopt},
        {"2020:02:29 00:00:00", 1'582'934'400'000},
        {"2000:02:29 00:00:00", 951'782'400'000},
        {"2020:04:31 00:00:00", std::nullopt},
        {"2020:05:13 24:00:00", std::nullopt},
        {"2016:12:31 23:59:60", 1'483'228'800'000},
        {"2020:05:13 14:20", std::nullopt},
        {"2020:05:13 1a:20:00", std::nullopt},
        {"+020:05:13 14:20:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_exif_datetime(c.text), c.ms) << c.text;
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    // Day counts before 1970 are negative. 1 January 1970 is 719,468 days after 1 March of year 0,
    // and four 400-year cycles of 146,097 days lead to 1 March 1600: 584,388 - 719,468 = -135,080.
    EXPECT_EQ(days_from_civil(1600, 3, 1), -135'080);
}

TEST(PhotoFacts, PositionNeedsPlausibleValuesAndReferences) {
    // The inputs are magnitudes and the reference letters give the sign, so a negative input is
    // refused. Letters may be lower case or padded, and an empty reference counts as north or
    // east, but a whole word is not accepted. Exactly 0, 0 is dropped, while a zero latitude with
    // a real longitude is kept.
    const struct {
        double lat, lon;
        const char *lat_ref, *lon_ref;
        bool kept;
        double signed_lat, signed_lon;
    } cases[] = {
        {33.9, 151.2, "S", "E", true, -33.9, 151.2},
        {33.9, 151.2, " s ", "w", true, -33.9, -151.2},
        {33.9, 151.2, "", "", true, 33.9, 151.2},
        {33.9, 151.2, "South", "E", false, 0, 0},
        {33.9, 151.2, "N", "X", false, 0, 0},
        {0, 0, "N", "E", false, 0, 0},
        {95, 10, "N", "E", false, 0, 0},
        {10, 181, "N", "E", false, 0, 0},
        {-1, 10, "N", "E", false, 0, 0},
        {std::nan(""), 10, "N", "E", false, 0, 0},
        {0, 12.5, "S", "E", true, 0, 12.5},
    };
    for (const auto& c : cases) {
        const auto point = signed_position(c.lat, c.lon, c.lat_ref, c.lon_ref);
        // Must hold before the point is read, and a refused row has no point to compare.
        ASSERT_EQ(point.has_value(), c.kept) << c.lat << c.lat_ref << " " << c.lon << c.lon_ref;
        if (point) {
            // Exact equality works because only the sign is changed; a negative zero also equals
            // 0.
            EXPECT_EQ(point->lat, c.signed_lat);
            EXPECT_EQ(point->lon, c.signed_lon);
        }
    }
}

TEST(PhotoFacts, WireObject) {
    // A fact that is missing leaves out its keys instead of writing null.
    EXPECT_EQ(photo_wire({}), "{}");
    PhotoFacts dated;
    // One second before 1970 is a real date, so a negative time must not be taken for a missing
    // one.
    dated.taken_at = -1000;
    EXPECT_EQ(photo_wire(dated), R"({"takenAt":-1000})");
    PhotoFacts placed;
    placed.position = GeoPoint{-33.9, 151.0};
    EXPECT_EQ(photo_wire(placed), R"({"lat":-33.9,"lon":151.0})");
    // Enough digits are written for the number to read back unchanged, yet 33.9 above stays short.
    // Whole numbers keep a ".0".
    EXPECT_EQ(json_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(json_double(-2), "-2.0");
}

}  // namespace
}  // namespace fennu::extract
