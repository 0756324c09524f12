#pragma once
// fennu-thumb: a picture memory's stored thumbnail, or one made from its original by the
// extraction helper and kept for the next request.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "app/state.hpp"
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

    // Holds the library lock only to look the thumbnail up and to store one.
    Response serve(const Request& request);
    // The two halves of `serve`, so that a stored thumbnail never waits behind a helper run: the
    // answer that needs no helper (a stored thumbnail, a refusal), none when one must be made...
    std::optional<Response> serve_stored(const Request& request);
    // ...and the making: the helper runs, the thumbnail is stored and served.
    Response serve_made(const Request& request);

  private:
    // Held while a picture's thumbnail is made: another request for the same picture waits and
    // then finds it stored; other pictures' thumbnails are made meanwhile.
    class Making {
      public:
        Making(Thumbnails& owner, std::string id);
        ~Making();
        Making(const Making&) = delete;
        Making& operator=(const Making&) = delete;

      private:
        Thumbnails& owner_;
        std::string id_;
    };

    app::AppState& state_;
    std::unique_ptr<ThumbnailMaker> maker_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::set<std::string, std::less<>> making_;  // under mutex_
};

}  // namespace fennu::desktop::schemes
