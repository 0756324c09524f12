/*
 * Takes one screen capture from request to toast. A worker stores a still of the display in
 * pending_, the main thread shows the picker for it, and the user's choice moves the frame out to
 * a second worker that cuts it, stores it in the library and shows a toast. The pending frame and
 * the toast slot each have their own mutex, and one counter numbers both. Window work is posted to
 * the main thread, while the page reads state and images from whatever the two slots hold. attach
 * has to come first, since until then there are no windows and no thread seam to work with.
 */
#include "capture/capture.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/disk_room.hpp"
#include "fennu/core/image_sniff.hpp"
#include "fennu/core/screenshot_import.hpp"
#include "fennu/core/space_reserve.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::capture {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::capture";
using bridge::Window;
using nlohmann::ordered_json;

// Rounded half away from zero, then kept within 0..limit.
uint32_t clamp_round(double value, uint32_t limit) {
    // Both bounds are tested while the value is still a double, because converting an out-of-range
    // double to uint32_t is undefined. With a limit of 100, -3.2 gives 0, 41.5 gives 42 and 250
    // gives 100.
    const double r = std::round(value);
    if (r <= 0) return 0;
    if (r >= static_cast<double>(limit)) return limit;
    return static_cast<uint32_t>(r);
}

// The capture layer's failures as the log names them; the platform's own texts live in a library
// this one does not link.
std::string error_text(const platform::PlatformError& error) {
    switch (error.kind()) {
        case platform::PlatformError::Kind::NoPermission:
            return "screen recording permission is not granted";
        case platform::PlatformError::Kind::Unsupported:
            return "not supported on this platform";
        default:
            return "the capture failed";
    }
}

base::SecretBuffer secret_copy(const std::vector<uint8_t>& bytes) {
    // The caller owns these bytes, so it can go on using them after the lock is released and the
    // slot is replaced.
    base::SecretBuffer out(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.data());
    return out;
}

}  // namespace

// The edges are scaled and rounded, not the size, so two regions that touch in points also touch
// in pixels. With 2880 pixels across 1440 points, x 10.3 and width 100 give left 21 and right 221,
// a cut 200 wide. With x -20 and width 100 the left edge is clamped to 0 and the right one is 160,
// so the cut is 160 wide.
std::optional<PixelCut> region_cut(const Choice::Region& region, uint32_t pixel_width,
                                   uint32_t pixel_height, double display_width,
                                   double display_height) {
    for (double v : {region.x, region.y, region.width, region.height})
        if (!std::isfinite(v)) return std::nullopt;
    // Written as a negated comparison so that a NaN size fails too; a zero size would divide by
    // zero below.
    if (!(display_width > 0) || !(display_height > 0)) return std::nullopt;
    const double sx = pixel_width / display_width;
    const double sy = pixel_height / display_height;
    const uint32_t left = clamp_round(region.x * sx, pixel_width);
    const uint32_t top = clamp_round(region.y * sy, pixel_height);
    const uint32_t right = clamp_round((region.x + region.width) * sx, pixel_width);
    const uint32_t bottom = clamp_round((region.y + region.height) * sy, pixel_height);
    // The edges are compared before anything is subtracted: a region of negative width can give
    // left 50 and right 30, and right - left would wrap around in unsigned arithmetic. Here 30 <
    // 54 refuses it.
    if (right < left + kSmallestCut || bottom < top + kSmallestCut) return std::nullopt;
    return PixelCut{left, top, right - left, bottom - top};
}

// The area's own origin is part of the sum, so displays left of or above the main one work too: x
// -1920 and width 1920 place the toast at x -316.
app::ScreenArea toast_area(const app::ScreenArea& area) {
    return {area.x + area.width - kToastWidth - kToastRightInset, area.y + kToastTopInset,
            kToastWidth, kToastHeight};
}

// The first serial handed out is 1, so the 0 that an unused slot starts with matches no toast.
// Frames and toasts draw from the same counter, so the numbers of either kind can have gaps.
uint64_t Capture::next_serial() {
    // Serials only order frames and toasts; a poisoned counter still counts.
    auto guard = serial_.lock_for_rebuild();
    return ++*guard;
}

