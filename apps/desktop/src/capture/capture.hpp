#pragma once
// Screen capture: a request freezes the display under the pointer (without the excluded apps'
// windows and Fennu's own), the capture window shows that frame, the user's choice is cut from
// it and stored as a screenshot memory, and the toast shows what was saved. Privacy mode stops
// all of it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state.hpp"
#include "app/windows.hpp"
#include "bridge/command_args.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/platform/screen_capture.hpp"
#include "privacy/privacy.hpp"
#include "schemes/capture.hpp"

namespace fennu::desktop::capture {

using bridge::CaptureMode;
using bridge::Choice;

// The toast's size and its distance from the right and top edges of its area, in points.
inline constexpr double kToastWidth = 300;
inline constexpr double kToastHeight = 72;
inline constexpr double kToastRightInset = 16;
inline constexpr double kToastTopInset = 40;
inline constexpr std::chrono::milliseconds kToastTime{3000};
// A cut narrower or lower than this many pixels is refused.
inline constexpr uint32_t kSmallestCut = 4;

struct PendingCapture {
    platform::CaptureFrame frame;
    uint64_t serial = 0;
    CaptureMode mode = CaptureMode::region;
};

struct SavedToast {
    std::string memory_id;
    std::vector<uint8_t> png;
    std::optional<std::string> title;
};
struct PausedToast {};
using Toast = std::variant<PausedToast, SavedToast>;

struct ToastSlot {
    std::optional<Toast> toast;  // none until the first toast
    uint64_t serial = 0;
};

// A part of the frame in pixels.
struct PixelCut {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelCut&) const = default;
};

// The pixels of a region given in points relative to the display's top left, clamped to the
// frame; none when a value is not finite or the cut is under 4 pixels either way.
std::optional<PixelCut> region_cut(const Choice::Region& region, uint32_t pixel_width,
                                   uint32_t pixel_height, double display_width,
                                   double display_height);

// The toast's place in an area: 16 points in from its right edge, 40 below its top.
app::ScreenArea toast_area(const app::ScreenArea& area);

// What capture reaches outside itself. Defaults run nothing; the application gives the
// runtime's threads, the platform's sound and the shell's notices.
struct CaptureSeams {
    std::shared_ptr<platform::ScreenCapturer> capturer;
    // Runs window work on the main thread; false when it can no longer run there.
    std::function<bool(std::move_only_function<void()>)> post_main;
    // Starts a short-lived named thread that the runtime joins at quit.
    std::function<void(std::string, std::move_only_function<void()>)> start_thread;
    // Waits the toast's time; false when the application is quitting.
    std::function<bool(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds toast_time = kToastTime;
    std::function<void()> play_sound = [] {};
    // Leaves a notice key for the main window's page and brings that window forward.
    std::function<void(std::string_view)> notice = [](std::string_view) {};
    std::function<void()> show_main_window = [] {};
    // Opens a memory's original in its default application, in the background.
    std::function<void(std::string)> open_original = [](std::string) {};
    // The excluded apps as their launchers describe them; read before every display and
    // window capture.
    std::function<std::vector<platform::ExcludedLauncher>()> excluded_apps = [] {
        return std::vector<platform::ExcludedLauncher>{};
    };
};

class Capture final : public schemes::CaptureImages {
  public:
    Capture(app::AppState& state, const privacy::Privacy& privacy)
        : state_(state), privacy_(privacy) {}

    // The windows (for main-thread work only) and the seams, before any command can run.
    void attach(app::Windows& windows, CaptureSeams seams) {
        windows_ = &windows;
        seams_ = std::move(seams);
    }

    // From the capture command, the tray and the shortcuts: returns at once.
    void begin_capture(CaptureMode mode);
    // The worker's body.
    void run_capture(CaptureMode mode);
    // The saving thread's body.
    void save_capture(PendingCapture pending, const Choice& choice);

    // The commands.
    nlohmann::ordered_json capture_state();
    void finish_capture(const Choice& choice);
    void cancel_capture();
    nlohmann::ordered_json toast_state();
    void open_toast();

    void show_toast(const app::ScreenArea& area, Toast toast);
    void toast_auto_hide(uint64_t serial);
    void hide_toast();
    void discard_frame();
    void hide_capture_picker();

    // For the fennu-capture scheme.
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> frame() override;
    std::expected<std::optional<base::SecretBuffer>, base::Poisoned> toast_image() override;

  private:
    uint64_t next_serial();
    void on_main(std::move_only_function<void(app::Windows&)> work);
    void show_capture_picker(const platform::ScreenRect& display);
    void fail_save();

    app::AppState& state_;
    const privacy::Privacy& privacy_;
    CaptureSeams seams_;
    app::Windows* windows_ = nullptr;
    base::PoisonableMutex<std::optional<PendingCapture>> pending_;
    base::PoisonableMutex<uint64_t> serial_{uint64_t{0}};
    base::PoisonableMutex<ToastSlot> toast_;
};

}  // namespace fennu::desktop::capture
