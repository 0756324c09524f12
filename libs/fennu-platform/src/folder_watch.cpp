// The folder watch on inotify. inotify is not recursive, so every folder below a watched one gets
// its own watch, and folders created later are added as they appear.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "fennu/base/log.hpp"
#include "fennu/platform/file_access.hpp"

namespace fennu::platform {

namespace {

constexpr const char* kLogTarget = "fennu_platform::folder_watch";
// Opening or reading a file is not in the mask, so a callback that only reads the folders does not
// set itself off. IN_ONLYDIR is no event but a flag: adding a watch fails when the path is not a
// folder.
constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct WatchState {
    UniqueFd inotify;
    UniqueFd wake;
    std::function<void()> on_change;
    int64_t latency_ms = 0;
    std::map<int, std::string> folders;  // watch descriptor -> folder path
    bool limit_logged = false;

    bool add_one(const std::string& path) {
        const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), kEventMask);
        if (wd < 0) {
            // ENOSPC stands for the watch limit here. The flag keeps a large tree to one warning;
            // other failures, such as a folder already gone, only return false.
            if (errno == ENOSPC && !limit_logged) {
                limit_logged = true;
                base::log::warn(kLogTarget,
                                "the system's limit of folder watches is reached; "
                                "some subfolders are not watched");
            }
            return false;
        }
        // For a folder already watched the kernel returns the same descriptor, so adding it again
        // only replaces the path. That is how a folder moved within the tree gets its new one.
        folders[wd] = path;
        return true;
    }

    // Covers the folders under root, not root itself, which callers add first. Each folder is
    // watched before the walk enters it, so a subfolder made meanwhile is either met by the walk
    // or reported as an event.
    void add_below(const std::string& root) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // is_directory follows links, so links are ruled out separately; one could otherwise
            // bring a folder outside the tree under watch.
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) add_one(it->path().string());
        }
    }

    void read_events(ChangeCoalescer& coalescer) {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) return;  // EAGAIN: drained
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records vary in length: a 16-byte header plus len bytes of padded name, so after
                // a record at 0 with len 16 the next starts at 32. Advancing before the continue
                // below keeps the loop from seeing the same record twice.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // The kernel sends this once a watch has ended, as after its folder is deleted;
                // the descriptor no longer stands for that path.
                if (ev->mask & IN_IGNORED) {
                    folders.erase(ev->wd);
                    continue;
                }
                if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len) {
                    if (auto it = folders.find(ev->wd); it != folders.end()) {
                        const std::string child = it->second + "/" + ev->name;
                        if (add_one(child)) add_below(child);
                    }
                }
                coalescer.on_change(steady_ms());
            }
        }
    }

    void run(const std::atomic<bool>& stopping) {
        ChangeCoalescer coalescer(latency_ms);
        while (!stopping.load()) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const auto wait = coalescer.wait_ms(steady_ms());
            // Without a pending change poll waits with no limit. A wait of 250 ms is used as it
            // is; one of 90,000 is cut to 60,000, and the next round works out the rest.
            const int timeout = wait ? static_cast<int>(std::min<int64_t>(*wait, 60'000)) : -1;
            const int r = ::poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) return;
            if (stopping.load()) return;
            if (r > 0 && (fds[0].revents & POLLIN)) read_events(coalescer);
            if (coalescer.take_due(steady_ms())) on_change();
        }
    }
};

class InotifyFolderWatch final : public FolderWatch {
  public:
    explicit InotifyFolderWatch(std::unique_ptr<WatchState> state)
        : shared_(std::make_shared<Shared>()) {
        shared_->state = std::move(state);
    }

    // May throw std::system_error when the thread cannot be made.
    void start() {
        // The thread holds its own share of the state, so the state outlives this object when the
        // callback itself releases the watch.
        thread_ = std::thread([shared = shared_] { shared->state->run(shared->stopping); });
    }

    ~InotifyFolderWatch() override {
        // The flag is set before the wake is written, so the woken thread finds it true. The
        // eventfd is not read, so it stays readable and a poll entered later returns at once too.
        shared_->stopping.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(shared_->state->wake.get(), &one, sizeof one);
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Released from inside its own callback: the thread ends once the callback returns
            // and frees the watch's state itself.
            thread_.detach();
            return;
        }
        // Only with the thread gone is the callback dropped, so no call reaches a dropped one.
        thread_.join();
    }

  private:
    struct Shared {
        std::unique_ptr<WatchState> state;
        std::atomic<bool> stopping{false};
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, PlatformError> LinuxFileAccess::watch_folders(
    std::span<const Bookmark> bookmarks, std::function<void()> on_change) {
    std::vector<std::string> paths;
    for (const auto& bookmark : bookmarks) {
        if (auto path = resolve_bookmark(bookmark)) paths.push_back(std::move(*path));
    }
    if (paths.empty()) return std::unexpected(PlatformError::Kind::Gone);

    auto state = std::make_unique<WatchState>();
    state->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state->inotify || !state->wake) return std::unexpected(PlatformError::Kind::Refused);
    state->latency_ms = watch_options_.latency_ms;
    bool any = false;
    for (const auto& path : paths) {
        if (!state->add_one(path)) continue;
        any = true;
        state->add_below(path);
    }
    // One watched root is enough; roots that could not be added are left out.
    if (!any) return std::unexpected(PlatformError::Kind::Refused);
    state->on_change = std::move(on_change);

    auto watch = std::make_unique<InotifyFolderWatch>(std::move(state));
    try {
        watch->start();
    } catch (const std::system_error&) {
        // The watch is destroyed on this return; its destructor finds no joinable thread and stops
        // there.
        return std::unexpected(PlatformError::Kind::Refused);
    }
    return watch;
}

}  // namespace fennu::platform
