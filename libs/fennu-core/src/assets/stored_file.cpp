/*
 * Opens what a memory holds and reads it through StoredFile, whichever of four forms the content
 * has: a whole-sealed RCA1 file, its decrypted bytes, a chunked RCA2 file or a plain file outside
 * the library. The database row leads to an asset or a bookmark, and the file's magic then picks
 * the format. A sealed file stays encrypted until it is read; the first read_at decrypts it all
 * and replaces the content with the plaintext, so later reads are copies. Thumbnails and verified
 * images build on the same path.
 */
#include "fennu/core/stored_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "assets/asset_format.hpp"
#include "assets/asset_io.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/image_sniff.hpp"
#include "fennu/core/library.hpp"

// GCC 12 reports moves of the four-way content variant as reading an inactive member.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace fennu::core {

using base::BookmarkOpener;
using base::IoError;
using base::SecretBuffer;
using base::sha256_hex;
using base::UniqueFd;
using base::wipe;

namespace af = asset_format;

namespace {

// Merges several lambdas into one visitor, so std::visit won't compile if a content form is left
// without a handler.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

constexpr uint64_t kReadAllLimit = af::kRca1MaxPlaintext;

Result<std::size_t> read_plain(base::Env& env, StoredFile::Plain& plain, uint64_t offset,
                               std::span<uint8_t> out) {
    // Also keeps the subtraction below from wrapping. The size is the one taken at opening, so
    // bytes appended since are not read.
    if (offset >= plain.size) return 0;
    const uint64_t want = std::min<uint64_t>(out.size(), plain.size - offset);
    auto n = asset_io::pread_full(env, plain.file.get(), out.first(static_cast<std::size_t>(want)),
                                  offset);
    if (!n) return fail(n.error());
    return *n;
}

// Clamps instead of failing: from 10 bytes, offset 8 with room for 4 copies 2, and offset 12
// copies none.
std::size_t copy_from(std::span<const uint8_t> bytes, uint64_t offset, std::span<uint8_t> out) {
    const uint64_t start = std::min<uint64_t>(offset, bytes.size());
    const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - start);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(out.data(), bytes.data() + start, n);
    return n;
}

struct AssetRow {
    std::string id;
    std::string relative_path;
    std::vector<uint8_t> wrapped_key;
    uint64_t byte_size = 0;
};

// Opens an asset row's file as RCA1 or RCA2, by its magic.
Result<StoredFile> open_asset_file(const AssetStore& store, const AssetRow& row) {
    const std::string& asset_id = row.id;
    // The key is unwrapped before the file is touched, so a wrong or damaged key is reported ahead
    // of any file error.
    auto data_key = unwrap_data_key(store, asset_id, row.wrapped_key);
    if (!data_key) return fail(data_key.error());
    auto path = store.path_of(row.relative_path);
    if (!path) return fail(path.error());
    base::Env& env = *store.env;
    auto file = asset_io::open_read_only(env, *path);
    if (!file) return fail(file.error());

    std::array<uint8_t, af::kMagicSize> magic{};
    auto n = asset_io::pread_full(env, file->get(), magic, 0);
    if (!n || *n != magic.size()) return fail(LibraryError::Kind::AssetCorrupt);
    const std::string_view found(reinterpret_cast<const char*>(magic.data()), magic.size());
    if (found == af::kRca1Magic) {
        auto size = asset_io::file_size(env, file->get());
        if (!size) return fail(size.error());
        // A file no longer than its magic counts as an empty body, as the unsigned subtraction
        // would otherwise wrap to a huge size.
        const uint64_t body = *size > af::kMagicSize ? *size - af::kMagicSize : 0;
        // The bounds come first, so the overhead is subtracted only from a body that passed them.
        // The rest must equal the size in the row, which catches a truncated or swapped file
        // before decryption.
        if (body < af::kRca1MinBody || body > af::kRca1MaxBody ||
            body - af::kSealOverhead != row.byte_size)
            return fail(LibraryError::Kind::AssetCorrupt);
        // Nothing is decrypted yet: the open file and its key move into the StoredFile, and a bad
        // seal shows up at the first read.
        return StoredFile(
            StoredFile::Sealed{std::move(*file), asset_id, std::move(*data_key), body}, env);
    }
    if (found == af::kRca2Magic) {
        // ChunkedReader opens the path itself, so this descriptor is no longer needed.
        file->reset();
        auto chunked = ChunkedReader::open(*path, asset_id, data_key->span(), env);
        if (!chunked) return fail(chunked.error());
        if (chunked->length() != row.byte_size) return fail(LibraryError::Kind::AssetCorrupt);
        return StoredFile(std::move(*chunked), env);
    }
    return fail(LibraryError::Kind::AssetCorrupt);
}

