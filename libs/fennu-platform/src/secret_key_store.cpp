#include "fennu/platform/secret_key_store.hpp"

#include <libsecret/secret.h>

#include "fennu/base/strcat.hpp"

namespace fennu::platform {

namespace {

using base::CredentialError;

// Matched by service and account alone: the schema's name is neither stored nor matched.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "org.fennu.Fennu.Key",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Owns the attribute table of one call; the strings stay owned by the caller.
class Attributes {
  public:
    Attributes(const std::string& service, const std::string& account)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("account"),
                            const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

  private:
    GHashTable* table_;
};

CredentialError map_error(GError* error) {
    CredentialError out;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
        out = CredentialError::access_denied();
    } else {
        out = CredentialError::backend(base::cat("Secret Service: ", error->message));
    }
    g_error_free(error);
    return out;
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::string app_name)
    : service_(std::move(service)), app_name_(std::move(app_name)) {}

std::expected<std::optional<base::SecretBuffer>, CredentialError> SecretServiceKeyStore::get(
    std::string_view account) {
    const std::string acct(account);
    Attributes attributes(service_, acct);
    GError* error = nullptr;
    // A search that unlocks: a plain lookup passes over locked items in silence, which would
    // read as "no key" rather than as a keyring the user has not opened.
    GList* items = secret_password_searchv_sync(
        key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    if (error) return std::unexpected(map_error(error));
    if (!items) return std::optional<base::SecretBuffer>{};

    std::expected<std::optional<base::SecretBuffer>, CredentialError> result =
        std::unexpected(CredentialError::access_denied());
    if (SECRET_IS_ITEM(items->data)) {
        auto* item = SECRET_ITEM(items->data);
        if (!secret_item_get_locked(item)) {
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                result = std::optional<base::SecretBuffer>{
                    base::SecretBuffer(std::span(reinterpret_cast<const uint8_t*>(bytes), length))};
                secret_value_unref(value);
            }
        }
    } else {
        result = std::unexpected(CredentialError::backend("Secret Service: unexpected item"));
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

std::expected<void, CredentialError> SecretServiceKeyStore::put(std::string_view account,
                                                                std::span<const uint8_t> bytes) {
    const std::string acct(account);
    Attributes attributes(service_, acct);
    GError* error = nullptr;
    // Replacing goes by service and account alone. Creating an item "with replacement" would
    // also compare the schema attribute that libsecret adds, and leave a second item beside one
    // written by another tool; so existing items are found first and given the new value.
    GList* items = secret_password_searchv_sync(
        key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error);
    if (error) return std::unexpected(map_error(error));

    SecretValue* value =
        secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data()),
                         static_cast<gssize>(bytes.size()), "application/octet-stream");
    std::expected<void, CredentialError> result;
    if (!items) {
        const std::string label = base::cat(app_name_, " encryption key");
        const gboolean ok = secret_password_storev_binary_sync(
            key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
            nullptr, &error);
        if (error) {
            result = std::unexpected(map_error(error));
        } else if (!ok) {
            result = std::unexpected(CredentialError::backend("Secret Service: item not stored"));
        }
    } else {
        // The first item keeps its label and takes the value; duplicates are removed, so that
        // one item is left and a later read cannot find an older value.
        bool written = false;
        for (GList* it = items; it && result; it = it->next) {
            if (!SECRET_IS_ITEM(it->data)) continue;
            auto* item = SECRET_ITEM(it->data);
            if (secret_item_get_locked(item)) {
                result = std::unexpected(CredentialError::access_denied());
            } else if (!written) {
                written = secret_item_set_secret_sync(item, value, nullptr, &error);
                if (error) result = std::unexpected(map_error(error));
            } else if (!secret_item_delete_sync(item, nullptr, &error) && error) {
                result = std::unexpected(map_error(error));
            }
        }
        // Items of another kind (libsecret's file backend gives those) cannot be written here:
        // reporting success would leave the old value in place.
        if (result && !written)
            result = std::unexpected(CredentialError::backend("Secret Service: item not stored"));
    }
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    return result;
}

std::expected<void, CredentialError> SecretServiceKeyStore::remove(std::string_view account) {
    const std::string acct(account);
    Attributes attributes(service_, acct);
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    secret_password_clearv_sync(key_schema(), attributes.get(), nullptr, &error);
    if (error) return std::unexpected(map_error(error));
    return {};
}

std::unique_ptr<base::KeyStore> make_key_store(std::string service, std::string app_name) {
    return std::make_unique<SecretServiceKeyStore>(std::move(service), std::move(app_name));
}

}  // namespace fennu::platform
