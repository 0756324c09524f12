/*
 * Evaluates the self-test's picture script in the main window's page, then looks for its report in
 * the fragment of the view's address. The web view is touched only inside calls posted to the main
 * thread, while the calling worker sleeps between reads: up to 50 of them, each after 200 ms, so
 * about ten seconds before it gives up.
 */
#include "windows/smoke_image.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "start/self_test_print.hpp"

namespace fennu::desktop::windows {

std::string smoke_image_check(runtime::Runtime& runtime, app::Windows& windows) {
    const std::string failed(app::kSmokeImageFailed);
    auto ran = runtime.call_on_main([&windows] {
        auto* view = static_cast<WebKitWebView*>(windows.native_view(bridge::Window::main));
        if (!view) return 0;
        const std::string script = app::smoke_image_script();
        // No callback is given, so the script's own result is dropped and only the address can
        // carry the answer.
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return 1;
    });
    if (!ran) return failed + "eval";
    if (*ran == 0) return failed + "no main window";
    for (int poll = 0; poll < 50; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto uri = runtime.call_on_main([&windows]() -> std::string {
            auto* view = static_cast<WebKitWebView*>(windows.native_view(bridge::Window::main));
            const char* text = view ? webkit_web_view_get_uri(view) : nullptr;
            return text ? text : "";
        });
        if (!uri) continue;
        const auto hash = uri->find('#');
        if (hash == std::string::npos) continue;
        const std::string fragment = uri->substr(hash + 1);
        if (app::is_smoke_report(fragment)) return app::image_marker(fragment);
    }
    return failed + "no report";
}

}  // namespace fennu::desktop::windows
