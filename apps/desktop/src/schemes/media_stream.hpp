#pragma once
// Recordings streamed to the main window's media player over loopback HTTP. The web view's player
// reads only http(s), blob and file addresses, never a custom scheme; without this a recording
// had to pass whole through page memory before it could play. The player asks for byte ranges and
// seeks as it likes; each answer is read from the recording as it is sent, past its first bytes
// at a pace, and stops as soon as the player hangs up.
//
// Only the page gets in: every request must name this server by its address (no other host
// name, so no rebinding), come from the page's origin, and carry the session's secret, which only
// the main window is handed (with each address).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "fennu/base/random.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::schemes {

struct StreamOptions {
    std::size_t max_streams = 8;  // connections served at once; more are answered 503
    std::chrono::milliseconds request_time{10'000};  // to send the request's head
    std::size_t chunk = 256 * 1024;                  // bytes read and sent at a time
    // A long answer sends its first `burst` bytes at once and the rest at a pace. The player
    // often reads a little of an answer and moves on (to the index at the end, to a seek); bytes
    // sent faster than it plays pile up in the page, delay its next request by seconds and swell
    // its memory. Answers no longer than `unpaced` (an index at the end) go at once whole.
    uint64_t burst = 512 * 1024;
    uint64_t unpaced = 32 * 1024 * 1024;
    uint64_t pace = 10'000'000;  // bytes a second at least; 0 sends everything at once
};

// The pace of a recording's answers: the options' pace, or twice the recording's mean rate when
// that is more, so that the answer keeps well ahead of playback.
uint64_t pace_of(const StreamOptions& options, uint64_t size, std::optional<int64_t> duration_ms);
// How long after an answer of `length` bytes began its first `sent` bytes may have gone out.
std::chrono::microseconds send_time(const StreamOptions& options, uint64_t rate, uint64_t length,
                                    uint64_t sent);

class MediaStreams {
  public:
    // Listens on 127.0.0.1 at a port of the system's choosing; serves on the runtime's workers.
    [[nodiscard]] static std::expected<std::unique_ptr<MediaStreams>, std::string> start(
        app::AppState& state, runtime::Runtime& runtime, base::RandomSource& random,
        StreamOptions options = {});
    ~MediaStreams();
    MediaStreams(const MediaStreams&) = delete;
    MediaStreams& operator=(const MediaStreams&) = delete;

    // "http://127.0.0.1:<port>": what the page's policy admits as a media source.
    std::string origin() const;
    // The address of a memory's recording; none for what is no memory id.
    std::optional<std::string> address_of(std::string_view id) const;
    // Connections being served now.
    std::size_t active() const;

    struct Shared;

  private:
    explicit MediaStreams(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace fennu::desktop::schemes
