#pragma once
// The reader of an answer stream's server-sent events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fennu/base/secret.hpp"
#include "fennu/inference/chat.hpp"
#include "http.hpp"

namespace fennu::inference::chat {

// What the event reader keeps across pieces of a stream. The buffer holds answer text: a wiping
// buffer, whose old storage is wiped too whenever it grows.
struct ChatEvents {
    base::SecretBuffer line_buffer;
    bool cut_short = false;
    bool stopped = false;  // "[DONE]", an error or the callback's stop: nothing more is read
    // The message of an error event: the server gave up on the answer part-way.
    std::optional<std::string> error;
};

// The stream's sink: splits the decoded body into lines whatever the piece boundaries, and hands
// the text of each "data:" event to `on_piece`.
SinkAnswer parse_chat_events(ChatEvents& events, std::span<const uint8_t> piece,
                             const PieceCallback& on_piece);

}  // namespace fennu::inference::chat
