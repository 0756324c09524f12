/*
 * Turns each kind of platform error into a fixed English text. The texts are string literals, so
 * the returned pointer stays valid for the whole run and must not be freed by the caller.
 */
#include "fennu/platform/error.hpp"

namespace fennu::platform {

const char* PlatformError::text(Kind kind) {
    // With no default label, a compiler that checks enum switches can point out a Kind added later
    // without a text.
    switch (kind) {
        case Kind::Gone:
            return "the original file is no longer available";
        case Kind::Unsupported:
            return "not supported on this platform";
        case Kind::Refused:
            return "the system refused the request";
        case Kind::NoPermission:
            return "screen recording permission is not granted";
        case Kind::CaptureFailed:
            return "the capture failed";
        case Kind::NoAudioServer:
            return "no audio server is running, so nothing can be recorded";
        case Kind::RecordFailed:
            return "the recording could not be made";
        case Kind::NotRecording:
            return "nothing is being recorded";
        case Kind::NoWorker:
            return "the recorder is not answering";
        case Kind::DiskFull:
            return "the disk is full";
        case Kind::NoDisplay:
            return "no X display is reachable";
        case Kind::ShortcutTaken:
            return "another program holds this shortcut";
        case Kind::NoSuchKey:
            return "the keyboard has no such key";
    }
    // Reached only by a value outside the cases above; it reads the same as Refused.
    return "the system refused the request";
}

}  // namespace fennu::platform
