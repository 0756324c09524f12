/*
 * Stores library assets as encrypted files and reads them back. seal_asset encrypts the bytes
 * under a fresh data key, wraps that key with the store's key-encryption key, and writes magic,
 * nonce, ciphertext and tag to a new file; store_asset then adds the database row holding the
 * wrapped key. Reading goes the other way: unwrap_data_key recovers the data key, and read_rca1 or
 * write_rca1_plaintext opens the body with it, into memory or to a descriptor. Both directions
 * must build the same associated data from label and asset id, or authentication fails.
 * PendingAssetFile carries the duty of deleting a written file until it is discarded or moved on.
 */
#include "fennu/core/asset_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "assets/asset_format.hpp"
#include "assets/asset_io.hpp"
#include "assets/chunk_cipher.hpp"
#include "fennu/base/durable_file.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/space_reserve.hpp"

namespace fennu::core {

using base::new_uuid;
using base::RandomSource;
using base::SecretBuffer;

namespace fs = std::filesystem;
namespace af = asset_format;
using asset_io::bytes_of;

// The buffers here are sized with the format's constants but handed to libsodium as bare pointers,
// so a mismatch would make it read or write past their ends.
static_assert(af::kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(af::kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(af::kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

// Label and asset id are joined without a separator. The tag covers the result, so a body or
// wrapped key presented under another asset's id does not open.
SecretBuffer associated_data(std::string_view label, std::string_view asset_id) {
    SecretBuffer ad;
    ad.append(label);
    ad.append(asset_id);
    return ad;
}

}  // namespace

// Yields the text bound to the role column; a role other than Original comes out as "thumbnail".
std::string_view asset_role_name(AssetRole role) {
    return role == AssetRole::Original ? "original" : "thumbnail";
}

// Accepts a single plain file name: ASCII letters, digits, '-' and '.', not starting with a dot.
// Since neither slash nor backslash passes, and ".." fails on its first character, an accepted
// name cannot climb out of the folder it is appended to.
bool is_valid_relative_path(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.front() == '.') return false;
    for (char c : relative_path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The check has to come before the join, because appending an absolute path with operator/ would
// replace the folder instead of extending it.
Result<fs::path> AssetStore::path_of(std::string_view relative_path) const {
    if (!is_valid_relative_path(relative_path)) return fail(LibraryError::Kind::AssetCorrupt);
    return folder / fs::path(std::string(relative_path));
}

// Returns nonce, ciphertext and tag in one buffer, the layout open_sealed expects. The nonce is
// drawn anew on each call, so sealing the same plaintext twice gives different bytes.
Result<std::vector<uint8_t>> seal_with_random_nonce(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> associated_data,
                                                    std::span<const uint8_t> plaintext,
                                                    RandomSource& random) {
    if (key.size() != af::kKeySize) return fail(LibraryError::Kind::InvalidKey);
    // With a 24-byte nonce and a 16-byte tag, 100 bytes of plaintext make 140 sealed bytes.
    std::vector<uint8_t> sealed(af::kNonceSize + plaintext.size() + af::kTagSize);
    if (!random.fill(std::span(sealed).first(af::kNonceSize)))
        return fail(LibraryError::Kind::Random);
    SecretBuffer key_copy(key);
    unsigned long long written = 0;
    // Writes ciphertext and tag right behind the nonce. The null argument is the secret nonce,
    // which this construction does not use, and the length in `written` is already known from the
    // sizes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + af::kNonceSize, &written, plaintext.data(), plaintext.size(),
        associated_data.data(), associated_data.size(), nullptr, sealed.data(), key_copy.data());
    return sealed;
}

Result<SecretBuffer> open_sealed(std::span<const uint8_t> key,
                                 std::span<const uint8_t> associated_data,
                                 std::span<const uint8_t> sealed) {
    // The length test protects the subtraction below, which would wrap around for input shorter
    // than nonce plus tag. Input of exactly that length is valid and opens to an empty plaintext.
    if (sealed.size() < af::kSealOverhead || key.size() != af::kKeySize)
        return fail(LibraryError::Kind::AssetCorrupt);
    SecretBuffer plaintext(sealed.size() - af::kSealOverhead);
    unsigned long long written = 0;
    const auto body = sealed.subspan(af::kNonceSize);
    // A non-zero result covers a wrong key, other associated data and altered bytes alike; they
    // cannot be told apart, so all become AssetCorrupt.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), &written, nullptr, body.data(), body.size(), associated_data.data(),
            associated_data.size(), sealed.data(), key.data()) != 0)
        return fail(LibraryError::Kind::AssetCorrupt);
    return plaintext;
}

// The wrapped form is bound to the asset id, so the same id must be given to unwrap_data_key.
Result<std::vector<uint8_t>> wrap_data_key(const AssetStore& store, std::string_view asset_id,
                                           std::span<const uint8_t> data_key,
                                           RandomSource& random) {
    const SecretBuffer ad = associated_data(af::kWrapLabel, asset_id);
    return seal_with_random_nonce(store.key_encryption_key.span(), ad.span(), data_key, random);
}

Result<SecretBuffer> unwrap_data_key(const AssetStore& store, std::string_view asset_id,
                                     std::span<const uint8_t> wrapped_key) {
    const SecretBuffer ad = associated_data(af::kWrapLabel, asset_id);
    auto key = open_sealed(store.key_encryption_key.span(), ad.span(), wrapped_key);
    // Authentication proves who sealed the bytes, not how many there are, so the length is checked
    // as well before anything uses them as a key.
    if (!key || key->size() != af::kKeySize) return fail(LibraryError::Kind::AssetCorrupt);
    return key;
}

// Disarming the source leaves one object responsible for the file; otherwise the moved-from one
// could remove a file that its new owner still holds.
PendingAssetFile::PendingAssetFile(PendingAssetFile&& other) noexcept
    : path_(std::move(other.path_)), env_(other.env_), armed_(std::exchange(other.armed_, false)) {}

PendingAssetFile& PendingAssetFile::operator=(PendingAssetFile&& other) noexcept {
    if (this != &other) {
        // The file this object was holding is removed before its path is overwritten, as nothing
        // would remember it afterwards. The self-assignment test keeps that from deleting the very
        // file being assigned.
        discard();
        path_ = std::move(other.path_);
        env_ = other.env_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

void PendingAssetFile::discard() {
    if (!armed_) return;
    // Disarmed first, so a second call does nothing. The result of the removal is dropped: this is
    // a best-effort cleanup.
    armed_ = false;
    (void)env_->remove(path_);
}

// Checks size and space, then encrypts in memory, and touches the disk last, so a failure in the
// random source or the cipher leaves no file behind.
Result<SealedAsset> seal_asset(const AssetStore& store, std::span<const uint8_t> bytes,
                               RandomSource& random) {
    if (bytes.size() > af::kRca1MaxPlaintext) return fail(LibraryError::Kind::AssetTooLarge);
    // The whole file's room, asked before its first byte; the store's folder is the library's
    // assets folder, beside the reserve.
    if (auto r = room_for_new_content(*store.env, store.folder.parent_path(),
                                      af::kMagicSize + af::kSealOverhead + bytes.size());
        !r)
        return fail(r.error());

    // The new id names the file and also goes into the associated data of both the body and the
    // wrapped key, so it must exist before either is sealed.
    auto asset_id = new_uuid(random);
    if (!asset_id) return fail(LibraryError::Kind::Random);
    std::string relative_path = *asset_id + std::string(af::kFileExtension);
    auto path = store.path_of(relative_path);
    if (!path) return fail(path.error());

    // Each asset gets its own data key; the store's key-encryption key seals just this short key
    // and not the content.
    SecretBuffer data_key(af::kKeySize);
    if (!random.fill(data_key.span())) return fail(LibraryError::Kind::Random);

    // read_rca1 and write_rca1_plaintext rebuild exactly this value; changing it here alone would
    // make new files unreadable.
    const SecretBuffer ad = associated_data(af::kRca1Magic, *asset_id);
    auto body = seal_with_random_nonce(data_key.span(), ad.span(), bytes, random);
    if (!body) return fail(body.error());
    auto wrapped = wrap_data_key(store, *asset_id, data_key.span(), random);
    if (!wrapped) return fail(wrapped.error());

    // A new name: never written over an existing file, removed again on any failure.
    auto file = base::DurableFile::create_new(*store.env, *path, asset_io::kWhat);
    if (!file) return fail(file.error());
    // The magic takes the first kMagicSize bytes and the sealed body follows, which is why the
    // readers add kMagicSize to their offsets.
    if (auto r = file->write(bytes_of(af::kRca1Magic)); !r) return fail(r.error());
    if (auto r = file->write(*body); !r) return fail(r.error());
    if (auto r = file->commit(); !r) return fail(r.error());
    // Created only after the commit succeeded; up to then the DurableFile answers for cleaning up.
    PendingAssetFile pending(*path, *store.env);
    return SealedAsset{std::move(*asset_id), std::move(relative_path), std::move(*wrapped),
                       bytes.size(),         std::move(pending),       {}};
}

// The file is committed before its row is inserted, so no row is written for a file that could not
// be stored. The caller receives the pending file and decides its fate once the outcome of the row
// is settled.
Result<PendingAssetFile> store_asset(Library& library, std::string_view memory_id, AssetRole role,
                                     std::span<const uint8_t> bytes, RandomSource& random) {
    auto sealed = seal_asset(library.assets(), bytes, random);
    if (!sealed) return fail(sealed.error());
    if (auto r = insert_asset_row(library, sealed->asset_id, memory_id, role, sealed->relative_path,
                                  sealed->wrapped_key, bytes.size());
        !r)
        return fail(r.error());
    return std::move(sealed->pending);
}

// Adds the row only; it neither checks nor touches the file. store_asset passes the plaintext
// length as `byte_size`, which is smaller than the file on disk.
Result<void> insert_asset_row(Library& library, std::string_view asset_id,
                              std::string_view memory_id, AssetRole role,
                              std::string_view relative_path, std::span<const uint8_t> wrapped_key,
                              uint64_t byte_size) {
    auto insert = library.conn().prepare_cached(
        "INSERT INTO assets (id, memory_id, role, relative_path, wrapped_key, byte_size)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail(insert.error());
    // SQLite integers are signed 64-bit, hence the cast of the size.
    insert->bind(1, asset_id)
        .bind(2, memory_id)
        .bind(3, asset_role_name(role))
        .bind(4, relative_path)
        .bind_blob(5, wrapped_key)
        .bind(6, static_cast<int64_t>(byte_size));
    if (auto r = insert->run(); !r) return fail(r.error());
    return {};
}

namespace {

// 262144 bytes, the upper limit of one piece in write_rca1_plaintext; a smaller caller's buffer
// lowers it.
constexpr std::size_t kRca1WritePiece = 256 << 10;

// The nonce and tag around an RCA1 body, the body's plaintext length checked against its limits.
struct Rca1Frame {
    uint64_t length = 0;
    std::array<uint8_t, af::kNonceSize> nonce{};
    std::array<uint8_t, af::kTagSize> tag{};
};

// `body_length` counts nonce, ciphertext and tag but not the magic. A body of 140 bytes holds 100
// of ciphertext: the nonce starts at kMagicSize, the ciphertext 24 bytes later and the tag 124
// bytes later.
Result<Rca1Frame> read_rca1_frame(base::Env& env, int fd, std::span<const uint8_t> data_key,
                                  uint64_t body_length) {
    // The lower limit must be tested before the overhead is subtracted, and the upper one before a
    // caller allocates by the length.
    if (body_length < af::kRca1MinBody || body_length > af::kRca1MaxBody ||
        data_key.size() != af::kKeySize)
        return fail(LibraryError::Kind::AssetCorrupt);
    Rca1Frame frame;
    frame.length = body_length - af::kSealOverhead;
    auto n = asset_io::pread_full(env, fd, frame.nonce, af::kMagicSize);
    if (!n) return fail(n.error());
    if (*n != frame.nonce.size()) return fail(LibraryError::Kind::AssetCorrupt);
    // One byte more than the tag is enough to see that the file grew.
    std::array<uint8_t, af::kTagSize + 1> tag{};
    n = asset_io::pread_full(env, fd, tag, af::kMagicSize + af::kNonceSize + frame.length);
    if (!n) return fail(n.error());
    // Fewer bytes than a tag mean the file is shorter than `body_length` says, and one more means
    // it is longer; both are refused.
    if (*n != af::kTagSize) return fail(LibraryError::Kind::AssetCorrupt);
    std::copy_n(tag.begin(), af::kTagSize, frame.tag.begin());
    return frame;
}

}  // namespace

// Returns the whole plaintext, or an error and no bytes.
Result<SecretBuffer> read_rca1(base::Env& env, int fd, std::string_view asset_id,
                               std::span<const uint8_t> data_key, uint64_t body_length) {
    auto frame = read_rca1_frame(env, fd, data_key, body_length);
    if (!frame) return fail(frame.error());
    // The ciphertext is read into the buffer that is returned and opened there: one pass over
    // fresh memory instead of a ciphertext copy, a zeroed plaintext buffer and a second pass.
    SecretBuffer plaintext(static_cast<std::size_t>(frame->length));
    auto n = asset_io::pread_full(env, fd, plaintext.span(), af::kMagicSize + af::kNonceSize);
    if (!n) return fail(n.error());
    // A short read means the file shrank after its frame was read.
    if (*n != frame->length) return fail(LibraryError::Kind::AssetCorrupt);
    const SecretBuffer ad = associated_data(af::kRca1Magic, asset_id);
    // The bulk cipher: the same construction, several times faster on whole files; it wipes what
    // it decrypted when the tag does not match.
    ChunkCipher cipher(data_key);
    if (!cipher.open(frame->nonce, ad.span(), plaintext.span(), frame->tag))
        return fail(LibraryError::Kind::AssetCorrupt);
    return plaintext;
}

// Decrypts in pieces, so memory use is bounded by `buffer` whatever the file's size. Pieces reach
// `out_fd` before the tag can be checked at the end: the output counts as genuine only when this
// returns a length, and the caller must throw it away on an error.
Result<uint64_t> write_rca1_plaintext(base::Env& env, int fd, std::string_view asset_id,
                                      std::span<const uint8_t> data_key, uint64_t body_length,
                                      int out_fd, std::span<uint8_t> buffer) {
    // An empty buffer would give pieces of zero bytes, and the loop below would not advance.
    if (buffer.empty()) return fail(LibraryError::Kind::AssetCorrupt);
    auto frame = read_rca1_frame(env, fd, data_key, body_length);
    if (!frame) return fail(frame.error());
    const SecretBuffer ad = associated_data(af::kRca1Magic, asset_id);
    ChunkCipher cipher(data_key);
    std::size_t used = 0;
    // Exits after decryption has begun pass through here, so the plaintext left in the buffer is
    // wiped on success and failure alike. `used` is the longest prefix filled so far, which spares
    // wiping the untouched rest.
    auto finish = [&](Result<uint64_t> result) {
        base::wipe(buffer.data(), used);
        return result;
    };
    if (!cipher.begin_open(frame->nonce, ad.span())) return fail(LibraryError::Kind::AssetCorrupt);
    // Each piece is read, opened and written while it is still in the processor's cache, so the
    // bytes cross memory about as often as a plain copy's; larger pieces measured slower.
    const std::size_t piece_size = std::min(buffer.size(), kRca1WritePiece);
    // With a large buffer, 600 KiB of plaintext goes through as 256, 256 and 88 KiB. The pieces
    // must follow file order, since cipher and tag run on from one to the next.
    for (uint64_t done = 0; done < frame->length;) {
        const auto piece = buffer.first(
            static_cast<std::size_t>(std::min<uint64_t>(piece_size, frame->length - done)));
        used = std::max(used, piece.size());
        auto n = asset_io::pread_full(env, fd, piece, af::kMagicSize + af::kNonceSize + done);
        if (!n) return finish(fail(n.error()));
        if (*n != piece.size()) return finish(fail(LibraryError::Kind::AssetCorrupt));
        if (!cipher.update_open(piece, piece))
            return finish(fail(LibraryError::Kind::AssetCorrupt));
        if (auto w = env.write(out_fd, piece); !w) return finish(fail(w.error()));
        done += piece.size();
    }
    // The one point where the bytes already written are proven authentic.
    if (!cipher.finish_open(frame->tag)) return finish(fail(LibraryError::Kind::AssetCorrupt));
    return finish(frame->length);
}

}  // namespace fennu::core
