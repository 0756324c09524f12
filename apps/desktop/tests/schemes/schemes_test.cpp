/*
 * Checks how the app's own URL schemes and its loopback HTTP stream hand out capture pictures,
 * thumbnails and recordings. Requests first go straight to the serving functions, then through
 * SchemeServer on the runtime's pool, and last over real sockets to MediaStreams. The library
 * tests share one fixture, which fills a real library with pictures and with recordings whose
 * bytes tell their own position, so a slice can be checked without keeping a copy. Several tests
 * take the library lock in an inner block and release it before they send a request, because
 * serving needs that lock too.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_fixture.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/media_import.hpp"
#include "schemes/capture.hpp"
#include "schemes/media.hpp"
#include "schemes/media_stream.hpp"
#include "schemes/request.hpp"
#include "schemes/server.hpp"
#include "schemes/thumbnails.hpp"

namespace fennu::desktop::schemes {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using bridge::Window;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Leaving out the range stands for a request without a Range header; an empty string is a header
// with no text, which is a different case.
Request ask(std::optional<Window> window, std::string path,
            std::optional<std::string> range = std::nullopt) {
    return Request{window, std::move(path), std::move(range)};
}

base::SecretBuffer bytes_of(std::string_view text) {
    return base::SecretBuffer(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// --- fennu-capture -------------------------------------------------------------------------

class FakeCapture final : public CaptureImages {
  public:
    // Three states: an error for a poisoned state, an empty optional for no picture, and a buffer
    // for a picture.
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> frame_image = std::nullopt;
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> toast = std::nullopt;
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> frame() override {
        return copy(frame_image);
    }
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> toast_image() override {
        return copy(toast);
    }

  private:
    // Hands out a clone, so the fake keeps its picture and can answer again. The error is checked
    // before the optional inside, which exists only when there is no error.
    static std::expected<std::optional<base::SecretBuffer>, base::Poisoned> copy(
        const std::expected<std::optional<base::SecretBuffer>, base::Poisoned>& from) {
        if (!from) return std::unexpected(base::Poisoned{});
        if (!*from) return std::nullopt;
        return (*from)->clone();
    }
};

TEST(CaptureScheme, EachPictureGoesToItsOwnWindowOnly) {
    FakeCapture capture;
    capture.frame_image = bytes_of("frame-png");
    capture.toast = bytes_of("toast-png");
    struct Case {
        std::optional<Window> window;
        const char* path;
        int status;
        const char* body;
    };
    // Path and window must match as a pair, and the path must match to the letter: another case, a
    // trailing slash or a missing leading slash is refused just as a wrong window is.
    const Case cases[] = {
        {Window::capture, "/frame", 200, "frame-png"},
        {Window::toast, "/last", 200, "toast-png"},
        {Window::main, "/frame", 403, ""},
        {Window::toast, "/frame", 403, ""},
        {Window::capture, "/last", 403, ""},
        {Window::quick, "/last", 403, ""},
        {std::nullopt, "/frame", 403, ""},
        {Window::capture, "/frame/", 403, ""},
        {Window::capture, "/FRAME", 403, ""},
        {Window::toast, "/Last", 403, ""},
        {Window::capture, "frame", 403, ""},
        {Window::capture, "/", 403, ""},
    };
    for (const Case& c : cases) {
        const Response r = serve_capture_image(capture, ask(c.window, c.path));
        const std::string where = std::string(c.path) + " from " +
                                  (c.window ? std::string(bridge::window_label(*c.window)) : "?");
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(r.body.view(), c.body) << where;
        if (c.status == 200) {
            EXPECT_EQ(r.headers,
                      (Headers{{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}}))
                << where;
        } else {
            // A refusal has no headers or body, so it says nothing about whether a picture exists.
            EXPECT_TRUE(r.headers.empty()) << where;
        }
    }
}

TEST(CaptureScheme, NoPictureOrAPoisonedStateAnswers404WithNothing) {
    FakeCapture capture;  // no capture pending, no toast
    for (const auto& [window, path] :
         {std::pair{Window::capture, "/frame"}, std::pair{Window::toast, "/last"}}) {
        const Response r = serve_capture_image(capture, ask(window, path));
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(r.headers.empty() && r.body.empty()) << path;
    }
    // A poisoned state gives the same 404 as an absent picture, so the window has one failure to
    // handle.
    capture.frame_image = std::unexpected(base::Poisoned{});
    capture.toast = std::unexpected(base::Poisoned{});
    EXPECT_EQ(serve_capture_image(capture, ask(Window::capture, "/frame")).status, 404);
    EXPECT_EQ(serve_capture_image(capture, ask(Window::toast, "/last")).status, 404);
    NoCaptureImages none;
    EXPECT_EQ(serve_capture_image(none, ask(Window::capture, "/frame")).status, 404);
}

// --- request parsing -----------------------------------------------------------------------

TEST(SchemeRequest, MemoryIdsArePathsOfOneUuid) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Any number of leading slashes is accepted, even none, and hex digits may be in upper case.
    for (const std::string& path : std::vector<std::string>{
             "/" + id, "///" + id, id, "/0F8FAD5B-D9CB-469F-A165-70867728950E"})
        EXPECT_TRUE(memory_id_of(path).has_value()) << path;
    // In turn: no id, an empty path, one digit short, a trailing slash, a first dash one place
    // late in a text of the right length, a letter beyond f, a query, and a further path segment.
    for (const std::string& path : std::vector<std::string>{
             "/", "", "/" + id.substr(1), "/" + id + "/", "/0f8fad5bd-9cb-469f-a165-70867728950e",
             "/0f8fad5b-d9cb-469f-a165-70867728950g", "/" + id + "?x=1", "/a/" + id})
        EXPECT_FALSE(memory_id_of(path).has_value()) << path;
}

TEST(SchemeRequest, RangesAsTheMediaElementsSendThem) {
    using R = RangeRequest;
    // Both ends of a range are inclusive, and a missing last byte means to the end. Of several
    // ranges the first is taken. Blanks are dropped at the outer ends but not around the dash, and
    // a number may carry one plus sign. 18446744073709551615 is the largest 64-bit value and still
    // parses; one more overflows and is unsatisfiable. A missing header asks for everything, while
    // an empty one is unsatisfiable.
    const std::vector<std::pair<std::optional<std::string>, R>> cases = {
        {std::nullopt, ByteRange{0, std::nullopt}},
        {"bytes=0-", ByteRange{0, std::nullopt}},
        {"bytes=100-199", ByteRange{100, 199}},
        {"bytes=+100-+199", ByteRange{100, 199}},
        {"bytes=0-10,20-30", ByteRange{0, 10}},
        {"bytes= 5-9 ", ByteRange{5, 9}},
        {"bytes=7-7", ByteRange{7, 7}},
        {"bytes=18446744073709551615-", ByteRange{18446744073709551615u, std::nullopt}},
        // A value that is not visible text is no range at all.
        {std::string("bytes=\x01-2"), ByteRange{0, std::nullopt}},
        {"bytes=100-99", Unsatisfiable{}},
        {"bytes=-500", Unsatisfiable{}},
        {"bytes=5 - 9", Unsatisfiable{}},
        {"bytes=", Unsatisfiable{}},
        {"", Unsatisfiable{}},
        {"items=0-", Unsatisfiable{}},
        {"bytes=5", Unsatisfiable{}},
        {"bytes=+-5", Unsatisfiable{}},
        {"bytes=++5-", Unsatisfiable{}},
        {"bytes=0x10-", Unsatisfiable{}},
        {"bytes=18446744073709551616-", Unsatisfiable{}},
        {"bytes=1-2-3", Unsatisfiable{}},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(parse_range(header), expected) << header.value_or("(none)");
}

// --- thumbnails and media over a real library ----------------------------------------------

const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                        0,    0,   0,   13,  'I',  'H',  'D',  'R'};

// Counts its runs, so a test can tell a thumbnail made now from one read back. The counter is
// atomic because pool threads call make.
class CountingMaker final : public ThumbnailMaker {
  public:
    std::atomic<int> calls{0};
    std::optional<base::SecretBuffer> make(std::span<const uint8_t>) override {
        ++calls;
        return bytes_of("\xFF\xD8\xFF made thumbnail");
    }
};

// Opens the path its bookmark holds, as the platform's file access would.
class PathBookmarks final : public base::BookmarkOpener {
  public:
    std::expected<int, base::IoError> open(std::span<const uint8_t> bookmark) override {
        const std::string path(bookmark.begin(), bookmark.end());
        // The descriptor is handed to the caller and not closed here. O_CLOEXEC keeps it from
        // leaking into programs the process starts.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
        return fd;
    }
};

class SchemesTest : public ::testing::Test, public app::testing::AppFixture {
  protected:
    SchemesTest() {
        // The library must be ready before the next steps, which build the thumbnails on the app
        // state and lock the library.
        EXPECT_EQ(app::set_up(app, runtime, app::testing::test_options(dir.path())),
                  app::SetupOutcome::Ready);
        auto maker = std::make_unique<CountingMaker>();
        // The plain pointer is taken before ownership moves into the thumbnails. It stays valid as
        // long as they live.
        maker_ = maker.get();
        thumbnails = std::make_unique<Thumbnails>(*app.state, std::move(maker));
        // Held until the constructor ends, which frees the lock before the test body starts.
        auto access = app.state->lock_library();
        (*access)->value().set_bookmark_opener(std::make_unique<PathBookmarks>());
    }

    // The reference is good only while the access is alive and the library inside it is open.
    core::Library& library(app::AppState::LibraryAccess& access) { return (*access).value(); }

    // Whatever the bytes are, they are stored as an image of type image/png. Tests use this to
    // file plain words as a picture.
    std::string add_picture(std::span<const uint8_t> bytes) {
        core::ImportedDocument doc;
        doc.bytes = base::SecretBuffer(bytes);
        doc.mime_type = "image/png";
        doc.kind = core::ImportKind::Image;
        doc.title = "picture";
        auto access = app.state->lock_library();
        auto stored = core::store_document(library(*access), std::move(doc));
        EXPECT_TRUE(stored) << stored.error().message();
        return stored->memory_id;
    }

    // A voice note of `size` bytes whose byte i is i mod 251 past its header; kept as an
    // encrypted copy, or only by its bookmark.
    std::string add_recording(const fs::path& path, std::size_t size, bool in_place) {
        // The s suffix keeps the four zero bytes, which would end an ordinary C string. The header
        // comes to 16 bytes, which is why the pattern starts at index 16; a smaller size would cut
        // into the header.
        std::string bytes = "RIFF\0\0\0\0WAVEfmt "s;
        bytes.resize(size);
        // 251 does not divide the usual block sizes, so misplaced blocks show up: a shift of 4096
        // bytes changes the expected value by 4096 % 251 = 80.
        for (std::size_t i = 16; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
        // The stream closes at the end of the statement, so read_media finds the whole file.
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        auto read = core::read_media(path, prober_);
        EXPECT_TRUE(read);
        auto media = std::get<core::ImportedMedia>(std::move(*read));
        media.voice_note = true;
        media.in_place = in_place;
        const std::string p = path.string();
        // The bookmark is simply the path as bytes, which is the form PathBookmarks opens.
        media.source_bookmark = std::vector<uint8_t>(p.begin(), p.end());
        auto access = app.state->lock_library();
        auto stored = core::store_recording(library(*access), std::move(media), std::nullopt);
        EXPECT_TRUE(stored);
        // Expects a newly stored outcome; any other alternative in the variant throws and fails
        // the test.
        return std::get<core::StoreOutcome>(*stored).memory_id;
    }

    Response media(const std::string& id, std::optional<std::string> range = std::nullopt,
                   Window window = Window::main) {
        return serve_media(*app.state, ask(window, "/" + id, std::move(range)));
    }

    // Reports empty media details, so recordings have no known duration until a test writes one
    // into the database.
    struct NullProber final : core::MediaProber {
        std::expected<core::MediaInfo, core::DocumentError> probe_media(core::ByteReader&,
                                                                        uint64_t) const override {
            return core::MediaInfo{};
        }
    } prober_;
    CountingMaker* maker_ = nullptr;
    std::unique_ptr<Thumbnails> thumbnails;
};

TEST_F(SchemesTest, ThumbnailsAreMadeOnceServedToMainAndQuickAndRefusedElsewhere) {
    const std::string id = add_picture(kPng);
    const Headers jpeg = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}};
    const Headers refused = {{"Cache-Control", "no-store"}};

    Response first = thumbnails->serve(ask(Window::main, "/" + id));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers, jpeg);
    EXPECT_EQ(first.body.view(), "\xFF\xD8\xFF made thumbnail");
    // Stored: later requests, the quick window's among them, do not run the helper again.
    Response quick = thumbnails->serve(ask(Window::quick, "//" + id));
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.body.view(), first.body.view());
    EXPECT_EQ(maker_->calls.load(), 1);

    struct Case {
        std::optional<Window> window;
        std::string path;
        int status;
    };
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The window is judged before the path: the recorder gets 403 even for a path with no id,
    // where the main window gets 404. The quick window's id has its first dash replaced by an x,
    // so it keeps its length but not its form.
    const Case cases[] = {
        {Window::capture, "/" + id, 403},
        {Window::toast, "/" + id, 403},
        {Window::about, "/" + id, 403},
        {std::nullopt, "/" + id, 403},
        {Window::recorder, "/", 403},
        {Window::main, "/", 404},
        {Window::main, "/" + id.substr(1), 404},
        {Window::quick, "/" + id.substr(0, 8) + "x" + id.substr(9), 404},
        {Window::main, "/" + upper, 404},  // ids are stored in lower case
        {Window::main, "/0f8fad5b-d9cb-469f-a165-70867728950e", 404},
    };
    for (const Case& c : cases) {
        Response r = thumbnails->serve(ask(c.window, c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        // Refusals carry no-store as well, so a 404 for a picture that arrives later is not kept
        // by a cache.
        EXPECT_EQ(r.headers, refused) << c.path;
        EXPECT_TRUE(r.body.empty()) << c.path;
    }
}

TEST_F(SchemesTest, ThumbnailsOfWhatIsNoPictureAreRefusedAndNotStored) {
    // Stored as image/png, so the type on record does not give it away; the bytes themselves have
    // to be looked at.
    const std::string not_image = add_picture(bytes_of("plain words, no picture").span());
    EXPECT_EQ(thumbnails->serve(ask(Window::main, "/" + not_image)).status, 404);
    const std::string recording = add_recording(dir / "note.wav", 4096, false);
    EXPECT_EQ(thumbnails->serve(ask(Window::main, "/" + recording)).status, 404);
    // Both were turned away before the helper ran, so bytes that are no picture do not reach it.
    EXPECT_EQ(maker_->calls.load(), 0);
}

TEST_F(SchemesTest, MediaSlicesFollowTheRangeTable) {
    // 5 MiB is 5242880 bytes, more than two of the 2 MiB slices that an open-ended request gets.
    constexpr std::size_t kSize = 5 * 1024 * 1024;
    const std::string id = add_recording(dir / "note.wav", kSize, false);
    const std::string size = std::to_string(kSize);
    auto byte_at = [](uint64_t i) { return static_cast<uint8_t>(i % 251); };

    struct Case {
        std::optional<std::string> range;
        int status;
        uint64_t first = 0;
        uint64_t last = 0;
    };
    // An open range is cut to 2 MiB: from 0 it ends at 2097151. From 4194304 just 1048576 bytes
    // are left, so it runs to the last byte, 5242879. A last byte beyond the end is pulled back in
    // the same way, so 5242000-9999999 gives 880 bytes.
    const Case cases[] = {
        {std::nullopt, 206, 0, 2097151},
        {"bytes=0-", 206, 0, 2097151},
        {"bytes=4194304-", 206, 4194304, kSize - 1},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=0-10,20-30", 206, 0, 10},
        {"bytes= 100-199 ", 206, 100, 199},
        {"bytes=5242000-9999999", 206, 5242000, kSize - 1},
        {"bytes=" + std::to_string(kSize - 1) + "-", 206, kSize - 1, kSize - 1},
        {"bytes=100-99", 416},
        {"bytes=-500", 416},
        {"bytes=100 - 199", 416},
        {"bytes=" + size + "-", 416, kSize},  // past the end: the size is named
        {"bytes=99999999-", 416, kSize},
    };
    for (const Case& c : cases) {
        const std::string where = c.range.value_or("(no range)");
        Response r = media(id, c.range);
        ASSERT_EQ(r.status, c.status) << where;
        if (c.status == 416) {
            // Only a first byte past the end names the size; a malformed range carries nothing.
            const Headers sized = {{"Content-Range", "bytes */" + size}};
            // For a 416 the first field is not an offset but a flag: kSize marks the rows where
            // the range was well formed and started past the end.
            EXPECT_EQ(r.headers, c.first == kSize ? sized : Headers{}) << where;
            EXPECT_TRUE(r.body.empty()) << where;
            continue;
        }
        // Both ends count, hence the + 1: 100-199 is 100 bytes.
        const uint64_t length = c.last - c.first + 1;
        EXPECT_EQ(r.headers, (Headers{{"Content-Type", "audio/wav"},
                                      {"Accept-Ranges", "bytes"},
                                      {"Content-Range", "bytes " + std::to_string(c.first) + "-" +
                                                            std::to_string(c.last) + "/" + size},
                                      {"Content-Length", std::to_string(length)},
                                      {"Cache-Control", "no-store"},
                                      {"Access-Control-Allow-Origin", "fennu://localhost"},
                                      {"Access-Control-Expose-Headers", "Content-Range"}}))
            << where;
        ASSERT_EQ(r.body.size(), length) << where;
        // The first 16 bytes are the header and do not follow the pattern, so slices that start
        // there are checked by length and headers alone.
        if (c.first >= 16) {  // past the header, the bytes say where they lie
            EXPECT_EQ(r.body[0], byte_at(c.first)) << where;
            EXPECT_EQ(r.body[length - 1], byte_at(c.last)) << where;
        }
    }
}

