#pragma once
// The store of small secrets (the library's master key) outside the library itself.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/core/error.hpp"
#include "fennu/core/secret.hpp"

namespace fennu::core {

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

}  // namespace fennu::core
