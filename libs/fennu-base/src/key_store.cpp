/*
 * Gives credential store failures their texts and keeps secrets by account in an in-memory map.
 * Reads, writes and removals take the same mutex, so calls from several threads see whole entries.
 * A missing account is an ordinary result here and not an error.
 */
#include "fennu/base/key_store.hpp"

#include "fennu/base/error.hpp"

namespace fennu::base {

std::string CredentialError::message() const {
    switch (kind) {
        case Kind::Unsupported:
            return "secure credential storage is not supported on this platform";
        case Kind::AccessDenied:
            return "access to secure credential storage was denied";
        case Kind::Backend:
            return "secure credential storage error: " + detail;
    }
    return {};
}

// Quoting the detail keeps its end visible when it holds quotes or brackets itself.
std::string CredentialError::debug() const {
    switch (kind) {
        case Kind::Unsupported:
            return "Unsupported";
        case Kind::AccessDenied:
            return "AccessDenied";
        case Kind::Backend:
            return "Backend(" + quoted(detail) + ")";
    }
    return {};
}

std::expected<std::optional<SecretBuffer>, CredentialError> MemoryKeyStore::get(
    std::string_view account) {
    std::lock_guard l(mutex_);
    auto it = items_.find(account);
    // Success with an empty optional, so a caller can tell "nothing stored" from a store that
    // failed.
    if (it == items_.end()) return std::optional<SecretBuffer>{};
    // Cloned while the lock is held: the caller's copy stays valid after a later put or remove.
    return std::optional<SecretBuffer>{it->second.clone()};
}

std::expected<void, CredentialError> MemoryKeyStore::put(std::string_view account,
                                                         std::span<const uint8_t> bytes) {
    std::lock_guard l(mutex_);
    // A second put for the same account replaces the earlier secret.
    items_.insert_or_assign(std::string(account), SecretBuffer(bytes));
    return {};
}

std::expected<void, CredentialError> MemoryKeyStore::remove(std::string_view account) {
    std::lock_guard l(mutex_);
    // Removing an account that is not there succeeds, so the call can be repeated.
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
}

bool MemoryKeyStore::contains(std::string_view account) const {
    std::lock_guard l(mutex_);
    return items_.contains(account);
}

}  // namespace fennu::base
