/*
 * Turns a photo's coordinates into words such as a town, region and country, and records them with
 * the memory. PlaceList::parse checks the embedded block completely and files each place in a grid
 * of one-degree cells; nearest measures only the places in cells around the point. load_places
 * builds the list once and keeps it for the life of the program. record_photo_facts stores the
 * result in the memory's row and as a chunk.
 */
#include "fennu/core/places.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "fennu/base/log.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/library.hpp"
#include "ingest/chunking.hpp"
#include "ingest/place_format.hpp"

namespace fennu::core {

namespace log = base::log;
namespace utf8 = base::utf8;

namespace {

constexpr std::string_view kLogTarget = "fennu_core::places";
// Twice the radius of 6371 km, because the haversine formula multiplies the arcsine by the
// diameter.
constexpr double kEarthDiameterKm = 12742.0;
constexpr double kKmPerDegree = 111.0;
// Keeps the divisor in nearest away from zero at the poles: a degree of longitude counts as at
// least 1.11 km.
constexpr double kLeastCosine = 0.01;
constexpr int64_t kMostLongitudeCells = 180;
// Two full cells on each side cover at least 222 km, so kPlaceReachKm has to stay within that for
// the search to see the candidates.
constexpr int64_t kLatitudeCellReach = 2;

// Reads the block front to back; any read past its end leaves the reader failed.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::span<const uint8_t> take(std::size_t n) {
        // Failure sticks: later reads give empty spans and zeros, so parse can read several fields
        // and test ok() once. Comparing with remaining() avoids a sum that could overflow.
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return {};
        }
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    uint32_t u8() {
        auto b = take(1);
        return b.empty() ? 0 : b[0];
    }
    uint32_t u32() {
        auto b = take(4);
        if (b.empty()) return 0;
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    std::string_view text(std::size_t n) {
        auto b = take(n);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

  private:
    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The index counts elements, not bytes, and is not checked here; parse takes each array at its
// exact size first.
uint16_t u16_at(std::span<const uint8_t> b, std::size_t i) {
    return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
}

uint32_t u32_at(std::span<const uint8_t> b, std::size_t i) {
    return uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
           uint32_t{b[4 * i + 3]} << 24;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        // The decoder's replacement character means malformed input, unless the text really holds
        // U+FFFD, which is the three bytes compared here.
        if (utf8::next(text, pos) == 0xfffd && text.substr(at, 3) != "\xef\xbf\xbd") return false;
    }
    return true;
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates toward zero, which would put both sides of the equator in cell 0.
    // With a divisor of 100,000, -50 gives quotient 0 and a remainder, so the result is -1.
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Wraps a longitude cell into -180..179.
int64_t wrap_longitude_cell(int64_t cell) {
    // The first remainder can be negative, hence the added 360: cell 180 becomes -180, and -181
    // becomes 179.
    return ((cell + 180) % 360 + 360) % 360 - 180;
}

// Latitude goes in the high half and longitude in the low. The step through uint16_t stops a
// negative longitude from spreading its sign into the high half: cells 5 and -1 give 0x0005ffff.
uint32_t cell_key(int64_t latitude_cell, int64_t longitude_cell) {
    return uint32_t{static_cast<uint16_t>(static_cast<int16_t>(latitude_cell))} << 16 |
           static_cast<uint16_t>(static_cast<int16_t>(longitude_cell));
}

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

}  // namespace

PlaceList PlaceList::parse(std::span<const uint8_t> block) {
    namespace fmt = place_format;
    PlaceList list;
    Reader r(block);

    if (r.text(fmt::kMagic.size()) != fmt::kMagic || r.u32() != fmt::kVersion) return {};
    const uint32_t country_count = r.u32();
    // Testing r.ok() ends the loop at the first read past the end, however large the stated count
    // is.
    for (uint32_t i = 0; i < country_count && r.ok(); ++i) {
        r.take(fmt::kCountryCodeSize);
        list.countries_.emplace_back(r.text(r.u8()));
    }
    const uint32_t region_count = r.u32();
    for (uint32_t i = 0; i < region_count && r.ok(); ++i) {
        list.regions_.emplace_back(r.text(r.u8()));
    }
    const std::size_t n = r.u32();
    const auto latitudes = r.take(4 * n);
    const auto longitudes = r.take(4 * n);
    const auto countries = r.take(2 * n);
    const auto regions = r.take(2 * n);
    const auto ends = r.take(4 * n);
    // Must come before the resizes below: once the arrays have been taken, n is backed by real
    // bytes, so a bad count cannot ask for a huge allocation.
    if (!r.ok()) return {};
    list.names_ = r.text(r.remaining());

    for (const auto& name : list.countries_) {
        if (!is_valid_utf8(name)) return {};
    }
    for (const auto& name : list.regions_) {
        if (!is_valid_utf8(name)) return {};
    }
    if (!is_valid_utf8(list.names_)) return {};

    list.latitudes_.resize(n);
    list.longitudes_.resize(n);
    list.country_of_.resize(n);
    list.region_of_.resize(n);
    list.name_ends_.resize(n);
    uint32_t previous_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t end = u32_at(ends, i);
        const uint16_t country = u16_at(countries, i);
        const uint16_t region = u16_at(regions, i);
        // Ends may repeat, which gives an empty name, but not fall, and none may split a UTF-8
        // character. With the index checks after it, this lets name() and nearest() read without
        // checks of their own.
        if (end < previous_end || end > list.names_.size()) return {};
        if (end < list.names_.size() && is_continuation(list.names_[end])) return {};
        if (country >= list.countries_.size()) return {};
        if (region != fmt::kNoRegion && region >= list.regions_.size()) return {};
        list.latitudes_[i] = static_cast<int32_t>(u32_at(latitudes, i));
        list.longitudes_[i] = static_cast<int32_t>(u32_at(longitudes, i));
        list.country_of_[i] = country;
        list.region_of_[i] = region;
        list.name_ends_[i] = end;
        previous_end = end;
    }
    // The last name must end where the pool does, so leftover bytes make the block invalid. With
    // no places, the pool must be empty.
    if (previous_end != list.names_.size()) return {};

    for (std::size_t i = 0; i < n; ++i) {
        const int64_t lat_cell = floor_div(list.latitudes_[i], fmt::kCoordinateScale);
        // A place on the 180th meridian is filed with -180, the cell that lookups visit.
        const int64_t lon_cell =
            wrap_longitude_cell(floor_div(list.longitudes_[i], fmt::kCoordinateScale));
        list.grid_[cell_key(lat_cell, lon_cell)].push_back(static_cast<uint32_t>(i));
    }
    // Set only after every check has passed; nearest() gives nothing while it is unset.
    list.usable_ = true;
    return list;
}

std::string_view PlaceList::name(std::size_t place) const {
    // A name starts where the one before it ends: with ends 5 and 9, place 1 is bytes 5 to 8.
    const uint32_t begin = place == 0 ? 0 : name_ends_[place - 1];
    return std::string_view(names_).substr(begin, name_ends_[place] - begin);
}

std::optional<std::string> PlaceList::nearest(double latitude, double longitude) const {
    if (!usable_ || !std::isfinite(latitude) || !std::isfinite(longitude) ||
        std::abs(latitude) > 90 || std::abs(longitude) > 180) {
        return std::nullopt;
    }
    const double c = std::cos(radians(latitude));
    // Degrees of longitude shrink with the cosine of the latitude, so more cells are needed toward
    // the poles. At latitude 60 a degree is 55.5 km, and a reach of 100 km would take 2 cells on
    // each side.
    const int64_t reach = std::min<int64_t>(
        kMostLongitudeCells, static_cast<int64_t>(std::ceil(
                                 kPlaceReachKm / (std::max(c, kLeastCosine) * kKmPerDegree))));
    const int64_t lat_cell = static_cast<int64_t>(std::floor(latitude));
    const int64_t lon_cell = static_cast<int64_t>(std::floor(longitude));

    std::optional<std::size_t> best;
    double best_km = 0;
    for (int64_t la = lat_cell - kLatitudeCellReach; la <= lat_cell + kLatitudeCellReach; ++la) {
        if (la < -90 || la > 89) continue;
        for (int64_t lo = lon_cell - reach; lo <= lon_cell + reach; ++lo) {
            // Wrapping carries the search over the 180th meridian: from cell 179 with a reach of
            // 2, cells 180 and 181 are looked up as -180 and -179.
            const auto cell = grid_.find(cell_key(la, wrap_longitude_cell(lo)));
            if (cell == grid_.end()) continue;
            for (uint32_t i : cell->second) {
                const double plat = latitudes_[i] / double(place_format::kCoordinateScale);
                const double plon = longitudes_[i] / double(place_format::kCoordinateScale);
                const double s_lat = std::sin(radians(plat - latitude) / 2);
                // Needs no wrapping: the sine is squared below, so a difference of 359 degrees
                // counts the same as 1 degree.
                const double s_lon = std::sin(radians(plon - longitude) / 2);
                const double h = s_lat * s_lat + c * std::cos(radians(plat)) * s_lon * s_lon;
                // Rounding can push the root just above 1, where asin would return NaN; min
                // prevents that.
                const double km = kEarthDiameterKm * std::asin(std::min(1.0, std::sqrt(h)));
                if (!best || km < best_km) {
                    best = i;
                    best_km = km;
                }
            }
        }
    }
    if (!best || best_km > kPlaceReachKm) return std::nullopt;

    const std::string_view place = name(*best);
    const bool with_name = best_km <= kPlaceNameReachKm;
    std::string words;
    if (with_name) words = place;
    if (const uint16_t region = region_of_[*best]; region != place_format::kNoRegion) {
        const std::string& region_name = regions_[region];
        // A region named like its place is not said twice. Nyon in Vaud gives "Nyon, Vaud,
        // Switzerland" nearby and "Vaud, Switzerland" beyond kPlaceNameReachKm; Geneva in Geneva
        // gives "Geneva, Switzerland" either way.
        if (!with_name || region_name != place) {
            if (!words.empty()) words += ", ";
            words += region_name;
        }
    }
    if (!words.empty()) words += ", ";
    words += countries_[country_of_[*best]];
    return words;
}

const PlaceList& load_places() {
    // Built on the first call, which C++ makes thread-safe. A list that fails to parse is kept
    // too, so the warning appears once and lookups give nothing.
    static const PlaceList places = [] {
        PlaceList list = PlaceList::parse(embedded_place_block());
        if (!list.usable()) log::warn(kLogTarget, "place list does not parse; places are off");
        return list;
    }();
    return places;
}

std::optional<std::string> nearest_place(double latitude, double longitude) {
    return load_places().nearest(latitude, longitude);
}

Result<void> record_photo_facts(Library& library, std::string_view memory_id,
                                const PhotoInfo& photo, const PlaceList& places) {
    // With neither fact the row is left untouched. With one of them all four columns are written,
    // the absent ones from empty optionals.
    if (!photo.taken_at && !photo.location) return {};
    std::optional<std::string> words;
    std::optional<double> latitude;
    std::optional<double> longitude;
    if (photo.location) {
        latitude = photo.location->latitude;
        longitude = photo.location->longitude;
        words = places.nearest(*latitude, *longitude);
    }

    auto stmt = library.conn().prepare_cached(
        "UPDATE memories SET taken_at = ?1, latitude = ?2, longitude = ?3, place = ?4 WHERE id = "
        "?5");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, photo.taken_at).bind(2, latitude).bind(3, longitude).bind(4, words);
    stmt->bind(5, memory_id);
    if (auto r = stmt->run(); !r) return fail(r.error());

    // A separate statement from the update, with no transaction opened here, so a caller that
    // needs both or neither must hold one.
    if (words) return insert_chunk(library, memory_id, "meta", 0, *words);
    return {};
}

Result<void> record_photo_facts(Library& library, std::string_view memory_id,
                                const PhotoInfo& photo) {
    // The list is built only when a photo first brings a location.
    static const PlaceList no_places;
    // The empty list is never consulted, as the other overload looks places up only when there is
    // a location.
    return record_photo_facts(library, memory_id, photo,
                              photo.location ? load_places() : no_places);
}

}  // namespace fennu::core