TEST_F(SchemesTest, MediaRefusesOtherWindowsOtherKindsAndMissingFiles) {
    const std::string stored = add_recording(dir / "stored.wav", 4096, false);
    const std::string in_place = add_recording(dir / "in-place.wav", 8192, true);
    const std::string picture = add_picture(kPng);

    // Read through its bookmark from the user's own file.
    Response plain = media(in_place, "bytes=4000-4001");
    EXPECT_EQ(plain.status, 206);
    EXPECT_EQ(plain.body.size(), 2u);
    EXPECT_EQ(plain.body[0], 4000 % 251);

    for (Window w :
         {Window::quick, Window::capture, Window::toast, Window::recorder, Window::about})
        EXPECT_EQ(media(stored, std::nullopt, w).status, 403) << bridge::window_label(w);
    EXPECT_EQ(serve_media(*app.state, ask(std::nullopt, "/" + stored)).status, 403);
    // Refused before the id is looked at.
    EXPECT_EQ(media("not-an-id", std::nullopt, Window::quick).status, 403);
    // The same bad id as above, but from the main window: once the window is allowed, the answer
    // turns from 403 to 404.
    EXPECT_EQ(media("not-an-id").status, 404);
    EXPECT_EQ(media(picture).status, 404);
    EXPECT_EQ(media("0f8fad5b-d9cb-469f-a165-70867728950e").status, 404);

    fs::remove(dir / "in-place.wav");
    EXPECT_EQ(media(in_place).status, 404);
    {
        // The block ends the access before the next request, which needs the library lock itself.
        auto access = app.state->lock_library();
        core::Library& lib = library(*access);
        auto rel = lib.conn().query_text("SELECT relative_path FROM assets WHERE memory_id = '" +
                                         stored + "'");
        ASSERT_TRUE(rel && *rel);
        // Deletes the encrypted copy but leaves its row, so the database still lists a recording
        // whose bytes are gone.
        fs::remove(lib.assets().folder / **rel);
    }
    Response gone = media(stored);
    EXPECT_EQ(gone.status, 404);
    EXPECT_TRUE(gone.headers.empty() && gone.body.empty());
}

