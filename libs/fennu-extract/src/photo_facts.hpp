#pragma once
// When and where a photo was taken, from its EXIF and GPS tags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennu::extract {

struct GeoPoint {
    double lat = 0;
    double lon = 0;
};

struct PhotoFacts {
    std::optional<std::int64_t> taken_at;  // ms since 1970, the EXIF time read as UTC
    std::optional<GeoPoint> position;
};

// Days since 1970-01-01 of a proleptic Gregorian date (negative before).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// "YYYY:MM:DD HH:MM:SS" (trailing NULs and surrounding white space allowed) as ms since 1970.
std::optional<std::int64_t> parse_exif_datetime(std::string_view text);

// The signed position for unsigned degrees and their reference letters, when it is plausible.
std::optional<GeoPoint> signed_position(double lat, double lon, std::string_view lat_ref,
                                        std::string_view lon_ref);

// Whatever of the facts the picture's metadata holds; never fails.
PhotoFacts read_photo_facts(std::string_view bytes);

// The compact `PhotoWire` object: {"takenAt":…,"lat":…,"lon":…}, known keys only.
std::string photo_wire(const PhotoFacts& facts);

// The shortest decimal that reads back to `value`; integral values keep ".0".
std::string json_double(double value);

}  // namespace fennu::extract
