#pragma once
// Takes the scheme requests of every window: fennu-capture is answered at once; thumbnails and
// media go to the runtime's scheme pool, never a thread per request, a thumbnail still to be made
// on to its helper pool; and a server that already has its fill of requests answers 503.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "schemes/capture.hpp"
#include "schemes/media_stream.hpp"
#include "schemes/request.hpp"
#include "schemes/thumbnails.hpp"

namespace fennu::desktop::schemes {

// Requests the scheme pools may hold at once, queued and running.
inline constexpr std::size_t kMaxPending = 256;

using Respond = std::move_only_function<void(Response)>;

class SchemeServer {
  public:
    SchemeServer(app::AppState& state, runtime::Runtime& runtime, CaptureImages& capture,
                 std::unique_ptr<ThumbnailMaker> maker, std::size_t max_pending = kMaxPending);

    // Answers through `respond` exactly once, from whichever thread served it; a request the
    // runtime drops at quit is answered 503.
    void serve(Scheme scheme, Request request, Respond respond);

    // The loopback stream the main window's player plays recordings from; none leaves the page
    // with the media scheme alone.
    void attach_streams(std::unique_ptr<MediaStreams> streams) { streams_ = std::move(streams); }
    const MediaStreams* streams() const { return streams_.get(); }
    std::string media_origin() const { return streams_ ? streams_->origin() : std::string(); }

  private:
    Response answer(Scheme scheme, const Request& request);

    app::AppState& state_;
    runtime::Runtime& runtime_;
    CaptureImages& capture_;
    Thumbnails thumbnails_;
    std::size_t max_pending_;
    std::shared_ptr<std::atomic<std::size_t>> pending_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::unique_ptr<MediaStreams> streams_;
};

}  // namespace fennu::desktop::schemes
