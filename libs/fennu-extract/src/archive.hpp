#pragma once
// ZIP packages read from memory, with our own limits on what they may expand to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"

typedef struct zip zip_t;

namespace fennu::extract {

inline constexpr std::uint64_t kMaxArchiveEntries = 10'000;
// Decompressed bytes for all entries read from one archive together.
inline constexpr std::uint64_t kArchiveBudget = 67'108'864;
// Declared expansion at which an entry is refused before it is inflated.
inline constexpr std::uint64_t kMaxExpansionRatio = 201;
inline constexpr std::size_t kMaxNumberedEntries = 2000;

class Archive {
  public:
    // Not a readable ZIP archive: Failed; more than kMaxArchiveEntries entries: TooLarge.
    static Outcome<Archive> open(std::string_view bytes);

    // The entry of exactly this name; nullopt when absent. Encrypted entries, methods other than
    // stored and deflate, damaged data: Failed. The budget and ratio limits: TooLarge.
    Outcome<std::optional<std::string>> read(std::string_view name);

    // Every entry's name in archive order, invalid UTF-8 replaced by U+FFFD.
    const std::vector<std::string>& names() const { return names_; }

  private:
    struct Closer {
        void operator()(zip_t* zip) const;
    };
    Archive(zip_t* zip, std::vector<std::string> names) : zip_(zip), names_(std::move(names)) {}

    std::unique_ptr<zip_t, Closer> zip_;
    std::vector<std::string> names_;
    std::uint64_t budget_left_ = kArchiveBudget;
};

struct NumberedEntry {
    std::uint32_t number;
    std::string name;
};

// Entries named prefix + digits + ".xml" (the digits an unsigned 32-bit number), ordered by
// number, then name. More than kMaxNumberedEntries: TooLarge.
Outcome<std::vector<NumberedEntry>> numbered_entries(const Archive& archive,
                                                     std::string_view prefix);

// `text` with each invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace fennu::extract