// `sql` must select id, path, wrapped key and size in that order, as the columns are read by
// position. No matching row gives an empty optional, not an error.
Result<std::optional<AssetRow>> find_asset(Library& library, std::string_view memory_id,
                                           std::string_view sql) {
    auto stmt = library.conn().prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<AssetRow>{};
    const auto key = stmt->column_blob(2);
    // The row owns copies of its values, since column data is only valid until the statement is
    // stepped or reset.
    return std::optional<AssetRow>(AssetRow{stmt->column_text(0),
                                            stmt->column_text(1),
                                            {key.begin(), key.end()},
                                            static_cast<uint64_t>(stmt->column_int64(3))});
}

constexpr std::string_view kFindOriginal =
    "SELECT id, relative_path, wrapped_key, byte_size FROM assets\n"
    "                 WHERE memory_id = ?1 AND role = 'original' LIMIT 1";
constexpr std::string_view kFindThumbnail =
    "SELECT id, relative_path, wrapped_key, byte_size FROM assets\n"
    "                 WHERE memory_id = ?1 AND role = 'thumbnail' LIMIT 1";

}  // namespace

// Known without decrypting: a sealed body is its plaintext plus a fixed overhead.
uint64_t StoredFile::length() const {
    return std::visit(Overload{
                          [](const Sealed& s) { return s.body_length - af::kSealOverhead; },
                          [](const InMemory& m) { return uint64_t{m.bytes.size()}; },
                          [](const Chunked& c) { return c.length(); },
                          [](const Plain& p) { return p.size; },
                      },
                      content_);
}

// Not const, because reading can change the content's form. If decryption fails the content stays
// sealed, and the next call tries again.
Result<std::size_t> StoredFile::read_at(uint64_t offset, std::span<uint8_t> out) {
    if (auto* sealed = std::get_if<Sealed>(&content_)) {
        auto plaintext = read_rca1(*env_, sealed->file.get(), sealed->asset_id,
                                   sealed->data_key.span(), sealed->body_length);
        if (!plaintext) return fail(plaintext.error());
        // Ends the life of the Sealed value, so `sealed` must not be used after this.
        content_ = InMemory{std::move(*plaintext)};
    }
    return std::visit(Overload{
                          [](Sealed&) -> Result<std::size_t> { return 0; },
                          [&](InMemory& m) -> Result<std::size_t> {
                              return copy_from(m.bytes.span(), offset, out);
                          },
                          [&](Chunked& c) { return c.read_at(offset, out); },
                          [&](Plain& p) { return read_plain(*env_, p, offset, out); },
                      },
                      content_);
}

// Sequential reading on top of read_at. The position moves only by what was read, so a failed read
// can be repeated; direct calls to read_at leave it alone.
std::expected<std::size_t, IoError> StoredFile::read(std::span<uint8_t> out) {
    auto n = read_at(position_, out);
    if (!n) return std::unexpected(n.error().to_io_error());
    position_ += *n;
    return *n;
}

// Callable only on an rvalue, since it may move the plaintext out and leave the object without
// content. The limit is checked on the length first, before a buffer of that size is allocated.
Result<SecretBuffer> StoredFile::read_all() && {
    const uint64_t length = this->length();
    if (length > kReadAllLimit) return fail(LibraryError::Kind::AssetTooLarge);
    // Sealed and in-memory plaintext is handed over rather than copied.
    if (auto* sealed = std::get_if<Sealed>(&content_)) {
        return read_rca1(*env_, sealed->file.get(), sealed->asset_id, sealed->data_key.span(),
                         sealed->body_length);
    }
    if (auto* memory = std::get_if<InMemory>(&content_)) return std::move(memory->bytes);
    SecretBuffer buffer(static_cast<std::size_t>(length));
    auto n = read_at(0, buffer.span());
    if (!n) return fail(n.error());
    // Fewer bytes than the length promised, as when a plain file shrank after opening, is an error
    // rather than a short result.
    if (*n != length) return fail(LibraryError::Kind::AssetCorrupt);
    return buffer;
}

// Gives the number of plaintext bytes written. A failure can leave part of the content in `fd`,
// which the caller has to discard.
Result<uint64_t> StoredFile::write_to(int fd, std::span<uint8_t> buffer) && {
    if (auto* sealed = std::get_if<Sealed>(&content_))
        return write_rca1_plaintext(*env_, sealed->file.get(), sealed->asset_id,
                                    sealed->data_key.span(), sealed->body_length, fd, buffer);
    if (auto* memory = std::get_if<InMemory>(&content_)) {
        if (auto w = env_->write(fd, memory->bytes.span()); !w) return fail(w.error());
        return uint64_t{memory->bytes.size()};
    }
    // With no room read_at would return 0, which the loop takes for the end, and a full file would
    // be reported as copied with 0 bytes.
    if (buffer.empty()) return fail(LibraryError::Kind::AssetCorrupt);
    uint64_t offset = 0;
    std::size_t used = 0;
    Result<uint64_t> result = offset;
    for (;;) {
        auto got = read_at(offset, buffer);
        if (!got) {
            result = fail(got.error());
            break;
        }
        // The largest read so far, not the last: after reads of 4096 and 100 bytes, the first 4096
        // must still be wiped.
        used = std::max(used, *got);
        if (*got == 0) {
            result = offset;
            break;
        }
        if (auto w = env_->write(fd, buffer.first(*got)); !w) {
            result = fail(w.error());
            break;
        }
        offset += *got;
    }
    // Errors leave the loop by break rather than return, so that they pass through this wipe too.
    wipe(buffer.data(), used);
    return result;
}

