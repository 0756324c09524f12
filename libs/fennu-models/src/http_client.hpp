#pragma once
// The HTTP client of model downloads and probes: one GET per call over libcurl, every status handed
// back to the caller, a fixed user agent, time limits per phase, and HTTPS required.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fennu::models::http {

struct Head {
    uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::optional<std::string> header(std::string_view lower_name) const;
};

// Receives one response as it arrives. Returning false from either call stops the transfer.
class Receiver {
  public:
    virtual ~Receiver() = default;
    virtual bool on_head(const Head& head) = 0;
    virtual bool on_body(std::span<const uint8_t> block) = 0;
    // Asked about once a second while the transfer waits or runs, so a stop is seen even when no
    // data arrives.
    virtual bool wants_stop() const { return false; }
};

enum class End {
    Complete,     // the body ended where the server said it would
    Stopped,      // the receiver asked to stop
    Failed,       // transport failure or time limit; `error` says which
    ClosedEarly,  // the connection ended before the announced body length
};

struct Outcome {
    End end = End::Failed;
    std::string error;
    // Failed before any connection was made (the name did not resolve, nothing answered).
    bool unreachable = false;
};

struct Policy {
    // Plain HTTP only for an address whose parsed host is exactly 127.0.0.1 (a local test server).
    bool allow_local_http = false;
};

inline constexpr std::size_t kBodyBlock = 262144;

// Refuses an address the policy does not allow, before any request.
[[nodiscard]] std::expected<void, std::string> check_address(const std::string& url,
                                                             const Policy& policy);

// Scheme, host and port of an address ("https://host:443"); empty for an address that does not
// parse.
std::string origin_of(const std::string& url);

// True for an address whose host is under the reserved top-level name "invalid".
bool reserved_invalid_host(const std::string& url);

// GET `url` with the header "range: bytes={range}" when `range` is not empty.
Outcome get(const std::string& url, const std::string& range, const Policy& policy,
            Receiver& receiver);

}  // namespace fennu::models::http
