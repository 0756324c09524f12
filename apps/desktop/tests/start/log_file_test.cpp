/*
 * Checks the text of a single log line, then what start_log_file does with a folder: it creates
 * it, moves an oversized log aside, writes a banner and lets through only some records. The
 * formatter is given a fixed time, so whole lines can be compared. The other tests read the file
 * back from a temporary folder, or pass a folder that cannot be used and expect no log.
 */
#include "start/log_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fennu/base/testing/files.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;
using fennu::base::testing::TempDir;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LogFileTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Built from dir_, so it has to be declared after it. This is only a path: start_log_file
    // creates the folder and its parents.
    fs::path folder_ = dir_ / "state/fennu/logs";
};

TEST(LogLineTest, LevelsTargetsFieldsAndTimeHaveTheFixedForm) {
    // 2024-02-29T23:59:58.000007Z
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::microseconds(1709251198000007));
    struct Case {
        log::Level level;
        std::vector<log::Field> fields;
        const char* message;
        const char* line;
    };
    // The level is padded on the left to five characters, so WARN and INFO follow two spaces and
    // ERROR one. The 7 microseconds are written with six digits, as 000007, and the fields keep
    // the order they were given in.
    const Case cases[] = {
        {log::Level::Warn,
         {{"error", "busy"}, {"action", "VoiceNote"}},
         "a shortcut is unavailable",
         "2024-02-29T23:59:58.000007Z  WARN fennu_desktop_lib::hotkeys: a shortcut is unavailable "
         "error=busy action=VoiceNote\n"},
        {log::Level::Error,
         {},
         "failed",
         "2024-02-29T23:59:58.000007Z ERROR fennu_desktop_lib::hotkeys: failed\n"},
        // One event stays one line whatever its texts hold.
        {log::Level::Info,
         {{"error", "two\nlines"}},
         "x\ry",
         "2024-02-29T23:59:58.000007Z  INFO fennu_desktop_lib::hotkeys: x\\ry error=two\\nlines\n"},
    };
    for (const Case& c : cases) {
        const log::Record record{c.level, "fennu_desktop_lib::hotkeys", c.message, c.fields};
        EXPECT_EQ(format_log_line(when, record), c.line);
    }
}

TEST_F(LogFileTest, StartsWithTheBannerOwnerOnlyAndKeepsOnlyOurTargets) {
    const auto installed = start_log_file(folder_, "1.2.5");
    ASSERT_TRUE(installed);
    log::warn("fennu_desktop_lib", "kept", {{"error", "e"}});
    log::warn("webkit", "dropped");
    // The target begins with fennu_desktop_lib here too, yet the record is left out, so that
    // beginning alone does not let a record through.
    log::debug("fennu_desktop_lib::commands", "measurement dropped", {{"total_ms", "1.0"}});
    const std::string text = read(folder_ / "fennu.log");
    EXPECT_TRUE(text.starts_with("--- Fennu 1.2.5 started\n")) << text;
    EXPECT_NE(text.find(" WARN fennu_desktop_lib: kept error=e\n"), std::string::npos) << text;
    // Both unwanted messages contain this word, so one search covers them.
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    EXPECT_EQ(fennu::base::testing::mode_of(folder_ / "fennu.log"), 0600);
    EXPECT_EQ(fennu::base::testing::mode_of(folder_), 0700);
}

TEST_F(LogFileTest, RotatesOnlyAFileLargerThanFiveMebibytes) {
    fs::create_directories(folder_);
    // The two sizes sit on either side of the limit: a file of exactly kLogRotateBytes stays, and
    // one byte more moves it to fennu.log.1.
    for (const std::uint64_t size : {kLogRotateBytes, kLogRotateBytes + 1}) {
        // Clears what an earlier round may have left, so that the file's presence speaks for this
        // round alone.
        fs::remove(folder_ / "fennu.log.1");
        { std::ofstream(folder_ / "fennu.log", std::ios::trunc) << std::string(size, 'x'); }
        ASSERT_TRUE(start_log_file(folder_, "1.2.5"));
        const bool rotated = size > kLogRotateBytes;
        EXPECT_EQ(fs::exists(folder_ / "fennu.log.1"), rotated) << size;
        // After a rotation the new file holds just the banner. Otherwise the banner is added
        // behind the old content, which must not be cut.
        EXPECT_EQ(fs::file_size(folder_ / "fennu.log"),
                  (rotated ? 0 : size) + std::string_view("--- Fennu 1.2.5 started\n").size());
    }
}

TEST_F(LogFileTest, AnUnusableFolderMeansNoLogAndNoFailure) {
    { std::ofstream(dir_ / "file") << "x"; }
    // The parent is a regular file, so no folder can be created beneath it.
    EXPECT_FALSE(start_log_file(dir_ / "file" / "logs", "1.2.5"));
    EXPECT_FALSE(start_log_file(std::nullopt, "1.2.5"));
    // Nothing is checked afterwards: logging without a log file just has to return.
    log::warn("fennu_desktop_lib", "goes nowhere");
}

}  // namespace
}  // namespace fennu::desktop::app
