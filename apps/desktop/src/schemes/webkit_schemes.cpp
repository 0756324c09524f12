/*
 * Carries requests for the custom schemes from WebKit to the `SchemeServer` and its answers back.
 * `register_schemes` gives WebKit one `Registration` per scheme, and `on_request` copies the
 * window, path and Range header into a plain `Request` for the server. The server's callback wraps
 * the answer in a `Finish` and posts it to the main context, where `finish_on_main` builds the
 * WebKit response.
 */
#include "schemes/webkit_schemes.hpp"

#include <string>
#include <utility>

namespace fennu::desktop::schemes {

namespace {

// User data of one registered scheme, deleted by the callback given at registration. `server` is
// not owned and must outlive it.
struct Registration {
    SchemeServer* server;
    Scheme scheme;
    std::function<std::optional<bridge::Window>(WebKitWebView*)> window_of;
};

// Owns one reference to `request`, taken in `on_request` and dropped in `free_finish`.
struct Finish {
    WebKitURISchemeRequest* request;
    Response response;
};

void free_body(gpointer data) {
    delete static_cast<base::SecretBuffer*>(data);  // wipes the picture or slice
}

gboolean finish_on_main(gpointer data) {
    auto* finish = static_cast<Finish*>(data);
    Response& r = finish->response;
    // The bytes are not copied again: the GBytes points into this heap buffer, which must live
    // until `free_body` runs with the last reference.
    auto* body = new base::SecretBuffer(std::move(r.body));
    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, free_body, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
        if (name == "Content-Type")
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // Takes over `headers`, so they are not unreferenced here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(finish->request, response);
    g_object_unref(response);
    return G_SOURCE_REMOVE;
}

void free_finish(gpointer data) {
    auto* finish = static_cast<Finish*>(data);
    g_object_unref(finish->request);
    delete finish;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* registration = static_cast<Registration*>(data);
    Request req;
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
        req.window = registration->window_of(view);
    if (const char* path = webkit_uri_scheme_request_get_path(request)) req.path = path;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* range = soup_message_headers_get_one(headers, "Range")) req.range = range;
    }
    // The answer may come after this handler has returned; without this reference the request
    // could be gone by then.
    g_object_ref(request);
    registration->server->serve(registration->scheme, std::move(req), [request](Response r) {
        // A null context means the default main context. `free_finish` runs once `finish_on_main`
        // is done.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, finish_on_main,
                                   new Finish{request, std::move(r)}, free_finish);
    });
}

}  // namespace

void register_schemes(WebKitWebContext* context, SchemeServer& server,
                      std::function<std::optional<bridge::Window>(WebKitWebView*)> window_of) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (Scheme scheme : kSchemes) {
        const std::string name(scheme_name(scheme));
        webkit_web_context_register_uri_scheme(
            context, name.c_str(), on_request, new Registration{&server, scheme, window_of},
            +[](gpointer data) { delete static_cast<Registration*>(data); });
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    }
    // The page fetches recordings' bytes (answered with the page's origin allowed).
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(scheme_name(Scheme::media)).c_str());
}

}  // namespace fennu::desktop::schemes
