// Playback of a large video: the time from giving the player its address to its first frame, to
// its first frame after a seek to the middle, and the peak resident size of the page's web
// process. Ours: the recording imported into a library (its encrypted copy) and streamed by the
// loopback stream to a page of the application's origin and policy, the player set as the detail
// pane sets it; beside it the same stream with its pacing off. The reference, in the same run: a
// plain <video> of the same file from disk in a bare WebKitGTK window. The ratios are to the
// reference. Each run has a web process of its own. Needs a display and the video:
//   bench/media_playback.sh [build folder] [runs]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "bridge/csp.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/base/random.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/media_import.hpp"
#include "runtime/runtime.hpp"
#include "schemes/media_stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fennu;

struct Outcome {
    double first_ms = -1;
    double seek_ms = -1;
    long peak_kib = -1;  // the page's web process, VmHWM
    std::string error;
};

// The same script for both players: the address is set, the first frame timed, then a seek to
// the middle timed to its first frame, then three seconds of playback.
constexpr const char* kScript = R"js(
const say = (m) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(m));
const v = document.getElementById("v");
v.muted = true;
const frame = (then) => v.requestVideoFrameCallback
  ? v.requestVideoFrameCallback(() => then())
  : v.addEventListener("timeupdate", () => then(), { once: true });
v.onerror = () => say({ error: "player error " + (v.error ? v.error.code : "?") });
const t0 = performance.now();
frame(() => {
  const first = performance.now() - t0;
  v.addEventListener("seeked", () => {
    const t1 = performance.now();
    frame(() => {
      const seek = performance.now() - t1;
      setTimeout(() => say({ first, seek }), 3000);
    });
  }, { once: true });
  v.currentTime = v.duration / 2;
});
v.src = SOURCE;
v.play().catch(() => undefined);
)js";

std::set<int> web_processes() {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        if (std::getline(comm, command) && command.starts_with("WebKitWebProces"))
            found.insert(std::stoi(name));
    }
    return found;
}

long peak_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

struct Run {
    Outcome outcome;
    std::set<int> before;
    bool done = false;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    const std::string json = text;
    g_free(text);
    auto number = [&json](const char* key) {
        const auto at = json.find(std::string("\"") + key + "\":");
        return at == std::string::npos ? -1.0 : std::stod(json.substr(at + std::strlen(key) + 3));
    };
    if (json.find("\"error\"") != std::string::npos) run->outcome.error = json;
    run->outcome.first_ms = number("first");
    run->outcome.seek_ms = number("seek");
    for (int pid : web_processes())
        if (!run->before.contains(pid))
            run->outcome.peak_kib = std::max(run->outcome.peak_kib, peak_kib(pid));
    run->done = true;
    gtk_main_quit();
}

struct Page {
    std::string html;
    std::string csp;
};

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const Page& page = *static_cast<const Page*>(data);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(page.html.c_str()), page.html.size(), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, page.html.size());
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::string page_html(const std::string& source, bool cross_origin, const std::string& nonce) {
    std::string script = kScript;
    script.replace(script.find("SOURCE"), 6, "\"" + source + "\"");
    return std::string("<!doctype html><html><body style=\"margin:0;background:#000\">") +
           "<video id=\"v\" preload=\"metadata\" controls" +
           (cross_origin ? " crossorigin=\"anonymous\"" : "") +
           " style=\"width:640px\"></video><script nonce=\"" + nonce + "\">" + script +
           "</script></body></html>";
}

// One player in a web context (and so a web process) of its own: the page from the app scheme
// with its policy, or from a file address beside the video.
Outcome play(const std::string& source, bool from_app_scheme, const std::string& media_origin,
             const fs::path& folder) {
    Run run;
    run.before = web_processes();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    Page page;
    if (from_app_scheme) {
        page.html = page_html(source, true, "bench");
        page.csp = desktop::bridge::page_csp("bench", media_origin);
        webkit_web_context_register_uri_scheme(context, "fennu", serve_page, &page, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "fennu");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "fennu");
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), &run);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    if (from_app_scheme)
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "fennu://localhost/");
    else
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page_html(source, false, "").c_str(),
                                  ("file://" + folder.string() + "/").c_str());
    const guint timer = g_timeout_add_seconds(
        90,
        +[](gpointer r) -> gboolean {
            static_cast<Run*>(r)->outcome.error = "timed out";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &run);
    gtk_main();
    if (run.done) g_source_remove(timer);
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    g_object_unref(data);
    // Let the web process go before the next run starts its own.
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    return run.outcome;
}

