/*
 * Brings recordings into a library in two phases, reading and storing. Reading checks the type,
 * extension, size and leading bytes of one open descriptor, then hashes and probes it; the result
 * is an ImportedMedia, or an ImportSkip for a file to pass over, while errors are kept for
 * failures. Storing looks the content hash up and either updates the memory that has it or creates
 * one, with its chunks and original, in a single transaction. Hashing may be deferred at reading,
 * and then write_media_copy has to fill the hash in before store_recording is called.
 */
#include "fennu/core/media_import.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "assets/asset_io.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/unicode_case.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/byte_reader.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/space_reserve.hpp"
#include "ingest/chunking.hpp"
#include "ingest/import_common.hpp"
#include "store/transaction.hpp"

namespace fennu::core {

using base::Clock;
using base::IoError;
using base::lower_case;
using base::RandomSource;
using base::Sha256;
using base::UniqueFd;
namespace log = base::log;
namespace utf8 = base::utf8;

namespace fs = std::filesystem;

namespace {

// The signatures a file's first bytes are tested for. Extensions can share one: m4a, mp4, mov and
// m4v all use IsoBox, so the bytes confirm the container and the extension decides the kind.
enum class Leading { IsoBox, Mp3, Wav, Aac, Aiff, Caf, Flac };

struct MediaFormat {
    std::string_view extension;
    MediaKind kind;
    std::string_view mime_type;
    Leading leading;
};

// Extensions are lower case without a dot, because format_for compares them exactly. The size must
// equal the number of rows: a larger one would leave entries with an empty extension, which an
// empty search text would match.
constexpr std::array<MediaFormat, 11> kMediaFormats = {{
    {"m4a", MediaKind::Audio, "audio/mp4", Leading::IsoBox},
    {"mp3", MediaKind::Audio, "audio/mpeg", Leading::Mp3},
    {"wav", MediaKind::Audio, "audio/wav", Leading::Wav},
    {"aac", MediaKind::Audio, "audio/aac", Leading::Aac},
    {"aif", MediaKind::Audio, "audio/aiff", Leading::Aiff},
    {"aiff", MediaKind::Audio, "audio/aiff", Leading::Aiff},
    {"caf", MediaKind::Audio, "audio/x-caf", Leading::Caf},
    {"flac", MediaKind::Audio, "audio/flac", Leading::Flac},
    {"mp4", MediaKind::Video, "video/mp4", Leading::IsoBox},
    {"mov", MediaKind::Video, "video/quicktime", Leading::IsoBox},
    {"m4v", MediaKind::Video, "video/x-m4v", Leading::IsoBox},
}};

const MediaFormat* format_for(std::string_view extension) {
    for (const MediaFormat& f : kMediaFormats) {
        if (f.extension == extension) return &f;
    }
    return nullptr;
}

const MediaFormat* format_for_path(const fs::path& path) {
    auto extension = file_extension(path);
    if (!extension) return nullptr;
    return format_for(import_common::ascii_lower(*extension));
}

// The length test comes first, so a head too short for the text is a mismatch and memcmp stays
// within the span.
bool has_at(std::span<const uint8_t> head, std::size_t offset, std::string_view ascii) {
    return head.size() >= offset + ascii.size() &&
           std::memcmp(head.data() + offset, ascii.data(), ascii.size()) == 0;
}

bool leading_bytes_match(Leading leading, std::span<const uint8_t> h) {
    switch (leading) {
        // The first four bytes are the box length, which can be anything; the box type follows at
        // offset 4.
        case Leading::IsoBox:
            return h.size() >= 8 && std::ranges::any_of(
                                        std::array<std::string_view, 7>{
                                            "ftyp", "moov", "wide", "mdat", "free", "skip", "pnot"},
                                        [&](std::string_view box) { return has_at(h, 4, box); });
        // Either an ID3 tag or a bare frame, whose sync is eleven set bits: 0xff and the top three
        // bits of the next byte, so ff fb passes.
        case Leading::Mp3:
            return has_at(h, 0, "ID3") || (h.size() >= 2 && h[0] == 0xff && h[1] >= 0xe0);
        case Leading::Wav:
            return has_at(h, 0, "RIFF") && has_at(h, 8, "WAVE");
        // The mask 0xf6 ignores the version bit and the checksum bit but requires both layer bits
        // to be zero. So ff f1 and ff f9 pass, while the MP3 start ff fb gives 0xf2 and fails.
        case Leading::Aac:
            return h.size() >= 2 && h[0] == 0xff && (h[1] & 0xf6) == 0xf0;
        case Leading::Aiff:
            return has_at(h, 0, "FORM") && (has_at(h, 8, "AIFF") || has_at(h, 8, "AIFC"));
        case Leading::Caf:
            return has_at(h, 0, "caff");
        case Leading::Flac:
            return has_at(h, 0, "fLaC");
    }
    return false;
}

// Reads a descriptor it does not own from its start, never past `limit` bytes.
class LimitedReader final : public ByteReader {
  public:
    LimitedReader(base::Env& env, int fd, uint64_t limit) : inner_(fd, 0, env), left_(limit) {}
    // Trims the request to what is left, then deducts only what was really read, so short reads
    // keep the count right. A file that grows after its size was taken still yields no more than
    // that size.
    std::expected<std::size_t, IoError> read(std::span<uint8_t> out) override {
        if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        auto n = inner_.read(out);
        if (n) left_ -= *n;
        return n;
    }

