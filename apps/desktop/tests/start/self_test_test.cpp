/*
 * Checks the start-up self-test through the lines it hands to a callback: an extraction summary,
 * preceded by a reason for some failures, then lines for the capture sound and the model download.
 * Expected lines are compared whole and in order, so a reworded or moved line fails here. The
 * extraction part runs with the real helper, a script around it that fails in one mode, or no
 * helper. The download tests cut off everything up to the summary and, except for the last one,
 * replace the network with a callback that records each address.
 */
#include "start/self_test.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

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
    // The mode is part of the file name, so scripts for several modes can share one folder. For
    // "media" the file is broken-media: it exits with 70 when its first argument is media, and
    // otherwise becomes the real helper with all arguments passed on.
    const fs::path script = dir / ("broken-" + std::string(mode));
    // The unnamed stream closes at the end of this statement. The script must be complete and
    // closed before it runs, as Linux refuses to execute a file still open for writing.
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = \"" << mode << "\" ] && exit 70\nexec "
                          << FENNU_TEST_EXTRACT_HELPER << " \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    return script;
}

TEST(SelfTest, OnlyTheExactTextOneTurnsItOn) {
    EXPECT_TRUE(self_test_requested("1"));
    // The whole text counts: spaces are not trimmed, "11" does not pass for its first digit, and
    // words such as "true" mean nothing.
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
    // A broken thumbnail has no field in the summary: all seven read true, yet the marker is
    // FAILED, and only the line before it tells why. The other two modes turn their own field
    // false, media for "media" and scenes for "frames".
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
    // No helper reads differently from a failing one: the probe says Unsupported instead of
    // Failed, and frames are None instead of an error. The docx, pdf, rtf and jpeg checks turn
    // false without a line of their own.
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
    // Three entries separated by colons, of which "relative" is no absolute path and is dropped.
    // The two left, times two sound names, give the four paths below.
    const std::string dirs = (dir / "first").string() + ":relative:" + (dir / "second").string();
    const auto files = capture_sound_files(dirs.c_str());
    // The sound name decides before the folder: screen-capture is listed for both folders ahead of
    // any camera-shutter. Paths are listed without looking at the disk, as "first" was never
    // created.
    EXPECT_EQ(files,
              (std::vector<fs::path>{dir / "first/sounds/freedesktop/stereo/screen-capture.oga",
                                     dir / "second/sounds/freedesktop/stereo/screen-capture.oga",
                                     dir / "first/sounds/freedesktop/stereo/camera-shutter.oga",
                                     dir / "second/sounds/freedesktop/stereo/camera-shutter.oga"}));
    EXPECT_EQ(capture_sound_files(nullptr).front(),
              "/usr/local/share/sounds/freedesktop/stereo/screen-capture.oga");

    // Files made by one call stay for the next, so the call without sounds has to come first. The
    // list of paths was built before any of them existed; presence is looked up during the run.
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

// The lines after the extraction summary (no helper, so the helper checks fail at once).
std::vector<std::string> download_lines(const DownloadCheck& check) {
    std::vector<std::string> lines;
    // The empty sound list keeps sound lines out, so what follows the summary comes from the
    // download check alone.
    run_start_up_self_test([&](std::string_view line) { lines.emplace_back(line); }, std::nullopt,
                           {}, check);
    // The shared prefix matches the summary whether it ends in OK or FAILED. Lines giving reasons
    // come before it, so its position is not fixed.
    const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("FENNU_SMOKE_EXTRACT_");
    });
    EXPECT_NE(summary, lines.end());
    // If the summary is missing, all lines are returned, which lets the caller's comparison print
    // them.
    return summary == lines.end() ? lines : std::vector<std::string>(summary + 1, lines.end());
}

std::string two_file_list(const std::string& hub) {
    std::string list = R"({"version":1,"models":[)";
    for (const char* id : {"first", "second"}) {
        // A comma goes in only after a finished entry: the list ends in "[" before "first" and in
        // "}" before "second".
        if (list.back() == '}') list += ',';
        list += std::string(R"({"id":")") + id + R"(","role":"speech","family":"Test",)" +
                R"("license":"MIT","source":")" + hub + "test/" + id + R"(","revision":")" +
                std::string(40, 'a') + R"(","file":")" + id + R"(.gguf","size":10,"sha256":")" +
                std::string(64, 'b') + R"("})";
    }
    return list + R"(],"runtime":{"embeddinggemma-2":{"pooling":"mean","normalize":true,)" +
           R"("image_tokens":280,"dimensions":768,"stored_dimensions":256,)" +
           R"("query_prefix":"q","document_prefix":"d","images_take_prefix":false,)" +
           R"("forbid_float16":true}}})";
}

