#pragma once
// Offline places: the nearest listed place to a photo's location, in words, without a network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

// Places farther than this give no words; within kPlaceNameReachKm the place's own name is used.
inline constexpr double kPlaceReachKm = 150.0;
inline constexpr double kPlaceNameReachKm = 25.0;

struct PhotoLocation {
    double latitude = 0;   // degrees
    double longitude = 0;  // degrees
    bool operator==(const PhotoLocation&) const = default;
};

// What a picture's own metadata says about it.
struct PhotoInfo {
    // The camera's wall-clock time stored as if it were UTC, in ms.
    std::optional<int64_t> taken_at;
    std::optional<PhotoLocation> location;
    bool operator==(const PhotoInfo&) const = default;
};

// The parsed place block with its grid of one-degree cells. An unusable list finds nothing.
class PlaceList {
  public:
    // Never fails: a block that does not parse gives an unusable list.
    static PlaceList parse(std::span<const uint8_t> block);

    bool usable() const { return usable_; }
    std::size_t size() const { return latitudes_.size(); }
    std::size_t country_count() const { return countries_.size(); }
    std::size_t region_count() const { return regions_.size(); }
    std::string_view name(std::size_t place) const;

    // "name, region, country" for the nearest place within reach, shortened with distance.
    std::optional<std::string> nearest(double latitude, double longitude) const;

  private:
    bool usable_ = false;
    std::vector<std::string> countries_;
    std::vector<std::string> regions_;
    std::vector<int32_t> latitudes_;
    std::vector<int32_t> longitudes_;
    std::vector<uint16_t> country_of_;
    std::vector<uint16_t> region_of_;
    std::vector<uint32_t> name_ends_;
    std::string names_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> grid_;
};

// The block compiled into the program.
std::span<const uint8_t> embedded_place_block();

// The program's place list, built from the embedded block once per process and then shared.
const PlaceList& load_places();

// Place words for a location from the program's list; nothing beyond reach.
std::optional<std::string> nearest_place(double latitude, double longitude);

// Writes a picture's time taken, location and place words to its memory row, and the place
// words as its "meta" passage. Runs inside the caller's transaction when there is one.
[[nodiscard]] Result<void> record_photo_facts(Library& library, std::string_view memory_id,
                                              const PhotoInfo& photo);
[[nodiscard]] Result<void> record_photo_facts(Library& library, std::string_view memory_id,
                                              const PhotoInfo& photo, const PlaceList& places);

}  // namespace fennu::core
