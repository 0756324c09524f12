/*
 * Checks how a manifest entry is compared with files on disk, using real files in a temporary
 * folder for each test. The helpers make predictable content and an entry whose size and hash come
 * from that content, so a test can put different bytes on disk and watch which check notices. The
 * last test moves up to the setup level and changes one thing at a time, so each of its steps
 * relies on the files and flags left by the ones before.
 */
#include "fennu/models/model_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/files.hpp"
#include "manifest_fixture.hpp"

namespace fennu::models {
namespace {

namespace fs = std::filesystem;
using fennu::base::testing::TempDir;

// Byte i is seed + 7 * i cut to one char, so 'a' gives 'a', 'h', 'o' and so on. Neighbouring bytes
// differ and the same arguments give the same content.
std::string content_of(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller checks it. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Size and hash describe `content`, not whatever is on disk under `file`.
ModelFile entry_for(const std::string& file, const std::string& content) {
    ModelFile m;
    m.id = "m";
    m.file = file;
    m.size = content.size();
    m.sha256 = fennu::base::sha256_hex(
        std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    return m;
}

TEST(ModelFiles, ChangedByteIsInPlaceButFailsVerificationAndIsDeleted) {
    TempDir dir;
    const std::string good = content_of(3000, 'a');
    const ModelFile m = entry_for("x.gguf", good);
    std::string bad = good;
    // Flipping one bit keeps the length at 3000, so only the hash can tell the files apart.
    bad[1234] ^= 1;
    write_file(dir / "x.gguf", bad);

    EXPECT_TRUE(model_file_in_place(m, dir.path()));
    auto r = verify_model_file(m, dir / "x.gguf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelError::Kind::ChecksumMismatch);
    EXPECT_EQ(r.error().message(), "model file checksum does not match the approved manifest");
    EXPECT_FALSE(fs::exists(dir / "x.gguf"));

    // The failed verification removed the file, so it has to be written again.
    write_file(dir / "x.gguf", good);
    EXPECT_TRUE(verify_model_file(m, dir / "x.gguf"));
    EXPECT_TRUE(fs::exists(dir / "x.gguf"));
}

TEST(ModelFiles, WrongSizeAndMissingFiles) {
    TempDir dir;
    const std::string good = content_of(100, 'q');
    const ModelFile m = entry_for("x.bin", good);
    write_file(dir / "x.bin", good.substr(1));
    auto check = check_model_file(m, dir / "x.bin");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), "model file has size 99, expected 100");
    EXPECT_TRUE(fs::exists(dir / "x.bin"));  // the check changes nothing
    EXPECT_FALSE(verify_model_file(m, dir / "x.bin"));
    EXPECT_FALSE(fs::exists(dir / "x.bin"));

    // Relies on the deletion just above: the same path now has no file, which gives ENOENT.
    auto missing = verify_model_file(m, dir / "x.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              std::string("model file is missing or unreadable: ") + std::strerror(ENOENT));
}

TEST(ModelFiles, SymbolicLinksAreFollowed) {
    TempDir dir;
    const std::string good = content_of(10, 'z');
    write_file(dir / "real", good);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "real", dir / "linked.gguf");
    fs::create_symlink(dir / "folder", dir / "to-folder.gguf");
    EXPECT_TRUE(model_file_in_place(entry_for("linked.gguf", good), dir.path()));
    ModelFile to_folder = entry_for("to-folder.gguf", good);
    EXPECT_FALSE(model_file_in_place(to_folder, dir.path()));
    EXPECT_FALSE(model_file_in_place(entry_for("absent.gguf", good), dir.path()));
}

TEST(ModelFiles, MissingAndReadyFollowTheFolderAndMemory) {
    TempDir dir;
    ModelSetup setup;
    setup.manifest_text = testing::manifest_with(testing::seven_entries()).dump();
    setup.large_memory = false;

    // Without a model folder everything is missing and nothing is ready.
    EXPECT_EQ(missing_models(setup, ModelFeature::search).size(), 2u);
    EXPECT_FALSE(models_ready(setup, ModelFeature::search));

    setup.models_dir = dir.path();
    write_file(dir / "small.gguf", std::string(60, 'x'));
    EXPECT_TRUE(models_ready(setup, ModelFeature::answers));  // the large file is not asked for
    // The folder is unchanged; the memory flag alone adds the large model to what answers need.
    setup.large_memory = true;
    EXPECT_FALSE(models_ready(setup, ModelFeature::answers));
    ASSERT_EQ(missing_models(setup, ModelFeature::answers).size(), 1u);
    EXPECT_EQ(missing_models(setup, ModelFeature::answers)[0].id, "large");

    write_file(dir / "text.gguf", std::string(10, 'x'));
    const auto search_missing = missing_models(setup, ModelFeature::search);
    ASSERT_EQ(search_missing.size(), 1u);
    EXPECT_EQ(search_missing[0].id, "vision");

    // A manifest that does not load makes every feature need nothing and be not ready.
    setup.manifest_text = "{";
    EXPECT_TRUE(required_models(setup, ModelFeature::all).empty());
    EXPECT_TRUE(missing_models(setup, ModelFeature::all).empty());
    EXPECT_FALSE(models_ready(setup, ModelFeature::answers));
}

}  // namespace
}  // namespace fennu::models