// Opens through the path as PathBookmarks does, noting whether the library lock was held, or
// fails with the error it is given.
class WatchingBookmarks final : public base::BookmarkOpener {
  public:
    // 0 lets the open through; any other value is the errno to fail with.
    std::atomic<int> fail_with{0};
    std::atomic<int> opens{0};
    std::atomic<int> opened_under_lock{0};
    std::expected<int, base::IoError> open(std::span<const uint8_t> bookmark) override {
        ++opens;
        // Asked at the moment of opening, on the thread that opens, which is where a held lock
        // would do harm.
        if (runtime::library_lock_held()) ++opened_under_lock;
        if (fail_with != 0) return std::unexpected(base::IoError::from_errno(fail_with));
        return PathBookmarks().open(bookmark);
    }
};

TEST_F(SchemesTest, ABookmarkedRecordingIsOpenedAfterTheLibraryLockIsReleased) {
    const std::string id = add_recording(dir / "in-place.wav", 8192, true);
    // Shared with the library, so the test can still read the counters and change fail_with after
    // handing it over.
    auto opener = std::make_shared<WatchingBookmarks>();
    {
        auto access = app.state->lock_library();
        library(*access).set_bookmark_opener(opener);
    }
    Response played = media(id, "bytes=0-99");
    EXPECT_EQ(played.status, 206);
    EXPECT_EQ(played.body.size(), 100u);
    // The opener was put in after the recording was stored, so this one open belongs to the
    // playback.
    EXPECT_EQ(opener->opens.load(), 1);
    EXPECT_EQ(opener->opened_under_lock.load(), 0);  // a hung mount would stall every library user

    // However the original cannot be reached, it is not there to play.
    for (int error : {ENOENT, EACCES, EIO, ESTALE, ETIMEDOUT}) {
        // Set before the request, so each pass fails at the open with its own errno. A missing
        // file, a refused one and a stale or slow mount all end in the same 404.
        opener->fail_with = error;
        Response refused = media(id);
        EXPECT_EQ(refused.status, 404) << std::strerror(error);
        EXPECT_TRUE(refused.headers.empty() && refused.body.empty()) << std::strerror(error);
    }
    EXPECT_EQ(opener->opened_under_lock.load(), 0);
}

