#pragma once
// Small services of the desktop: the capture sound, background thread priority, the updater.

#include <functional>
#include <memory>
#include <mutex>

namespace fennu::platform {

// Plays the desktop theme's screenshot sound, without waiting for it. Any thread.
void play_capture_sound();

class SoundPlayer {
  public:
    virtual ~SoundPlayer() = default;
    virtual void play() = 0;
};

// A sound that is set up on first use only: when that fails it stays silent for good.
class OnceSound {
  public:
    using Opener = std::function<std::unique_ptr<SoundPlayer>()>;
    explicit OnceSound(Opener opener) : opener_(std::move(opener)) {}
    void play() {
        std::call_once(once_, [this] { player_ = opener_(); });
        if (player_) player_->play();
    }

  private:
    Opener opener_;
    std::once_flag once_;
    std::unique_ptr<SoundPlayer> player_;
};

// Lowers the calling thread (only it) to background priority: nice 10 and the lowest best-effort
// I/O priority, so that indexing yields to the user's own work.
void set_utility_qos();

// Linux builds have no update feed, so there is no updater to ask: this does nothing.
void check_for_updates_now();

}  // namespace fennu::platform
