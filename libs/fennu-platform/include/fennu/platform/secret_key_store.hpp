#pragma once
// The key store on the desktop's Secret Service (gnome-keyring, KWallet...), through libsecret.
//
// One item per account under the application's service name, found and replaced by those two
// attributes only, so an item written by another tool for the same service and account is
// replaced rather than duplicated.

#include <memory>
#include <string>

#include "fennu/base/key_store.hpp"

namespace fennu::platform {

inline constexpr std::string_view kKeyStoreService = "org.fennu.Fennu";
inline constexpr std::string_view kAppName = "Fennu";

class SecretServiceKeyStore final : public base::KeyStore {
  public:
    // `app_name` goes into the item's label only.
    SecretServiceKeyStore(std::string service, std::string app_name);

    std::expected<std::optional<base::SecretBuffer>, base::CredentialError> get(
        std::string_view account) override;
    std::expected<void, base::CredentialError> put(std::string_view account,
                                                   std::span<const uint8_t> bytes) override;
    std::expected<void, base::CredentialError> remove(std::string_view account) override;

    const std::string& service() const { return service_; }

  private:
    std::string service_;
    std::string app_name_;
};

std::unique_ptr<base::KeyStore> make_key_store(std::string service = std::string(kKeyStoreService),
                                               std::string app_name = std::string(kAppName));

}  // namespace fennu::platform
