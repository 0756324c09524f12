#pragma once
// The one error of the platform layer: files and bookmarks, screen capture, the recorder and
// the global shortcuts.

#include <cstdint>
#include <string>

namespace fennu::platform {

class PlatformError {
  public:
    enum class Kind : uint8_t {
        // Files, bookmarks and folder watches.
        Gone,
        Unsupported,
        Refused,
        // Screen capture.
        NoPermission,
        CaptureFailed,
        // The voice recorder.
        NoAudioServer,
        RecordFailed,
        NotRecording,
        NoWorker,
        // The disk had no room for the recording's file: what it holds was recorded until then.
        DiskFull,
        // Global shortcuts.
        NoDisplay,
        ShortcutTaken,
        NoSuchKey,
    };

    PlatformError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert freely

    Kind kind() const { return kind_; }
    // The kind's fixed text, shown on the page.
    std::string message() const { return text(kind_); }
    static const char* text(Kind kind);

    bool operator==(const PlatformError&) const = default;

  private:
    Kind kind_;
};

}  // namespace fennu::platform