// Work is dropped silently when nothing is attached or the main thread no longer takes it. Callers
// that must react to a refusal, as run_capture does, call post_main themselves.
void Capture::on_main(std::move_only_function<void(app::Windows&)> work) {
    if (!windows_ || !seams_.post_main) return;
    // The lambda is mutable because calling a move_only_function of this type needs a non-const
    // object.
    seams_.post_main([windows = windows_, work = std::move(work)]() mutable { work(*windows); });
}

void Capture::begin_capture(CaptureMode mode) {
    if (privacy_.paused()) {
        // There is no frame yet to say which display to use, so the toast goes by the windows'
        // work area, which is read on the main thread.
        on_main([this](app::Windows& windows) { show_toast(windows.work_area(), PausedToast{}); });
        return;
    }
    if (!seams_.start_thread) return;
    seams_.start_thread("capture", [this, mode] { run_capture(mode); });
}

// Every early return before the frame is stored leaves pending_ untouched, so a failed attempt
// does not block the next one. Failures reach the user as notices, since nobody waits for this
// thread's result.
void Capture::run_capture(CaptureMode mode) {
    {
        // Three layers are unwrapped here: the lock's result, its guard and the optional frame.
        // The lock is let go at the end of the block, so the slow display capture does not hold up
        // readers such as capture_state.
        auto pending = pending_.lock();
        if (!pending || **pending) return;  // the earlier capture is still on screen
    }
    // Told before the user picks what could not be kept.
    if (!app::room_for_new_content(state_)) {
        seams_.notice(app::notice::kDiskFull);
        return;
    }
    if (!seams_.capturer) {
        log::error(kLogTarget, "screen capture failed",
                   {{"error", error_text(platform::PlatformError::Kind::Unsupported)}});
        seams_.notice(app::notice::kCaptureFailed);
        return;
    }
    auto& capturer = *seams_.capturer;
    if (!capturer.has_access() && !capturer.request_access()) {
        seams_.notice(app::notice::kCaptureNoAccess);
        return;
    }
    const std::vector<platform::ExcludedLauncher> excluded = seams_.excluded_apps();
    auto frame = capturer.capture_display(excluded);
    if (!frame) {
        // Missing access can also show up only in the capture itself; it gets the same notice as
        // the check above and no error in the log.
        if (frame.error().kind() == platform::PlatformError::Kind::NoPermission) {
            seams_.notice(app::notice::kCaptureNoAccess);
            return;
        }
        log::error(kLogTarget, "screen capture failed", {{"error", error_text(frame.error())}});
        seams_.notice(app::notice::kCaptureFailed);
        return;
    }
    // Copied out now because the frame is moved into pending_ below, and the picker still needs
    // the rectangle.
    const platform::ScreenRect display = frame->display_frame;
    const uint64_t serial = next_serial();
    {
        // The whole value is replaced, so nothing a failed holder left behind survives and the
        // poison can be cleared.
        auto pending = pending_.lock_for_rebuild();
        pending.clear_poison();
        *pending = PendingCapture{std::move(*frame), serial, mode};
    }
    // A frame without a picker has to be dropped: the user could neither choose from it nor cancel
    // it, and the check at the start of run_capture would turn away later requests.
    if (!windows_ || !seams_.post_main ||
        !seams_.post_main([this, display] { show_capture_picker(display); }))
        discard_frame();
}

// Runs on the main thread, as posted by run_capture. The picker gets exactly the captured
// display's rectangle.
void Capture::show_capture_picker(const platform::ScreenRect& display) {
    if (windows_->show_at(Window::capture, {display.x, display.y, display.width, display.height},
                          true))
        return;
    log::error(kLogTarget, "could not show the capture picker",
               {{"error", "the capture window could not be shown"}});
    discard_frame();
}

void Capture::hide_capture_picker() {
    on_main([](app::Windows& windows) { windows.hide(Window::capture); });
}

// An empty pending_ is what lets the next run_capture go ahead.
void Capture::discard_frame() {
    auto pending = pending_.lock_for_rebuild();
    pending.clear_poison();
    pending->reset();
}