  private:
    PositionedReader inner_;
    uint64_t left_;
};

// Exactly `size` bytes of the file, hashed in pieces; a file that ends early changed under us.
Result<std::string> hash_media_file(base::Env& env, int file, uint64_t size) {
    LimitedReader reader(env, file, size);
    std::vector<uint8_t> piece(kMediaHashPiece);
    Sha256 hash;
    uint64_t left = size;
    // A read may return less than a full piece, so the loop counts bytes. If a file measured at
    // 100 bytes now ends at 60, the next read returns 0 with 40 left, and the result is
    // AssetCorrupt instead of the hash of a shorter file.
    while (left > 0) {
        auto n = reader.read(piece);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(LibraryError::Kind::AssetCorrupt);
        hash.update(std::span(piece).first(*n));
        left -= *n;
    }
    return hash.finish_hex();
}

// What the probe says, or why the file is skipped.
Result<std::variant<MediaInfo, ImportSkip>> probe(base::Env& env, int file, uint64_t size,
                                                  const MediaProber& prober, uint64_t limit) {
    // A file above the limit is not refused: the empty MediaInfo lets the import go on without
    // details from the probe, just as for the Unsupported case below.
    if (size > limit) return MediaInfo{};
    LimitedReader reader(env, file, size);
    auto info = prober.probe_media(reader, size);
    if (info) return std::move(*info);
    switch (info.error().kind) {
        case DocumentError::Kind::Unsupported:
            return MediaInfo{};
        case DocumentError::Kind::TooLarge:
            return ImportSkip::TooLarge;
        case DocumentError::Kind::DiskFull:
            // The helper's copy of the file had no room: the disk is full, not the file bad.
            return fail(base::IoError::from_errno(ENOSPC, "copy a media file for reading"));
        // These three share the warning below and then part: Damaged becomes ExtractionFailed,
        // while TimedOut and Failed become ExtractionInterrupted. All skip this one file, whereas
        // DiskFull is returned as an error.
        case DocumentError::Kind::Damaged:
        case DocumentError::Kind::TimedOut:
        case DocumentError::Kind::Failed:
            break;
    }
    log::warn(import_common::kMedia, "could not read a media file",
              {{"error", info.error().message()}});
    const auto kind = info.error().kind;
    return kind == DocumentError::Kind::Damaged ? ImportSkip::ExtractionFailed
                                                : ImportSkip::ExtractionInterrupted;
}

// Joins title, artist and album with a middle dot, leaving out missing or blank ones: title
// "Blue", a blank artist and album "Night" give two parts and one dot. With no part left the
// result is nullopt, and the caller writes no "meta" chunk.
std::optional<std::string> meta_text(const MediaInfo& info) {
    std::string joined;
    for (const auto* tag : {&info.title, &info.artist, &info.album}) {
        if (!*tag) continue;
        const std::string_view part = utf8::trim(**tag);
        if (part.empty()) continue;
        if (!joined.empty()) joined += " \xc2\xb7 ";
        joined += part;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

// Clamps before the cast, since a value above INT64_MAX would otherwise turn negative in the
// database.
int64_t as_int64(uint64_t value) {
    return static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX));
}

// Each distinct sound once, at its first occurrence.
Result<void> insert_sounds(Library& library, std::string_view memory_id,
                           const std::vector<SpeechSegment>& sounds) {
    std::unordered_set<std::string> seen;
    int64_t ordinal = 0;
    for (const SpeechSegment& sound : sounds) {
        // Compared in lower case but stored as first spelled. The ordinal rises only for inserted
        // rows, so "Dog", "dog", "Rain" become Dog at 0 and Rain at 1, and the time range of the
        // second "dog" is dropped.
        if (!seen.insert(lower_case(sound.text)).second) continue;
        // Asked again before each row, so a long list of sounds stops as soon as there is no room.
        // The caller then returns without committing.
        if (auto r = room_for_new_content(library); !r) return fail(r.error());
        auto stmt = library.conn().prepare_cached(
            "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms, end_ms)\n"
            "     VALUES (?1, 'sound', ?2, ?3, ?4, ?5)");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, memory_id)
            .bind(2, ordinal)
            .bind(3, sound.text)
            .bind(4, as_int64(sound.start_ms))
            .bind(5, as_int64(sound.end_ms));
        if (auto r = stmt->run(); !r) return fail(r.error());
        ++ordinal;
    }
    return {};
}

// The transcribe code of a video whose probe found pictures but no sound: final, so the video is
// never streamed through speech work.
constexpr std::string_view kNoAudio = "no_audio";

// The voice note flag is tested first and so wins over is_video.
SourceType source_type_of(const ImportedMedia& media) {
    if (media.voice_note) return SourceType::VoiceNote;
    return media.is_video ? SourceType::Video : SourceType::Audio;
}

// Writes the memory row first, because the bookmark, asset, chunks and job all refer to its id.
// Each failure returns before the commit, so no half-filled memory is committed.
Result<std::string> store_new_recording(Library& library, const ImportedMedia& media,
                                        std::optional<SealedAsset> sealed, RandomSource& random,
                                        const Clock& clock, const MediaLimits& limits) {
    auto tx = Transaction::begin(library.conn());
    if (!tx) return fail(tx.error());

    NewMemory memory;
    memory.byte_size = as_int64(media.size);
    memory.created_at = media.modified;
    memory.content_hash = media.content_hash;
    memory.title = media.title;
    memory.mime_type = media.mime_type;
    memory.source_type = source_type_of(media);
    auto id = create_memory(library, memory, random, clock);
    if (!id) return fail(id.error());

    if (media.source_bookmark) {
        if (auto r = set_source_bookmark(library, *id, *media.source_bookmark); !r)
            return fail(r.error());
    }
    // Stays empty when no copy is made; keep() at the end is called on it either way.
    PendingAssetFile original;
    // No copy is kept of a file above largest_copy, or of one imported in place with a bookmark
    // leading back to it. An in-place import without a bookmark still gets a copy. store_recording
    // has already turned away large files that have no bookmark.
    if (media.size > limits.largest_copy || (media.in_place && media.source_bookmark)) {
        if (auto r = import_common::mark_stored_copy(library, *id, false); !r)
            return fail(r.error());
    } else {
        auto pending = insert_streamed_original(library, *id, media, std::move(sealed), random);
        if (!pending) return fail(pending.error());
        original = std::move(*pending);
    }

    if (media.title) {
        if (auto r = insert_chunk(library, *id, "title", 0, *media.title); !r)
            return fail(r.error());
    }
    if (auto meta = meta_text(media.info)) {
        if (auto r = insert_chunk(library, *id, "meta", 0, *meta); !r) return fail(r.error());
    }
    if (auto r = insert_sounds(library, *id, media.info.sounds); !r) return fail(r.error());
    // has_video must be set as well, so that missing sound is concluded only where the probe
    // reported pictures. A video marked as a voice note does not come here, as its source type
    // differs. The job is entered as already failed.
    if (memory.source_type == SourceType::Video && media.info.has_video && !media.info.has_audio) {
        if (auto r = insert_job(library, job::kTranscribe, *id, job::kFailed, kNoAudio, clock); !r)
            return fail(r.error());
    }
    if (media.info.duration_ms) {
        auto stmt =
            library.conn().prepare_cached("UPDATE memories SET duration_ms = ?2 WHERE id = ?1");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, *id).bind(2, as_int64(*media.info.duration_ms));
        if (auto r = stmt->run(); !r) return fail(r.error());
    }

