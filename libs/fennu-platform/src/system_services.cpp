/*
 * Linux side of three small services: the capture sound, played from the desktop's sound theme
 * through libcanberra; a lower CPU and I/O priority for the calling thread; and an update check
 * that does nothing. When the sound context cannot be created or opened, open_canberra returns a
 * null player instead.
 */
#include "fennu/platform/system_services.hpp"

#include <canberra.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fennu::platform {

namespace {

class CanberraPlayer final : public SoundPlayer {
  public:
    explicit CanberraPlayer(ca_context* context) : context_(context) {}
    ~CanberraPlayer() override { ca_context_destroy(context_); }
    void play() override {
        ca_context_play(context_, 0, CA_PROP_EVENT_ID, "screen-capture", CA_PROP_EVENT_DESCRIPTION,
                        "Screenshot taken", nullptr);
    }

  private:
    ca_context* context_;
};

std::unique_ptr<SoundPlayer> open_canberra() {
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) return nullptr;
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Fennu", CA_PROP_APPLICATION_ID,
                            "org.fennu.Fennu", nullptr);
    if (ca_context_open(context) != CA_SUCCESS) {
        // No CanberraPlayer owns the context yet, so this path must destroy it itself.
        ca_context_destroy(context);
        return nullptr;
    }
    return std::make_unique<CanberraPlayer>(context);
}

// From the kernel's I/O priority interface.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;
constexpr int kUtilityNice = 10;

}  // namespace

void play_capture_sound() {
    // Never released: the sound may still be playing when the process ends.
    static auto* sound = new OnceSound(open_canberra);
    sound->play();
}

void set_utility_qos() {
    const auto tid = static_cast<id_t>(::gettid());
    // getpriority can return -1 as a real nice value, so only errno tells a failure apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    // Niceness is only ever raised here: 0 becomes 10, while 15 stays 15.
    if (errno == 0 && current < kUtilityNice) ::setpriority(PRIO_PROCESS, tid, kUtilityNice);
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid,
              (kIoprioClassBestEffort << kIoprioClassShift) | 7);
}

void check_for_updates_now() {}

}  // namespace fennu::platform
