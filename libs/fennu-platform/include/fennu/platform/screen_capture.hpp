#pragma once
// Screenshots for memories: the display under the pointer with the windows on it, one window
// alone, or a part of a picture. Windows of excluded applications, and of Fennu itself, never
// show in a picture and are never offered.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fennu/platform/error.hpp"

namespace fennu::platform {

// In screen coordinates: origin at the top left of the screen, y growing downwards.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct CapturedWindow {
    uint32_t window_id = 0;
    ScreenRect frame;
    // The window's application class (WM_CLASS); empty when it has none.
    std::string application_name;
    std::optional<std::string> title;
};

// An excluded application as its launcher describes it: the names its windows go by.
struct ExcludedLauncher {
    std::string id;                // the launcher's desktop-file id ("org.keepassxc.KeePassXC")
    std::string startup_wm_class;  // the launcher's StartupWMClass; empty when it has none
    std::string executable;        // the file name of the program it runs; empty when unknown
    bool operator==(const ExcludedLauncher&) const = default;
};

struct CaptureFrame {
    std::vector<uint8_t> png;
    std::vector<CapturedWindow> windows;  // front to back
    ScreenRect display_frame;
    uint32_t pixel_width = 0;
    uint32_t pixel_height = 0;
};

class ScreenCapturer {
  public:
    virtual ~ScreenCapturer() = default;
    virtual bool has_access() = 0;
    virtual bool request_access() = 0;
    [[nodiscard]] virtual std::expected<CaptureFrame, PlatformError> capture_display(
        std::span<const ExcludedLauncher> excluded) = 0;
    [[nodiscard]] virtual std::expected<std::vector<uint8_t>, PlatformError> capture_window(
        uint32_t window_id, std::span<const ExcludedLauncher> excluded) = 0;
    [[nodiscard]] virtual std::expected<std::vector<uint8_t>, PlatformError> crop(
        std::span<const uint8_t> png, uint32_t x, uint32_t y, uint32_t width, uint32_t height) = 0;
};

// Captures from an X server. X has no screen-recording permission, so access always reads as
// granted; without a reachable X display (a Wayland session without XWayland, a console) every
// capture is Unsupported.
class X11ScreenCapturer final : public ScreenCapturer {
  public:
    // An empty display name means $DISPLAY.
    explicit X11ScreenCapturer(std::string display_name = {});

    bool has_access() override { return true; }
    bool request_access() override { return true; }
    std::expected<CaptureFrame, PlatformError> capture_display(
        std::span<const ExcludedLauncher> excluded) override;
    std::expected<std::vector<uint8_t>, PlatformError> capture_window(
        uint32_t window_id, std::span<const ExcludedLauncher> excluded) override;
    std::expected<std::vector<uint8_t>, PlatformError> crop(std::span<const uint8_t> png,
                                                            uint32_t x, uint32_t y, uint32_t width,
                                                            uint32_t height) override;

  private:
    std::string display_name_;
};

// The part of a PNG picture inside the rectangle, clipped to the picture.
[[nodiscard]] std::expected<std::vector<uint8_t>, PlatformError> crop_png(
    std::span<const uint8_t> png, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// The names by which a window's application is known, for matching the excluded list.
struct WindowIdentity {
    std::string class_name;      // WM_CLASS class ("KeePassXC")
    std::string instance_name;   // WM_CLASS instance ("keepassxc")
    std::string application_id;  // _GTK_APPLICATION_ID or the KDE desktop-file name
    std::optional<uint32_t> pid;
};

// A window is excluded when it is Fennu's own, or when it carries a name its launcher gives it:
// the id itself (as WM_CLASS or application id), the last part of a reverse-DNS id as the
// class, the snap's app part ("keepassxc" of "keepassxc_keepassxc"), and the StartupWMClass or,
// when the launcher has none, the program's file name. The id and StartupWMClass match exactly;
// the app part and the program, which apps capitalise as their class ("KeePassXC"), ignore
// ASCII case.
bool is_excluded(const WindowIdentity& window, std::span<const ExcludedLauncher> excluded,
                 uint32_t own_pid);

}  // namespace fennu::platform
