/*
 * Checks how coordinates become place names, from the raw bytes of a place block up to the
 * database. The fixture file is parsed once into a shared constant list, which the lookup tests
 * query directly and the photo tests pass to record_photo_facts. The broken-block test works on
 * the raw bytes instead, damaging copies and expecting the parser to refuse them. The photo tests
 * insert one memory, record facts for it and read the row back with SQL, so they see what was
 * stored and not just the returned status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fennu/core/library.hpp"
#include "fennu/core/places.hpp"
#include "ingest/place_format.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

// A file that cannot be opened yields an empty vector, not an error here, so callers assert on the
// result: good.empty() in the broken-block test, usable() in the lookup test.
std::vector<uint8_t> fixture_block() {
    std::ifstream in(std::string(FENNU_CORE_TEST_DATA) + "/places_fixture.rplc", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The function-local static is parsed on first use and then shared, so the returned reference
// stays valid for the whole run.
const PlaceList& fixture() {
    static const PlaceList list = PlaceList::parse(fixture_block());
    return list;
}

// A point `km` north of a place (a degree of latitude is 12742·π/360 km on this sphere).
double north_of(double latitude, double km) {
    // One degree is about 111.19 km, so 60 km adds roughly 0.54 to the latitude. Moving along a
    // meridian keeps the distance independent of longitude.
    return latitude + km / (12742.0 * M_PI / 360.0);
}

TEST(PlaceList, NearestPlaceWords) {
    ASSERT_TRUE(fixture().usable());
    ASSERT_EQ(fixture().size(), 10u);
    struct Case {
        const char* what;
        double latitude;
        double longitude;
        std::optional<std::string> words;
    };
    // The distances pin down two limits without naming them: the place's own name is kept at 24 km
    // and gone at 60 km, while region and country last through 149 km and are gone at 151 km. A
    // region equal to the name is dropped ("Madrid, Spain"), but a country equal to the name is
    // kept ("Vatican City, Vatican City"). Out-of-range and non-finite coordinates must give
    // nullopt, not the nearest valid point.
    const Case cases[] = {
        {"in a town", -54.81084, -68.31591, "Ushuaia, Tierra del Fuego, Argentina"},
        {"24 km away keeps the name", north_of(-54.81084, 24), -68.31591,
         "Ushuaia, Tierra del Fuego, Argentina"},
        {"60 km away gives region and country", north_of(-54.81084, 60), -68.31591,
         "Tierra del Fuego, Argentina"},
        {"149 km away", north_of(-54.81084, 149), -68.31591, "Tierra del Fuego, Argentina"},
        {"151 km away gives nothing", north_of(-54.81084, 151), -68.31591, std::nullopt},
        {"open ocean", -40.0, -140.0, std::nullopt},
        {"a city that is its own region is named once", 40.4165, -3.70256, "Madrid, Spain"},
        {"its region beyond the name's reach", north_of(40.4165, 60), -3.70256, "Madrid, Spain"},
        {"without a region", 41.90268, 12.45414, "Vatican City, Vatican City"},
        {"without a region, far", north_of(41.90268, 60), 12.45414, "Vatican City"},
        {"east of the 180th meridian", -16.5, 179.99, "Meridian Point, Northern, Fiji"},
        {"west of the 180th meridian", -16.5, -179.99, "Meridian Point, Northern, Fiji"},
        {"on the meridian", -16.5, 180.0, "Meridian Point, Northern, Fiji"},
        // 120 longitude cells away, across the pole, about 59 km.
        {"near the pole", 89.95, 130.0, "Svalbard, Svalbard and Jan Mayen"},
        {"the first of equal distances wins", 10.0, 20.0, "Twin West, Test Region, Chad"},
        {"latitude 91", 91.0, 0.0, std::nullopt},
        {"longitude 200", 0.0, 200.0, std::nullopt},
        {"not a number", std::nan(""), 0.0, std::nullopt},
        {"infinite", 0.0, std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixture().nearest(c.latitude, c.longitude), c.words) << c.what;
    }
}

// Indexes follow latitude, so index 0 is the southernmost place and 9, the last of ten, the
// northernmost.
TEST(PlaceList, StoredSouthToNorth) {
    EXPECT_EQ(fixture().name(0), "Puerto Williams");
    EXPECT_EQ(fixture().name(1), "Ushuaia");
    EXPECT_EQ(fixture().name(9), "Pole Camp");
}

// Each damaged block must be refused as a whole: the parsed list is unusable and a lookup in it
// finds nothing, even at a point the intact fixture names.
TEST(PlaceList, BrokenBlocksAreUnusable) {
    const std::vector<uint8_t> good = fixture_block();
    ASSERT_FALSE(good.empty());
    namespace fmt = place_format;
    // Offsets into the fixture: the arrays follow the countries and regions.
    const PlaceList parsed = PlaceList::parse(good);
    const std::size_t n = parsed.size();
    // The name pool is the sum of the name lengths; the five arrays sit just before it.
    std::size_t pool = 0;
    for (std::size_t i = 0; i < n; ++i) pool += parsed.name(i).size();
    // Offsets are worked out backwards from the end, which avoids decoding the variable-length
    // country and region names in front. This holds because the name pool is the last part of the
    // block and the arrays take 16 bytes per place: 8 before the country indexes, 2 for the
    // country, 2 for the region and 4 for the name end. With ten places the country indexes start
    // 80 bytes into the arrays, the regions 100, the ends 120 and the pool 160.
    const std::size_t arrays = good.size() - pool - 16 * n;
    const std::size_t countries_at = arrays + 8 * n;
    const std::size_t regions_at = arrays + 10 * n;
    const std::size_t ends_at = arrays + 12 * n;
    const std::size_t pool_at = arrays + 16 * n;

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"wrong magic", [](auto& b) { b[0] = 'X'; }},
        {"wrong version", [](auto& b) { b[4] = 2; }},
        {"truncated", [](auto& b) { b.pop_back(); }},
        {"trailing byte", [](auto& b) { b.push_back('x'); }},
        {"place count too large", [&](auto& b) { b[arrays - 1] = 0x7f; }},
        {"country index out of range", [&](auto& b) { b[countries_at + 1] = 0x01; }},
        {"region index out of range",
         [&](auto& b) {
             // Both bytes are needed: low byte first, they replace the first region index with
             // 0xfffe.
             b[regions_at] = 0xfe;
             b[regions_at + 1] = 0xff;
         }},
        {"name ends decrease", [&](auto& b) { b[ends_at + 4] = 0; }},
        {"invalid UTF-8 in the pool", [&](auto& b) { b[pool_at] = 0xff; }},
        {"a country name past the end", [](auto& b) { b[fmt::kHeaderSize + 2] = 0xff; }},
    };
    for (const auto& c : cases) {
        // Damage goes into a fresh copy, so one case cannot hide behind the fault of the case
        // before it.
        std::vector<uint8_t> block = good;
        c.damage(block);
        const PlaceList list = PlaceList::parse(block);
        EXPECT_FALSE(list.usable()) << c.what;
        EXPECT_EQ(list.nearest(-54.81084, -68.31591), std::nullopt) << c.what;
    }

    // A name that ends inside a character, though the pool itself is valid UTF-8.
    std::vector<uint8_t> split = good;
    // Puts the two bytes of "é" at the front of the pool. All name ends have to move with it, or
    // the block would be refused for the wrong reason.
    split.insert(split.begin() + static_cast<std::ptrdiff_t>(pool_at), {0xc3, 0xa9});
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = ends_at + 4 * i;
        // The first name now ends after one byte, in the middle of "é"; the others move by 2. The
        // second end, 15 + 7 = 22 for "Puerto Williams" and "Ushuaia", becomes 24. The low two
        // bytes of an end are enough for a pool this small.
        const uint32_t end = i == 0 ? 1 : (split[at] | split[at + 1] << 8) + 2;
        split[at] = end & 0xff;
        split[at + 1] = (end >> 8) & 0xff;
    }
    EXPECT_FALSE(PlaceList::parse(split).usable());
    // The same bytes with the first name holding the whole character are fine.
    split[ends_at] = 2;
    // Only the first end differs from the refused block, which proves that the split character was
    // the cause. The second name now begins with "Puerto Williams", and that is still valid.
    EXPECT_TRUE(PlaceList::parse(split).usable());
}

TEST(PlaceList, EmbeddedBlockHoldsTheWorld) {
    const PlaceList& world = load_places();
    ASSERT_TRUE(world.usable());
    // Equal addresses show that repeated calls hand out the same list and do not parse the large
    // block again.
    EXPECT_EQ(&world, &load_places());
    EXPECT_EQ(world.size(), 171075u);
    EXPECT_EQ(world.country_count(), 252u);
    EXPECT_EQ(world.region_count(), 3865u);
    EXPECT_EQ(world.name(0), "Puerto Williams");
    EXPECT_EQ(world.name(world.size() - 1), "Longyearbyen");
    EXPECT_EQ(nearest_place(-54.81084, -68.31591), "Ushuaia, Tierra del Fuego, Argentina");
    EXPECT_EQ(nearest_place(34.08565, 74.80555), "Srinagar, Jammu and Kashmir, India");
    EXPECT_EQ(nearest_place(78.22334, 15.64689), "Longyearbyen, Svalbard, Svalbard and Jan Mayen");
    EXPECT_EQ(nearest_place(-40.0, -140.0), std::nullopt);
}

// Gives each test a library holding the single memory 'm1', with no photo facts yet, and a way to
// read back what was recorded for it.
class PhotoFacts : public ::testing::Test {
  protected:
    // Must stay declared before library: members are built in order and destroyed in reverse, so
    // this outlives the library opened from it.
    testing::TestLibrary t;
    Library library = t.open();

    void SetUp() override {
        ASSERT_TRUE(library.conn().execute_batch(
            "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
            "updated_at) VALUES ('m1', 'image', 'h', 1, 1, 1)"));
    }

    struct Row {
        std::optional<int64_t> taken_at;
        std::optional<double> latitude;
        std::optional<double> longitude;
        std::optional<std::string> place;
        std::optional<std::string> meta;
    };

    Row row() {
        // The scalar subquery gives NULL when there is no meta passage, so the row is still
        // returned and the absence shows up as an empty meta.
        auto stmt = library.conn().prepare(
            "SELECT taken_at, latitude, longitude, place, "
            "(SELECT text FROM chunks WHERE memory_id = m.id AND kind = 'meta' AND ordinal = 0) "
            "FROM memories m WHERE id = 'm1'");
        EXPECT_TRUE(stmt && *stmt->step());
        Row r;
        r.taken_at = stmt->column_optional_int64(0);
        // The null check keeps a missing coordinate apart from a real 0.0, which one of the tests
        // stores.
        if (!stmt->is_null(1)) r.latitude = stmt->column_double(1);
        if (!stmt->is_null(2)) r.longitude = stmt->column_double(2);
        r.place = stmt->column_optional_text(3);
        r.meta = stmt->column_optional_text(4);
        return r;
    }
};

TEST_F(PhotoFacts, LocationGivesPlaceAndMetaPassage) {
    ASSERT_TRUE(record_photo_facts(
        library, "m1", {1700000000000, PhotoLocation{-54.81084, -68.31591}}, fixture()));
    const Row r = row();
    EXPECT_EQ(r.taken_at, 1700000000000);
    EXPECT_EQ(r.latitude, -54.81084);
    EXPECT_EQ(r.longitude, -68.31591);
    EXPECT_EQ(r.place, "Ushuaia, Tierra del Fuego, Argentina");
    // The meta passage holds the same words as the place column, and the count below shows that
    // they reach the full-text index too.
    EXPECT_EQ(r.meta, r.place);
    EXPECT_EQ(*library.conn().query_int64(
                  "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'ushuaia'"),
              1);
}

// Coordinates are stored as given, even impossible ones such as latitude 91; just the place and
// its meta passage are left out. With no passage written, recording three times for the same
// memory succeeds.
TEST_F(PhotoFacts, NoPlaceBeyondReachOrOutOfRange) {
    for (auto location :
         {PhotoLocation{-40.0, -140.0}, PhotoLocation{91.0, 0.0}, PhotoLocation{0.0, 200.0}}) {
        ASSERT_TRUE(record_photo_facts(library, "m1", {std::nullopt, location}, fixture()));
        const Row r = row();
        EXPECT_EQ(r.taken_at, std::nullopt);
        EXPECT_EQ(r.latitude, location.latitude);
        EXPECT_EQ(r.longitude, location.longitude);
        EXPECT_EQ(r.place, std::nullopt);
        EXPECT_EQ(r.meta, std::nullopt);
    }
}

TEST_F(PhotoFacts, TimeOnlyAndNothing) {
    ASSERT_TRUE(record_photo_facts(library, "m1", {}, fixture()));
    EXPECT_EQ(row().taken_at, std::nullopt);

    // No list is passed here, and without a location there is nothing to look up. The negative
    // time must come back unchanged, not be taken for a missing one.
    ASSERT_TRUE(record_photo_facts(library, "m1", {-86400000, std::nullopt}));
    const Row r = row();
    EXPECT_EQ(r.taken_at, -86400000);
    EXPECT_EQ(r.latitude, std::nullopt);
    EXPECT_EQ(r.place, std::nullopt);
    EXPECT_EQ(r.meta, std::nullopt);
}

TEST_F(PhotoFacts, UnusableListStillStoresCoordinates) {
    const PlaceList broken = PlaceList::parse({});
    ASSERT_TRUE(
        record_photo_facts(library, "m1", {5, PhotoLocation{-54.81084, -68.31591}}, broken));
    const Row r = row();
    EXPECT_EQ(r.taken_at, 5);
    EXPECT_EQ(r.latitude, -54.81084);
    EXPECT_EQ(r.place, std::nullopt);
}

// Depends on the location resolving to a place, since without one no meta passage is written and a
// second call would succeed. The failure comes back as an error value of kind Database.
TEST_F(PhotoFacts, DatabaseErrorsAreReturned) {
    // A second meta passage for the same memory breaks the uniqueness rule.
    const PhotoInfo photo{std::nullopt, PhotoLocation{-54.81084, -68.31591}};
    ASSERT_TRUE(record_photo_facts(library, "m1", photo, fixture()));
    auto again = record_photo_facts(library, "m1", photo, fixture());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), LibraryError::Kind::Database);
}

}  // namespace
}  // namespace fennu::core
