/*
 * Performs one blocking HTTP GET with libcurl and streams the answer to a receiver. The address is
 * checked first, then libcurl drives the header, body and progress callbacks, which share one
 * transfer record on the caller's stack. The receiver gets the head once, just before the first
 * body byte or after the transfer when there was no body, so heads of redirects are not handed
 * over. Either side can end the transfer: the receiver by refusing, the progress callback on a
 * cancel or time limit. The result tells these endings apart.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "fennu/base/strcat.hpp"

namespace fennu::models::http {

using fennu::base::cat;

namespace {

constexpr const char* kUserAgent = "Fennu/" FENNU_VERSION;
// libcurl has one limit for resolving and connecting: the sum of the two 15 s phases.
constexpr long kConnectLimitMs = 30000;
// Sending the request (15 s) and receiving the response head (30 s), from the start of the call.
constexpr auto kHeadLimit = std::chrono::seconds(15 + 15 + 15 + 30);
// Covers the whole body of one response, counted from its head, not the gap between blocks; a slow
// but steady transfer is cut off too.
constexpr auto kBodyLimit = std::chrono::seconds(120);

// Run before each use of libcurl here; call_once keeps threads that arrive together from
// initializing it twice.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

struct Transfer {
    CURL* curl = nullptr;
    Receiver* receiver = nullptr;
    Head head;
    bool head_done = false;  // the final response head has been handed over
    bool head_seen = false;  // a complete head (of any response) has arrived
    bool stopped = false;
    std::string limit_error;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point head_at;

    // Asks the receiver at most once. A refusal sets `stopped`, which get() looks at before
    // anything else.
    bool deliver_head() {
        if (head_done) return true;
        head_done = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<uint16_t>(std::clamp(code, 0L, 65535L));
        if (!receiver->on_head(head)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// Collects the headers of the newest response only. A blank line ends a head but does not hand it
// over, since a redirect may still follow.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim answer or a redirect) starts a new head.
        t->head.headers.clear();
        // The wait for a head begins again, but on_progress still measures it from the start of
        // the call.
        t->head_seen = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        t->head_seen = true;
        t->head_at = std::chrono::steady_clock::now();
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->head.headers.emplace_back(lower(std::string(line.substr(0, colon))),
                                     trim(line.substr(colon + 1)));
    return n;
}

// Returning fewer bytes than were given makes libcurl abort with a write error; `stopped` marks
// that the abort was the receiver's wish.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->deliver_head()) return 0;
    if (!t->receiver->on_body(std::span(reinterpret_cast<const uint8_t*>(data), n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

// libcurl calls this during idle stretches too, which is how a silent connection is cancelled or
// timed out. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->receiver->wants_stop()) {
        t->stopped = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!t->head_seen && now - t->started > kHeadLimit) {
        t->limit_error = "timed out waiting for the response";
        return 1;
    }
    if (t->head_seen && now - t->head_at > kBodyLimit) {
        t->limit_error = "timed out receiving the response body";
        return 1;
    }
    return 0;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Copies the part so that libcurl's buffer can be freed here; a part the address lacks gives none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// True when no host was reached at all, which lets a download skip its retries. A timeout after
// connecting is a stalled transfer and does not count.
bool never_connected(CURL* c, CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            // The connect phase's own limit: no connection was ever made.
            curl_off_t connected = 0;
            return curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
                   connected == 0;
        }
        default:
            return false;
    }
}

}  // namespace

// An address that does not parse gives false; get() has already refused it through check_address.
bool reserved_invalid_host(const std::string& url) {
    global_init();
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host) return false;
    std::string name = lower(*host);
    // "models.fennu.invalid." with the root dot names the same host, so one dot is dropped before
    // comparing.
    if (name.ends_with(".")) name.pop_back();
    return name == "invalid" || name.ends_with(".invalid");
}

// Names are stored in lower case, so `lower_name` must be lower case to match. The first of
// several equal names wins.
std::optional<std::string> Head::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

std::expected<void, std::string> check_address(const std::string& url, const Policy& policy) {
    global_init();
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(std::string("the address is not a valid URL"));
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    const auto host = url_part(u.get(), CURLUPART_HOST);
    if (scheme && lower(*scheme) == "https") return {};
    if (policy.allow_local_http && scheme && lower(*scheme) == "http" && host &&
        *host == "127.0.0.1")
        return {};
    return std::unexpected(std::string("only https addresses are allowed"));
}

Outcome get(const std::string& url, const std::string& range, const Policy& policy,
            Receiver& receiver) {
    if (auto allowed = check_address(url, policy); !allowed)
        return Outcome{End::Failed, allowed.error()};
    // Names under ".invalid" are reserved never to resolve: no lookup, which on a machine
    // without a working resolver could take as long as the connect limit.
    if (reserved_invalid_host(url))
        return Outcome{End::Failed, "the host name is reserved and does not exist", true};

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Outcome{End::Failed, "could not start the HTTP client"};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // An empty range sends no range header, which asks for the whole file.
    if (!range.empty()) {
        const std::string line = cat("range: bytes=", range);
        headers.reset(curl_slist_append(nullptr, line.c_str()));
        if (!headers) return Outcome{End::Failed, "could not start the HTTP client"};
    }

    Transfer t;
    t.curl = curl.get();
    t.receiver = &receiver;
    t.started = std::chrono::steady_clock::now();

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, policy.allow_local_http ? "http,https" : "https");
    // The local server is reached directly, whatever proxy the environment names.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
    // The hub answers file requests with a redirect to its storage; redirects stay on HTTPS.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyBlock));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this on_progress would never run, and neither
    // cancels nor the time limits would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    // Must precede the look at rc: a stop by the receiver also surfaces as a libcurl write or
    // callback error.
    if (t.stopped) return Outcome{End::Stopped, {}};
    if (rc == CURLE_OK) {
        // A response without a body still has a head to hand over.
        if (!t.deliver_head()) return Outcome{End::Stopped, {}};
        return Outcome{End::Complete, {}};
    }
    // The connection closed before the announced length. Bytes already delivered stay with the
    // receiver, which decides whether they are enough.
    if (rc == CURLE_PARTIAL_FILE) {
        if (!t.deliver_head()) return Outcome{End::Stopped, {}};
        return Outcome{End::ClosedEarly, {}};
    }
    // Replaces libcurl's general "aborted by callback" text with the limit that was hit.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !t.limit_error.empty())
        return Outcome{End::Failed, t.limit_error};
    return Outcome{End::Failed, curl_easy_strerror(rc), never_connected(c, rc)};
}

std::string origin_of(const std::string& url) {
    global_init();
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    const auto host = url_part(u.get(), CURLUPART_HOST);
    char* port = nullptr;
    if (!scheme || !host ||
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port)
        return {};
    std::string origin = cat(lower(*scheme), "://", lower(*host), ":", port);
    curl_free(port);
    return origin;
}

}  // namespace fennu::models::http