    // The rows must be committed before the file is kept. In the other order, a failed commit
    // would leave a kept file that no row names.
    if (auto r = tx->commit(); !r) return fail(r.error());
    original.keep();
    return std::move(*id);
}

// Another import of a recording's bytes: refreshes its bookmark and gives it the copy it lacks.
Result<void> update_duplicate_recording(Library& library, const std::string& id,
                                        const ImportedMedia& media,
                                        std::optional<SealedAsset> sealed, RandomSource& random,
                                        const MediaLimits& limits) {
    // Written before add_missing_copy opens its transaction, so the new bookmark does not depend
    // on whether a copy is then needed or succeeds.
    if (media.source_bookmark) {
        if (auto r = set_source_bookmark(library, id, *media.source_bookmark); !r)
            return fail(r.error());
    }
    if (media.in_place || media.size > limits.largest_copy) return {};
    // The callback runs only if the memory is still without a copy. Otherwise the sealed asset
    // passed in goes unused and is destroyed on return, with keep() not called on it.
    return import_common::add_missing_copy(library, id, [&] {
        return insert_streamed_original(library, id, media, std::move(sealed), random);
    });
}

}  // namespace

// Judged by the extension alone, in either case; the file is not opened.
MediaKind media_kind_for_path(const fs::path& path) {
    const MediaFormat* format = format_for_path(path);
    return format ? format->kind : MediaKind::Neither;
}