// Gives null when no frame is waiting or the lock is poisoned. Window positions are made relative
// to the captured display: on a display at x 1440, a window at x 1500 is reported at 60, and one
// that begins left of the display gets a negative x.
ordered_json Capture::capture_state() {
    auto pending = pending_.lock();
    if (!pending || !**pending) return nullptr;
    const PendingCapture& p = ***pending;
    const platform::ScreenRect& d = p.frame.display_frame;
    ordered_json windows = ordered_json::array();
    for (const platform::CapturedWindow& w : p.frame.windows)
        windows.push_back(ordered_json{{"id", w.window_id},
                                       {"x", w.frame.x - d.x},
                                       {"y", w.frame.y - d.y},
                                       {"width", w.frame.width},
                                       {"height", w.frame.height},
                                       {"app", w.application_name}});
    return ordered_json{{"mode", bridge::name_of(p.mode)},
                        {"serial", p.serial},
                        {"width", d.width},
                        {"height", d.height},
                        {"windows", std::move(windows)}};
}

// The frame is taken out under the lock, so of two calls for the same frame only the first saves;
// the second finds nothing and just hides the picker.
void Capture::finish_capture(const Choice& choice) {
    std::optional<PendingCapture> taken;
    {
        auto pending = pending_.lock_for_rebuild();
        pending.clear_poison();
        // The exchange leaves the slot empty. Moving from the optional alone would leave it
        // engaged, and the next capture would be refused as if this one were still on screen.
        taken = std::exchange(*pending, std::nullopt);
    }
    // Done even when no frame was taken, so a picker without a frame does not stay up.
    hide_capture_picker();
    if (!taken || !seams_.start_thread) return;
    seams_.play_sound();
    // The thread may outlive this call, so it owns the frame and its own copy of the choice.
    seams_.start_thread("capture-save", [this, taken = std::move(*taken), choice]() mutable {
        save_capture(std::move(taken), choice);
    });
}

void Capture::cancel_capture() {
    discard_frame();
    hide_capture_picker();
}

void Capture::fail_save() {
    seams_.notice(app::notice::kCaptureFailed);
}

// The whole screen reuses the frozen PNG and a region is cropped from it, but a window is captured
// anew and so looks as it does at this moment. Whichever way the bytes come, they go through the
// same store step and the same toast.
void Capture::save_capture(PendingCapture pending, const Choice& choice) {
    std::vector<uint8_t> png;
    std::optional<std::string> title;
    std::optional<std::string> application;
    const platform::CaptureFrame& frame = pending.frame;
    if (std::holds_alternative<Choice::Screen>(choice.value)) {
        png = frame.png;
    } else if (const auto* w = std::get_if<Choice::Window>(&choice.value)) {
        // Only an id that the frozen frame listed is accepted; any other id from the page ends in
        // the failure notice.
        auto listed = std::find_if(frame.windows.begin(), frame.windows.end(),
                                   [&](const auto& c) { return c.window_id == w->id; });
        if (listed == frame.windows.end()) return fail_save();
        auto shot = seams_.capturer->capture_window(w->id, seams_.excluded_apps());
        if (!shot) {
            log::error(kLogTarget, "window capture failed", {{"error", error_text(shot.error())}});
            return fail_save();
        }
        png = std::move(*shot);
        title = listed->title;
        // An empty name is stored as no application, which also keeps it from becoming the toast's
        // title below.
        if (!listed->application_name.empty()) application = listed->application_name;
    } else {
        const auto& region = std::get<Choice::Region>(choice.value);
        auto cut = region_cut(region, frame.pixel_width, frame.pixel_height,
                              frame.display_frame.width, frame.display_frame.height);
        if (!cut) return fail_save();
        auto part = seams_.capturer->crop(frame.png, cut->left, cut->top, cut->width, cut->height);
        if (!part) {
            log::error(kLogTarget, "region crop failed", {{"error", error_text(part.error())}});
            return fail_save();
        }
        png = std::move(*part);
    }

    // Declared outside the block so that the id outlives the library lock, which is released
    // before the toast is shown.
    std::string memory_id;
    {
        auto library = state_.lock_library();
        if (!library || !**library) return fail_save();
        if (core::sniff_image_mime(png) != std::optional<std::string_view>("image/png"))
            return fail_save();
        auto stored = core::store_screenshot(***library, png, title, application);
        if (!stored) {
            log::error(kLogTarget, "screenshot could not be saved",
                       {{"error", stored.error().message()}});
            // A full disk is logged like any other failure, but the user gets the notice that
            // names the cause.
            if (core::is_disk_full(stored.error())) return seams_.notice(app::notice::kDiskFull);
            return fail_save();
        }
        memory_id = std::move(stored->memory_id);
    }
    // The application's name stands in when there is no title. A whole screen or a region has
    // neither, so its toast carries no title.
    std::optional<std::string> toast_title = title;
    if (!toast_title) toast_title = application;
    const platform::ScreenRect& d = frame.display_frame;
    show_toast({d.x, d.y, d.width, d.height},
               SavedToast{std::move(memory_id), std::move(png), std::move(toast_title)});
}

