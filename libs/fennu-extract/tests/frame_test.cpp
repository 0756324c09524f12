/*
 * Checks the helper's outer behaviour: how it judges its arguments, bounds its input, recognises
 * media containers, cleans its work directory and confines its own process. The HelperFrame tests
 * call the code in this process, usually with plain files as input and output descriptors, so the
 * file offset shows how much was read; the first of them also starts the executable. The
 * HelperProcess tests start the executable and judge its exit status. Media frame tests go through
 * run_frame, whose job, record_job, leaves what it saw in g_seen, so a test that expects no job
 * run has to clear g_seen first.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fennu/extract/extract_main.hpp"
#include "job_io.hpp"
#include "media_frame.hpp"
#include "test_files.hpp"
#include "zip_writer.hpp"

namespace fennu::extract {
namespace {

using testing::Fd;
using testing::TempDir;

HelperExit run_in_process(const std::vector<std::string>& args, int in_fd, int out_fd) {
    // The views point into `args`, which outlives the call, so nothing is copied.
    std::vector<std::string_view> views(args.begin(), args.end());
    return extract_main(views, in_fd, out_fd);
}

TEST(HelperFrame, BadCommandLinesExit64WithoutReadingInput) {
    TempDir dir;
    testing::write_file(testing::path_in(dir, "plain"), "x");
    // Mode names are matched by exact case, and the argument count is part of the check. For
    // "media" the second argument must name an existing directory: a missing path and a plain file
    // are both refused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"media"},
        {"frames"},
        {"ocr", "extra"},
        {"pdf", "extra"},
        {"PDF"},
        {"Docx"},
        {"doc"},
        {"unknown"},
        {""},
        {"media", testing::path_in(dir, "missing")},
        {"media", testing::path_in(dir, "plain")},
        {"media", dir.path().string(), "extra"},
        {"rtf", "a", "b"},
    };
    for (const auto& args : cases) {
        Fd in = testing::input_of(dir, "{\\rtf1 hello}");
        Fd out = testing::output_file(dir);
        EXPECT_EQ(run_in_process(args, in.get(), out.get()), HelperExit::Usage)
            << (args.empty() ? "(none)" : args[0]);
        // Offset 0 proves that no byte was taken from the input before the refusal.
        EXPECT_EQ(testing::offset_of(in.get()), 0);
        EXPECT_EQ(testing::contents(out.get()), "");
    }
    // The executable itself: same status, input untouched.
    Fd in = testing::input_of(dir, "%PDF-1.4");
    Fd out = testing::output_file(dir);
    EXPECT_EQ(testing::wait_exit(testing::start_helper({"PDF"}, in.get(), out.get())), 64);
    // A child shares the open file description with its parent, so a read in the helper would have
    // moved the offset seen here.
    EXPECT_EQ(testing::offset_of(in.get()), 0);
}

TEST(HelperFrame, InputCapsHoldAtExactlyTheLimit) {
    struct Case {
        const char* mode;
        std::uint64_t cap;
    };
    const Case cases[] = {
        {"rtf", 52'428'800},
        {"ocr", 67'108'864},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The cap is inclusive: 52,428,800 bytes of RTF are accepted and 52,428,801 are TooLarge.
        for (std::uint64_t size : {c.cap, c.cap + 1}) {
            Fd in = testing::input_file(dir, "{\\rtf1 ", size);
            Fd out = testing::output_file(dir);
            const HelperExit status = run_in_process({c.mode}, in.get(), out.get());
            if (size > c.cap) {
                EXPECT_EQ(status, HelperExit::TooLarge) << c.mode;
            } else {
                // The RTF is all zero bytes after its header: no text, but read whole.
                if (c.mode == std::string_view("rtf")) {
                    EXPECT_EQ(status, HelperExit::Ok);
                }
                // For "ocr" these bytes are no image, so the exact status is left open; what
                // matters is that the size is not the reason, and that the offset shows a whole
                // read.
                EXPECT_NE(status, HelperExit::TooLarge) << c.mode;
                EXPECT_EQ(testing::offset_of(in.get()), static_cast<std::int64_t>(size));
            }
            EXPECT_EQ(testing::contents(out.get()), "") << c.mode;
        }
    }
}

TEST(HelperFrame, SniffsMediaContainers) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        const char* extension;  // nullptr: not recognised
    };
    // The `s` suffix keeps the NUL bytes inside a literal, where a plain C string would end at the
    // first one. The literals before "ftyp" are split because a \x escape swallows any hex digits
    // that follow, and `f` is one.
    const Case cases[] = {
        {"", nullptr},
        {"\xff", nullptr},
        {"\xff\xfb", "mp3"},
        {"\xff\xf1", "aac"},
        {"\xff\xf9\x50\x80", "aac"},
        {"\xff\x10", nullptr},
        {"ID3", "mp3"},
        {"ID3\x04\x00", "mp3"},
        {"RIFF\x24\x00\x00\x00WAVEfmt "s, "wav"},
        {"RIFF\x24\x00\x00\x00AVI LIST"s, nullptr},
        {"RIFF", nullptr},
        {"FORM\0\0\0\0AIFC"s, "aiff"},
        {"FORM\0\0\0\0AIFF"s, "aiff"},
        {"fLaC\0\0\0\x22"s, "flac"},
        {"caff\0\x01\0\0"s, "caf"},
        {"\0\0\0\x18"
         "ftypqt  \0\0\0\0"s,
         "mov"},
        {"\0\0\0\x18"
         "ftypisom\0\0\0\0"s,
         "mp4"},
        {"\0\0\0\x18"
         "ftyp"s,
         "mp4"},
        {"\0\0\0\x08"
         "wide"s,
         "mov"},
        {"\0\0\0\x08"
         "mdat"s,
         "mov"},
        {"\0\0\0\x08"
         "junk"s,
         nullptr},
        {"hello world, not media", nullptr},
    };
    for (const Case& c : cases) {
        const auto got = sniff_container(c.head);
        if (c.extension == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.head;
        } else {
            // An assertion that ends the test, since the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << c.head;
            EXPECT_EQ(*got, c.extension) << c.head;
        }
    }
}

// What the last media job saw, for the frame tests.
struct SeenInput {
    std::string path;
    std::string extension;
    std::string bytes;
};
// The job is a plain function and has no other way to hand its findings to the test.
SeenInput g_seen;

Status record_job(const MediaInput& input, Output& out) {
    // The bytes are copied while the job runs, because the input file is gone once the frame has
    // finished.
    g_seen = {input.path, std::string(input.extension), testing::read_file(input.path)};
    // The job leaves a second file behind on purpose, so the empty-directory checks also cover
    // files made by a job and not just the copied input.
    auto speech = input.dir.create_new("speech.wav");
    if (!speech) return speech.failure();
    ::close(*speech);
    return out.write("job ran");
}

// Runs one media frame over `input`. The input and output files live in `scratch`, so whatever a
// test finds in `work` was put there by the frame, the job or the test itself.
HelperExit run_frame(const TempDir& work, const TempDir& scratch, std::string_view input,
                     std::uint64_t cap, std::string* output = nullptr) {
    Fd in = testing::input_of(scratch, input);
    Fd out = testing::output_file(scratch);
    HelperExit status;
    {
        // The inner block ends the lifetime of the work directory and the writer before the output
        // is read back and before the caller lists `work`.
        WorkDir dir(work.path().string());
        Output writer(out.get());
        status = run_media_frame(dir, in.get(), writer, record_job, cap);
        // The job's text is flushed only after success; without the flush the output file could
        // still be short when it is read below.
        if (status == HelperExit::Ok) {
            EXPECT_TRUE(writer.flush().ok());
        }
    }
    if (output) *output = testing::contents(out.get());
    return status;
}

TEST(HelperFrame, MediaFrameCopiesWithinTheCapAndCleansUp) {
    TempDir work, scratch;
    // "ID3" plus 97 letters makes 100 bytes, so a cap of 100 just fits and a cap of 99 is one byte
    // too small.
    const std::string input = "ID3" + std::string(97, 'a');  // 100 bytes

    g_seen = {};
    std::string output;
    EXPECT_EQ(run_frame(work, scratch, input, 100, &output), HelperExit::Ok);
    EXPECT_EQ(output, "job ran");
    EXPECT_EQ(g_seen.extension, "mp3");
    EXPECT_EQ(g_seen.path, testing::path_in(work, "input.mp3"));
    EXPECT_EQ(g_seen.bytes, input);
    EXPECT_TRUE(testing::entries_of(work).empty());

    g_seen = {};
    EXPECT_EQ(run_frame(work, scratch, input, 99), HelperExit::TooLarge);
    // An empty path means that record_job never ran: the size is refused before the job starts.
    EXPECT_EQ(g_seen.path, "");
    EXPECT_TRUE(testing::entries_of(work).empty());

    // Shorter than the sniffing head, still a whole input.
    EXPECT_EQ(run_frame(work, scratch, "\xff\xfb", 100), HelperExit::Ok);
    EXPECT_EQ(g_seen.bytes, "\xff\xfb");

    // Empty input, a lone sync byte and a RIFF file whose form type is not WAVE match no
    // container, which gives Unreadable and not Failed.
    for (std::string_view unreadable : {"", "\xff", "RIFFxxxxAVI and more bytes"})
        EXPECT_EQ(run_frame(work, scratch, unreadable, 100), HelperExit::Unreadable);
    EXPECT_TRUE(testing::entries_of(work).empty());
}

TEST(HelperFrame, MediaFrameNeverRemovesFilesItDidNotMake) {
    TempDir work, scratch;
    // This is the very name the frame would choose for input that starts with "ID3", so creating
    // its copy collides with an existing file. The run must fail and leave that file alone instead
    // of overwriting or deleting it.
    testing::write_file(testing::path_in(work, "input.mp3"), "theirs");
    testing::write_file(testing::path_in(work, "notes.txt"), "theirs");
    EXPECT_EQ(run_frame(work, scratch, "ID3 and the rest", 100), HelperExit::Failed);
    EXPECT_EQ(testing::read_file(testing::path_in(work, "input.mp3")), "theirs");
    auto entries = testing::entries_of(work);
    // Directory listings come in no fixed order.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"input.mp3", "notes.txt"}));
}

TEST(HelperFrame, MediaModeChecksTheWorkDirectoryFirst) {
    TempDir work, scratch;
    Fd in = testing::input_of(scratch, "ID3 data");
    Fd out = testing::output_file(scratch);
    // Sniffed as MP3 but no audio inside: the job fails, and the frame still copied and cleans up.
    EXPECT_EQ(run_in_process({"media", work.path().string()}, in.get(), out.get()),
              HelperExit::Failed);
    // All eight bytes of "ID3 data" were read, unlike the refused command lines, which leave the
    // offset at 0.
    EXPECT_EQ(testing::offset_of(in.get()), 8);
    EXPECT_TRUE(testing::entries_of(work).empty());
}

TEST(HelperFrame, VisibleTextIgnoresUnicodeWhiteSpace) {
    EXPECT_FALSE(has_visible_text(""));
    // Beyond ASCII these characters take several UTF-8 bytes, so a check of single bytes would
    // call them visible. U+2000 and U+200A are the two ends of a run of spaces.
    EXPECT_FALSE(
        has_visible_text(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f"
                         "\u205f\u3000"));
    EXPECT_TRUE(has_visible_text("  x "));
    EXPECT_TRUE(has_visible_text("\u200b"));  // zero width space is not White_Space
}

TEST(HelperProcess, DocumentModesReportThroughTheExitStatus) {
    auto ok =
        testing::run_helper({"docx"}, testing::make_docx("<w:p><w:r><w:t>hello</w:t></w:r></w:p>"));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.output, "hello\n");

    auto rtf = testing::run_helper({"rtf"}, "{\\rtf1 caf\\'e9}");
    EXPECT_EQ(rtf.status, 0);
    // The RTF escape \'e9 is one byte in the document's code page and comes out as the two-byte
    // UTF-8 form of U+00E9.
    EXPECT_EQ(rtf.output, "caf\u00e9");

    EXPECT_EQ(testing::run_helper({"docx"}, "%PDF-1.4 not a word document").status, 2);
    std::vector<testing::ZipEntry> many(10'001, testing::ZipEntry{"", "", false});
    // Names run from "0" to "10000", so no two entries clash and the number of entries is what
    // gets the file refused, with status 4 and no output.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i);
    const auto too_large = testing::run_helper({"xlsx"}, testing::make_zip(many));
    EXPECT_EQ(too_large.status, 4);
    EXPECT_EQ(too_large.output, "");
}

TEST(HelperProcess, ClosedOutputFailsTheRunInsteadOfKillingIt) {
    TempDir scratch;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // With the only read end closed before the helper starts, its write fails with EPIPE. Status 2
    // shows that it reported the error and was not ended by SIGPIPE.
    read_end.reset();
    Fd in = testing::input_of(scratch, "{\\rtf1 some text}");
    EXPECT_EQ(testing::wait_exit(testing::start_helper({"rtf"}, in.get(), write_end.get())), 2);
}

// Reads a /proc file of a process as a stream, since such files report no useful size. A file that
// cannot be opened gives an empty string.
std::string proc_file(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HelperProcess, ConfinesItselfBeforeReadingInput) {
    TempDir scratch;
    int pipe_fds[2];
    // O_CLOEXEC matters here: a helper that inherited the write end would hold its own input open
    // and never see its end.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    Fd out = testing::output_file(scratch);
    const pid_t pid = testing::start_helper({"rtf"}, read_end.get(), out.get());
    read_end.reset();
    // The helper blocks on its input; by then it is confined.
    std::string status;
    // Polls for about five seconds until the flag is set and the process sleeps in a pipe read.
    // Both are needed, because the flag alone could be seen before the remaining limits are in
    // place.
    for (int i = 0; i < 500; ++i) {
        status = proc_file(pid, "status");
        const std::string wchan = proc_file(pid, "wchan");
        if (status.find("NoNewPrivs:\t1") != std::string::npos &&
            wchan.find("pipe") != std::string::npos)
            break;
        ::usleep(10'000);
    }
    // The limits are read while the helper still waits; after it has been reaped, its /proc entry
    // is gone.
    const std::string limits = proc_file(pid, "limits");
    // Closing the last write end gives the helper end of input. Doing this after wait_exit would
    // leave both sides waiting forever.
    write_end.reset();
    EXPECT_NE(testing::wait_exit(pid), 128 + SIGKILL);
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);
    // Takes the soft and hard values from one row: "Max open files", then 64, 64 and a unit,
    // becomes "64 64". A missing row gives an empty string, so the comparison fails with a
    // readable message.
    auto limit_line = [&](const std::string& name) {
        const auto at = limits.find(name);
        if (at == std::string::npos) return std::string();
        std::string line = limits.substr(at, limits.find('\n', at) - at);
        std::istringstream words(line.substr(name.size()));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    };
    EXPECT_EQ(limit_line("Max core file size"), "0 0");
    EXPECT_EQ(limit_line("Max open files"), "64 64");
    EXPECT_EQ(limit_line("Max file size"), "268435456 268435456");
    // The soft limit comes first, where the kernel sends SIGXCPU; the hard limit five seconds
    // later kills.
    EXPECT_EQ(limit_line("Max cpu time"), "120 125");
}

}  // namespace
}  // namespace fennu::extract
