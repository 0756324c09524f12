// The reference of the cold-start benchmark: a bare WebKitGTK window, nothing of the application,
// loading the same built page from a custom scheme of its own. Prints when the page first painted
// content (milliseconds since 1970, the engine's paint timing) and a line break, then waits for a
// termination request.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Serves a built page to a WebKitGTK view and reports its first contentful paint. Main wires
// everything up before it starts the load, and the rest runs as callbacks of its GTK loop. Each
// request for the custom scheme reaches serve, which reads a file under FENNU_PAGE_DIST and labels
// it by its suffix here. When the load finishes, on_load starts the timing script, and
// on_first_paint prints the number it resolves to. The loop keeps running after that until a
// signal ends it.
const char* content_type(const std::string& path) {
    const auto ends = [&path](const char* tail) { return path.ends_with(tail); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

// The request path brings its own leading slash, so "/" becomes FENNU_PAGE_DIST + "/index.html". A
// path with two dots in a row anywhere gets the index page too.
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos) path = "/index.html";
    const std::string file = std::string(FENNU_PAGE_DIST) + path;
    gchar* body = nullptr;
    gsize size = 0;
    // The reason for a failed read is dropped: whatever went wrong, the page sees "not found".
    if (!g_file_get_contents(file.c_str(), &body, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over body and releases it with g_free. The request holds its own reference
    // to the stream, so ours is dropped below.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, size, g_free);
    webkit_uri_scheme_request_finish(request, stream, size, content_type(path));
    g_object_unref(stream);
}

// The same reading of the engine's paint timing as the application's.
constexpr const char* kFirstPaintScript = R"js(
return await new Promise((resolve) => {
  new PerformanceObserver((list, observer) => {
    const paint = list.getEntries().find((e) => e.name === "first-contentful-paint");
    if (!paint) return;
    observer.disconnect();
    resolve(Math.round(performance.timeOrigin + paint.startTime));
  }).observe({ type: "paint", buffered: true });
});)js";

void on_first_paint(GObject* source, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, nullptr);
    // A script that failed gives null: nothing is printed, and the process still waits for its
    // signal.
    if (!value) return;
    if (jsc_value_is_number(value))
        std::printf("%lld\n", static_cast<long long>(jsc_value_to_double(value)));
    // Stdout into a pipe is block-buffered, and the process lives on, so without the flush a
    // waiting reader would not get the line.
    std::fflush(stdout);
    g_object_unref(value);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Disconnected at the first finished load, so a later one cannot print a second time. The null
    // data must match that given to g_signal_connect.
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_load), nullptr);
    // The length -1 marks a null-terminated script. The paint may come before or after this point:
    // the script's buffered observer also delivers earlier entries, and otherwise its promise
    // stays open until one arrives.
    webkit_web_view_call_async_javascript_function(view, kFirstPaintScript, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_first_paint, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // An ephemeral manager keeps no website data on disk, so no run starts with a cache left by an
    // earlier one.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context, "fennu", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "fennu");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "fennu");
    // The page picks its view by this label, as in the application's main window, and each of
    // its commands is answered at once as one not built yet, with no native side behind it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start, so the label and the listener exist before the page's own
    // scripts run. Replies are posted to the same window and reach this listener as well, which
    // ignores them because their mark is not "request".
    WebKitUserScript* label = webkit_user_script_new(
        R"js(window.__FENNU__ = Object.freeze({ label: 'main' });
window.addEventListener("message", (event) => {
  const m = event.data;
  if (event.source !== window || !m || m.fennu !== "request") return;
  const result = `command ${m.cmd} is not built yet`;
  window.postMessage({ fennu: "reply", id: m.id, ok: false, result }, "fennu://localhost");
});)js",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, label);
    // Both properties can only be set at construction, hence g_object_new with the context and
    // manager prepared above.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "fennu://localhost/");
    gtk_widget_show_all(window);
    // GLib runs these callbacks from the main loop, not inside the signal handler, so calling
    // gtk_main_quit there is allowed.
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(
            sig,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    webkit_user_script_unref(label);
    g_object_unref(content);
    g_object_unref(context);
    g_object_unref(data);
    return 0;
}