// The extension must already be lower case and without its dot: "mp3" is found, "MP3" is not.
// media_leading_bytes_match has the same rule.
std::optional<std::string_view> media_mime_type(std::string_view extension) {
    const MediaFormat* format = format_for(extension);
    if (!format) return std::nullopt;
    return format->mime_type;
}

// Cut to the 16 bytes that read_media looks at, so both give the same verdict. The furthest test,
// for WAVE, AIFF or AIFC, ends at byte 12.
bool media_leading_bytes_match(std::string_view extension, std::span<const uint8_t> head) {
    const MediaFormat* format = format_for(extension);
    return format &&
           leading_bytes_match(format->leading, head.first(std::min<std::size_t>(head.size(), 16)));
}

Result<MediaRead> read_media(const fs::path& path, const MediaProber& prober,
                             const MediaLimits& limits, base::Env& env, MediaHashing hashing) {
    auto opened = import_common::open_regular_file(env, path);
    if (!opened) return fail(opened.error());
    if (!*opened) return ImportSkip::NotAFile;
    return read_media(std::move((*opened)->file), path, prober, limits, env, hashing);
}

// The path is not opened here: it supplies the extension and the title and is kept in the result,
// while status and bytes come from the descriptor. The cheap checks run before the hash and the
// probe, which may read the whole file.
Result<MediaRead> read_media(UniqueFd opened_file, const fs::path& path, const MediaProber& prober,
                             const MediaLimits& limits, base::Env& env, MediaHashing hashing) {
    auto opened = import_common::regular_file(env, std::move(opened_file));
    if (!opened) return fail(opened.error());
    if (!*opened) return ImportSkip::NotAFile;
    const base::FileStat& st = (*opened)->status;
    // A borrowed number. It stays valid when the owner is moved into media.file below, as a move
    // does not close the descriptor.
    const int file = (*opened)->file.get();

    const MediaFormat* format = format_for_path(path);
    if (!format) return ImportSkip::Unsupported;
    const uint64_t size = st.size;
    if (size == 0) return ImportSkip::Empty;
    if (size > limits.largest_file) return ImportSkip::TooLarge;

    std::array<uint8_t, 16> head{};
    auto n = asset_io::pread_full(env, file, head, 0);
    if (!n) return fail(n.error());
    // Only the bytes really read are compared, so the zero padding of a file shorter than 16 bytes
    // plays no part.
    if (!leading_bytes_match(format->leading, std::span(head).first(*n)))
        return ImportSkip::WrongContent;

    // Left to the copy, which reads the whole file anyway.
    const bool hash_now = hashing == MediaHashing::Now || size > limits.largest_copy;
    // A deferred hash is an empty string, the mark that write_media_copy looks for. Files above
    // largest_copy are hashed here even when deferral was asked for, because storing makes no copy
    // of them.
    auto hash = hash_now ? hash_media_file(env, file, size) : Result<std::string>();
    if (!hash) return fail(hash.error());

    auto probed = probe(env, file, size, prober, limits.largest_probe);
    if (!probed) return fail(probed.error());
    if (auto* skip = std::get_if<ImportSkip>(&*probed)) return *skip;

    ImportedMedia media;
    media.info = std::move(std::get<MediaInfo>(*probed));
    // A video extension yields to a probe that found sound and no pictures: such an mp4 is stored
    // as audio. With neither flag set, as when the probe told nothing, the extension decides and
    // it stays a video.
    media.is_video =
        format->kind == MediaKind::Video && !(media.info.has_audio && !media.info.has_video);
    media.modified = import_common::modified_ms(st);
    media.path = path;
    // Shared, so copies of ImportedMedia use one descriptor, which closes with the last of them.
    media.file = std::make_shared<const UniqueFd>(std::move((*opened)->file));
    media.content_hash = std::move(*hash);
    media.title = utf8::decode_lossy(path.filename().string());
    media.mime_type = std::string(format->mime_type);
    media.size = size;
    return media;
}

