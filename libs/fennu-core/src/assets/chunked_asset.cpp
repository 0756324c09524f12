#include "fennu/core/chunked_asset.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "assets/asset_format.hpp"
#include "assets/asset_io.hpp"
#include "assets/chunk_cipher.hpp"
#include "fennu/base/durable_file.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/uuid.hpp"

namespace fennu::core {

using base::new_uuid;
using base::RandomSource;
using base::SecretBuffer;
using base::Sha256;
using base::UniqueFd;
using base::wipe;

namespace af = asset_format;

namespace {

using Header = std::array<uint8_t, af::kRca2HeaderSize>;

void put_le(uint8_t* out, uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const uint8_t* in, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

uint64_t chunk_count(uint32_t chunk_size, uint64_t length) {
    return std::max<uint64_t>(1, length / chunk_size + (length % chunk_size != 0));
}

uint64_t chunk_length(uint32_t chunk_size, uint64_t length, uint64_t index) {
    const uint64_t start = index * chunk_size;
    return std::min<uint64_t>(chunk_size, length - start);
}

// The per-chunk nonce and associated data; only the index and flag change between chunks.
struct ChunkContext {
    std::array<uint8_t, af::kNonceSize> nonce{};
    std::array<uint8_t, af::kRca2AssociatedDataSize> ad{};

    ChunkContext(const Header& header, std::string_view asset_id) {
        std::memcpy(nonce.data(), header.data() + af::kRca2NoncePrefixOffset,
                    af::kRca2NoncePrefixSize);
        uint8_t* p = ad.data();
        std::memcpy(p, af::kRca2Magic.data(), af::kMagicSize);
        p += af::kMagicSize;
        std::memcpy(p, asset_id.data(), af::kAssetIdSize);
        p += af::kAssetIdSize;
        std::memcpy(p, header.data(), header.size());
    }

    void set_chunk(uint64_t index, bool last) {
        put_le(nonce.data() + af::kRca2NoncePrefixSize, index, 8);
        uint8_t* tail = ad.data() + af::kMagicSize + af::kAssetIdSize + af::kRca2HeaderSize;
        put_le(tail, index, 8);
        tail[8] = last ? 1 : 0;
    }
};

}  // namespace

std::optional<uint64_t> rca2_file_size(uint32_t chunk_size, uint64_t length) {
    if (chunk_size == 0 || chunk_size > af::kRca2MaxChunkSize) return std::nullopt;
    if (length > af::kRca2MaxPlaintext) return std::nullopt;
    const uint64_t count = chunk_count(chunk_size, length);
    const uint64_t last = length - (count - 1) * chunk_size;
    uint64_t size = 0;
    if (__builtin_mul_overflow(count - 1, uint64_t{chunk_size} + af::kTagSize, &size) ||
        __builtin_add_overflow(size, af::kRca2HeaderSize + last + af::kTagSize, &size))
        return std::nullopt;
    return size;
}

namespace {

// Hashes one piece of plaintext at a time on its own thread while the writer encrypts it. Each
// piece must stay unchanged until `wait` returns.
class HashWorker {
  public:
    HashWorker(Sha256& hash, base::Env& env)
        : hash_(hash), thread_(env.start_thread([this] { run(); })) {}
    ~HashWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    HashWorker(const HashWorker&) = delete;
    HashWorker& operator=(const HashWorker&) = delete;

    void submit(std::span<const uint8_t> piece) {
        {
            std::lock_guard lock(mutex_);
            piece_ = piece;
            busy_ = true;
        }
        wake_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !busy_; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return busy_ || stop_; });
            if (busy_) {
                const auto piece = piece_;
                lock.unlock();
                hash_.update(piece);
                lock.lock();
                busy_ = false;
                idle_.notify_all();
            } else {
                return;  // stopping, nothing left to hash
            }
        }
    }

