// The recovery kit: its page laid out exactly, its PDF sound, and the command that saves it.
#include "recovery/kit_pdf.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "library/lifecycle_fixture.hpp"

namespace fennu::desktop::recovery {
namespace {

using testing::json;
namespace fs = std::filesystem;

// The lengths of these strings decide where lines wrap, and so the baselines the tests expect;
// rewording one can move every line below it.
bridge::KitText english() {
    return {
        "Fennu Recovery Kit",
        "Fennu Recovery Kit",
        "This recovery key unlocks your Fennu library if this Mac is replaced or its Keychain is "
        "reset. Keep this page somewhere safe and private, away from your Mac.",
        "Recovery key",
        "Created 14 Dec 2026",
        "To unlock your library",
        {"Copy or move your Fennu library to the new Mac (for example with Migration Assistant "
         "or a Time Machine backup).",
         "Open Fennu. It shows \u201cUnlock your library\u201d.",
         "Type this recovery key, then choose Unlock. Capital letters and dashes don\u2019t "
         "matter."},
        "Anyone with this key and a copy of your library can read everything in it. If you lose "
        "it, nobody can recover your library, not even the makers of Fennu.",
    };
}

constexpr std::string_view kKey = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";

// The baseline of every text line, in order: the number before "Td".
std::vector<std::string> baselines(std::string_view stream) {
    // The numbers stay text, so the comparison also covers the decimal sign and the digit count.
    std::vector<std::string> out;
    std::istringstream lines{std::string(stream)};
    for (std::string line; std::getline(lines, line);) {
        const std::size_t td = line.find(" Td (");
        if (!line.starts_with("BT /") || td == std::string::npos) continue;
        // In "BT /F2 22 Tf 64 768.0 Td (", td is the space after 768.0 and this finds the one
        // before it, which leaves "768.0".
        const std::size_t space = line.rfind(' ', td - 1);
        out.push_back(line.substr(space + 1, td - space - 1));
    }
    return out;
}

TEST(RecoveryKit, EnglishBaselinesAndTheKeyBox) {
    const auto stream = kit_content_stream(english(), kKey);
    // Index 7, 562.0, is the first step. Its two lines take 2 x 15 + 4 = 34 points, which puts the
    // second step at 528.0; that one has a single line, so the third starts 19 lower, at 509.0.
    EXPECT_EQ(
        baselines(stream.view()),
        (std::vector<std::string>{"768.0", "734.0", "719.0", "690.0", "648.0", "614.0", "582.0",
                                  "562.0", "547.0", "528.0", "509.0", "494.0", "461.0", "447.0"}));
    EXPECT_NE(stream.view().find("BT /F2 22 Tf 64 768.0 Td (Fennu Recovery Kit) Tj ET\n"),
              std::string_view::npos);
    // The box spans 632 to 678, so the key's baseline at 648 falls inside it. The closing "0 G"
    // matters too: it sets the stroke colour back to black after the grey outline.
    EXPECT_NE(stream.view().find("0.6 G 1 w 64 632.0 467.0 46 re S 0 G\n"), std::string_view::npos);
    EXPECT_NE(stream.view().find(
                  "BT /F3 19 Tf 80.0 648.0 Td (ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345) Tj ET\n"),
              std::string_view::npos);
    EXPECT_NE(stream.view().find("(1.  Copy or move"), std::string_view::npos);
    // A step's wrapped lines begin with spaces in place of the number.
    EXPECT_NE(stream.view().find("(     Assistant or a Time Machine"), std::string_view::npos);
}

TEST(RecoveryKit, WrappingEscapesAndCharacterMapping) {
    // Any run of spaces, tabs or newlines counts as one break. "one two" is 7 characters, and
    // adding " three" would make 13, over the limit of 8.
    EXPECT_EQ(wrap_words("  one\ttwo \n three  ", 8),
              (std::vector<std::string>{"one two", "three"}));
    // A word longer than the limit is not split: it gets a line of its own and runs over.
    EXPECT_EQ(wrap_words(std::string(12, 'w') + " x", 8),
              (std::vector<std::string>{std::string(12, 'w'), "x"}));
    // Blank text gives no lines at all, not one empty line.
    EXPECT_TRUE(wrap_words(" \t\n", 8).empty());

    bridge::KitText t = english();
    // Parentheses delimit a PDF string and a backslash escapes within it, so all three need a
    // backslash in front; the tab comes out as a space.
    t.title = "Kit (new)\\\tnow";
    // No two of these words fit on one line, so the step takes exactly three.
    t.steps = {std::string(200, 'a') + " " + std::string(70, 'b') + " " + std::string(70, 'c')};
    const auto stream = kit_content_stream(t, kKey);
    EXPECT_NE(stream.view().find("(Kit \\(new\\)\\\\ now)"), std::string_view::npos);
    // A step of three lines takes 3 x 15 + 4 points.
    const auto lines = baselines(stream.view());
    // The three lines use 49 points, which takes 562 to 513, and the warning starts 14 below that,
    // at 499. The title and intro must keep their line counts, or index 7 is no longer the first
    // step.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.begin() + 11),
              (std::vector<std::string>{"562.0", "547.0", "532.0", "499.0"}));