TEST_F(SchemesTest, AMediaTypeThatCannotBeAHeaderAnswers500NotAnEmptySuccess) {
    const std::string id = add_recording(dir / "note.wav", 4096, false);
    {
        auto access = app.state->lock_library();
        // Puts a line break into the stored type. Sent as it stands, it would end the Content-Type
        // line and start a header of its own.
        ASSERT_TRUE(library(*access).conn().execute_batch(
            "UPDATE memories SET mime_type = 'audio/wav\nX: y' WHERE id = '" + id + "'"));
    }
    EXPECT_EQ(media(id).status, 500);
}

TEST_F(SchemesTest, ARecordingOpensWithItsDurationWhenKnown) {
    const std::string id = add_recording(dir / "note.wav", 4096, false);
    auto opened = open_recording(*app.state, id);
    ASSERT_TRUE(opened);
    // The prober reported no duration, and that comes back as unknown, not as 0.
    EXPECT_EQ(opened->duration_ms, std::nullopt);
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE(library(*access).conn().execute_batch(
            "UPDATE memories SET duration_ms = 61500 WHERE id = '" + id + "'"));
    }
    // Opened anew, because the first result was taken before the row changed.
    opened = open_recording(*app.state, id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->duration_ms, 61500);
}

TEST_F(SchemesTest, AClosedOrPoisonedLibraryIsUnavailable) {
    const std::string id = add_recording(dir / "note.wav", 4096, false);
    const std::string picture = add_picture(kPng);
    {
        // Empties the library slot while the lock is in good order, which is the closed state: 503
        // for media, while a thumbnail is a plain 404.
        auto access = app.state->lock_library();
        (*access)->reset();  // closed
    }
    EXPECT_EQ(media(id).status, 503);
    EXPECT_EQ(thumbnails->serve(ask(Window::main, "/" + picture)).status, 404);
    try {
        auto access = app.state->lock_library();
        // The exception destroys the access while it unwinds, and that marks the state as
        // poisoned. The empty catch is enough, since the mark is all the test needs. Media now
        // answers 500 instead of 503; thumbnails stay at 404.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(media(id).status, 500);
    EXPECT_EQ(thumbnails->serve(ask(Window::main, "/" + picture)).status, 404);
}

// Collects the answers of requests served on the runtime's scheme pool.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Response> responses;

    Respond collector() {
        return [this](Response r) {
            std::lock_guard lock(mutex);
            responses.push_back(std::move(r));
            changed.notify_all();
        };
    }
    // Blocks until at least that many answers are in, then gives the statuses of all so far in the
    // order they arrived, which need not be the order of the requests.
    std::vector<int> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return responses.size() >= count; });
        std::vector<int> statuses;
        for (const Response& r : responses) statuses.push_back(r.status);
        return statuses;
    }
};