// The source only borrows the descriptor, so the media must outlive it; -1 stands for no open
// file.
Rca2Source rca2_source(const ImportedMedia& media) {
    return Rca2Source{media.path, media.size, media.content_hash,
                      media.file ? media.file->get() : -1};
}

Result<SealedAsset> write_media_copy(const AssetStore& store, ImportedMedia& media,
                                     RandomSource& random) {
    Rca2Source source = rca2_source(media);
    // Taken before the write, since the hash is filled in afterwards. With no hash known, the
    // expected one is cleared so that the writer does not compare against an empty string, and the
    // hash it computed is handed back through media.
    const bool hashing = media.content_hash.empty();
    if (hashing) source.expected_hash.reset();
    auto written = write_rca2_asset(store, source, random);
    if (!written) return fail(written.error());
    if (hashing) media.content_hash = written->content_hash;
    return written;
}

// Uses the copy sealed beforehand or writes one now, then adds its row. The returned file is still
// pending: the caller must call keep() on it, and only after committing the row.
Result<PendingAssetFile> insert_streamed_original(Library& library, std::string_view memory_id,
                                                  const ImportedMedia& media,
                                                  std::optional<SealedAsset> sealed,
                                                  RandomSource& random) {
    if (!sealed) {
        auto written = write_rca2_asset(library.assets(), rca2_source(media), random);
        if (!written) return fail(written.error());
        sealed = std::move(*written);
    }
    if (auto r = insert_asset_row(library, sealed->asset_id, memory_id, AssetRole::Original,
                                  sealed->relative_path, sealed->wrapped_key, media.size);
        !r)
        return fail(r.error());
    return std::move(sealed->pending);
}

Result<RecordingStore> store_recording(Library& library, ImportedMedia media,
                                       std::optional<SealedAsset> sealed, RandomSource& random,
                                       const Clock& clock, const MediaLimits& limits) {
    // A SHA-256 in hex is 32 bytes of two digits, so 64 characters. This stops a recording whose
    // deferred hash was not filled in, which would otherwise be looked up under an empty hash.
    if (media.content_hash.size() != 64) return fail(LibraryError::Kind::AssetCorrupt);
    auto existing = find_memory_by_hash(library, media.content_hash);
    if (!existing) return fail(existing.error());
    if (*existing) {
        if (auto r = update_duplicate_recording(library, **existing, media, std::move(sealed),
                                                random, limits);
            !r)
            return fail(r.error());
        return StoreOutcome::duplicate(std::move(**existing));
    }
    // Checked after the duplicate lookup, so a large file already in the library is reported as a
    // duplicate even without a bookmark. A new one needs the bookmark, since no copy of it would
    // be kept.
    if (media.size > limits.largest_copy && !media.source_bookmark) return ImportSkip::TooLarge;
    auto id = store_new_recording(library, media, std::move(sealed), random, clock, limits);
    if (!id) return fail(id.error());
    return StoreOutcome::created(std::move(*id));
}

}  // namespace fennu::core
