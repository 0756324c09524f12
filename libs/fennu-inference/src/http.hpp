#pragma once
// HTTP/1.1 over a Unix-domain socket to the local model servers: one connection per request,
// bearer token, "Connection: close", fixed caps and per-operation time-outs.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fennu/base/error.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/inference/error.hpp"

namespace fennu::inference {

inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 32;
inline constexpr std::size_t kMaxSocketPathBytes = 103;

struct HttpReply {
    uint16_t status = 0;
    std::vector<uint8_t> body;
};

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// Connects and sets the receive, then the send time-out. The peer must run as our own user and,
// when `peer` is given, be that process.
[[nodiscard]] std::expected<base::UniqueFd, base::IoError> connect_helper_socket(
    std::string_view path, unsigned timeout_s, std::optional<pid_t> peer = std::nullopt);

// The exact request head.
std::string request_head(std::string_view method, std::string_view path, std::string_view token,
                         std::size_t body_len);

// With `cancelled`, the wait for the reply looks at it every few tens of milliseconds; once it
// answers true the socket is closed and the request fails as a Connect error of ECANCELED.
[[nodiscard]] std::expected<HttpReply, InferenceError> http_request(
    std::string_view socket_path, std::string_view method, std::string_view path,
    std::string_view token, std::optional<std::span<const uint8_t>> body, unsigned timeout_s,
    std::optional<pid_t> peer = std::nullopt, const std::function<bool()>& cancelled = nullptr);

[[nodiscard]] std::expected<HttpReply, InferenceError> parse_http_response(
    std::span<const uint8_t> bytes);

bool is_chunked(std::span<const HeaderField> fields);

struct ChunkDecoder {
    enum class Mode { Identity, SizeLine, Data, Terminator, Done };
    Mode mode = Mode::Identity;
    uint64_t remaining = 0;  // Data: bytes to copy; Terminator: bytes to skip
    std::vector<uint8_t> pending;
    uint64_t decoded = 0;
    uint64_t cap = 0;
};

// Feeds newly received bytes; decoded bytes are appended to `out`. Malformed on failure.
[[nodiscard]] std::expected<void, InferenceError> decode_chunk_stream(
    ChunkDecoder& decoder, std::span<const uint8_t> bytes, std::vector<uint8_t>& out);

enum class SinkAnswer { GoOn, Stop };
struct StreamCancelled {};
using StreamOutcome = std::expected<std::variant<uint16_t, StreamCancelled>, InferenceError>;

// `cancelled` is looked at before connecting and every few tens of milliseconds while the server
// is quiet; once it answers true the socket is closed: StreamCancelled before the reply's head,
// afterwards the end a sink's Stop gives.
[[nodiscard]] StreamOutcome stream_request(
    std::string_view socket_path, std::string_view path, std::string_view token,
    std::optional<std::span<const uint8_t>> body, unsigned timeout_s, uint64_t cap,
    const std::function<bool()>& cancelled,
    const std::function<SinkAnswer(std::span<const uint8_t>)>& sink,
    std::optional<pid_t> peer = std::nullopt);

}  // namespace fennu::inference
