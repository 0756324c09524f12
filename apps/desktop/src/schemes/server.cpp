/*
 * Routes each scheme request to the code that serves it and sees that it gets one answer. Capture
 * images are answered on the calling thread; the rest take a slot in a shared count and run on the
 * scheme pool, and a thumbnail that must be made moves on to the helper pool. The slot and the
 * callback travel together in a PendingAnswer, from job to job, until the answer is sent or the
 * job is dropped.
 */
#include "schemes/server.hpp"

#include <utility>

#include "fennu/base/panic.hpp"
#include "schemes/media.hpp"

namespace fennu::desktop::schemes {

namespace {

// Answers 503 when released unanswered, so no request of the page waits for ever; and counts
// itself out of the pool's fill either way.
class PendingAnswer {
  public:
    PendingAnswer(Respond respond, std::shared_ptr<std::atomic<std::size_t>> pending)
        : respond_(std::move(respond)), pending_(std::move(pending)) {}
    PendingAnswer(PendingAnswer&& other) noexcept
        : respond_(std::move(other.respond_)), pending_(std::move(other.pending_)) {
        // A moved-from move_only_function may still test as set; without this the emptied object's
        // destructor could answer too.
        other.respond_ = nullptr;
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    PendingAnswer& operator=(PendingAnswer&&) = delete;
    ~PendingAnswer() {
        if (respond_) send(Response::empty(503));
    }

    // May be called once per answer: it empties respond_, so the destructor then does nothing. The
    // slot is given back before the callback runs, so a request made from within the callback can
    // already use it.
    void send(Response response) {
        Respond respond = std::exchange(respond_, nullptr);
        if (pending_) pending_->fetch_sub(1);
        pending_ = nullptr;
        respond(std::move(response));
    }

  private:
    Respond respond_;
    std::shared_ptr<std::atomic<std::size_t>> pending_;
};

// A panic while serving answers 500; the crash hook has the rest.
template <typename F>
auto guarded(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        base::report_failure(std::current_exception());
        // Converts to either return type in use; as an optional it is set, so a failed lookup is
        // answered 500 and not passed to the helper pool.
        return Response::empty(500);
    }
}

}  // namespace

SchemeServer::SchemeServer(app::AppState& state, runtime::Runtime& runtime, CaptureImages& capture,
                           std::unique_ptr<ThumbnailMaker> maker, std::size_t max_pending)
    : state_(state),
      runtime_(runtime),
      capture_(capture),
      thumbnails_(state, std::move(maker)),
      max_pending_(max_pending) {}

Response SchemeServer::answer(Scheme scheme, const Request& request) {
    switch (scheme) {
        case Scheme::media:
            return serve_media(state_, request);
        case Scheme::thumb:
            return thumbnails_.serve(request);
        case Scheme::capture:
            return serve_capture_image(capture_, request);
    }
    return Response::empty(404);
}

void SchemeServer::serve(Scheme scheme, Request request, Respond respond) {
    if (scheme == Scheme::capture) {
        respond(serve_capture_image(capture_, request));
        return;
    }
    // Adding first and undoing on refusal keeps two threads from both taking the last slot. With a
    // maximum of 256, the 257th request reads 256 and is refused.
    if (pending_->fetch_add(1) >= max_pending_) {
        pending_->fetch_sub(1);
        respond(Response::empty(503));
        return;
    }
    PendingAnswer pending(std::move(respond), pending_);
    runtime_.on_scheme(
        [this, scheme, request = std::move(request), pending = std::move(pending)]() mutable {
            std::optional<Response> response = guarded([&]() -> std::optional<Response> {
                // An empty result means only the original was found, and the thumbnail is still to
                // be made.
                if (scheme == Scheme::thumb) return thumbnails_.serve_stored(request);
                return answer(scheme, request);
            });
            if (response) {
                pending.send(std::move(*response));
                return;
            }
            // A thumbnail to make waits for the helper on a pool of its own: stored thumbnails
            // and recordings keep the scheme threads.
            runtime_.on_scheme_helper(
                [this, request = std::move(request), pending = std::move(pending)]() mutable {
                    pending.send(guarded([&] { return thumbnails_.serve_made(request); }));
                });
        });
}

}  // namespace fennu::desktop::schemes
