/*
 * Gives import tests a set-up library and a complete set of seams whose behaviour the test
 * controls through public fields. The constructor sets up the app first, then points the seams at
 * the file access, pickers and clocks held by the fixture, so changing a field later affects the
 * next import. Work handed to a thread runs at once on the caller, and sleeping only moves the
 * wall clock, which keeps a pass synchronous. Tests write files below the watched root, run an
 * import or a pass, and then query the library.
 */
#pragma once
// A library in a test AppContext, folders on disk, and stand-ins for the platform's file access
// and the dialogs; clocks and sleeps that move only when told.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/watched_folders.hpp"
#include "fennu/extract/jobs.hpp"
#include "import/services.hpp"
#include "import/watcher.hpp"
#include "start/setup.hpp"

namespace fennu::desktop::import::testing {

namespace fs = std::filesystem;

// Bookmarks are the path's bytes; opening one follows links as the real one does, so the
// import's own check must catch a swapped file.
class PathFileAccess final : public platform::FileAccess {
  public:
    bool refuse_bookmarks = false;
    std::function<void(std::string_view)> on_bookmark;  // runs before each bookmark is made

    std::expected<platform::Bookmark, platform::PlatformError> make_bookmark(
        std::string_view path) override {
        // Runs even when the bookmark is then refused, so a test can count or alter files at this
        // point in both cases.
        if (on_bookmark) on_bookmark(path);
        if (refuse_bookmarks) return std::unexpected(platform::PlatformError::Kind::Refused);
        return platform::Bookmark(path.begin(), path.end());
    }
    bool is_reachable(std::span<const uint8_t> b) override { return fs::exists(text(b)); }
    std::expected<void, platform::PlatformError> reveal(std::span<const uint8_t>) override {
        return {};
    }
    std::expected<void, platform::PlatformError> open_bookmarked(
        std::span<const uint8_t>) override {
        return {};
    }
    std::expected<void, platform::PlatformError> open_path(std::string_view) override { return {}; }
    std::expected<base::UniqueFd, platform::PlatformError> open_file(
        std::span<const uint8_t> b) override {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
        base::UniqueFd fd(::open(text(b).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return std::unexpected(platform::PlatformError::Kind::Gone);
        return fd;
    }
    std::expected<void, platform::PlatformError> with_path(
        std::span<const uint8_t> b, const std::function<void(const std::string&)>& visit) override {
        // Only an existing directory is visited; a file or a missing path counts as gone.
        if (!fs::is_directory(text(b))) return std::unexpected(platform::PlatformError::Kind::Gone);
        visit(text(b));
        return {};
    }
    // Watches that are alive; the next watch fails with `watch_error` when one is set.
    std::shared_ptr<std::atomic<int>> live_watches = std::make_shared<std::atomic<int>>(0);
    std::optional<platform::PlatformError::Kind> watch_error;
    std::expected<std::unique_ptr<platform::FolderWatch>, platform::PlatformError> watch_folders(
        std::span<const platform::Bookmark>, std::function<void()>) override {
        // The error is not cleared by use: watching keeps failing until the test resets it. The
        // change callback is dropped, so no notice ever comes from here and tests run passes
        // themselves.
        if (watch_error) return std::unexpected(*watch_error);
        return std::make_unique<CountedWatch>(live_watches);
    }
    class CountedWatch final : public platform::FolderWatch {
      public:
        explicit CountedWatch(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {
            ++*live_;
        }
        ~CountedWatch() override { --*live_; }

      private:
        std::shared_ptr<std::atomic<int>> live_;
    };

    static std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
};

// Answers the dialogs from its fields. Until a test sets them, both pickers return nothing and
// confirmations are accepted; a refused confirmation is counted too.
class ScriptedPickers final : public Pickers {
  public:
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> folder;
    bool accept = true;
    int confirmations = 0;

    std::optional<std::vector<std::string>> pick_files(const FileFilter&) override { return files; }
    std::optional<std::string> pick_folder() override { return folder; }
    bool confirm(const app::ConfirmTexts&) override {
        ++confirmations;
        return accept;
    }
};

// A 16 kHz mono WAV of about `bytes` bytes whose samples all hold `sample`.
inline std::string wav_of(std::size_t bytes, char sample) {
    // Samples are two bytes, so an odd size is rounded down: 3201 becomes 3200. Both bytes of a
    // sample hold the same value, so 1 gives samples of 0x0101, or 257.
    const std::string data(bytes & ~std::size_t{1}, sample);
    std::string head = "RIFF";
    auto le32 = [](std::size_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    // The RIFF size leaves out its own first 8 bytes: 3200 bytes of data give 3236, stored as A4
    // 0C 00 00, in a file of 3244 bytes.
    head += le32(36 + data.size()) + "WAVEfmt " + le32(16);
    // The length is passed because these strings hold zero bytes, which would otherwise end them
    // early. The byte rate of 32000 is 16000 samples of two bytes on one channel.
    head += std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000);
    head += std::string("\x02\x00\x10\x00", 4) + "data" + le32(data.size());
    return head + data;
}

// A tone as a 16 kHz mono WAV: enough for the media reader's leading-bytes check and hash.
inline std::string tiny_wav() {
    // 3200 bytes are 1600 samples, a tenth of a second.
    return wav_of(3200, '\0');
}

class ImportFixture : public app::testing::AppFixture {
  public:
    ImportFixture() {
        // Must come first: the helpers below reach the library through the app state that set-up
        // leaves behind.
        EXPECT_EQ(app::set_up(app, runtime, app::testing::test_options(dir.path())),
                  app::SetupOutcome::Ready);
        fs::create_directories(root());
        seams.files = files;
        seams.pickers = pickers;
        seams.document_extractor = [] { return extract::document_extractor(); };
        seams.media_prober = [] { return extract::media_prober(); };
        // Reads the field at each call, so a test moves this clock by assigning to it. Sleeping
        // does not advance it.
        seams.monotonic_ms = [this] { return monotonic; };
        seams.clock = &wall;
        seams.library_changed = [this] { ++notices; };
        // Returns at once, adding the wait to the total and moving the wall clock on by as much.
        // The stop token is ignored and the result is always true.
        seams.sleep = [this](std::stop_token, std::chrono::milliseconds d) {
            slept += d;
            wall.advance(d.count());
            return true;
        };
        // The body has finished by the time this returns. Its empty token can never ask for a
        // stop, so a body that loops until stopped would hang the test.
        seams.start_thread = [](std::string, std::move_only_function<void(std::stop_token)> body) {
            body(std::stop_token());
        };
    }

    fs::path root() const { return dir / "watched"; }
    fs::path write(const std::string& relative, std::string_view content) {
        const fs::path path = root() / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned. Writing to an existing path replaces its content.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    int64_t count(const std::string& sql) {
        auto access = app.state->lock_library();
        return (**access)->conn().query_int64(sql).value();
    }

    // A watched folder over root(); its id.
    std::string watch(bool keep_copy = false) {
        // The bookmark has to succeed, as it is used below regardless; set refuse_bookmarks only
        // after this call. The on_bookmark hook runs here too.
        auto bookmark = seams.files->make_bookmark(root().string());
        EXPECT_TRUE(bookmark);
        auto access = app.state->lock_library();
        auto id = core::insert_watched_folder(**(*access), *bookmark, "watched");
        if (keep_copy) (void)core::set_watched_folder_keep_copy(**(*access), *id, true);
        return *id;
    }

    void pass() { watcher_pass(*app.state, seams); }

    std::shared_ptr<PathFileAccess> files = std::make_shared<PathFileAccess>();
    std::shared_ptr<ScriptedPickers> pickers = std::make_shared<ScriptedPickers>();
    base::FixedClock wall{1'750'000'000'000};
    int64_t monotonic = 1'000'000;
    int notices = 0;
    std::chrono::milliseconds slept{0};
    // Declared last and so destroyed first, while the clock and fields its pointer and lambdas
    // refer to still exist.
    ImportSeams seams;
};

}  // namespace fennu::desktop::import::testing
