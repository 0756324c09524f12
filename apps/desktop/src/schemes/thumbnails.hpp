#pragma once
// fennu-thumb: a picture memory's stored thumbnail, or one made from its original by the
// extraction helper and kept for the next request.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "app/state.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/base/secret.hpp"
#include "schemes/request.hpp"

namespace fennu::desktop::schemes {

inline constexpr uint64_t kThumbnailCap = 524'288;

// Makes a JPEG thumbnail of a picture; nothing when it cannot (no helper, a failed run).
class ThumbnailMaker {
  public:
    virtual ~ThumbnailMaker() = default;
    virtual std::optional<base::SecretBuffer> make(std::span<const uint8_t> picture) = 0;
};

// The helper beside the executable, in its "image-thumbnail" mode.
std::unique_ptr<ThumbnailMaker> helper_thumbnail_maker();

class Thumbnails {
  public:
    Thumbnails(app::AppState& state, std::unique_ptr<ThumbnailMaker> maker)
        : state_(state), maker_(std::move(maker)) {}

    // On a scheme thread: holds the library lock only to look the thumbnail up and to store one.
    Response serve(const Request& request);

  private:
    app::AppState& state_;
    std::unique_ptr<ThumbnailMaker> maker_;
    // One thumbnail is made at a time, so a second request for the same picture finds it stored.
    base::PoisonableMutex<char> making_;
};

}  // namespace fennu::desktop::schemes
