#include "fennu/core/asset_store.hpp"

#include <sodium.h>

#include <array>

#include "assets/asset_format.hpp"
#include "assets/asset_io.hpp"
#include "assets/chunk_cipher.hpp"
#include "fennu/base/durable_file.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core {

using base::new_uuid;
using base::RandomSource;
using base::SecretBuffer;

namespace fs = std::filesystem;
namespace af = asset_format;
using asset_io::bytes_of;

static_assert(af::kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(af::kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(af::kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

SecretBuffer associated_data(std::string_view label, std::string_view asset_id) {
    SecretBuffer ad;
    ad.append(label);
    ad.append(asset_id);
    return ad;
}

}  // namespace

std::string_view asset_role_name(AssetRole role) {
    return role == AssetRole::Original ? "original" : "thumbnail";
}

bool is_valid_relative_path(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.front() == '.') return false;
    for (char c : relative_path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Result<fs::path> AssetStore::path_of(std::string_view relative_path) const {
    if (!is_valid_relative_path(relative_path)) return fail(LibraryError::Kind::AssetCorrupt);
    return folder / fs::path(std::string(relative_path));
}

Result<std::vector<uint8_t>> seal_with_random_nonce(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> associated_data,
                                                    std::span<const uint8_t> plaintext,
                                                    RandomSource& random) {
    if (key.size() != af::kKeySize) return fail(LibraryError::Kind::InvalidKey);
    std::vector<uint8_t> sealed(af::kNonceSize + plaintext.size() + af::kTagSize);
    if (!random.fill(std::span(sealed).first(af::kNonceSize)))
        return fail(LibraryError::Kind::Random);
    SecretBuffer key_copy(key);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + af::kNonceSize, &written, plaintext.data(), plaintext.size(),
        associated_data.data(), associated_data.size(), nullptr, sealed.data(), key_copy.data());
    return sealed;
}

Result<SecretBuffer> open_sealed(std::span<const uint8_t> key,
                                 std::span<const uint8_t> associated_data,
                                 std::span<const uint8_t> sealed) {
    if (sealed.size() < af::kSealOverhead || key.size() != af::kKeySize)
        return fail(LibraryError::Kind::AssetCorrupt);
    SecretBuffer plaintext(sealed.size() - af::kSealOverhead);
    unsigned long long written = 0;
    const auto body = sealed.subspan(af::kNonceSize);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), &written, nullptr, body.data(), body.size(), associated_data.data(),
            associated_data.size(), sealed.data(), key.data()) != 0)
        return fail(LibraryError::Kind::AssetCorrupt);
    return plaintext;
}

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
    if (!key || key->size() != af::kKeySize) return fail(LibraryError::Kind::AssetCorrupt);
    return key;
}

PendingAssetFile::PendingAssetFile(PendingAssetFile&& other) noexcept
    : path_(std::move(other.path_)), env_(other.env_), armed_(std::exchange(other.armed_, false)) {}