TEST_F(SchemesTest, TwoHundredThumbnailRequestsAtOnceAreAllAnsweredFromThePool) {
    const std::string id = add_picture(kPng);
    auto maker = std::make_unique<CountingMaker>();
    // Taken before the maker is moved into the server, which owns it from then on.
    CountingMaker* counting = maker.get();
    NoCaptureImages capture;
    SchemeServer server(*app.state, runtime, capture, std::move(maker));
    Answers answers;
    for (int i = 0; i < 200; ++i)
        server.serve(Scheme::thumb, ask(Window::main, "/" + id), answers.collector());
    // With round brackets this is 200 elements of the value 200: the count of requests and their
    // status happen to be the same number.
    EXPECT_EQ(answers.wait_for(200), std::vector<int>(200, 200));
    // Requests for one picture that overlap share a single helper run instead of each starting
    // their own.
    EXPECT_EQ(counting->calls.load(), 1);
}

// Holds each thumbnail it makes until another is being made too, or a while has passed.
class MeetingMaker final : public ThumbnailMaker {
  public:
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    // The highest number seen inside at once. The test reads this one, since inside is back at 0
    // by the time both answers are in.
    int most = 0;
    std::optional<base::SecretBuffer> make(std::span<const uint8_t>) override {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        changed.notify_all();
        // Waiting releases the mutex, which is what lets a second call in. If thumbnails were made
        // one after another, the time limit would end the wait and most would stay at 1.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
        --inside;
        return bytes_of("\xFF\xD8\xFF made thumbnail");
    }
};

TEST_F(SchemesTest, ThumbnailsOfDifferentPicturesAreMadeAtOnce) {
    std::vector<uint8_t> other(std::begin(kPng), std::end(kPng));
    other.push_back(0);  // another picture, not a copy of the first
    const std::string first = add_picture(kPng);
    const std::string second = add_picture(other);
    auto maker = std::make_unique<MeetingMaker>();
    MeetingMaker* meeting = maker.get();
    NoCaptureImages capture;
    SchemeServer server(*app.state, runtime, capture, std::move(maker));
    Answers answers;
    server.serve(Scheme::thumb, ask(Window::main, "/" + first), answers.collector());
    server.serve(Scheme::thumb, ask(Window::main, "/" + second), answers.collector());
    // Waits for both answers first, so the count read below is final.
    EXPECT_EQ(answers.wait_for(2), (std::vector<int>{200, 200}));
    std::lock_guard lock(meeting->mutex);
    EXPECT_EQ(meeting->most, 2);  // a slow picture keeps no other row waiting
}

// Holds each thumbnail it makes until let go, as a helper run of up to 30 s does.
class HeldMaker final : public ThumbnailMaker {
  public:
    // Entries are counted and not taken back, so wait_inside sees a call that has arrived even if
    // it has moved on. The time limit lets the threads go if a test fails before release.
    std::optional<base::SecretBuffer> make(std::span<const uint8_t>) override {
        std::unique_lock lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return bytes_of("\xFF\xD8\xFF made thumbnail");
    }
    // Gives false when the time runs out, so the caller can fail instead of hanging.
    bool wait_inside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= count; });
    }
    // The flag stays set, so calls that come later pass straight through.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool released_ = false;
};

TEST_F(SchemesTest, AStoredThumbnailIsServedWhileHelperRunsTakeAsManyThreadsAsTheSchemePool) {
    // Three pictures of 16, 17 and 18 bytes: the different content makes them separate memories
    // with thumbnails of their own.
    std::vector<uint8_t> second(std::begin(kPng), std::end(kPng));
    second.push_back(0);
    std::vector<uint8_t> third = second;
    third.push_back(0);
    const std::string slow_a = add_picture(kPng);
    const std::string slow_b = add_picture(second);
    const std::string stored = add_picture(third);
    // Made by the fixture's own thumbnails with its quick maker. The result lies in the library,
    // so the server below finds it although its maker is another.
    ASSERT_EQ(thumbnails->serve(ask(Window::main, "/" + stored)).status, 200);  // now stored

    auto maker = std::make_unique<HeldMaker>();
    HeldMaker* held = maker.get();
    NoCaptureImages capture;
    SchemeServer server(*app.state, runtime, capture, std::move(maker));
    Answers slow;
    server.serve(Scheme::thumb, ask(Window::main, "/" + slow_a), slow.collector());
    server.serve(Scheme::thumb, ask(Window::main, "/" + slow_b), slow.collector());
    // Both slow runs must be under way before the third request is sent, or it could be served
    // before there is anything to wait behind.
    ASSERT_TRUE(held->wait_inside(2));

    std::promise<Response> answered;
    auto fast = answered.get_future();
    server.serve(Scheme::thumb, ask(Window::main, "/" + stored),
                 [&answered](Response r) { answered.set_value(std::move(r)); });
    // The result is kept and not asserted yet, because the held makers must be released before the
    // test can leave early. 20 s is shorter than the makers' own 30 s limit, so an answer in time
    // cannot be owed to their giving up.
    const bool in_time = fast.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held->release();
    ASSERT_TRUE(in_time) << "the stored thumbnail waited behind the helper runs";
    const Response r = fast.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.view(), "\xFF\xD8\xFF made thumbnail");
    EXPECT_EQ(slow.wait_for(2), (std::vector<int>{200, 200}));
}