TEST(SelfTest, EveryModelFileIsProbedOnTheMirrorThenTheHubUntilOneFails) {
    using fennu::models::ModelError;
    const std::string hub = "https://hub.test/";
    const std::string mirror = "https://mirror.test/models";
    // The mirror keeps a file under its checksum, the hub under its source and revision. Both
    // entries share one checksum, so their mirror addresses differ only in the file name. The
    // mirror base has no closing slash, while the hub address has one.
    const std::string first_mirror = mirror + "/" + std::string(64, 'b') + "/first.gguf";
    const std::string second_mirror = mirror + "/" + std::string(64, 'b') + "/second.gguf";
    const std::string first_hub =
        hub + "test/first/resolve/" + std::string(40, 'a') + "/first.gguf";
    struct Case {
        std::string name;
        std::map<std::string, ModelError> failing;  // every other address serves a model file
        std::vector<std::string> probed;
        std::vector<std::string> lines;
    };
    const ModelError refused = ModelError::unreachable("Could not connect to server");
    // An unreachable mirror or an error status sends that file on to the hub, but a mismatch on
    // the mirror ends the check at once. The choice is made per file: after the hub served
    // "first", "second" starts at the mirror again. When both addresses fail, the reported reason
    // is the hub's, as with the 404 followed by a mismatch.
    const std::vector<Case> cases = {
        {"all on the mirror", {}, {first_mirror, second_mirror}, {"FENNU_SMOKE_DOWNLOAD_OK"}},
        {"mirror unreachable, hub serves",
         {{first_mirror, refused}},
         {first_mirror, first_hub, second_mirror},
         {"FENNU_SMOKE_DOWNLOAD_OK"}},
        {"mirror status, hub serves no model",
         {{first_mirror, ModelError::server_status(404)}, {first_hub, ModelError::mismatch()}},
         {first_mirror, first_hub},
         {"model probe first: downloaded file does not match the approved manifest",
          "FENNU_SMOKE_DOWNLOAD_FAILED"}},
        {"mirror serves no model: no second try",
         {{first_mirror, ModelError::mismatch()}},
         {first_mirror},
         {"model probe first: downloaded file does not match the approved manifest",
          "FENNU_SMOKE_DOWNLOAD_FAILED"}},
        {"neither reachable",
         {{first_mirror, refused}, {first_hub, refused}},
         {first_mirror, first_hub},
         {"model probe first: network error: Could not connect to server",
          "FENNU_SMOKE_DOWNLOAD_FAILED"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> probed;
        DownloadCheck check;
        check.load_manifest = [&] {
            return fennu::models::parse_approved_manifest(two_file_list(hub), hub);
        };
        check.mirror_base = mirror;
        // The address is recorded before the outcome is chosen, so failed tries count in the
        // expected order too.
        check.probe = [&](const std::string& url) -> std::expected<void, ModelError> {
            probed.push_back(url);
            if (auto it = c.failing.find(url); it != c.failing.end())
                return std::unexpected(it->second);
            return {};
        };
        EXPECT_EQ(download_lines(check), c.lines) << c.name;
        EXPECT_EQ(probed, c.probed) << c.name;
    }

    // A manifest that does not parse gives the failure marker alone, with no reason line, and the
    // probe must not run.
    DownloadCheck unreadable;
    unreadable.load_manifest = [] { return fennu::models::parse_approved_manifest("{}"); };
    unreadable.probe = [](const std::string&) -> std::expected<void, ModelError> {
        ADD_FAILURE() << "nothing to probe";
        return {};
    };
    EXPECT_EQ(download_lines(unreadable), std::vector<std::string>{"FENNU_SMOKE_DOWNLOAD_FAILED"});
}

// The real probes over HTTPS, to addresses where nothing listens: the check answers at once.
TEST(SelfTest, ADownloadCheckWithNothingToReachSaysSoAtOnce) {
    fennu::models::ModelSetup setup;
    setup.hub_address = "https://127.0.0.1:1/";
    setup.manifest_text = two_file_list(setup.hub_address);
    setup.mirror_base = "https://127.0.0.1:1/models";
    const auto lines = download_lines(download_check(setup));
    // Two lines, though the list has two files: the check stops after "first". The assertion also
    // guards the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    // Only the prefix is compared, as the rest is the wording of the connection error.
    EXPECT_TRUE(lines[0].starts_with("model probe first: network error: ")) << lines[0];
    EXPECT_EQ(lines[1], "FENNU_SMOKE_DOWNLOAD_FAILED");
}

}  // namespace
}  // namespace fennu::desktop::app
