/*
 * Computes SHA-256 over data given in pieces, using an OpenSSL digest context that the object
 * owns. Updates add bytes, and finishing returns the digest and readies the context for another
 * message.
 */
#include "fennu/base/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "fennu/base/hex.hpp"

namespace fennu::base {

namespace {

EVP_MD_CTX* md(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

Sha256::Sha256() {
    ctx_ = EVP_MD_CTX_new();
    if (!ctx_ || EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(md(ctx_));
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(md(ctx_));
}

// The source is left with a null context: it can be destroyed, or assigned a live one before it
// hashes again.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(md(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::span<const uint8_t> bytes) {
    // SHA-256 over memory cannot fail once initialised.
    if (!bytes.empty()) EVP_DigestUpdate(md(ctx_), bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
    Digest out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(md(ctx_), out.data(), &n);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr);
    return out;
}

std::string Sha256::finish_hex() {
    return to_hex_lower(finish());
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

}  // namespace fennu::base