struct NoProbe final : core::MediaProber {
    std::expected<core::MediaInfo, core::DocumentError> probe_media(core::ByteReader&,
                                                                    uint64_t) const override {
        return core::MediaInfo{};
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: fennu_bench_media_playback <video> <scratch folder> [runs]\n");
        return 2;
    }
    const fs::path video = fs::absolute(argv[1]);
    const fs::path scratch = fs::absolute(argv[2]);
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    base::MemoryKeyStore keys;
    auto library = core::open_library(scratch / "library", keys);
    if (!library) {
        std::fprintf(stderr, "library: %s\n", library.error().message().c_str());
        return 1;
    }
    const auto import_start = std::chrono::steady_clock::now();
    NoProbe prober;
    auto read = core::read_media(video, prober);
    if (!read || !std::holds_alternative<core::ImportedMedia>(*read)) {
        std::fprintf(stderr, "the video could not be read\n");
        return 1;
    }
    auto stored = core::store_recording(*library, std::get<core::ImportedMedia>(std::move(*read)),
                                        std::nullopt);
    if (!stored || !std::holds_alternative<core::StoreOutcome>(*stored)) {
        std::fprintf(stderr, "the video could not be stored\n");
        return 1;
    }
    const std::string id = std::get<core::StoreOutcome>(*stored).memory_id;
    std::printf(
        "imported %.1f MB as an encrypted copy in %.1f s\n",
        static_cast<double>(fs::file_size(video)) / 1e6,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - import_start).count());

    desktop::app::AppState state(std::move(*library), std::nullopt, scratch / "library");
    desktop::runtime::Runtime runtime(desktop::runtime::MainThread{});
    // The stream as it serves, and with its pacing off: what the pacing buys, in the same run.
    auto streams = desktop::schemes::MediaStreams::start(state, runtime, base::system_random());
    auto unpaced =
        desktop::schemes::MediaStreams::start(state, runtime, base::system_random(), {.pace = 0});
    if (!streams || !unpaced) {
        std::fprintf(stderr, "stream: %s\n", (streams ? unpaced : streams).error().c_str());
        return 1;
    }
    const char* kNames[3] = {"stream", "unpaced stream", "disk"};
    std::vector<double> first[3], seek[3];
    long peak[3] = {-1, -1, -1};
    for (int i = 0; i < runs; ++i) {
        const Outcome outcomes[3] = {
            play(*(*streams)->address_of(id), true, (*streams)->origin(), scratch),
            play(*(*unpaced)->address_of(id), true, (*unpaced)->origin(), scratch),
            play("file://" + video.string(), false, {}, video.parent_path())};
        for (int k = 0; k < 3; ++k) {
            const Outcome& o = outcomes[k];
            if (!o.error.empty()) {
                std::fprintf(stderr, "%s: %s\n", kNames[k], o.error.c_str());
                return 1;
            }
            first[k].push_back(o.first_ms);
            seek[k].push_back(o.seek_ms);
            peak[k] = std::max(peak[k], o.peak_kib);
        }
    }
    std::printf("%-34s %10s %10s %10s %8s %8s\n",
                ("median of " + std::to_string(runs) + " runs").c_str(), "ours", "unpaced",
                "reference", "ratio", "unpaced");
    auto row = [](const char* what, const double(&v)[3]) {
        std::printf("%-34s %10.0f %10.0f %10.0f %8.2f %8.2f\n", what, v[0], v[1], v[2], v[0] / v[2],
                    v[1] / v[2]);
    };
    double m[3];
    for (int k = 0; k < 3; ++k) m[k] = median(first[k]);
    row("first frame (ms)", m);
    for (int k = 0; k < 3; ++k) m[k] = median(seek[k]);
    row("first frame after a seek (ms)", m);
    for (int k = 0; k < 3; ++k) m[k] = static_cast<double>(peak[k]) / 1024;
    row("peak page memory (MiB, largest)", m);
    runtime.quit(std::chrono::seconds(5));
    return 0;
}
