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

ChunkedReader::~ChunkedReader() {
    ahead_.reset();  // its worker reads the file: stopped before the file closes
}

ChunkedReader::ChunkedReader(ChunkedReader&& other) noexcept
    : env_(other.env_),
      file_(std::move(other.file_)),
      asset_id_(std::move(other.asset_id_)),
      header_(other.header_),
      chunk_size_(other.chunk_size_),
      length_(other.length_),
      chunk_count_(other.chunk_count_),
      cipher_(std::move(other.cipher_)),
      cache_(std::move(other.cache_)),
      cached_index_(std::exchange(other.cached_index_, std::nullopt)),
      last_opened_(std::exchange(other.last_opened_, std::nullopt)),
      ahead_(std::move(other.ahead_)) {}

ChunkedReader& ChunkedReader::operator=(ChunkedReader&& other) noexcept {
    if (this != &other) {
        ahead_.reset();
        env_ = other.env_;
        file_ = std::move(other.file_);
        asset_id_ = std::move(other.asset_id_);
        header_ = other.header_;
        chunk_size_ = other.chunk_size_;
        length_ = other.length_;
        chunk_count_ = other.chunk_count_;
        cipher_ = std::move(other.cipher_);
        cache_ = std::move(other.cache_);
        cached_index_ = std::exchange(other.cached_index_, std::nullopt);
        last_opened_ = std::exchange(other.last_opened_, std::nullopt);
        ahead_ = std::move(other.ahead_);
    }
    return *this;
}

Result<ChunkedReader> ChunkedReader::open(const std::filesystem::path& path,
                                          std::string_view asset_id,
                                          std::span<const uint8_t> data_key, base::Env& env) {
    auto file = asset_io::open_read_only(env, path);
    if (!file) return fail(file.error());
    if (asset_id.size() != af::kAssetIdSize || data_key.size() != af::kKeySize)
        return fail(LibraryError::Kind::AssetCorrupt);

    ChunkedReader reader;
    reader.env_ = &env;
    auto n = asset_io::pread_full(env, file->get(), reader.header_, 0);
    if (!n || *n != af::kRca2HeaderSize) return fail(LibraryError::Kind::AssetCorrupt);
    if (std::memcmp(reader.header_.data(), af::kRca2Magic.data(), af::kMagicSize) != 0)
        return fail(LibraryError::Kind::AssetCorrupt);
    const uint64_t chunk_size = rca2::get_le(reader.header_.data() + af::kRca2ChunkSizeOffset, 4);
    const uint64_t length = rca2::get_le(reader.header_.data() + af::kRca2LengthOffset, 8);
    if (chunk_size == 0 || chunk_size > af::kRca2MaxChunkSize)
        return fail(LibraryError::Kind::AssetCorrupt);

    auto size = asset_io::file_size(env, file->get());
    if (!size) return fail(size.error());
    const auto implied = rca2_file_size(static_cast<uint32_t>(chunk_size), length);
    if (!implied || *implied != *size) return fail(LibraryError::Kind::AssetCorrupt);

    reader.file_ = std::move(*file);
    reader.asset_id_ = std::string(asset_id);
    reader.chunk_size_ = static_cast<uint32_t>(chunk_size);
    reader.length_ = length;
    reader.chunk_count_ = rca2::chunk_count(reader.chunk_size_, length);
    reader.cipher_ = std::make_unique<ChunkCipher>(data_key);
    // Every chunk binds the header, so opening the first proves it: a file emptied or cut together
    // with its length field fails here instead of reading as a shorter one.
    if (auto r = reader.load_chunk(0); !r) return fail(r.error());
    return reader;
}

Result<void> ChunkedReader::open_chunk(uint64_t index, std::span<uint8_t> out) {
    const std::size_t plain = out.size();
    std::optional<std::span<const uint8_t>> stored;
    if (ahead_) stored = ahead_->take(index);
    // Sequential reads: the next chunk's bytes are read while this one is opened.
    const bool sequential = last_opened_ && *last_opened_ + 1 == index;
    last_opened_ = index;
    if (sequential && index + 1 < chunk_count_) {
        if (!ahead_) {
            ahead_ = std::make_unique<ChunkReadAhead>(*env_, file_.get(),
                                                      std::size_t{chunk_size_} + af::kTagSize);
        }
        ahead_->request(index + 1, rca2::chunk_offset(chunk_size_, index + 1),
                        rca2::chunk_length(chunk_size_, length_, index + 1) + af::kTagSize);
    }

    rca2::ChunkContext context(header_, asset_id_);
    context.set_chunk(index, index + 1 == chunk_count_);
    bool opened = false;
    if (stored) {
        opened = cipher_->open(context.nonce, context.ad, stored->first(plain), out,
                               stored->subspan(plain).first<af::kTagSize>());
        ahead_->release();
    } else {
        // Straight into `out`, then opened in place: no copy of the chunk on the way.
        std::array<uint8_t, af::kTagSize> tag{};
        const uint64_t offset = rca2::chunk_offset(chunk_size_, index);
        auto n = asset_io::pread_full(*env_, file_.get(), out, offset);
        auto t = asset_io::pread_full(*env_, file_.get(), tag, offset + plain);
        opened = n && *n == plain && t && *t == tag.size() &&
                 cipher_->open(context.nonce, context.ad, out, tag);
    }
    if (!opened) {
        wipe(out.data(), out.size());
        return fail(LibraryError::Kind::AssetCorrupt);
    }
    return {};
}

Result<void> ChunkedReader::load_chunk(uint64_t index) {
    const std::size_t plain = rca2::chunk_length(chunk_size_, length_, index);
    // One buffer serves every chunk: it holds at most one chunk's plaintext at a time.
    cached_index_.reset();
    if (cache_.size() < plain) cache_ = SecretBuffer(plain);
    if (auto r = open_chunk(index, cache_.span().first(plain)); !r) return r;
    cached_index_ = index;
    return {};
}

Result<std::size_t> ChunkedReader::read_at(uint64_t offset, std::span<uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && offset + copied < length_) {
        const uint64_t position = offset + copied;
        const uint64_t index = position / chunk_size_;
        const uint64_t chunk_start = index * chunk_size_;
        const uint64_t chunk_size = rca2::chunk_length(chunk_size_, length_, index);
        const std::size_t n = static_cast<std::size_t>(
            std::min<uint64_t>(out.size() - copied, chunk_start + chunk_size - position));
        if (cached_index_ != index && position == chunk_start && n == chunk_size) {
            // The caller's buffer takes the whole chunk: opened there, not in the cache.
            if (auto r = open_chunk(index, out.subspan(copied, n)); !r) return fail(r.error());
        } else {
            if (cached_index_ != index) {
                if (auto r = load_chunk(index); !r) return fail(r.error());
            }
            std::memcpy(out.data() + copied, cache_.data() + (position - chunk_start), n);
        }
        copied += n;
    }
    return copied;
}

}  // namespace fennu::core
