#pragma once
// The pieces of the iWork reader that tests and the fuzz target reach directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennu::extract {

class Archive;

inline constexpr std::size_t kMaxIwaEntries = 5000;
// Decompressed bytes of one entry's chunks together.
inline constexpr std::size_t kIwaDecompressedCap = 67'108'864;
inline constexpr std::uint64_t kTextStorageType = 2001;
inline constexpr std::uint64_t kStringListType = 6005;

// The ".iwa" entries under "Index/", master slides and metadata left out, in archive order.
std::vector<std::string> iwa_entries(const Archive& archive);

// The decompressed bytes of an entry's Snappy chunks, or nullopt when the chunks do not end
// exactly at the end of the entry (damage, trailing bytes, over the cap).
std::optional<std::string> decode_iwa_chunks(std::string_view entry);

// Walks the length-prefixed message stream, adding the strings of text storages and string lists
// to `text`. Returns false when the text has grown past the text limit.
bool walk_iwa_messages(std::string_view stream, std::string& text);

// Without U+FFFC and surrounding white space, plus a line break; nothing when nothing is left.
void append_line(std::string& text, std::string_view s);

// A base-128 varint of at most 10 bytes.
std::optional<std::uint64_t> read_varint(std::string_view in, std::size_t& pos);

}  // namespace fennu::extract
