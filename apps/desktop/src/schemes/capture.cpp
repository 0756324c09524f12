/*
 * Pairs each picture path with the one window that may read it; any other pairing gets 403.
 */
#include "schemes/capture.hpp"

namespace fennu::desktop::schemes {

Response serve_capture_image(CaptureImages& capture, const Request& request) {
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> image;
    if (request.path == "/frame" && request.window == bridge::Window::capture)
        image = capture.frame();
    else if (request.path == "/last" && request.window == bridge::Window::toast)
        image = capture.toast_image();
    else
        return Response::empty(403);
    // A poisoned capture state and no picture at hand both come out as 404.
    if (!image || !*image) return Response::empty(404);
    return Response{
        200, {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}}, std::move(**image)};
}

}  // namespace fennu::desktop::schemes
