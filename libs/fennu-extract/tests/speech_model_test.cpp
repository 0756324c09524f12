/*
 * Checks how the speech program and its model file are located before any transcription. The
 * program is looked up in a given folder or beside the running executable, using real files and
 * links in a temporary folder. The model is looked up through a manifest that the fixture builds
 * to match chosen bytes, so a test decides whether the file on disk passes by what it writes
 * there. A memory sink catches the log lines, since which outcomes are logged is part of what is
 * tested.
 */
#include "fennu/extract/speech_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/files.hpp"
#include "manifest_fixture.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
namespace mt = models::testing;

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(WhisperCliTest, AMissingProgramIsLoggedOnceUntilItIsFound) {
    // The link /proc/self/exe leads to the running test binary, and its folder is the one
    // whisper_cli_path searches.
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "whisper-cli";
    if (fs::exists(beside)) GTEST_SKIP() << "a whisper-cli lies beside the test";
    auto sink = std::make_shared<base::log::MemorySink>();
    {
        // The sink is in place only for the three calls; its lines are read after the scope has
        // ended.
        base::log::SinkScope scope(sink);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(whisper_cli_path(), std::nullopt);
    }
    const auto lines = sink->lines();
    const auto told = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.message == "speech program not found";
    });
    EXPECT_EQ(told, 1);  // this test comes first in its file, so nothing has told it before
    for (const auto& line : lines) {
        if (line.message != "speech program not found") continue;
        ASSERT_EQ(line.fields.size(), 1u);
        EXPECT_EQ(line.fields[0].value, beside.string());
    }
}

TEST(WhisperCliTest, OnlyARegularFileCounts) {
    TempDir dir;
    fs::create_directories(dir / "real");
    write_file(dir / "real" / "whisper-cli", "#!");
    EXPECT_EQ(whisper_cli_in(dir / "real"), dir / "real" / "whisper-cli");

    fs::create_directories(dir / "linked");
    // A link to a regular file counts, and the answer is the path of the link itself, not of its
    // target.
    fs::create_symlink(dir / "real" / "whisper-cli", dir / "linked" / "whisper-cli");
    EXPECT_EQ(whisper_cli_in(dir / "linked"), dir / "linked" / "whisper-cli");

    fs::create_directories(dir / "dangling");
    fs::create_symlink(dir / "nowhere", dir / "dangling" / "whisper-cli");
    EXPECT_EQ(whisper_cli_in(dir / "dangling"), std::nullopt);

    // A folder with the right name is no program, and a parent folder that does not exist gives
    // nothing instead of throwing.
    fs::create_directories(dir / "folder" / "whisper-cli");
    EXPECT_EQ(whisper_cli_in(dir / "folder"), std::nullopt);
    EXPECT_EQ(whisper_cli_in(dir / "absent"), std::nullopt);

    // Beside the running executable.
    EXPECT_EQ(whisper_cli_path(), whisper_cli_in(fs::read_symlink("/proc/self/exe").parent_path()));
}

// Gives each test an empty models folder and a sink that holds only that test's log lines.
class SpeechModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(models_);
        scope_.emplace(sink_);
    }
    void TearDown() override { scope_.reset(); }

    // A list whose speech entry is `content` under the name "ggml-base.bin".
    models::ModelSetup setup_for(std::string_view content, bool with_speech = true) {
        auto entries = mt::seven_entries();
        for (auto& e : entries) {
            if (e["role"] != "speech") continue;
            // Size and digest are both taken from the content, so a file with exactly these bytes
            // passes; the other roles keep the entries of the shared fixture.
            e["size"] = content.size();
            e["sha256"] = base::sha256_hex(
                {reinterpret_cast<const uint8_t*>(content.data()), content.size()});
        }
        if (!with_speech)
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [](const auto& e) { return e["role"] == "speech"; }),
                          entries.end());
        return {.models_dir = models_, .manifest_text = mt::manifest_with(entries).dump()};
    }

    // The paths below are built from dir_ in their initialisers, so it must stay declared before
    // them, as models_ must before file_.
    TempDir dir_;
    fs::path models_ = dir_ / "models";
    fs::path file_ = models_ / "ggml-base.bin";
    std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
    std::optional<base::log::SinkScope> scope_;
};

TEST_F(SpeechModelTest, AVerifiedFileIsFound) {
    write_file(file_, "weights");
    EXPECT_EQ(verified_speech_model(setup_for("weights")), file_);
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(SpeechModelTest, NothingWithoutAFolderAListOrASpeechEntry) {
    write_file(file_, "weights");
    // A missing folder, an unreadable list and a list without a speech entry mean that there is
    // nothing to check. They give no model, but also no log line, and the file on disk stays.
    auto no_folder = setup_for("weights");
    no_folder.models_dir.reset();
    EXPECT_EQ(verified_speech_model(no_folder), std::nullopt);
    EXPECT_EQ(verified_speech_model(std::optional<fs::path>()), std::nullopt);

    auto bad_list = setup_for("weights");
    bad_list.manifest_text = "{";
    EXPECT_EQ(verified_speech_model(bad_list), std::nullopt);

    EXPECT_EQ(verified_speech_model(setup_for("weights", false)), std::nullopt);
    EXPECT_TRUE(sink_->lines().empty());
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(SpeechModelTest, AFailedCheckIsLoggedAndAWrongFileRemoved) {
    write_file(file_, "wrights");  // right size, wrong digest
    // Both words have seven bytes, so the size agrees and only the digest can tell them apart. The
    // file is then deleted, which is why the same call further down fails for another reason.
    EXPECT_EQ(verified_speech_model(setup_for("weights")), std::nullopt);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(verified_speech_model(setup_for("weights")), std::nullopt);  // now missing

    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, base::log::Level::Error);
        EXPECT_EQ(line.target, "fennu_extract::speech");
        EXPECT_EQ(line.message, "speech model failed verification");
        ASSERT_EQ(line.fields.size(), 1u);
        EXPECT_EQ(line.fields[0].name, "error");
    }
    // The message is the same for both failures; only the error field tells the wrong digest of
    // the first call from the missing file of the second.
    EXPECT_EQ(lines[0].fields[0].value, "model file checksum does not match the approved manifest");
    EXPECT_TRUE(lines[1].fields[0].value.starts_with("model file is missing or unreadable: "));
}

}  // namespace
}  // namespace fennu::extract