    Sha256& hash_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::span<const uint8_t> piece_;
    bool busy_ = false;
    bool stop_ = false;
    std::jthread thread_;  // last: started once the members it reads exist
};

}  // namespace

Result<void> write_chunked_file(int destination, std::span<const uint8_t> data_key,
                                std::string_view asset_id, ByteReader& reader, uint64_t length,
                                Sha256* hash, RandomSource& random, base::Env& env) {
    if (length > af::kRca2MaxPlaintext) return fail(LibraryError::Kind::AssetTooLarge);
    if (data_key.size() != af::kKeySize) return fail(LibraryError::Kind::InvalidKey);
    // The associated data has room for exactly one UUID text.
    if (asset_id.size() != af::kAssetIdSize) return fail(LibraryError::Kind::AssetCorrupt);
    constexpr uint32_t kChunk = af::kRca2ChunkSize;

    Header header{};
    std::memcpy(header.data(), af::kRca2Magic.data(), af::kMagicSize);
    if (!random.fill(
            std::span(header).subspan(af::kRca2NoncePrefixOffset, af::kRca2NoncePrefixSize)))
        return fail(LibraryError::Kind::Random);
    put_le(header.data() + af::kRca2ChunkSizeOffset, kChunk, 4);
    put_le(header.data() + af::kRca2LengthOffset, length, 8);
    if (auto r = asset_io::write_all(env, destination, header); !r) return fail(r.error());

    ChunkCipher cipher(data_key);
    ChunkContext context(header, asset_id);
    SecretBuffer plain(kChunk);  // the read buffer, wiped on every path
    std::vector<uint8_t> sealed(kChunk);
    std::array<uint8_t, af::kTagSize> tag{};
    std::array<uint8_t, 1> extra{};
    // Declared after every buffer it reads, so it has stopped before they are released.
    std::optional<HashWorker> worker;
    if (hash) worker.emplace(*hash, env);

    const uint64_t count = chunk_count(kChunk, length);
    for (uint64_t i = 0; i < count; ++i) {
        const std::size_t size = chunk_length(kChunk, length, i);
        const auto chunk = plain.span().first(size);
        if (worker) worker->wait();
        auto n = reader.read_full(chunk);
        if (!n) return fail(n.error());
        if (*n != size) return fail(LibraryError::Kind::AssetCorrupt);
        if (worker) worker->submit(chunk);
        context.set_chunk(i, i + 1 == count);
        const auto out = std::span(sealed).first(size);
        if (!cipher.seal(context.nonce, context.ad, chunk, out, tag))
            return fail(LibraryError::Kind::AssetCorrupt);
        if (auto r = asset_io::write_all(env, destination, out); !r) return fail(r.error());
        if (auto r = asset_io::write_all(env, destination, tag); !r) return fail(r.error());
    }
    if (worker) worker->wait();

    auto more = reader.read_full(extra);
    if (!more) return fail(more.error());
    if (*more != 0) return fail(LibraryError::Kind::AssetCorrupt);

    if (auto r = asset_io::sync(env, destination); !r) return fail(r.error());
    return {};
}

