/*
 * Seals a master key into a fixed-size recovery file image and opens it again with the user's
 * secret. Both directions get the password bytes from unlock_secret_bytes and run them through the
 * same Argon2id derivation, so a secret that sealed a file yields the same key when it is opened.
 * Sealing fills in the salt, nonce and header first, because the derivation and the encryption
 * read them from the image. Opening works on the fields that parsing has checked for size, kind
 * and costs. Putting the bytes on disk is a separate, last step.
 */
#include "fennu/core/recovery_file.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "fennu/base/durable_file.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"

namespace fennu::core {

using base::cat;
using base::IoError;
using base::RandomSource;
using base::SecretBuffer;

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "fennu_core::recovery";

// The temporary-file suffix is stated both by the file format and by the durable-file code; the
// build stops if the two drift apart.
static_assert(rck1::kTempSuffix == base::kReplacementSuffix);

namespace {

// Little-endian and without a bounds check, so the caller must know that at + 3 is inside. Bytes
// 01 02 00 00 give 0x0201, which is 513.
uint32_t read_u32(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Built up unsigned so that shifting into the top bit is well defined; the final cast turns eight
// 0xff bytes into -1.
int64_t read_i64(std::span<const uint8_t> bytes, std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
    return static_cast<int64_t>(v);
}

// The inverse of read_u32, lowest byte first: 513 is stored as 01 02 00 00.
void write_u32(std::span<uint8_t> out, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_i64(std::span<uint8_t> out, std::size_t at, int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Argon2id (version 0x13) of the password and salt at the given costs: the 32-byte sealing key.
Result<SecretBuffer> derive_sealing_key(std::span<const uint8_t> password,
                                        std::span<const uint8_t> salt, const Argon2Cost& cost) {
    SecretBuffer key(rck1::kDerivedKeySize);
    // Zeroed so that the fields not set below (optional secret, associated data, allocator
    // callbacks) stay null and libargon2 uses its defaults.
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = static_cast<uint32_t>(key.size());
    // libargon2 only reads the password; the pointer is not const in its interface.
    ctx.pwd = const_cast<uint8_t*>(password.data());
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.t_cost = cost.t_cost;
    ctx.m_cost = cost.m_cost;
    // The lane count is an input to the hash and changes the key; the thread count below does not.
    ctx.lanes = cost.p_cost;
    // Lanes are computed in turn on this thread: files we write have one, and a thread per
    // lane and slice costs more than it saves at small memory costs.
    ctx.threads = 1;
    ctx.version = rck1::kArgon2Version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    // Costs that libargon2 refuses, such as m_cost 0, and a failed memory allocation both surface
    // here as an I/O error, not as a corrupt file or a wrong secret.
    if (rc != ARGON2_OK) return fail(IoError::other(cat("argon2id: ", argon2_error_message(rc))));
    return key;
}

// Caps the memory and time that costs read from a file can demand, before any derivation starts.
// m_cost has only an upper limit here.
bool costs_readable(const Argon2Cost& cost) {
    return cost.m_cost <= rck1::kMaxMCost && cost.t_cost >= rck1::kMinTCost &&
           cost.t_cost <= rck1::kMaxTCost && cost.p_cost >= rck1::kMinPCost &&
           cost.p_cost <= rck1::kMaxPCost;
}

// Takes every byte other than kKindKey for a passphrase, so the byte must have been checked
// beforehand.
RecoveryKind kind_of_byte(uint8_t b) {
    return b == rck1::kKindKey ? RecoveryKind::Key : RecoveryKind::Passphrase;
}

}  // namespace

Result<RecoveryFile> parse_recovery_file(std::span<const uint8_t> bytes) {
    const auto corrupt = [] { return fail(LibraryError::Kind::RecoveryCorrupt); };
    // Has to come first: the fixed offsets below are read without further checks. One byte too
    // many is refused just like one too few.
    if (bytes.size() != rck1::kFileSize) return corrupt();
    if (!std::equal(rck1::kMagic.begin(), rck1::kMagic.end(), bytes.begin())) return corrupt();
    const uint8_t kind = bytes[rck1::kKindOffset];
    if (kind != rck1::kKindKey && kind != rck1::kKindPassphrase) return corrupt();

    // The values are taken as the bytes state them; the authentication tag is not checked until
    // open_recovery_file.
    RecoveryFile file{
        .created = read_i64(bytes, rck1::kCreatedOffset),
        .kind = kind_of_byte(kind),
        .header = bytes.subspan<0, rck1::kHeaderSize>(),
        .salt = bytes.subspan<rck1::kSaltOffset, rck1::kSaltSize>(),
        .nonce = bytes.subspan<rck1::kNonceOffset, rck1::kNonceSize>(),
        .sealed = bytes.subspan<rck1::kSealedOffset, rck1::kSealedSize>(),
        .m_cost = read_u32(bytes, rck1::kMCostOffset),
        .t_cost = read_u32(bytes, rck1::kTCostOffset),
        .p_cost = read_u32(bytes, rck1::kPCostOffset),
    };
    // m_cost 0 passes here on purpose: the key derivation refuses it.
    if (!costs_readable({file.m_cost, file.t_cost, file.p_cost})) return corrupt();
    return file;
}

Result<std::array<uint8_t, rck1::kFileSize>> seal_recovery_file(std::span<const uint8_t> master_key,
                                                                const RecoverySecret& secret,
                                                                int64_t created_ms,
                                                                RandomSource& random,
                                                                Argon2Cost cost) {
    if (master_key.size() != rck1::kMasterKeySize) return fail(LibraryError::Kind::InvalidKey);
    // Never write a file that the reader would refuse.
    if (!costs_readable(cost)) return fail(LibraryError::Kind::InvalidKey);
    // Strength is judged only when sealing. Opening does not ask, so a stricter rule does not lock
    // anyone out of an existing file.
    if (secret.kind() == RecoveryKind::Passphrase && !assess_passphrase(secret.text()).acceptable)
        return fail(LibraryError::Kind::PassphraseWeak);

    std::array<uint8_t, rck1::kFileSize> file{};
    const std::span<uint8_t> out(file);
    // A fresh salt gives a different sealing key even when the same secret is used again.
    if (!random.fill(out.subspan(rck1::kSaltOffset, rck1::kSaltSize)) ||
        !random.fill(out.subspan(rck1::kNonceOffset, rck1::kNonceSize)))
        return fail(LibraryError::Kind::Random);

    // The header must be complete before the encryption, which authenticates it as associated
    // data: a header byte changed afterwards makes opening fail.
    std::copy(rck1::kMagic.begin(), rck1::kMagic.end(), file.begin());
    out[rck1::kKindOffset] =
        secret.kind() == RecoveryKind::Key ? rck1::kKindKey : rck1::kKindPassphrase;
    write_u32(out, rck1::kMCostOffset, cost.m_cost);
    write_u32(out, rck1::kTCostOffset, cost.t_cost);
    write_u32(out, rck1::kPCostOffset, cost.p_cost);
    // A time before the epoch is stored as 0, so -5 becomes 0.
    write_i64(out, rck1::kCreatedOffset, std::max<int64_t>(created_ms, 0));

    // For a recovery key this parses the text again, so a mistyped one ends the sealing here with
    // RecoveryTypo.
    auto password = unlock_secret_bytes(secret);
    if (!password) return fail(password.error());
    auto key =
        derive_sealing_key(password->span(), out.subspan(rck1::kSaltOffset, rck1::kSaltSize), cost);
    // Cleared before the error check, so the password is dropped whether or not the derivation
    // worked.
    password->clear();
    if (!key) return fail(key.error());

    unsigned long long sealed_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        file.data() + rck1::kSealedOffset, &sealed_len, master_key.data(), master_key.size(),
        file.data(), rck1::kHeaderSize, nullptr, file.data() + rck1::kNonceOffset, key->data());
    // The output is the master key plus a 16-byte tag, and kSealedSize must equal that sum.
    if (rc != 0 || sealed_len != rck1::kSealedSize) return fail(LibraryError::Kind::InvalidKey);
    return file;
}

Result<SecretBuffer> open_recovery_file(const RecoveryFile& file, const RecoverySecret& secret) {
    // A secret of the other kind can never be the right one: refuse it before the costly step.
    if (secret.kind() != file.kind) return fail(LibraryError::Kind::RecoveryWrong);

    auto password = unlock_secret_bytes(secret);
    if (!password) return fail(password.error());
    // Uses the costs stored in the file, not the present defaults, so files sealed at other costs
    // still open.
    auto key = derive_sealing_key(password->span(), file.salt,
                                  Argon2Cost{file.m_cost, file.t_cost, file.p_cost});
    password->clear();
    if (!key) return fail(key.error());

    SecretBuffer master_key(rck1::kMasterKeySize);
    unsigned long long opened_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        master_key.data(), &opened_len, nullptr, file.sealed.data(), file.sealed.size(),
        file.header.data(), file.header.size(), file.nonce.data(), key->data());
    // The tag fails alike for a wrong secret and for altered header or sealed bytes; the two
    // cannot be told apart, and both are reported as a wrong secret.
    if (rc != 0) return fail(LibraryError::Kind::RecoveryWrong);
    if (opened_len != rck1::kMasterKeySize) return fail(LibraryError::Kind::InvalidKey);
    return master_key;
}

// Writes the bytes as given without parsing them. An error returned from here means that the new
// file did not take the old one's place.
Result<void> replace_recovery_file(const fs::path& library_folder, std::span<const uint8_t> bytes,
                                   base::Env& env) {
    auto file = base::DurableFile::replace(env, library_folder / rck1::kFileName, "recovery file");
    if (!file) return fail(file.error());
    if (auto r = file->write(bytes); !r) return fail(r.error());
    if (auto r = file->commit(); !r) {
        // Once renamed the new file is the one in place and the old one is gone: reporting a
        // failure would leave the user holding a secret that no longer opens the file.
        if (!file->in_place()) return fail(r.error());
        base::log::warn(kLogTarget, "recovery file saved but its folder could not be flushed",
                        {{"error", r.error().message}});
    }
    return {};
}

}  // namespace fennu::core
