/*
 * Connects the capture state to the application. attach_capture builds the seams out of the
 * runtime and the windows and hands them over, and register_capture_commands routes each page
 * command to the Capture object or to the excluded apps functions. The seams and the command
 * bodies hold references, so what they refer to must outlive them.
 */
#include "capture/commands.hpp"

#include "app/main_window.hpp"
#include "capture/exclusions.hpp"

namespace fennu::desktop::capture {

void attach_capture(app::AppContext& app, runtime::Runtime& runtime, app::Windows& windows,
                    CaptureSeams seams) {
    // The false tells run_capture that its picker will not appear, so that it can drop the frame.
    seams.post_main = [&runtime](std::move_only_function<void()> work) {
        if (!runtime.accepting()) return false;
        runtime.on_main(std::move(work));
        return true;
    };
    seams.start_thread = [&runtime](std::string name, std::move_only_function<void()> body) {
        // The worker's stop token is not passed on because the seam's bodies take no argument;
        // they learn of a quit from the sleep seam, which returns false.
        runtime.start_worker(std::move(name),
                             [body = std::move(body)](std::stop_token) mutable { body(); });
    };
    seams.sleep = [&runtime](std::chrono::milliseconds time) {
        return runtime::sleep_for(runtime.stopping(), time);
    };
    seams.notice = [&app, &runtime, &windows](std::string_view key) {
        app::show_notice(*app.state, runtime, windows, key);
    };
    seams.show_main_window = [&runtime, &windows] { app::show_main_window(runtime, windows); };
    seams.excluded_apps = [&app] { return read_excluded_apps(*app.state); };
    // Attached last, since the seams are moved away here. What the caller had set and this
    // function does not, such as the capturer and the sound, goes along unchanged.
    app.capture->attach(windows, std::move(seams));
}

void register_capture_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                               std::shared_ptr<import::Pickers> pickers) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    Capture& capture = *app.capture;

    // The null reply only says that the request was taken: the capture runs on its own thread, and
    // its failures arrive as notices.
    registry.add<Command::start_capture>([&capture](const Caller&, args::StartCapture a) -> Reply {
        capture.begin_capture(a.kind);
        return nullptr;
    });
    registry.add<Command::capture_state>(
        [&capture](const Caller&, args::CaptureState) -> Reply { return capture.capture_state(); });
    registry.add<Command::finish_capture>(
        [&capture](const Caller&, args::FinishCapture a) -> Reply {
            capture.finish_capture(a.choice);
            return nullptr;
        });
    registry.add<Command::cancel_capture>([&capture](const Caller&, args::CancelCapture) -> Reply {
        capture.cancel_capture();
        return nullptr;
    });
    registry.add<Command::toast_state>(
        [&capture](const Caller&, args::ToastState) -> Reply { return capture.toast_state(); });
    registry.add<Command::open_toast>([&capture](const Caller&, args::OpenToast) -> Reply {
        capture.open_toast();
        return nullptr;
    });
    registry.add<Command::excluded_apps>(
        [&app](const Caller&, args::ExcludedApps) -> Reply { return excluded_apps(*app.state); });
    registry.add<Command::remove_excluded_app>(
        [&app](const Caller&, args::RemoveExcludedApp a) -> Reply {
            return remove_excluded_app(*app.state, a.bundle_id);
        });
    registry.add<Command::add_excluded_app>(
        [&app, pickers = std::move(pickers)](const Caller&, args::AddExcludedApp) -> Reply {
            // Without pickers the page gets the same state word that add_excluded_app uses for its
            // own failures.
            if (!pickers) return nlohmann::ordered_json{{"state", "failed"}};
            return add_excluded_app(*app.state, *pickers);
        });
}

}  // namespace fennu::desktop::capture
