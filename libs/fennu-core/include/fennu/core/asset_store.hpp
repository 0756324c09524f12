#pragma once
// Where the library's encrypted files live, and the key that wraps each file's own data key.

#include <filesystem>

#include "fennu/core/secret.hpp"

namespace fennu::core {

struct AssetStore {
    std::filesystem::path folder;     // the library's "assets" folder
    SecretBuffer key_encryption_key;  // 32 bytes

    // Writers on other threads take their own copy.
    AssetStore clone() const { return AssetStore{folder, key_encryption_key.clone()}; }
};

}  // namespace fennu::core
