/*
 * Gives random access to an RCA2 file, whose plaintext is split into chunks that are sealed one by
 * one. ChunkedReader::open validates the header against the file's size and authenticates chunk 0;
 * read_at then maps offsets to chunks and has `fetch` open them, either into the caller's buffer
 * or into a one-chunk cache. When chunks are asked for in order, `fetch` also hands later ones to
 * a read-ahead worker, which shares the ChunkedFile but uses a cipher of its own.
 */
#include "fennu/core/chunked_asset.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "assets/asset_format.hpp"
#include "assets/asset_io.hpp"
#include "assets/chunk_cipher.hpp"
#include "assets/rca2_layout.hpp"
#include "assets/read_ahead.hpp"

namespace fennu::core {

using base::SecretBuffer;
using base::wipe;

namespace af = asset_format;

// The exact size on disk: header, then each chunk followed by its tag. For 250 bytes in chunks of
// 100 there are three chunks, the last of 50, so the size is the header plus 2 * 116 + 66 = 298
// bytes. Sizes out of range or overflowing give nullopt.
std::optional<uint64_t> rca2_file_size(uint32_t chunk_size, uint64_t length) {
    if (chunk_size == 0 || chunk_size > af::kRca2MaxChunkSize) return std::nullopt;
    if (length > af::kRca2MaxPlaintext) return std::nullopt;
    const uint64_t count = rca2::chunk_count(chunk_size, length);
    const uint64_t last = length - (count - 1) * chunk_size;
    uint64_t size = 0;
    if (__builtin_mul_overflow(count - 1, uint64_t{chunk_size} + af::kTagSize, &size) ||
        __builtin_add_overflow(size, af::kRca2HeaderSize + last + af::kTagSize, &size))
        return std::nullopt;
    return size;
}

Result<void> ChunkedFile::open_chunk(ChunkCipher& cipher, uint64_t index,
                                     std::span<uint8_t> out) const {
    const std::size_t plain = out.size();
    rca2::ChunkContext context(header, asset_id);
    // The index and the last-chunk mark must be set before the context's nonce and associated data
    // are used below.
    context.set_chunk(index, index + 1 == chunk_count);
    // Straight into `out`, then opened in place: no copy of the chunk on the way.
    std::array<uint8_t, af::kTagSize> tag{};
    const uint64_t offset = rca2::chunk_offset(chunk_size, index);
    auto n = asset_io::pread_full(*env, file.get(), out, offset);
    auto t = asset_io::pread_full(*env, file.get(), tag, offset + plain);
    if (n && *n == plain && t && *t == tag.size() &&
        cipher.open(context.nonce, context.ad, out, tag))
        return {};
    // Short reads and I/O errors end here too, so `out` may hold ciphertext or part of a chunk; it
    // is wiped in each case.
    wipe(out.data(), out.size());
    return fail(LibraryError::Kind::AssetCorrupt);
}

// Defaulted here, where ChunkCipher and ChunkReadAhead are complete types, as destroying a
// unique_ptr to them requires.
ChunkedReader::~ChunkedReader() = default;
ChunkedReader::ChunkedReader(ChunkedReader&&) noexcept = default;
ChunkedReader& ChunkedReader::operator=(ChunkedReader&&) noexcept = default;

uint64_t ChunkedReader::length() const {
    return file_->length;
}

uint32_t ChunkedReader::chunk_size() const {
    return file_->chunk_size;
}

Result<ChunkedReader> ChunkedReader::open(const std::filesystem::path& path,
                                          std::string_view asset_id,
                                          std::span<const uint8_t> data_key, base::Env& env) {
    auto opened = asset_io::open_read_only(env, path);
    if (!opened) return fail(opened.error());
    if (asset_id.size() != af::kAssetIdSize || data_key.size() != af::kKeySize)
        return fail(LibraryError::Kind::AssetCorrupt);

    auto file = std::make_shared<ChunkedFile>();
    file->env = &env;
    auto n = asset_io::pread_full(env, opened->get(), file->header, 0);
    if (!n || *n != af::kRca2HeaderSize) return fail(LibraryError::Kind::AssetCorrupt);
    if (std::memcmp(file->header.data(), af::kRca2Magic.data(), af::kMagicSize) != 0)
        return fail(LibraryError::Kind::AssetCorrupt);
    // Held in 64 bits until the range check has passed, and narrowed only then. At this point the
    // header is still unauthenticated.
    const uint64_t chunk_size = rca2::get_le(file->header.data() + af::kRca2ChunkSizeOffset, 4);
    const uint64_t length = rca2::get_le(file->header.data() + af::kRca2LengthOffset, 8);
    if (chunk_size == 0 || chunk_size > af::kRca2MaxChunkSize)
        return fail(LibraryError::Kind::AssetCorrupt);

    auto size = asset_io::file_size(env, opened->get());
    if (!size) return fail(size.error());
    // The size must match exactly, so a file cut short or with bytes appended is refused before
    // its header's numbers decide any allocation.
    const auto implied = rca2_file_size(static_cast<uint32_t>(chunk_size), length);
    if (!implied || *implied != *size) return fail(LibraryError::Kind::AssetCorrupt);

    file->file = std::move(*opened);
    file->asset_id = std::string(asset_id);
    file->chunk_size = static_cast<uint32_t>(chunk_size);
    file->length = length;
    file->chunk_count = rca2::chunk_count(file->chunk_size, length);

    ChunkedReader reader;
    reader.cache_ = SecretBuffer(file->plain_length(0));  // the largest chunk
    reader.file_ = std::move(file);
    reader.cipher_ = std::make_unique<ChunkCipher>(data_key);
    // Every chunk binds the header, so opening the first proves it: a file emptied or cut together
    // with its length field fails here instead of reading as a shorter one.
    if (auto r = reader.fetch(0, std::nullopt); !r) return fail(r.error());
    return reader;
}

// Opens one chunk, into `out` when given and otherwise into the cache. `out` must have exactly the
// chunk's plaintext length.
Result<void> ChunkedReader::fetch(uint64_t index, std::optional<std::span<uint8_t>> out) {
    // Forgotten before the cache is overwritten, so that a failed fetch cannot leave an index
    // pointing at wiped or partial content.
    if (!out) cached_index_.reset();
    const auto target = out ? *out : cache_.span().first(file_->plain_length(index));
    const bool sequential = last_fetched_ && *last_fetched_ + 1 == index;
    last_fetched_ = index;
    const bool ahead = ahead_ && ahead_->holds(index);
    // Sequential reads: the worker opens every other chunk while this thread opens the ones
    // between, so that the two overlap. Asked for first, so that the worker starts at once.
    if (sequential) {
        // Reading 0, 1, 2, 3 in order: at 1 the worker is asked for 2 while this thread opens 1;
        // at 2, once the worker holds it, it is asked for 4, and this thread opens 3 itself.
        const uint64_t next = ahead ? index + 2 : index + 1;
        if (next < file_->chunk_count) {
            if (!ahead_) ahead_ = std::make_unique<ChunkReadAhead>(file_, cipher_->twin());
            ahead_->request(next, index);
        }
    }
    Result<void> r = !ahead ? file_->open_chunk(*cipher_, index, target)
                     : out  ? ahead_->take(index, *out)
                            : ahead_->take(index, cache_);
    if (r && !out) cached_index_ = index;
    return r;
}

// Copies up to the end of the plaintext, so the result may be shorter than `out`, and is 0 for an
// offset at or past the end. With chunks of 100, a length of 250 and 200 bytes wanted from offset
// 50, it takes 50 bytes of chunk 0 through the cache, then chunks 1 and 2 whole, straight into
// `out`.
Result<std::size_t> ChunkedReader::read_at(uint64_t offset, std::span<uint8_t> out) {
    const uint64_t length = file_->length;
    const uint32_t chunk_size = file_->chunk_size;
    std::size_t copied = 0;
    while (copied < out.size() && offset + copied < length) {
        const uint64_t position = offset + copied;
        const uint64_t index = position / chunk_size;
        const uint64_t chunk_start = index * chunk_size;
        const uint64_t chunk_length = file_->plain_length(index);
        const std::size_t n = static_cast<std::size_t>(
            std::min<uint64_t>(out.size() - copied, chunk_start + chunk_length - position));
        // The last chunk counts as whole at its own shorter length. A chunk already in the cache
        // is copied from there instead of being opened again.
        if (cached_index_ != index && position == chunk_start && n == chunk_length) {
            // The caller's buffer takes the whole chunk: opened there, not in the cache.
            if (auto r = fetch(index, out.subspan(copied, n)); !r) return fail(r.error());
        } else {
            if (cached_index_ != index) {
                if (auto r = fetch(index, std::nullopt); !r) return fail(r.error());
            }
            std::memcpy(out.data() + copied, cache_.data() + (position - chunk_start), n);
        }
        copied += n;
    }
    return copied;
}

}  // namespace fennu::core