// An empty result means there is no original to open; an error means one was expected but could
// not be opened. Memories with stored_copy 0 are read from the user's own file through its
// bookmark, others from the library's assets.
Result<std::optional<StoredFile>> open_memory_original(Library& library,
                                                       std::string_view memory_id) {
    using Found = std::optional<StoredFile>;
    auto memory = library.conn().prepare_cached(
        "SELECT stored_copy, source_bookmark FROM memories WHERE id = ?1");
    if (!memory) return fail(memory.error());
    memory->bind(1, memory_id);
    auto row = memory->step();
    if (!row) return fail(row.error());
    // An unknown memory id isn't handled apart: it goes on to the asset lookup.
    if (*row && memory->column_int64(0) == 0) {
        BookmarkOpener* opener = library.bookmark_opener();
        if (!opener || memory->is_null(1)) return Found{};
        const auto bookmark = memory->column_blob(1);
        // Copied because the blob belongs to the statement, which is reset before the opener runs.
        const std::vector<uint8_t> bytes(bookmark.begin(), bookmark.end());
        memory->reset();
        auto fd = opener->open(bytes);
        // Whatever the opener's reason, the caller sees a missing file.
        if (!fd) return fail(IoError::from_errno(ENOENT, "open original"));
        // Owns the descriptor from here on, so the error return below closes it.
        UniqueFd file(*fd);
        auto size = asset_io::file_size(library.env(), file.get());
        if (!size) return fail(size.error());
        return Found(StoredFile(StoredFile::Plain{std::move(file), *size}, library.env()));
    }
    memory->reset();

    auto asset = find_asset(library, memory_id, kFindOriginal);
    if (!asset) return fail(asset.error());
    if (!*asset) return Found{};
    auto file = open_asset_file(library.assets(), **asset);
    if (!file) return fail(file.error());
    return Found(std::move(*file));
}

// Gives either decrypted thumbnail bytes or, when no thumbnail is stored, the original as an open
// file that the caller still has to read. Only images and screenshots have one.
Result<std::optional<Thumbnail>> read_thumbnail(Library& library, std::string_view memory_id) {
    using Found = std::optional<Thumbnail>;
    auto memory = library.conn().prepare_cached("SELECT source_type FROM memories WHERE id = ?1");
    if (!memory) return fail(memory.error());
    memory->bind(1, memory_id);
    auto row = memory->step();
    if (!row) return fail(row.error());
    if (!*row) return Found{};
    const std::string type = memory->column_text(0);
    memory->reset();
    if (type != "image" && type != "screenshot") return Found{};

    auto asset = find_asset(library, memory_id, kFindThumbnail);
    if (!asset) return fail(asset.error());
    if (!*asset) {
        auto original = open_memory_original(library, memory_id);
        // A failure to open the original counts as having no thumbnail, unlike a stored thumbnail
        // that fails to open, which is reported below.
        if (!original || !*original) return Found{};
        return Found(std::move(**original));
    }

    auto file = open_asset_file(library.assets(), **asset);
    if (!file) return fail(file.error());
    // Thumbnails are sealed whole; reading one allocates only what its file holds.
    if (!std::holds_alternative<StoredFile::Sealed>(file->content()))
        return fail(LibraryError::Kind::AssetCorrupt);
    auto bytes = std::move(*file).read_all();
    if (!bytes) return fail(bytes.error());
    return Found(std::move(*bytes));
}

// Takes the file by value because read_all consumes it. The result is the stored bytes, or the
// converter's output for HEIC and WebP.
Result<SecretBuffer> read_verified_image(StoredFile file, std::string_view expected_hash,
                                         ImageConverter* converter) {
    auto bytes = std::move(file).read_all();
    if (!bytes) return fail(bytes.error());
    // The hash covers the stored bytes, so it is compared before conversion changes them and
    // before the converter parses them.
    if (sha256_hex(bytes->span()) != expected_hash) return fail(LibraryError::Kind::AssetCorrupt);
    const auto mime = sniff_image_mime(bytes->span());
    // An unrecognised type is nullopt, which differs from both names, so those bytes are returned
    // unchanged.
    if (mime != "image/heic" && mime != "image/webp") return std::move(*bytes);
    std::optional<std::vector<uint8_t>> converted;
    if (converter) converted = converter->convert(bytes->span());
    // Reached both without a converter and when the conversion gave nothing.
    if (!converted)
        return fail(EmbeddingError{EmbeddingError::Kind::Rejected, "image could not be converted"});
    SecretBuffer out(*converted);
    // A plain vector doesn't clear its memory when freed, so the converted image is wiped here
    // once copied.
    wipe(converted->data(), converted->size());
    return out;
}

}  // namespace fennu::core
