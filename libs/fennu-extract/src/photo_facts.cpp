/*
 * Reads the capture time and GPS position from a picture's metadata through Exiv2 and writes them
 * as a small JSON object. read_photo_facts sets Exiv2 up, fetches the tags as plain text and
 * numbers, and hands them to parse_exif_datetime and signed_position, which do the checking
 * without touching Exiv2. An absent or implausible time or coordinate leaves its fact unset, and
 * photo_wire then leaves out the matching keys.
 */
#include "photo_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include <exiv2/exiv2.hpp>

#include "fennu/base/utf8.hpp"

namespace fennu::extract {

// Counts years from 1 March, so that the leap day ends the year and one formula covers the month
// lengths, then splits the years into eras of 400 (146,097 days). For 1970-01-01, y is 1969, era
// 4, yoe 369, doy 306 and doe 135,080: 584,388 + 135,080 - 719,468 gives 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Division truncates towards zero, so negative years are shifted first: year -1 gives era -1,
    // and yoe stays within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

namespace {

// Signs and blanks are refused. There is no overflow check, which is enough for the pieces of two
// and four characters passed here.
std::optional<unsigned> digits(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Expects a month already checked to be 1..12, because any other value also gets 31.
unsigned days_in_month(unsigned year, unsigned month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2: {
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            return leap ? 29 : 28;
        }
        default:
            return 31;
    }
}

}  // namespace

std::optional<std::int64_t> parse_exif_datetime(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    text = base::utf8::trim(text);
    // The fixed offsets below need 19 characters; whatever follows them is ignored.
    if (text.size() < 19) return std::nullopt;
    for (std::size_t at : {4, 7, 13, 16})
        if (text[at] != ':') return std::nullopt;
    if (text[10] != ' ') return std::nullopt;
    const auto year = digits(text.substr(0, 4));
    const auto month = digits(text.substr(5, 2));
    const auto day = digits(text.substr(8, 2));
    const auto hour = digits(text.substr(11, 2));
    const auto minute = digits(text.substr(14, 2));
    const auto second = digits(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 1900 || *year > 2100 || *month < 1 || *month > 12) return std::nullopt;
    // Must come after the month check, on which days_in_month relies.
    if (*day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    // Second 60 is a leap second; it lands on the first second of the next minute.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // 1970:01:02 00:01:05 gives 1440 + 0 + 1 = 1441 minutes, so 86,460,000 + 5,000 = 86,465,000
    // ms.
    const std::int64_t minutes = days_from_civil(*year, *month, *day) * 1440 + *hour * 60 + *minute;
    return minutes * 60'000 + std::int64_t{*second} * 1000;
}

namespace {

// +1, -1, or 0 when the reference is not one of the two letters (empty counts as positive).
int reference_sign(std::string_view ref, char positive, char negative) {
    ref = base::utf8::trim(ref);
    if (ref.empty()) return 1;
    if (ref.size() != 1) return 0;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so 'N' and 'n' both match.
    const char c = static_cast<char>(ref[0] | 0x20);
    if (c == positive) return 1;
    if (c == negative) return -1;
    return 0;
}

}  // namespace

std::optional<GeoPoint> signed_position(double lat, double lon, std::string_view lat_ref,
                                        std::string_view lon_ref) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    // The sign comes from the reference letter alone, so a degree value that is already negative
    // is refused.
    if (lat < 0 || lat > 90 || lon < 0 || lon > 180) return std::nullopt;
    const int lat_sign = reference_sign(lat_ref, 'n', 's');
    const int lon_sign = reference_sign(lon_ref, 'e', 'w');
    if (lat_sign == 0 || lon_sign == 0) return std::nullopt;
    const GeoPoint point{lat * lat_sign, lon * lon_sign};
    // Exactly 0, 0 is taken as a position that was not filled in.
    if (point.lat == 0 && point.lon == 0) return std::nullopt;
    return point;
}

namespace {

// The pointer refers into `exif` and is valid only while that data lives unchanged.
const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? nullptr : &*it;
}

// An ASCII tag as text; invalid UTF-8 is replaced, as any reader of the text would.
std::optional<std::string> text_tag(const Exiv2::ExifData& exif, const char* key) {
    const Exiv2::Exifdatum* tag = find_tag(exif, key);
    if (tag == nullptr || tag->typeId() != Exiv2::asciiString) return std::nullopt;
    const std::string raw = tag->toString();
    std::string text;
    for (std::size_t pos = 0; pos < raw.size();)
        base::utf8::append(text, base::utf8::next(raw, pos));
    return text;
}

// Degrees from the usual three rationals (degrees, minutes, seconds), or a single value.
std::optional<double> degrees_tag(const Exiv2::ExifData& exif, const char* key) {
    const Exiv2::Exifdatum* tag = find_tag(exif, key);
    if (tag == nullptr) return std::nullopt;
    const auto type = tag->typeId();
    if (type != Exiv2::unsignedRational && type != Exiv2::signedRational) return std::nullopt;
    const long count = tag->count();
    if (count < 1) return std::nullopt;
    // Each further part counts for a sixtieth of the one before: 52/1, 30/1, 36/1 gives 52 + 0.5 +
    // 0.01 = 52.51. Parts after the third are ignored.
    double degrees = 0;
    double unit = 1;
    for (long i = 0; i < std::min(count, 3L); ++i, unit *= 60) {
        const Exiv2::Rational part = tag->toRational(i);
        // One part without a value drops the whole coordinate rather than giving a less exact one.
        if (part.second == 0) return std::nullopt;
        degrees += static_cast<double>(part.first) / static_cast<double>(part.second) / unit;
    }
    return degrees;
}

// The first tag that parses wins, so an unreadable original time falls back to the digitized one.
std::optional<std::int64_t> taken_at(const Exiv2::ExifData& exif) {
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized"})
        if (auto text = text_tag(exif, key))
            if (auto ms = parse_exif_datetime(*text)) return ms;
    return std::nullopt;
}

std::optional<GeoPoint> position(const Exiv2::ExifData& exif) {
    const auto lat = degrees_tag(exif, "Exif.GPSInfo.GPSLatitude");
    const auto lon = degrees_tag(exif, "Exif.GPSInfo.GPSLongitude");
    if (!lat || !lon) return std::nullopt;
    // A missing reference becomes empty text, which reference_sign counts as north or east.
    return signed_position(*lat, *lon, text_tag(exif, "Exif.GPSInfo.GPSLatitudeRef").value_or(""),
                           text_tag(exif, "Exif.GPSInfo.GPSLongitudeRef").value_or(""));
}

void start_exiv2() {
    // A function-local static runs its initialiser once, even with several threads calling.
    static const bool started = [] {
        // Nothing on standard error; HEIC and AVIF photos keep their EXIF in BMFF boxes.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::enableBMFF(true);
        return true;
    }();
    (void)started;
}

}  // namespace

// Either both lookups finish or nothing is reported: an exception in the second also discards a
// time already found.
PhotoFacts read_photo_facts(std::string_view bytes) {
    start_exiv2();
    PhotoFacts facts;
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        if (image.get() == nullptr) return facts;
        // The tags are filled in by this call, so it has to come before they are looked up.
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        facts.taken_at = taken_at(exif);
        facts.position = position(exif);
    } catch (...) {
        // Unreadable metadata only means that nothing is known.
        return PhotoFacts{};
    }
    return facts;
}

std::string json_double(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // to_chars writes 52 for 52.0, which becomes 52.0 again here; text with an exponent is left
    // alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The comma is written only when a time precedes the position; with no facts the result is {}.
std::string photo_wire(const PhotoFacts& facts) {
    std::string out = "{";
    if (facts.taken_at) out += "\"takenAt\":" + std::to_string(*facts.taken_at);
    if (facts.position) {
        if (facts.taken_at) out += ',';
        out += "\"lat\":" + json_double(facts.position->lat) +
               ",\"lon\":" + json_double(facts.position->lon);
    }
    out += '}';
    return out;
}

}  // namespace fennu::extract