PendingAssetFile& PendingAssetFile::operator=(PendingAssetFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        env_ = other.env_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

void PendingAssetFile::discard() {
    if (!armed_) return;
    armed_ = false;
    (void)env_->remove(path_);
}

Result<PendingAssetFile> store_asset(Library& library, std::string_view memory_id, AssetRole role,
                                     std::span<const uint8_t> bytes, RandomSource& random) {
    const AssetStore& store = library.assets();
    if (bytes.size() > af::kRca1MaxPlaintext) return fail(LibraryError::Kind::AssetTooLarge);

    auto asset_id = new_uuid(random);
    if (!asset_id) return fail(LibraryError::Kind::Random);
    const std::string relative_path = *asset_id + std::string(af::kFileExtension);
    auto path = store.path_of(relative_path);
    if (!path) return fail(path.error());

    SecretBuffer data_key(af::kKeySize);
    if (!random.fill(data_key.span())) return fail(LibraryError::Kind::Random);

    const SecretBuffer ad = associated_data(af::kRca1Magic, *asset_id);
    auto body = seal_with_random_nonce(data_key.span(), ad.span(), bytes, random);
    if (!body) return fail(body.error());
    auto wrapped = wrap_data_key(store, *asset_id, data_key.span(), random);
    if (!wrapped) return fail(wrapped.error());

    // A new name: never written over an existing file, removed again on any failure.
    auto file = base::DurableFile::create_new(*store.env, *path, asset_io::kWhat);
    if (!file) return fail(file.error());
    if (auto r = file->write(bytes_of(af::kRca1Magic)); !r) return fail(r.error());
    if (auto r = file->write(*body); !r) return fail(r.error());
    if (auto r = file->commit(); !r) return fail(r.error());
    PendingAssetFile pending(*path, *store.env);

    if (auto r = insert_asset_row(library, *asset_id, memory_id, role, relative_path, *wrapped,
                                  bytes.size());
        !r)
        return fail(r.error());
    return pending;
}

Result<void> insert_asset_row(Library& library, std::string_view asset_id,
                              std::string_view memory_id, AssetRole role,
                              std::string_view relative_path, std::span<const uint8_t> wrapped_key,
                              uint64_t byte_size) {
    auto insert = library.conn().prepare_cached(
        "INSERT INTO assets (id, memory_id, role, relative_path, wrapped_key, byte_size)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail(insert.error());
    insert->bind(1, asset_id)
        .bind(2, memory_id)
        .bind(3, asset_role_name(role))
        .bind(4, relative_path)
        .bind_blob(5, wrapped_key)
        .bind(6, static_cast<int64_t>(byte_size));
    if (auto r = insert->run(); !r) return fail(r.error());
    return {};
}

Result<SecretBuffer> read_rca1(base::Env& env, int fd, std::string_view asset_id,
                               std::span<const uint8_t> data_key, uint64_t body_length) {
    if (body_length < af::kRca1MinBody || body_length > af::kRca1MaxBody ||
        data_key.size() != af::kKeySize)
        return fail(LibraryError::Kind::AssetCorrupt);
    // The ciphertext is read into the buffer that is returned and opened there: one pass over
    // fresh memory instead of a ciphertext copy, a zeroed plaintext buffer and a second pass.
    const uint64_t length = body_length - af::kSealOverhead;
    std::array<uint8_t, af::kNonceSize> nonce{};
    // One byte more than the tag is enough to see that the file grew.
    std::array<uint8_t, af::kTagSize + 1> tag{};
    SecretBuffer plaintext(static_cast<std::size_t>(length));
    auto n = asset_io::pread_full(env, fd, nonce, af::kMagicSize);
    if (!n) return fail(n.error());
    if (*n != nonce.size()) return fail(LibraryError::Kind::AssetCorrupt);
    n = asset_io::pread_full(env, fd, plaintext.span(), af::kMagicSize + af::kNonceSize);
    if (!n) return fail(n.error());
    if (*n != length) return fail(LibraryError::Kind::AssetCorrupt);
    n = asset_io::pread_full(env, fd, tag, af::kMagicSize + af::kNonceSize + length);
    if (!n) return fail(n.error());
    if (*n != af::kTagSize) return fail(LibraryError::Kind::AssetCorrupt);
    const SecretBuffer ad = associated_data(af::kRca1Magic, asset_id);
    // The bulk cipher: the same construction, several times faster on whole files; it wipes what
    // it decrypted when the tag does not match.
    ChunkCipher cipher(data_key);
    if (!cipher.open(std::span<const uint8_t, af::kNonceSize>(nonce), ad.span(), plaintext.span(),
                     std::span<const uint8_t, af::kTagSize>(tag.data(), af::kTagSize)))
        return fail(LibraryError::Kind::AssetCorrupt);
    return plaintext;
}

}  // namespace fennu::core