Result<SealedAsset> write_rca2_asset(const AssetStore& store, const Rca2Source& source,
                                     RandomSource& random) {
    UniqueFd opened;
    int source_file = source.file;
    if (source_file < 0) {
        auto file = asset_io::open_read_only(*store.env, source.path);
        if (!file) return fail(file.error());
        opened = std::move(*file);
        source_file = opened.get();
    }
    PositionedReader reader(source_file, 0, *store.env);

    if (source.expected_size > af::kRca2MaxPlaintext)
        return fail(LibraryError::Kind::AssetTooLarge);

    auto asset_id = new_uuid(random);
    if (!asset_id) return fail(LibraryError::Kind::Random);
    std::string relative_path = *asset_id + std::string(af::kFileExtension);
    auto path = store.path_of(relative_path);
    if (!path) return fail(path.error());

    SecretBuffer data_key(af::kKeySize);
    if (!random.fill(data_key.span())) return fail(LibraryError::Kind::Random);
    auto wrapped = wrap_data_key(store, *asset_id, data_key.span(), random);
    if (!wrapped) return fail(wrapped.error());

    // A new name: never written over an existing file, removed again on any failure.
    auto destination = base::DurableFile::create_new(*store.env, *path, asset_io::kWhat);
    if (!destination) return fail(destination.error());

    Sha256 hash;
    if (auto r = write_chunked_file(destination->fd(), data_key.span(), *asset_id, reader,
                                    source.expected_size, &hash, random, *store.env);
        !r)
        return fail(r.error());
    if (hash.finish_hex() != source.expected_hash) return fail(LibraryError::Kind::AssetCorrupt);
    if (auto r = destination->commit(); !r) return fail(r.error());
    PendingAssetFile pending(*path, *store.env);

    return SealedAsset{std::move(*asset_id), std::move(relative_path), std::move(*wrapped),
                       source.expected_size, std::move(pending)};
}

// ---- reading ----

ChunkedReader::~ChunkedReader() = default;
ChunkedReader::ChunkedReader(ChunkedReader&&) noexcept = default;
ChunkedReader& ChunkedReader::operator=(ChunkedReader&&) noexcept = default;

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
    const uint64_t chunk_size = get_le(reader.header_.data() + af::kRca2ChunkSizeOffset, 4);
    const uint64_t length = get_le(reader.header_.data() + af::kRca2LengthOffset, 8);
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
    reader.chunk_count_ = chunk_count(reader.chunk_size_, length);
    reader.cipher_ = std::make_unique<ChunkCipher>(data_key);
    // Every chunk binds the header, so opening the first proves it: a file emptied or cut together
    // with its length field fails here instead of reading as a shorter one.
    if (auto r = reader.load_chunk(0); !r) return fail(r.error());
    return reader;
}

Result<void> ChunkedReader::load_chunk(uint64_t index) {
    const std::size_t plain = chunk_length(chunk_size_, length_, index);
    const std::size_t stored = plain + af::kTagSize;
    // One buffer serves every chunk: it holds at most one chunk's plaintext at a time.
    cached_index_.reset();
    if (cache_.size() < stored) cache_ = SecretBuffer(stored);
    const auto data = cache_.span().first(plain);
    const auto tag = cache_.span().subspan(plain, af::kTagSize);

    const uint64_t offset = af::kRca2HeaderSize + index * (uint64_t{chunk_size_} + af::kTagSize);
    auto n = asset_io::pread_full(*env_, file_.get(), cache_.span().first(stored), offset);
    if (!n || *n != stored) {
        wipe(cache_.data(), cache_.size());
        return fail(LibraryError::Kind::AssetCorrupt);
    }
    ChunkContext context(header_, asset_id_);
    context.set_chunk(index, index + 1 == chunk_count_);
    if (!cipher_->open(context.nonce, context.ad, data,
                       std::span<const uint8_t, af::kTagSize>(tag.data(), af::kTagSize))) {
        wipe(cache_.data(), cache_.size());
        return fail(LibraryError::Kind::AssetCorrupt);
    }
    cached_index_ = index;
    return {};
}

Result<std::size_t> ChunkedReader::read_at(uint64_t offset, std::span<uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && offset + copied < length_) {
        const uint64_t position = offset + copied;
        const uint64_t index = position / chunk_size_;
        if (cached_index_ != index) {
            if (auto r = load_chunk(index); !r) return fail(r.error());
        }
        const uint64_t chunk_start = index * chunk_size_;
        const uint64_t chunk_end = chunk_start + chunk_length(chunk_size_, length_, index);
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(out.size() - copied, chunk_end - position));
        std::memcpy(out.data() + copied, cache_.data() + (position - chunk_start), n);
        copied += n;
    }
    return copied;
}

}  // namespace fennu::core
