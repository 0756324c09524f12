/*
 * Checks that apply_test_model_list takes a JSON file's manifest, hub and mirror into a
 * ModelSetup, or else returns false and leaves those three fields as they were. The manifest is
 * built around one model whose source lies under a given hub, the fixture writes the list to a
 * temporary file, and each test then looks at the setup that was passed in.
 */
#include "models/test_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fennu/base/testing/files.hpp"
#include "manifest_fixture.hpp"

namespace fennu::desktop::models {
namespace {

using fennu::base::testing::TempDir;
using Json = nlohmann::ordered_json;
namespace fixture = fennu::models::testing;

constexpr const char* kHub = "http://127.0.0.1:9/hub/";

Json manifest_on(const std::string& hub) {
    Json entry =
        fixture::model_entry("text", "embedding.text", "text.gguf", 10, std::string(64, 'c'));
    entry["source"] = hub + "text";
    return fixture::manifest_with(Json::array({entry}));
}

class TestListTest : public ::testing::Test {
  protected:
    std::filesystem::path write(const std::string& text) {
        const auto path = dir_.path() / "models.json";
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the path is returned. Each call overwrites the same models.json.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    TempDir dir_;
};

TEST_F(TestListTest, AValidListReplacesManifestHubAndMirror) {
    fennu::models::ModelSetup setup;
    const Json list = {
        {"manifest", manifest_on(kHub)}, {"hub", kHub}, {"mirror", "http://127.0.0.1:9/m"}};
    ASSERT_TRUE(apply_test_model_list(write(list.dump()), setup));
    EXPECT_EQ(setup.hub_address, kHub);
    EXPECT_EQ(setup.mirror_base, "http://127.0.0.1:9/m");
    // Both sides go through nlohmann::json, which sorts keys, so neither key order nor spacing can
    // fail the comparison.
    EXPECT_EQ(nlohmann::json::parse(setup.manifest_text),
              nlohmann::json::parse(manifest_on(kHub).dump()));
    const auto parsed =
        fennu::models::parse_approved_manifest(setup.manifest_text, setup.hub_address);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->models.at(0).file, "text.gguf");
}

TEST_F(TestListTest, AnythingWrongLeavesTheShippedList) {
    // Each edited list below is a copy of this one with a single change, so a refusal points to
    // that change.
    const Json good = {
        {"manifest", manifest_on(kHub)}, {"hub", kHub}, {"mirror", "http://127.0.0.1:9/m"}};
    Json bad_digest = good;
    bad_digest["manifest"]["models"][0]["sha256"] = "xyz";
    Json other_hub = good;
    // Only the hub moves to port 10; the model's source stays on port 9 and so falls outside it.
    other_hub["hub"] = "http://127.0.0.1:10/hub/";
    Json ftp = good;
    ftp["mirror"] = "ftp://127.0.0.1/m";
    Json no_slash = good;
    no_slash["hub"] = "http://127.0.0.1:9/hub";
    Json no_manifest = good;
    no_manifest.erase("manifest");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not json", "{"},
        {"no manifest", no_manifest.dump()},
        {"a bad digest", bad_digest.dump()},
        {"sources outside the hub", other_hub.dump()},
        {"a mirror that is not http", ftp.dump()},
        {"a hub without its slash", no_slash.dump()},
        {"too large", std::string(1024 * 1024 + 1, ' ')},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        fennu::models::ModelSetup setup;
        const fennu::models::ModelSetup shipped = setup;
        EXPECT_FALSE(apply_test_model_list(write(text), setup));
        EXPECT_EQ(setup.manifest_text, shipped.manifest_text);
        EXPECT_EQ(setup.hub_address, shipped.hub_address);
        EXPECT_EQ(setup.mirror_base, shipped.mirror_base);
    }
    fennu::models::ModelSetup setup;
    EXPECT_FALSE(apply_test_model_list(dir_.path() / "missing.json", setup));
}

}  // namespace
}  // namespace fennu::desktop::models
