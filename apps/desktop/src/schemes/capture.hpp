#pragma once
// fennu-capture: the picture of a capture in progress for the capture window, and the picture of
// the saved capture for the toast. Answered at once on the calling thread.

#include <expected>
#include <optional>

#include "fennu/base/poison.hpp"
#include "fennu/base/secret.hpp"
#include "schemes/request.hpp"

namespace fennu::desktop::schemes {

// What the capture state shows. Each call copies the PNG under its own lock and holds no other.
class CaptureImages {
  public:
    virtual ~CaptureImages() = default;
    // The display taken when the capture began, while the capture is pending.
    virtual std::expected<std::optional<base::SecretBuffer>, base::Poisoned> frame() = 0;
    // The saved capture's picture, while its toast is current and has one.
    virtual std::expected<std::optional<base::SecretBuffer>, base::Poisoned> toast_image() = 0;
};

// No capture state (tests of the other schemes): nothing is ever pending.
class NoCaptureImages final : public CaptureImages {
  public:
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> frame() override {
        return std::nullopt;
    }
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> toast_image() override {
        return std::nullopt;
    }
};

Response serve_capture_image(CaptureImages& capture, const Request& request);

}  // namespace fennu::desktop::schemes
