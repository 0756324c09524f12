#pragma once
// Turning an audio or video file, or a recorded voice note, into a memory. Media files are never
// held whole in memory: they are hashed and probed as streams, and copied into a chunked
// encrypted file (RCA2) when a copy is kept at all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/extractor.hpp"

namespace fennu::core {

class Library;

enum class MediaKind { Audio, Video, Neither };

inline constexpr uint64_t kLargestMediaFile = 64ull << 30;   // 68,719,476,736
inline constexpr uint64_t kLargestProbedMedia = 2ull << 30;  // 2,147,483,648
inline constexpr uint64_t kLargestMediaCopy = 2ull << 30;    // 2,147,483,648
inline constexpr std::size_t kMediaHashPiece = 1u << 20;

// The size limits above; tests lower them rather than write gigabytes.
struct MediaLimits {
    uint64_t largest_file = kLargestMediaFile;     // larger files are skipped as TooLarge
    uint64_t largest_probe = kLargestProbedMedia;  // larger files are not probed
    uint64_t largest_copy = kLargestMediaCopy;     // larger files keep only their bookmark
};

// From the file name's lower-cased extension. Callers send Audio and Video here and everything
// else to read_document.
MediaKind media_kind_for_path(const std::filesystem::path& path);

// The stored MIME type of a media extension (lower-case), or nothing.
std::optional<std::string_view> media_mime_type(std::string_view extension);

// Whether `head` (the file's first 16 bytes, fewer for a shorter file) starts as a genuine file
// of the lower-case extension says.
bool media_leading_bytes_match(std::string_view extension, std::span<const uint8_t> head);

struct ImportedMedia {
    MediaInfo info;                   // empty when the probe was not run or had nothing
    std::optional<int64_t> modified;  // absent before 1970
    std::filesystem::path path;       // as given to read_media
    // The file as read_media opened it: its copy is streamed from here, never from `path`, so
    // a file swapped since is not taken for this one. Copies share it; only positioned reads.
    std::shared_ptr<const base::UniqueFd> file;
    std::string content_hash;  // SHA-256 of the whole file
    std::optional<std::string> title;
    std::optional<std::vector<uint8_t>> source_bookmark;  // set by the caller
    std::string mime_type;
    uint64_t size = 0;
    bool is_video = false;
    bool in_place = false;    // set by the caller: no encrypted copy wanted
    bool voice_note = false;  // set by the application's voice-note code
};

using MediaRead = std::variant<ImportedMedia, ImportSkip>;

// When read_media computes the content hash: now, or, for a file small enough to be copied, in
// the same pass as its RCA2 copy (`write_media_copy`), so that the file is read once, not twice.
enum class MediaHashing { Now, WithCopy };

// Opens the file once, then inspects, hashes and probes what it opened. Needs no library; any
// thread, several at a time. AssetCorrupt when the file shrank while being hashed. With
// `WithCopy`, a file within the copy limit is not hashed here: its `content_hash` stays empty
// until `write_media_copy` fills it.
[[nodiscard]] Result<MediaRead> read_media(const std::filesystem::path& path,
                                           const MediaProber& prober,
                                           const MediaLimits& limits = {},
                                           base::Env& env = base::Env::real(),
                                           MediaHashing hashing = MediaHashing::Now);
// The same over a file the caller opened; `path` only names it.
[[nodiscard]] Result<MediaRead> read_media(base::UniqueFd file, const std::filesystem::path& path,
                                           const MediaProber& prober,
                                           const MediaLimits& limits = {},
                                           base::Env& env = base::Env::real(),
                                           MediaHashing hashing = MediaHashing::Now);

// Writes the media's RCA2 copy without the library (any thread). When read_media left the hash
// to the copy, the copy is the hashing pass and fills `content_hash` with the hash of exactly the
// bytes it copied; otherwise the copy is checked against it (AssetCorrupt when the file changed).
// The caller gives the copy to store_recording, which deletes it when it is not needed (the same
// bytes are already a memory with its copy).
[[nodiscard]] Result<SealedAsset> write_media_copy(
    const AssetStore& store, ImportedMedia& media,
    base::RandomSource& random = base::system_random());

// The source of the media's RCA2 copy: the file read_media opened.
Rca2Source rca2_source(const ImportedMedia& media);

using RecordingStore = std::variant<StoreOutcome, ImportSkip>;

// Makes the memory (or finds the one with the same bytes), with its copy unless it is to be read
// in place. `sealed` is the copy the caller already wrote for this file, if any; when it is not
// recorded its file is deleted. A new file over the copy limit that has no bookmark could never
// be opened again: it is skipped as TooLarge. The caller holds the library lock. Media without
// a content hash (left to a copy that was never written) is AssetCorrupt.
[[nodiscard]] Result<RecordingStore> store_recording(
    Library& library, ImportedMedia media, std::optional<SealedAsset> sealed,
    base::RandomSource& random = base::system_random(),
    const base::Clock& clock = base::system_clock(), const MediaLimits& limits = {});

// Records the media's original for the memory: `sealed` when given, else a new RCA2 copy of the
// file (checked against the content hash again). Gives the file's guard for the caller to keep
// once its transaction commits; when the row cannot be written the file is deleted.
[[nodiscard]] Result<PendingAssetFile> insert_streamed_original(
    Library& library, std::string_view memory_id, const ImportedMedia& media,
    std::optional<SealedAsset> sealed, base::RandomSource& random = base::system_random());

}  // namespace fennu::core