    t = english();
    t.title =
        "\u201cq\u201d \u2018q\u2019 \u2013 \u2014 \u2026 \u2022 \u20ac \u203a \u015d \u4e2d "
        "\u00e9";
    const auto pdf = recovery_kit_pdf(t, kKey);
    const std::string_view bytes = pdf.view();
    EXPECT_NE(bytes.find("(\x93q\x94 \x91q\x92 \x96 \x97 \x85 \x95 \x80 \x9b ? ? \xe9)"),
              std::string_view::npos);
}

TEST(RecoveryKit, LengthAndCrossReferenceOffsets) {
    const auto pdf = recovery_kit_pdf(english(), kKey);
    const std::string bytes(pdf.view());
    // The four bytes above 127 in the second line are the PDF convention for marking a file as
    // binary, so that transfer tools do not treat it as text.
    ASSERT_TRUE(bytes.starts_with(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n")));
    const std::size_t length_at = bytes.find("/Length ");
    const std::size_t length = std::stoul(bytes.substr(length_at + 8));
    const std::size_t start = bytes.find("stream\n", length_at) + 7;
    // The length counts the data's last newline, so "endstream" must follow at once. A count off
    // by one fails here.
    EXPECT_EQ(bytes.substr(start + length, 9), "endstream");
    EXPECT_EQ(bytes[start + length - 1], '\n');

    // The leading newline keeps the search from matching the end of "startxref"; the +1 then steps
    // over it to the "x", which is where startxref must point.
    const std::size_t xref = bytes.find("\nxref\n") + 1;
    const std::size_t startxref = bytes.find("startxref\n");
    EXPECT_EQ(std::stoul(bytes.substr(startxref + 10)), xref);
    for (int n = 1; n <= 7; ++n) {
        // Skips "xref\n" (5), a range line such as "0 8\n" (4) and the entry of object 0 (20);
        // each later entry is 20 bytes. For n = 3 that is xref + 69.
        const std::size_t entry = xref + 5 + 4 + 20 + 20 * static_cast<std::size_t>(n - 1);
        const std::size_t offset = std::stoul(bytes.substr(entry, 10));
        EXPECT_EQ(bytes.substr(offset, std::to_string(n).size() + 6), std::to_string(n) + " 0 obj")
            << n;
        // With the ten offset digits this makes exactly 20 bytes. The space before the newline is
        // part of that width, and readers rely on it to jump straight to an entry.
        EXPECT_EQ(bytes.substr(entry + 10, 10), " 00000 n \n");
    }
    EXPECT_TRUE(bytes.ends_with("%%EOF\n"));
}

std::string run_tool(const std::string& command) {
    std::string out;
    // The command goes through the shell, so callers quote their paths, and add 2>&1 where they
    // want error output as well.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // This is the raw wait status, not the exit code: a tool that exits with 1 gives "exit 256: "
    // before its output.
    const int status = ::pclose(pipe);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// The tests set ui->save to the answer the save panel will give before they call save(), and read
// ui->asked to see which panels were shown.
struct KitCommandTest : ::testing::Test, testing::LifecycleFixture {
    json save(const json& text, const std::string& key) {
        return run("save_recovery_kit", {{"key", key}, {"text", text}});
    }
    static json english_json() {
        const auto t = english();
        // The colon is there for the suggested file name, where it has to turn into a dash.
        return json{{"fileName", "Fennu: Recovery Kit"},
                    {"title", t.title},
                    {"intro", t.intro},
                    {"keyLabel", t.key_label},
                    {"created", t.created},
                    {"stepsTitle", t.steps_title},
                    {"steps", t.steps},
                    {"warning", t.warning}};
    }
};

TEST_F(KitCommandTest, SavesAReadablePdfWhereTheUserChose) {
    const std::string key = run("new_recovery_key").get<std::string>();
    ui->save = {app::SaveChoice::Kind::Chosen, dir / "kit.pdf"};
    EXPECT_EQ(save(english_json(), key)["state"], "saved");
    // One panel was shown, and its suggested name has the colon replaced and ".pdf" added.
    EXPECT_EQ(ui->asked, std::vector<std::string>{"save Fennu- Recovery Kit.pdf"});
    const fs::path pdf = dir / "kit.pdf";
    // The page holds the key in plain text, so only the owner may read or write it (0600).
    EXPECT_EQ(fs::status(pdf).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir / "kit.pdf.new"));
    // run_tool puts "exit" in front of the output when a command fails, so its absence means qpdf
    // accepted the structure.
    EXPECT_EQ(run_tool("qpdf --check '" + pdf.string() + "' 2>&1").find("exit"), std::string::npos);
    const std::string text = run_tool("pdftotext -layout '" + pdf.string() + "' - 2>&1");
    EXPECT_NE(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("To unlock your library"), std::string::npos);
    // The curly quotes are stored as single bytes; finding them here as UTF-8 shows that the
    // font's encoding maps them back.
    EXPECT_NE(text.find("Open Fennu. It shows \u201cUnlock your library\u201d."), std::string::npos)
        << text;
}

// A name that was free when the user chose it and is taken while the kit is written stays as it
// is: the kit takes the first free variant of the name. One that was there is replaced.
TEST_F(KitCommandTest, NeverReplacesANameTakenMeanwhile) {
    const std::string key = run("new_recovery_key").get<std::string>();
    ui->save = {app::SaveChoice::Kind::Chosen, dir / "kit.pdf"};
    // The hook runs between the user's choice and the creation of the file, the moment when
    // another program could take the name.
    recovery_env.before(base::testing::FaultOp::CreateNew,
                        [this] { std::ofstream(dir / "kit.pdf") << "synced in meanwhile"; });
    EXPECT_EQ(save(english_json(), key)["state"], "saved");
    std::ifstream kept(dir / "kit.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "synced in meanwhile");
    const std::string text =
        run_tool("pdftotext -layout '" + (dir / "kit (2).pdf").string() + "' -");
    EXPECT_NE(text.find(key), std::string::npos) << text;
    EXPECT_EQ(fs::status(dir / "kit (2).pdf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The panel's answer is unchanged, but this time kit.pdf already exists when it is chosen, so
    // it is overwritten rather than avoided.
    EXPECT_EQ(save(english_json(), key)["state"], "saved");
    EXPECT_NE(run_tool("pdftotext -layout '" + (dir / "kit.pdf").string() + "' -").find(key),
              std::string::npos);
}

// The desktop runs in the user's locale, where printf writes "768,0" and PDF readers stop drawing
// at the first such number: the key must read back under each.
TEST_F(KitCommandTest, TheKeyReadsBackUnderDecimalCommaLocales) {
    const std::string key = run("new_recovery_key").get<std::string>();
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
        SCOPED_TRACE(name);
        // setlocale acts on the whole process, and on failure returns null and changes nothing, so
        // continuing leaves no locale to restore.
        if (!std::setlocale(LC_ALL, name)) {
            ADD_FAILURE() << "the locale is not generated (scripts/setup makes it)";
            continue;
        }
        char comma[8];
        std::snprintf(comma, sizeof comma, "%.1f", 0.5);
        EXPECT_STREQ(comma, "0,5");  // the locale took effect
        const fs::path pdf = dir / (std::string(name) + ".pdf");
        ui->save = {app::SaveChoice::Kind::Chosen, pdf};
        const json state = save(english_json(), key)["state"];
        // Built while the locale is still in force, like the save above; after the reset it would
        // prove nothing.
        const auto stream = kit_content_stream(english(), kKey);
        // The reset comes before the checks, so whatever runs next is back under "C".
        std::setlocale(LC_ALL, "C");
        EXPECT_EQ(state, "saved");
        EXPECT_EQ(baselines(stream.view()).front(), "768.0");
        const std::string text = run_tool("pdftotext -layout '" + pdf.string() + "' - 2>&1");
        EXPECT_NE(text.find(key), std::string::npos) << text;
        EXPECT_NE(text.find("To unlock your library"), std::string::npos) << text;
    }
}

TEST_F(KitCommandTest, RefusalsShowNoPanel) {
    const std::string key = run("new_recovery_key").get<std::string>();
    json nine = english_json();
    // Nine steps, a step of spaces alone and a name of 81 characters are each refused.
    nine["steps"] = std::vector<std::string>(9, "step");
    json blank_step = english_json();
    blank_step["steps"] = {"one", "   "};
    json long_name = english_json();
    long_name["fileName"] = std::string(81, 'n');
    for (const json& text : {nine, blank_step, long_name})
        EXPECT_EQ(save(text, key)["state"], "failed");
    EXPECT_EQ(save(english_json(), key.substr(0, 30))["state"], "failed");
    // This must come before the cases below, which do reach the panel. Empty here means that text
    // and key were checked before the user was asked anything.
    EXPECT_TRUE(ui->asked.empty());

    // Cancelling is a state of its own, so the caller can tell it from a failure.
    ui->save = {app::SaveChoice::Kind::Cancelled, {}};
    EXPECT_EQ(save(english_json(), key)["state"], "cancelled");
    ui->save = {app::SaveChoice::Kind::NotAPath, {}};
    EXPECT_EQ(save(english_json(), key)["state"], "failed");
    // A missing parent folder makes the save fail; it is not created along the way.
    ui->save = {app::SaveChoice::Kind::Chosen, dir / "missing-folder" / "kit.pdf"};
    EXPECT_EQ(save(english_json(), key)["state"], "failed");
    EXPECT_FALSE(fs::exists(dir / "missing-folder"));
}

// Over a link the kit goes into the file the link names, private whatever its mode was, and a
// file beside it named like a temporary stays.
TEST_F(KitCommandTest, ReplacingAFileKeepsTheLinkAndTheNeighbours) {
    const std::string key = run("new_recovery_key").get<std::string>();
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "kit.pdf") << "old";
    // Starts readable by everyone, so the 0600 expected below can only come from the save.
    fs::permissions(dir / "real" / "kit.pdf", static_cast<fs::perms>(0644));
    fs::create_symlink(dir / "real" / "kit.pdf", dir / "kit.pdf");
    std::ofstream(dir / "kit.pdf.new") << "the user's own file";
    ui->save = {app::SaveChoice::Kind::Chosen, dir / "kit.pdf"};
    EXPECT_EQ(save(english_json(), key)["state"], "saved");
    // Renaming a new file over the link would have turned it into a regular file and left the old
    // text in "real".
    EXPECT_TRUE(fs::is_symlink(dir / "kit.pdf"));
    EXPECT_EQ(fs::status(dir / "real" / "kit.pdf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(run_tool("pdftotext '" + (dir / "real" / "kit.pdf").string() + "' - 2>&1").find(key),
              std::string::npos);
    std::ifstream kept(dir / "kit.pdf.new");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own file");
}

}  // namespace
}  // namespace fennu::desktop::recovery
