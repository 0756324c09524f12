// Passphrases and keys on the command path, with every block freed through operator delete
// searched for them: a strength check as the page sends it, and a new recovery key's reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_fixture.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/support.hpp"
#include "bridge/wiping_json.hpp"
#include "fennu/core/recovery.hpp"
#include "freed_memory.hpp"
#include "recovery/commands.hpp"
#include "recovery_test_support.hpp"

namespace fennu::desktop::bridge {
namespace {

using core::testing::FreedMemoryWatch;

class SecretPathTest : public ::testing::Test, public app::testing::AppFixture {
  protected:
    void SetUp() override {
        recovery::Seams seams;
        seams.random = &random;
        recovery::register_recovery_commands(registry, app, windows, seams);
    }

    // One call as the page's message carries it; the answer's text, wiped when the test is done
    // with it as the shell wipes it.
    Answer call(std::string_view name, std::string& payload) {
        std::optional<Answer> answer;
        dispatcher.dispatch_text("main", name, payload, true,
                                 [&](Answer a) { answer = std::move(a); });
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : Answer(std::unexpected(std::string()));
    }

    core::testing::ScriptedRandom random{{0x5a, 0x13, 0xc7, 0x21, 0x90}};
    app::testing::RecordedWindows windows;
    CommandRegistry registry;
    testing::InlineRunner runner;
    Dispatcher dispatcher{registry, runner};
};

// The JSON reader keeps the raw text of each token for its error messages, in a buffer of its own.
TEST_F(SecretPathTest, AStrengthCheckFreesNoCopyOfThePassphrase) {
    const std::string passphrase = "velvet otter juggles 41 lanterns";
    std::string payload;
    payload.reserve(128);  // made whole, so the test frees no copy of its own
    payload += R"({"passphrase":")";
    payload += passphrase;
    payload += R"("})";
    FreedMemoryWatch watch(passphrase);
    Answer answer = call("passphrase_strength", payload);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(nlohmann::json::parse(*answer)["acceptable"], true);
    EXPECT_TRUE(payload.empty());
    base::wipe_text(*answer);
    EXPECT_EQ(watch.hits(), 0u);
}

TEST_F(SecretPathTest, ANewRecoveryKeyIsAnsweredWithoutAnUnwipedCopy) {
    core::testing::ScriptedRandom same{{0x5a, 0x13, 0xc7, 0x21, 0x90}};
    auto expected = core::new_recovery_key(same);
    ASSERT_TRUE(expected);
    const std::string key(expected->view());
    std::string payload = "{}";
    std::optional<Answer> answer;
    {
        FreedMemoryWatch watch(key);
        answer = call("new_recovery_key", payload);
        ASSERT_TRUE(*answer) << answer->error();
        EXPECT_NE(answer->value().find(key), std::string::npos);
        base::wipe_text(answer->value());
        EXPECT_EQ(watch.hits(), 0u);
    }
}

TEST(WipingJson, ReadsAndWritesAsTheLibraryDoes) {
    const std::vector<std::string> texts = {
        R"({"a":[1,-2,3.5,true,false,null,"x\u00e9y"],"b":{"c":"d"},"n":18446744073709551615})",
        R"("only text")",
        "[]",
        "{}",
        "not json",
        R"({"a":)",
        ""};
    for (const std::string& text : texts) {
        const auto ours = parse_wiping(text);
        const auto theirs = nlohmann::json::parse(text, nullptr, false);
        EXPECT_EQ(ours.is_discarded(), theirs.is_discarded()) << text;
        if (!theirs.is_discarded()) {
            EXPECT_EQ(ours, theirs) << text;
        }
    }
    nlohmann::ordered_json reply;
    reply["z"] = "bad \xff byte";
    reply["a"] = {1, 2.5, "é"};
    EXPECT_EQ(dump_wiping(reply),
              reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace
}  // namespace fennu::desktop::bridge
