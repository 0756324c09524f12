#include "start/self_test.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fennu/base/testing/files.hpp"
#include "fennu/extract/helper.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> run_self_test(const fs::path& helper) {
    std::vector<std::string> lines;
    run_start_up_self_test([&](std::string_view line) { lines.emplace_back(line); },
                           extract::existing_helper(helper));
    return lines;
}

// The real helper, except that one mode fails as a broken build's would.
fs::path helper_failing(const fs::path& dir, std::string_view mode) {
    const fs::path script = dir / ("broken-" + std::string(mode));
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = \"" << mode << "\" ] && exit 70\nexec "
                          << FENNU_TEST_EXTRACT_HELPER << " \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    return script;
}

TEST(SelfTest, OnlyTheExactTextOneTurnsItOn) {
    EXPECT_TRUE(self_test_requested("1"));
    for (const char* other : {"", "0", " 1", "1 ", "true", "yes", "11"})
        EXPECT_FALSE(self_test_requested(other)) << other;
    EXPECT_FALSE(self_test_requested(nullptr));
}

TEST(SelfTest, TheHelperReadsEverySample) {
    EXPECT_EQ(run_self_test(FENNU_TEST_EXTRACT_HELPER),
              std::vector<std::string>{"FENNU_SMOKE_EXTRACT_OK"});
}

TEST(SelfTest, ABrokenModeFailsItsOwnCheckAndSaysWhy) {
    base::testing::TempDir dir;
    struct Case {
        std::string_view mode;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"image-thumbnail",
         {"thumbnail: not made",
          "FENNU_SMOKE_EXTRACT_FAILED docx=true pdf=true rtf=true jpeg=true photo=true "
          "media=true scenes=true"}},
        {"media",
         {"media probe: Err(Failed(\"helper failed\"))",
          "FENNU_SMOKE_EXTRACT_FAILED docx=true pdf=true rtf=true jpeg=true photo=true "
          "media=false scenes=true"}},
        {"frames",
         {"frames: Some(Err(Failed(\"helper failed\")))",
          "FENNU_SMOKE_EXTRACT_FAILED docx=true pdf=true rtf=true jpeg=true photo=true "
          "media=true scenes=false"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_self_test(helper_failing(dir.path(), c.mode)), c.lines) << c.mode;
    }
}

TEST(SelfTest, WithoutAHelperEveryCheckFails) {
    base::testing::TempDir dir;
    EXPECT_EQ(run_self_test(dir / "no-helper"),
              (std::vector<std::string>{
                  "thumbnail: not made", "photo info: None", "media probe: Err(Unsupported)",
                  "frames: None",
                  "FENNU_SMOKE_EXTRACT_FAILED docx=false pdf=false rtf=false jpeg=false "
                  "photo=false media=false scenes=false"}));
}

TEST(SelfTest, TheCaptureSoundIsFoundInTheSoundThemeFolders) {
    base::testing::TempDir dir;
    const fs::path stereo = dir / "second" / "sounds" / "freedesktop" / "stereo";
    fs::create_directories(stereo);
    const std::string dirs = (dir / "first").string() + ":relative:" + (dir / "second").string();
    const auto files = capture_sound_files(dirs.c_str());
    EXPECT_EQ(files,
              (std::vector<fs::path>{dir / "first/sounds/freedesktop/stereo/screen-capture.oga",
                                     dir / "second/sounds/freedesktop/stereo/screen-capture.oga",
                                     dir / "first/sounds/freedesktop/stereo/camera-shutter.oga",
                                     dir / "second/sounds/freedesktop/stereo/camera-shutter.oga"}));
    EXPECT_EQ(capture_sound_files(nullptr).front(),
              "/usr/local/share/sounds/freedesktop/stereo/screen-capture.oga");

    auto lines_with = [&](const std::vector<std::string>& present) {
        for (const auto& name : present) std::ofstream(stereo / name) << "x";
        std::vector<std::string> lines;
        run_start_up_self_test([&](std::string_view line) { lines.emplace_back(line); },
                               extract::existing_helper(FENNU_TEST_EXTRACT_HELPER), files);
        return lines;
    };
    // No sound: no line at all; the shutter alone is enough; the marker comes after the summary.
    EXPECT_EQ(lines_with({}), std::vector<std::string>{"FENNU_SMOKE_EXTRACT_OK"});
    EXPECT_EQ(lines_with({"camera-shutter.oga"}),
              (std::vector<std::string>{"FENNU_SMOKE_EXTRACT_OK", "FENNU_SMOKE_SOUND_OK"}));
}

}  // namespace
}  // namespace fennu::desktop::app