TEST_F(SchemesTest, AFullPoolAnswers503AndCaptureIsAnsweredInPlace) {
    const std::string id = add_picture(kPng);
    NoCaptureImages capture;
    // The last argument limits how many requests may be pending at once, here two.
    SchemeServer server(*app.state, runtime, capture, std::make_unique<CountingMaker>(), 2);
    // Hold both scheme threads, so the requests wait in the pool.
    std::mutex gate;
    // Locked before the two blocking tasks are posted, so each of them stops at the gate and
    // occupies a scheme thread until hold is released.
    std::unique_lock hold(gate);
    for (int i = 0; i < 2; ++i) runtime.on_scheme([&gate] { std::lock_guard wait(gate); });
    Answers answers;
    for (int i = 0; i < 3; ++i)
        server.serve(Scheme::thumb, ask(Window::main, "/" + id), answers.collector());
    // Two requests fill the limit and the third is refused at once, so its 503 is the first answer
    // to arrive.
    EXPECT_EQ(answers.wait_for(1), std::vector<int>{503});
    // Answered before serve returns, on this thread.
    server.serve(Scheme::capture, ask(Window::capture, "/frame"), answers.collector());
    // The 404 is there although both scheme threads are still blocked, so capture requests do not
    // pass through the pool.
    EXPECT_EQ(answers.wait_for(2), (std::vector<int>{503, 404}));
    // Needed before the next wait: the two queued thumbnails cannot run while the gate is closed.
    hold.unlock();
    auto all = answers.wait_for(4);
    EXPECT_EQ(all, (std::vector<int>{503, 404, 200, 200}));
}

TEST_F(SchemesTest, RequestsDroppedAtQuitAreAnswered503) {
    const std::string id = add_picture(kPng);
    NoCaptureImages capture;
    SchemeServer server(*app.state, runtime, capture, std::make_unique<CountingMaker>());
    // The quit comes before the requests, so the pool takes no more work. The page still gets an
    // answer to each request instead of waiting for ever.
    runtime.quit(std::chrono::seconds(10));
    Answers answers;
    server.serve(Scheme::thumb, ask(Window::main, "/" + id), answers.collector());
    server.serve(Scheme::media, ask(Window::main, "/" + id), answers.collector());
    EXPECT_EQ(answers.wait_for(2), (std::vector<int>{503, 503}));
}

// --- the loopback stream ------------------------------------------------------------------

