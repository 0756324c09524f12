// Runs against a real gnome-keyring: CTest starts it through run_with_keyring.sh.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fennu/base/key_store.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/platform/secret_key_store.hpp"

namespace fennu::platform {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> value_of(const base::SecretBuffer& b) {
    auto s = b.span();
    return {s.begin(), s.end()};
}

class SecretKeyStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* ready = std::getenv("FENNU_KEYRING_READY");
        if (!ready || std::string(ready) != "1") {
            const char* why = std::getenv("FENNU_KEYRING_SKIP");
            GTEST_SKIP() << (why ? why : "run through run_with_keyring.sh, which starts a keyring");
        }
    }
    // A fresh service per test keeps the items of parallel runs apart.
    SecretServiceKeyStore store{"org.fennu.Fennu.test." + base::new_uuid().value(), "Fennu"};
};

TEST_F(SecretKeyStoreTest, RoundTripReplaceAndRemove) {
    const std::string account(base::kMasterKeyAccount);
    auto missing = store.get(account);
    ASSERT_TRUE(missing.has_value()) << missing.error().debug();
    EXPECT_FALSE(missing->has_value());

    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);  // holds a 0 byte
    ASSERT_TRUE(store.put(account, key));
    auto got = store.get(account);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(value_of(**got), key);

    ASSERT_TRUE(store.put(account, bytes_of("second")));
    EXPECT_EQ(value_of(**store.get(account)), bytes_of("second"));

    // Another account under the same service is a separate item.
    ASSERT_TRUE(store.put("other", bytes_of("x")));
    EXPECT_EQ(value_of(**store.get(account)), bytes_of("second"));

    ASSERT_TRUE(store.remove(account));
    EXPECT_FALSE(store.get(account)->has_value());
    EXPECT_TRUE(store.remove(account));  // nothing left to remove
    EXPECT_TRUE(store.get("other")->has_value());
    ASSERT_TRUE(store.remove("other"));
}

TEST_F(SecretKeyStoreTest, EmptyValueIsPresent) {
    ASSERT_TRUE(store.put("empty", {}));
    auto got = store.get("empty");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->size(), 0u);
    ASSERT_TRUE(store.remove("empty"));
}

TEST_F(SecretKeyStoreTest, ReplacesAnItemWrittenByAnotherToolWithAnotherLabel) {
    // Stored as `secret-tool store --label=... service S account A` would: same two attributes.
    static const SecretSchema plain = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&plain, SECRET_COLLECTION_DEFAULT, "another label",
                                           "old", nullptr, &error, "service",
                                           store.service().c_str(), "account", "acct", nullptr));
    ASSERT_TRUE(store.put("acct", bytes_of("new")));
    EXPECT_EQ(value_of(**store.get("acct")), bytes_of("new"));

    GList* items =
        secret_password_search_sync(&plain, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                    store.service().c_str(), "account", "acct", nullptr);
    EXPECT_EQ(g_list_length(items), 1u);
    g_list_free_full(items, g_object_unref);
    ASSERT_TRUE(store.remove("acct"));
}

// libsecret's file backend answers searches with items of another kind, which `put` cannot
// write. The backend is chosen once per process, so CTest runs this test alone with
// SECRET_BACKEND=file.
TEST(FileBackendKeyStoreTest, PutFailsWhenNothingIsWritten) {
    const char* backend = std::getenv("SECRET_BACKEND");
    if (!backend || std::string(backend) != "file") GTEST_SKIP() << "needs SECRET_BACKEND=file";
    base::testing::TempDir dir;
    ::setenv("SECRET_FILE_TEST_PATH", (dir / "test.keyring").c_str(), 1);
    ::setenv("SECRET_FILE_TEST_PASSWORD", "fennu-test-keyring", 1);

    SecretServiceKeyStore store{"org.fennu.Fennu.test." + base::new_uuid().value(), "Fennu"};
    ASSERT_TRUE(store.put("acct", bytes_of("first")));  // a new item is stored
    auto replaced = store.put("acct", bytes_of("second"));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().kind, base::CredentialError::Kind::Backend);
}

}  // namespace
}  // namespace fennu::platform
