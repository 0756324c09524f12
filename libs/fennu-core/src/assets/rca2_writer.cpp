// Writing RCA2 files: the source is read, hashed, sealed and written as a pipeline over a small
// ring of chunks, so that hashing (the slowest step) never waits for the others.
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "assets/asset_format.hpp"
#include "assets/asset_io.hpp"
#include "assets/chunk_cipher.hpp"
#include "assets/rca2_layout.hpp"
#include "fennu/base/durable_file.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/space_reserve.hpp"

namespace fennu::core {

using base::IoError;
using base::new_uuid;
using base::RandomSource;
using base::SecretBuffer;
using base::Sha256;
using base::UniqueFd;

namespace af = asset_format;

namespace {

// Chunks in flight at once. With one, each chunk waited for both its hash and its write; four
// absorb the jitter between the threads on a loaded machine.
constexpr std::size_t kRingSlots = 4;

// The chunks in flight. The caller's thread reads chunk i into slot i % N and seals it while the
// bytes are still in its cache; one worker hashes the plaintext in order, another writes the
// sealed chunk in order. A slot is reused once both are done with it, so memory stays at N
// chunks whatever the file's size.
class WritePipeline {
  public:
    struct Slot {
        SecretBuffer plain;           // the plaintext, wiped on release
        std::vector<uint8_t> sealed;  // ciphertext then tag, as it goes on disk
        std::size_t size = 0;         // plaintext bytes of the chunk in the slot
    };

    WritePipeline(base::Env& env, int destination, Sha256* hash, std::size_t slots,
                  std::size_t slot_size)
        : env_(env), destination_(destination), hash_(hash) {
        slots_.resize(slots);
        for (Slot& slot : slots_) {
            slot.plain = SecretBuffer(slot_size);
            slot.sealed.resize(slot_size + af::kTagSize);
        }
        if (hash_) hasher_ = env.start_thread([this] { work(&WritePipeline::hash_one, hashed_); });
        writer_ = env.start_thread([this] { work(&WritePipeline::write_one, written_); });
    }

    ~WritePipeline() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        if (hasher_.joinable()) hasher_.join();
        if (writer_.joinable()) writer_.join();
    }

    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;

    // The slot for chunk `index` once the workers are done with its previous chunk; nothing when
    // a worker failed.
    Slot* acquire(uint64_t index) {
        std::unique_lock lock(mutex_);
        const uint64_t free_from = index < slots_.size() ? 0 : index - slots_.size() + 1;
        progress_.wait(lock, [&] {
            return failed() || (hashed_done() >= free_from && written_ >= free_from);
        });
        if (failed()) return nullptr;
        return &slots_[index % slots_.size()];
    }

    // The slot acquired for the next chunk now holds it, sealed.
    void publish() {
        {
            std::lock_guard lock(mutex_);
            ++produced_;
        }
        work_.notify_all();
    }