// One HTTP exchange with the stream over a real socket: the whole answer, until the server hangs
// up (or a few seconds pass).
class Client {
  public:
    // Connects in the constructor. The receive limit of five seconds turns a server that goes
    // silent into an empty read instead of a hung test.
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit{5, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Expects the whole text to go out in one call, which holds for the short request heads used
    // here. MSG_NOSIGNAL turns a closed peer into an error where SIGPIPE would end the process.
    void send(std::string_view text) {
        EXPECT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // One receive, which may bring less than asked for. The result is empty for a hang-up, an
    // error and a timeout alike.
    std::string read_some(std::size_t at_most) {
        std::string out(at_most, '\0');
        const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // Reads until a receive brings nothing, so it relies on the server closing the connection
    // after its answer.
    std::string read_all() {
        std::string out;
        for (std::string part; !(part = read_some(1 << 16)).empty();) out += part;
        return out;
    }
    // On Linux, closing with unread bytes resets the connection, while closing an emptied one ends
    // it in order, so the server may see either.
    void close() { fd_.reset(); }

  private:
    base::UniqueFd fd_;
};

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// Text without a complete head, or that is not HTTP/1.1, gives status 0, which no test expects.
// "HTTP/1.1 " is nine characters long, so the status code is at 9 to 11. The body is whatever has
// arrived so far, so it may be partial.
Answer parse_answer(const std::string& text) {
    Answer a;
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos || !text.starts_with("HTTP/1.1 ")) return a;
    a.status = std::stoi(text.substr(9, 3));
    // Keeps the line break of the last header, so a search for "\r\nName: value\r\n" finds that
    // one as well.
    a.head = text.substr(0, end + 2);
    a.body = text.substr(end + 4);
    return a;
}

class StreamsTest : public SchemesTest {
  protected:
    // May be called again within a test: the new stream replaces the old one, with another secret
    // and its own port, so targets must be built after the latest start.
    void start(StreamOptions options = {}) {
        auto started = MediaStreams::start(*app.state, runtime, base::system_random(), options);
        ASSERT_TRUE(started) << started.error();
        streams = std::move(*started);
        port = static_cast<uint16_t>(std::stoi(streams->origin().substr(17)));
    }
    // Cuts off the origin and leaves "/secret/id", the part that goes on the request line. The id
    // must be well formed, since the address is dereferenced unchecked.
    std::string target(const std::string& id) {
        const std::string address = *streams->address_of(id);
        return address.substr(streams->origin().size());
    }
    // A valid request head by default. Each line passed in more must bring its own line break,
    // because the last one added here makes the blank line that ends the head.
    std::string head(const std::string& target, std::string_view more = {},
                     std::string_view method = "GET") {
        return std::string(method) + " " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nOrigin: fennu://localhost\r\n" + std::string(more) + "\r\n";
    }
    Answer exchange(std::string_view request) {
        Client client(port);
        client.send(request);
        return parse_answer(client.read_all());
    }
    // Waits for the stream's connections to end; a stream that never ends fails the test.
    bool idle() {
        // 500 pauses of 10 ms make at most about five seconds; it returns sooner once the count is
        // 0.
        for (int i = 0; i < 500 && streams->active() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return streams->active() == 0;
    }

    std::unique_ptr<MediaStreams> streams;
    uint16_t port = 0;
};

TEST(StreamPace, ARecordingIsPacedAtTwiceItsMeanRateOrTheFloor) {
    // pace is the floor, here 10 MB a second.
    const StreamOptions options{.pace = 10'000'000};
    struct Case {
        uint64_t size;
        std::optional<int64_t> duration_ms;
        uint64_t rate;
    };
    // The mean rate is size over duration, then doubled. 1 GB in 50 s is 20 MB/s, so 40 MB/s; in
    // 200 s it is 5 MB/s, and twice that just equals the floor. 4096 bytes in a minute falls far
    // below it. The largest size in one millisecond would overflow 64 bits if simply multiplied,
    // and is held at 10^15.
    const Case cases[] = {
        {1'000'000'000, std::nullopt, 10'000'000},  // no duration known: the floor
        {1'000'000'000, 0, 10'000'000},             // nor a zero one
        {1'000'000'000, -5, 10'000'000},
        {1'000'000'000, 200'000, 10'000'000},    // 5 MB/s: twice is still the floor
        {1'000'000'000, 50'000, 40'000'000},     // 20 MB/s: twice that
        {UINT64_MAX, 1, 1'000'000'000'000'000},  // absurd rows stay finite
        {4096, 60'000, 10'000'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pace_of(options, c.size, c.duration_ms), c.rate)
            << c.size << " " << c.duration_ms.value_or(-1);
    // A pace of 0 turns pacing off altogether: the known duration does not bring back a rate.
    EXPECT_EQ(pace_of({.pace = 0}, 1'000'000'000, 1000), 0u);  // pacing off
}

TEST(StreamPace, AnAnswerSendsItsBurstAtOnceThenKeepsThePace) {
    const StreamOptions options{.burst = 1000, .unpaced = 5000};
    using std::chrono::microseconds;
    struct Case {
        uint64_t rate;
        uint64_t length;
        uint64_t sent;
        microseconds at;
    };
    // Past the burst of 1000, the time is (sent - 1000) / rate. With 3000 sent at 1000 a second
    // that is 2 s, and with 1001000 sent at 4000000 a second it is 250 ms. An answer of up to 5000
    // bytes is not paced at all, while one of 5001 is: 4999 sent gives 3999 / 1000 = 3.999 s.
    const Case cases[] = {
        {1000, 1'000'000, 0, microseconds(0)},
        {1000, 1'000'000, 1000, microseconds(0)},  // the burst
        {1000, 1'000'000, 1001, microseconds(1000)},
        {1000, 1'000'000, 3000, microseconds(2'000'000)},
        {4'000'000, 1'000'000, 1'001'000, microseconds(250'000)},
        {1000, 5000, 4999, microseconds(0)},  // short answers go at once whole
        {1000, 5001, 4999, microseconds(3'999'000)},
        {0, 1'000'000, 999'999, microseconds(0)},  // pacing off
    };
    for (const Case& c : cases)
        EXPECT_EQ(send_time(options, c.rate, c.length, c.sent), c.at)
            << c.rate << " " << c.length << " " << c.sent;
}

TEST_F(StreamsTest, AddressesCarryTheSecretAndOnlyMemoryIds) {
    start();
    // No memory with this id was stored, and it still gets an address: the form of the id is
    // checked here, its existence when the request comes.
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string address = *streams->address_of(id);
    EXPECT_TRUE(address.starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << address;
    // Skips the slash after the origin and takes the 64 characters of the secret.
    const std::string secret = address.substr(streams->origin().size() + 1, 64);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(address, streams->origin() + "/" + secret + "/" + id);
    // Stricter than memory_id_of, which drops leading slashes: here the text must be the bare id.
    for (std::string_view bad : {"", "not-an-id", "/0f8fad5b-d9cb-469f-a165-70867728950e",
                                 "0f8fad5b-d9cb-469f-a165-70867728950e/../x"})
        EXPECT_FALSE(streams->address_of(bad)) << bad;
    // Each run draws its own secret.
    auto other = MediaStreams::start(*app.state, runtime, base::system_random());
    ASSERT_TRUE(other);
    // Compared without the origins, since the differing ports alone would make the full addresses
    // unequal.
    EXPECT_NE((*other)->address_of(id)->substr((*other)->origin().size()),
              address.substr(streams->origin().size()));
}

TEST_F(StreamsTest, TheWholeRecordingOrAnyRangeOfItGoesToThePageAlone) {
    // Started before the table is built, because the requests hold the port and the secret of this
    // stream.
    start({.chunk = 4096});
    // 17 bytes more than a whole number of 4096-byte chunks, so the last piece is a short one.
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
    const std::string stored = add_recording(dir / "stored.wav", kSize, false);
    const std::string in_place = add_recording(dir / "in-place.wav", 70'000, true);
    const std::string picture = add_picture(kPng);
    const std::string size = std::to_string(kSize);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // As long as a real secret and made of valid hex digits, so nothing but its value is wrong.
    const std::string wrong_secret = "/" + std::string(64, 'a') + "/" + stored;

    struct Case {
        std::string what;
        std::string request;
        int status;
        std::string range_header = {};  // the Content-Range a 206 or 416 carries
        uint64_t first = 0;
        uint64_t length = 0;
    };
    // The target without its id is 66 characters: a slash, the 64 of the secret and another slash.
    // With the right secret a bad id is a 404; without it everything is a 403, so an outsider
    // cannot find out which ids exist. The header name is matched in either case, as the "range"
    // row shows. A second Origin line is a 400, so there is no choice between the two.
    const Case cases[] = {
        {"whole", head(target(stored)), 200, "", 0, kSize},
        {"from a byte", head(target(stored), "Range: bytes=3000000-\r\n"), 206,
         "bytes 3000000-" + std::to_string(kSize - 1) + "/" + size, 3000000, kSize - 3000000},
        {"a span", head(target(stored), "range: bytes=100-199\r\n"), 206, "bytes 100-199/" + size,
         100, 100},
        {"past the end", head(target(stored), "Range: bytes=" + size + "-\r\n"), 416,
         "bytes */" + size},
        {"a suffix", head(target(stored), "Range: bytes=-500\r\n"), 416},  // malformed: no size
        {"the user's own file", head(target(in_place), "Range: bytes=60000-\r\n"), 206,
         "bytes 60000-69999/70000", 60000, 10000},
        {"another kind", head(target(picture)), 404},
        {"no such memory", head(target("0f8fad5b-d9cb-469f-a165-70867728950e")), 404},
        {"no id", head(target(stored).substr(0, 66) + "x"), 404},
        {"a wrong secret", head(wrong_secret), 403},
        {"no secret", head("/" + stored), 403},
        {"no origin", "GET " + target(stored) + " HTTP/1.1\r\n" + host + "\r\n", 403},
        {"another origin",
         "GET " + target(stored) + " HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n",
         403},
        {"another host name",
         "GET " + target(stored) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
             "\r\nOrigin: fennu://localhost\r\n\r\n",
         403},
        {"two origins", head(target(stored), "Origin: fennu://localhost\r\n"), 400},
        {"a folded line", head(target(stored), " folded\r\n"), 400},
        {"not HTTP", "GET " + target(stored) + " SPDY\r\n\r\n", 400},
        {"another method", head(target(stored), {}, "POST"), 405},
    };
    for (const Case& c : cases) {
        const Answer a = exchange(c.request);
        ASSERT_EQ(a.status, c.status) << c.what << "\n" << a.head;
        if (!c.range_header.empty()) {
            // The line break in front ties the match to the start of a header line.
            EXPECT_NE(a.head.find("\r\nContent-Range: " + c.range_header + "\r\n"),
                      std::string::npos)
                << c.what << "\n"
                << a.head;
        }
        if (c.status >= 400) {
            EXPECT_TRUE(a.body.empty()) << c.what;
            if (c.range_header.empty()) {
                EXPECT_EQ(a.head.find("Content-Range"), std::string::npos) << c.what;
            }
            // Without this header the browser keeps a refusal from the page's scripts.
            EXPECT_EQ(a.head.find("Access-Control-Allow-Origin"), std::string::npos) << c.what;
            continue;
        }
        EXPECT_NE(a.head.find("\r\nContent-Type: audio/wav\r\nAccept-Ranges: bytes\r\n"),
                  std::string::npos)
            << c.what;
        EXPECT_NE(a.head.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"),
                  std::string::npos)
            << c.what;
        EXPECT_NE(a.head.find("\r\nAccess-Control-Allow-Origin: fennu://localhost\r\n"),
                  std::string::npos)
            << c.what;
        ASSERT_EQ(a.body.size(), c.length) << c.what;
        // First, middle and last byte; for 100-199 these are 100, 150 and 199. A chunk sent twice,
        // left out or out of order would move at least one of them in the longer answers.
        for (uint64_t at : {c.first, c.first + c.length / 2, c.first + c.length - 1}) {
            if (at < 16) continue;  // past the header, the bytes say where they lie
            EXPECT_EQ(static_cast<uint8_t>(a.body[at - c.first]), at % 251) << c.what << at;
        }
    }
    EXPECT_TRUE(idle());
}

TEST_F(StreamsTest, AnAbandonedReadStopsAtOnceAndStreamsBeyondTheirNumberWait503) {
    start({.max_streams = 1, .chunk = 4096});
    // Far more than the socket buffers hold, so the server cannot finish while the player is not
    // reading.
    const std::string id = add_recording(dir / "long.wav", 48 * 1024 * 1024, false);
    // A player that takes a little and then nothing more holds its stream...
    Client holding(port);
    holding.send(head(target(id)));
    // One read is enough for the head and perhaps some body. The client then stays open without
    // reading, which keeps the single stream taken.
    EXPECT_EQ(parse_answer(holding.read_some(1 << 16)).status, 200);
    EXPECT_EQ(streams->active(), 1u);
    // ...so another is refused rather than queued behind it,
    EXPECT_EQ(exchange(head(target(id), "Range: bytes=0-9\r\n")).status, 503);
    // and once the player hangs up, its read ends and the next one is served.
    holding.close();
    // Waits until the server has noticed the hang-up; a request sent before that could still meet
    // a full house and get 503.
    ASSERT_TRUE(idle());
    const Answer next = exchange(head(target(id), "Range: bytes=100-109\r\n"));
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body.size(), 10u);
}

TEST_F(StreamsTest, APacedAnswerArrivesWholeAndAPlayerThatLeavesMidPaceEndsItAtOnce) {
    constexpr std::size_t kSize = 300'000;
    const std::string id = add_recording(dir / "note.wav", kSize, false);
    {
        // Paced fast enough to finish: every byte arrives, in order.
        start({.chunk = 4096, .burst = 8192, .unpaced = 0, .pace = 20'000'000});
        const Answer whole = exchange(head(target(id), "Range: bytes=1000-\r\n"));
        ASSERT_EQ(whole.status, 206);
        ASSERT_EQ(whole.body.size(), kSize - 1000);
        // The stride of 997 samples places all over the body, not just chunk edges.
        for (std::size_t at = 1000; at < kSize; at += 997)
            EXPECT_EQ(static_cast<uint8_t>(whole.body[at - 1000]), at % 251) << at;
        ASSERT_TRUE(idle());
    }
    // A byte a second: past its burst the answer would take days. The player takes the burst and
    // hangs up, unread bytes left or none; either way its stream ends.
    for (const bool read_everything : {false, true}) {
        // No duration is known, so the rate is the pace itself. The 291808 bytes after the burst
        // would take more than three days.
        start({.chunk = 4096, .burst = 8192, .unpaced = 0, .pace = 1});
        Client player(port);
        player.send(head(target(id)));
        std::string got = player.read_some(1 << 16);
        // Where the body starts, so that the burst can be measured without the head.
        const auto body_at = got.find("\r\n\r\n") + 4;
        ASSERT_EQ(parse_answer(got).status, 200);
        // In the second pass the client reads until it has the full burst, so nothing is left
        // unread when it closes. In the first it stops after one read, which may leave some
        // behind.
        while (read_everything && got.size() < body_at + 8192) {
            const std::string more = player.read_some(1 << 16);
            ASSERT_FALSE(more.empty());
            got += more;
        }
        EXPECT_LE(got.size(), body_at + 8192);  // nothing past the burst yet
        player.close();
        // The server is then sleeping until its next byte is due, so ending within the few seconds
        // of idle means that the hang-up wakes it.
        EXPECT_TRUE(idle()) << read_everything;
    }
}

TEST_F(StreamsTest, AQuitEndsAStreamThatIsStillPlaying) {
    start({.chunk = 4096});
    const std::string id = add_recording(dir / "long.wav", 48 * 1024 * 1024, false);
    Client holding(port);
    holding.send(head(target(id)));
    EXPECT_EQ(parse_answer(holding.read_some(1 << 16)).status, 200);
    // The client neither reads nor closes, so the stream has to be ended by the quit itself. No
    // stuck thread and no active stream means that it did so within the ten seconds.
    const runtime::QuitReport report = runtime.quit(std::chrono::seconds(10));
    EXPECT_EQ(report.stuck, 0u);
    EXPECT_EQ(streams->active(), 0u);
}

}  // namespace
}  // namespace fennu::desktop::schemes
