#pragma once
// The store of small secrets (the library's master key) outside the library itself. The library
// consumes it and the platform layer implements it; the application hands one to the other.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/secret.hpp"

namespace fennu::base {

// The key store account that holds the library's 32-byte master key.
inline constexpr std::string_view kMasterKeyAccount = "hvulfz-ndd-d7";

struct CredentialError {
    enum class Kind { Unsupported, AccessDenied, Backend };
    Kind kind = Kind::Backend;
    std::string detail;  // Backend only

    static CredentialError unsupported() { return {Kind::Unsupported, {}}; }
    static CredentialError access_denied() { return {Kind::AccessDenied, {}}; }
    static CredentialError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const CredentialError&) const = default;
};

class KeyStore {
  public:
    virtual ~KeyStore() = default;
    // Nothing when the account has no item.
    [[nodiscard]] virtual std::expected<std::optional<SecretBuffer>, CredentialError> get(
        std::string_view account) = 0;
    // Creates the item or replaces its value.
    [[nodiscard]] virtual std::expected<void, CredentialError> put(
        std::string_view account, std::span<const uint8_t> bytes) = 0;
    // Removing an account that has no item succeeds.
    [[nodiscard]] virtual std::expected<void, CredentialError> remove(std::string_view account) = 0;
};

// Keeps items in process memory: for tests and for a build without a credential service.
class MemoryKeyStore final : public KeyStore {
  public:
    std::expected<std::optional<SecretBuffer>, CredentialError> get(
        std::string_view account) override;
    std::expected<void, CredentialError> put(std::string_view account,
                                             std::span<const uint8_t> bytes) override;
    std::expected<void, CredentialError> remove(std::string_view account) override;

    bool contains(std::string_view account) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, SecretBuffer, std::less<>> items_;
};

}  // namespace fennu::base