    // Waits until every published chunk is hashed and written; gives the first worker failure.
    Result<void> finish() {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] {
            return failed() || (hashed_done() == produced_ && written_ == produced_);
        });
        return failure();
    }

    // What stopped a worker, once acquire gave nothing.
    Result<void> failure() {
        if (panic_) std::rethrow_exception(panic_);
        if (error_) return fail(*error_);
        return {};
    }

  private:
    bool failed() const { return error_.has_value() || panic_ != nullptr; }
    uint64_t hashed_done() const { return hash_ ? hashed_ : produced_; }

    std::expected<void, IoError> hash_one(const Slot& slot) {
        hash_->update(slot.plain.span().first(slot.size));
        return {};
    }

    std::expected<void, IoError> write_one(const Slot& slot) {
        return asset_io::write_all(env_, destination_,
                                   std::span(slot.sealed).first(slot.size + af::kTagSize));
    }

    // One worker: takes the published chunks in order until stopped or failed.
    void work(std::expected<void, IoError> (WritePipeline::*step)(const Slot&), uint64_t& done) {
        std::unique_lock lock(mutex_);
        while (true) {
            work_.wait(lock, [&] { return stop_ || failed() || done < produced_; });
            if (stop_ || failed()) return;
            const Slot& slot = slots_[done % slots_.size()];
            lock.unlock();
            std::expected<void, IoError> r;
            std::exception_ptr panic;
            try {
                r = (this->*step)(slot);
            } catch (...) {
                panic = std::current_exception();
            }
            lock.lock();
            if (panic && !failed()) panic_ = panic;
            if (!r && !failed()) error_ = r.error();
            if (!panic && r) ++done;
            progress_.notify_all();
            if (failed()) {
                work_.notify_all();  // the other worker stops too
                return;
            }
        }
    }

    base::Env& env_;
    int destination_;
    Sha256* hash_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable work_, progress_;
    uint64_t produced_ = 0, hashed_ = 0, written_ = 0;
    bool stop_ = false;
    std::optional<IoError> error_;
    std::exception_ptr panic_;
    // Last: started once everything they read exists, joined before it goes.
    std::jthread hasher_, writer_;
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

    rca2::Header header{};
    std::memcpy(header.data(), af::kRca2Magic.data(), af::kMagicSize);
    if (!random.fill(
            std::span(header).subspan(af::kRca2NoncePrefixOffset, af::kRca2NoncePrefixSize)))
        return fail(LibraryError::Kind::Random);
    rca2::put_le(header.data() + af::kRca2ChunkSizeOffset, kChunk, 4);
    rca2::put_le(header.data() + af::kRca2LengthOffset, length, 8);
    if (auto r = asset_io::write_all(env, destination, header); !r) return fail(r.error());

    ChunkCipher cipher(data_key);
    rca2::ChunkContext context(header, asset_id);
    const uint64_t count = rca2::chunk_count(kChunk, length);
    {
        // Small files get small buffers: the ring never holds more than the file.
        WritePipeline pipeline(env, destination, hash, std::min<uint64_t>(kRingSlots, count),
                               static_cast<std::size_t>(std::min<uint64_t>(kChunk, length)));
        for (uint64_t i = 0; i < count; ++i) {
            const std::size_t size = rca2::chunk_length(kChunk, length, i);
            WritePipeline::Slot* slot = pipeline.acquire(i);
            if (!slot) return pipeline.failure();
            const auto chunk = slot->plain.span().first(size);
            auto n = reader.read_full(chunk);
            if (!n) return fail(n.error());
            if (*n != size) return fail(LibraryError::Kind::AssetCorrupt);
            context.set_chunk(i, i + 1 == count);
            const auto out = std::span(slot->sealed).first(size);
            const auto tag = std::span(slot->sealed).subspan(size).first<af::kTagSize>();
            if (!cipher.seal(context.nonce, context.ad, chunk, out, tag))
                return fail(LibraryError::Kind::AssetCorrupt);
            slot->size = size;
            pipeline.publish();
        }
        if (auto r = pipeline.finish(); !r) return r;
    }

    std::array<uint8_t, 1> extra{};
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
    // The store's folder is the library's assets folder, beside the reserve. The whole file's
    // room is asked before its first byte.
    const uint64_t file_size =
        rca2_file_size(af::kRca2ChunkSize, source.expected_size).value_or(source.expected_size);
    if (auto r = room_for_new_content(*store.env, store.folder.parent_path(), file_size); !r)
        return fail(r.error());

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
    std::string content_hash = hash.finish_hex();
    if (source.expected_hash && content_hash != *source.expected_hash)
        return fail(LibraryError::Kind::AssetCorrupt);
    if (auto r = destination->commit(); !r) return fail(r.error());
    PendingAssetFile pending(*path, *store.env);

    return SealedAsset{std::move(*asset_id), std::move(relative_path), std::move(*wrapped),
                       source.expected_size, std::move(pending),       std::move(content_hash)};
}

}  // namespace fennu::core