// The slot is filled before the window is posted, so a toast page that asks for its state finds
// this toast and not the one before it.
void Capture::show_toast(const app::ScreenArea& area, Toast toast) {
    const uint64_t serial = next_serial();
    {
        auto slot = toast_.lock_for_rebuild();
        slot.clear_poison();
        *slot = ToastSlot{std::move(toast), serial};
    }
    const app::ScreenArea place = toast_area(area);
    on_main([this, place, serial](app::Windows& windows) {
        // A toast that is still up is destroyed first, and its timer then finds a newer serial in
        // the slot.
        windows.destroy(Window::toast);
        if (!windows.show_at(Window::toast, place, false))
            log::error(kLogTarget, "could not show the capture toast",
                       {{"error", "the toast window could not be shown"}});
        // Its time counts from when it shows, drawn: a window waits for its page first.
        windows.when_shown(Window::toast, [this, serial] {
            if (seams_.start_thread)
                seams_.start_thread("capture-toast", [this, serial] { toast_auto_hide(serial); });
        });
    });
}

// Hides the toast only if it is still the latest one. If toast 7's time ends while toast 8 is
// showing, the serials differ and toast 8 keeps its full time.
void Capture::toast_auto_hide(uint64_t serial) {
    if (seams_.sleep && !seams_.sleep(seams_.toast_time)) return;
    bool current = false;
    {
        auto slot = toast_.lock();
        current = slot && (*slot)->toast && (*slot)->serial == serial;
    }
    if (current) hide_toast();
}

// Only the window goes; the slot keeps its toast until the next one replaces it.
void Capture::hide_toast() {
    on_main([](app::Windows& windows) { windows.destroy(Window::toast); });
}

ordered_json Capture::toast_state() {
    auto slot = toast_.lock();
    if (!slot || !(*slot)->toast) return nullptr;
    if (std::holds_alternative<PausedToast>(*(*slot)->toast))
        return ordered_json{{"kind", "paused"}};
    const auto& saved = std::get<SavedToast>(*(*slot)->toast);
    return ordered_json{
        {"kind", "saved"},
        {"serial", (*slot)->serial},
        {"title", saved.title ? ordered_json(*saved.title) : ordered_json(nullptr)}};
}

// The id is copied under the lock and used after it is released. A paused toast, an empty slot or
// a poisoned lock gives no id, and the main window is shown instead.
void Capture::open_toast() {
    std::optional<std::string> id;
    {
        auto slot = toast_.lock();
        if (slot && (*slot)->toast)
            if (const auto* saved = std::get_if<SavedToast>(&*(*slot)->toast))
                id = saved->memory_id;
    }
    hide_toast();
    if (id)
        seams_.open_original(std::move(*id));
    else
        seams_.show_main_window();
}

// The three outcomes stay apart for the scheme: an error for a poisoned lock, an empty optional
// when no frame waits, and otherwise a copy made while the lock is held.
std::expected<std::optional<base::SecretBuffer>, base::Poisoned> Capture::frame() {
    auto pending = pending_.lock();
    if (!pending) return std::unexpected(base::Poisoned{});
    if (!**pending) return std::nullopt;
    return secret_copy((**pending)->frame.png);
}

std::expected<std::optional<base::SecretBuffer>, base::Poisoned> Capture::toast_image() {
    auto slot = toast_.lock();
    if (!slot) return std::unexpected(base::Poisoned{});
    if (!(*slot)->toast) return std::nullopt;
    // A paused toast has no picture, so it answers like an empty slot.
    const auto* saved = std::get_if<SavedToast>(&*(*slot)->toast);
    if (!saved) return std::nullopt;
    return secret_copy(saved->png);
}

}  // namespace fennu::desktop::capture
