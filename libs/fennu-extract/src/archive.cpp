/*
 * Reads ZIP packages held in memory through libzip and bounds what they may cost. Archive::open
 * looks at the declared entry count before libzip parses the bytes, then keeps the entry names;
 * Archive::read inflates one entry by name and charges its size to a budget shared by all reads of
 * that archive. The bytes are neither copied nor freed, so they must outlive the Archive.
 * numbered_entries works on the names alone and inflates nothing.
 */
#include "archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "fennu/base/utf8.hpp"

namespace fennu::extract {
namespace {

// Goes through unsigned char because a plain char of 0x80 or more may sign-extend into the upper
// bits. There is no range check: the caller ensures that at + 1 lies inside b.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t le64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4))
                                                         << 32;
}

// The entry count that the end-of-central-directory record declares, read before the ZIP library
// allocates anything per entry. nullopt when no record is found (the library then decides).
std::optional<std::uint64_t> declared_entry_count(std::string_view bytes) {
    constexpr std::size_t kEocdSize = 22;
    if (bytes.size() < kEocdSize) return std::nullopt;
    // The record is 22 bytes plus a trailing comment of at most 65,535, so nothing earlier needs a
    // look: in a file of 100,000 bytes the search stops at offset 34,443.
    const std::size_t lowest =
        bytes.size() > kEocdSize + 0xffff ? bytes.size() - kEocdSize - 0xffff : 0;
    for (std::size_t at = bytes.size() - kEocdSize + 1; at-- > lowest;) {
        if (le32(bytes, at) != 0x06054b50) continue;
        const std::uint64_t count = le16(bytes, at + 10);
        // A count of 0xffff can mean that the real one is in the ZIP64 record. Its locator takes
        // the 20 bytes before this record; without one, 0xffff stands as the count.
        if (count != 0xffff || at < 20 || le32(bytes, at - 20) != 0x07064b50) return count;
        const std::uint64_t zip64_at = le64(bytes, at - 20 + 8);
        // Compares by subtraction, because the offset comes from the file and adding 56 to it
        // could wrap around.
        if (bytes.size() < 56 || zip64_at > bytes.size() - 56 ||
            le32(bytes, static_cast<std::size_t>(zip64_at)) != 0x06064b50)
            return count;
        return le64(bytes, static_cast<std::size_t>(zip64_at) + 32);
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        // The decoder returns U+FFFD for invalid input, but the text may also hold a real U+FFFD,
        // which is valid. The three source bytes tell the two apart.
        if (base::utf8::next(text, pos) == 0xfffd && text.substr(start, 3) != "\xef\xbf\xbd")
            return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        base::utf8::append(out, base::utf8::next(text, pos));
    return out;
}

void Archive::Closer::operator()(zip_t* zip) const {
    zip_discard(zip);
}

Outcome<Archive> Archive::open(std::string_view bytes) {
    if (const auto count = declared_entry_count(bytes); count && *count > kMaxArchiveEntries)
        return JobFailure::too_large();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return JobFailure::failed("not a zip archive");
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (zip == nullptr) {
        // libzip takes over the source only when the open succeeds; after a failure it is still
        // ours to free.
        zip_source_free(source);
        return JobFailure::failed("not a zip archive");
    }
    std::unique_ptr<zip_t, Closer> owned(zip);
    const zip_int64_t entries = zip_get_num_entries(zip, 0);
    if (entries < 0) return JobFailure::failed("not a zip archive");
    // Checked again on libzip's own count, as the early look may have found no record.
    if (static_cast<std::uint64_t>(entries) > kMaxArchiveEntries) return JobFailure::too_large();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(entries));
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        names.push_back(lossy_utf8(name ? name : ""));
    }
    return Archive(owned.release(), std::move(names));
}

Outcome<std::optional<std::string>> Archive::read(std::string_view name) {
    const std::string wanted(name);
    // The lookup takes a C string, which would end at the NUL and match a shorter name.
    if (wanted.find('\0') != std::string::npos) return std::optional<std::string>();
    const zip_int64_t index = zip_name_locate(zip_.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::optional<std::string>();

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return JobFailure::failed("damaged entry");
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & kNeeded) != kNeeded) return JobFailure::failed("damaged entry");
    if (st.encryption_method != ZIP_EM_NONE) return JobFailure::failed("encrypted entry");
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return JobFailure::failed("unsupported compression");
    if (st.size > budget_left_) return JobFailure::too_large();
    // Integer division: 100 compressed bytes may declare up to 20,099, while 20,100 gives 201 and
    // is refused. The floor of 1 avoids dividing by zero for an empty entry.
    if (st.size / std::max<zip_uint64_t>(st.comp_size, 1) >= kMaxExpansionRatio)
        return JobFailure::too_large();

    zip_file_t* file = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return JobFailure::failed("damaged entry");
    // Whatever the entry declares, never inflate more than the budget allows.
    const std::uint64_t limit = budget_left_ + 1;
    std::string data;
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, limit)));
    char piece[64 * 1024];
    bool failed = false;
    // The limit is one byte above the budget, so reaching it proves that the entry is too big
    // without inflating the rest.
    while (data.size() < limit) {
        const auto want = std::min<std::uint64_t>(sizeof piece, limit - data.size());
        const zip_int64_t n = zip_fread(file, piece, want);
        if (n < 0) failed = true;
        if (n <= 0) break;
        data.append(piece, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    if (data.size() > budget_left_) return JobFailure::too_large();
    if (failed) return JobFailure::failed("damaged entry");
    // Charged by the bytes really inflated, and again when the same entry is read twice.
    budget_left_ -= data.size();
    return std::optional<std::string>(std::move(data));
}

Outcome<std::vector<NumberedEntry>> numbered_entries(const Archive& archive,
                                                     std::string_view prefix) {
    constexpr std::string_view kSuffix = ".xml";
    std::vector<NumberedEntry> found;
    for (const std::string& name : archive.names()) {
        // The strict size test demands at least one character between prefix and suffix.
        if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(kSuffix))
            continue;
        const std::string_view digits = std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - kSuffix.size());
        std::uint64_t number = 0;
        bool ok = true;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so the 64-bit value cannot overflow however many digits
            // follow; 4294967296 is the first number refused.
            if (number > UINT32_MAX) {
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        found.push_back({static_cast<std::uint32_t>(number), name});
        if (found.size() > kMaxNumberedEntries) return JobFailure::too_large();
    }
    // Numeric order puts 2 before 10, where name order would not. Names settle ties such as "7"
    // and "07".
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    return found;
}

}  // namespace fennu::extract
