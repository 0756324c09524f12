#pragma once
// Set-up of the microphone: the recorder's worker thread, the managed `Dictation`, and the seams
// the voice commands reach (models, the speech program, the helper, windows and notices).

#include <functional>
#include <memory>

#include "app/context.hpp"
#include "app/windows.hpp"
#include "fennu/platform/voice_recorder.hpp"
#include "runtime/runtime.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::voice {

// The platform recorder and the body of the thread that owns its recordings; the body returns
// once the recorder is released.
struct RecorderWorker {
    std::shared_ptr<platform::VoiceRecorder> recorder;
    std::move_only_function<void()> run;
};

// The recorder window's place: this many points below the top of the work area.
inline constexpr int kRecorderTop = 40;

// Fills the seams left empty with the real ones and sets `app.voice`. `app.state` and
// `app.downloads` are set; `windows` outlives the run. At quit the recorder is released so its
// worker ends.
void start_voice(app::AppContext& app, runtime::Runtime& runtime, app::Windows& windows,
                 RecorderWorker worker, VoiceSeams seams = {});

}  // namespace fennu::desktop::voice
