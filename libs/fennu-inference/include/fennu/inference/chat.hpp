#pragma once
// Requests to the answer server: the token count of a conversation once the model's chat
// template is applied, and an answer streamed piece by piece as server-sent events.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/secret.hpp"
#include "fennu/inference/answer_error.hpp"
#include "fennu/inference/http.hpp"
#include "fennu/inference/llama_server.hpp"

namespace fennu::inference::chat {

inline constexpr std::size_t kMaxPromptBytes = 65536;
inline constexpr std::size_t kMaxTemplatePromptBytes = 131072;
inline constexpr uint64_t kMaxStreamBytes = 4 * 1024 * 1024;
inline constexpr unsigned kChatTimeoutS = 120;

struct ChatMessage {
    std::string text;
    bool assistant = false;
};

// Shared between the generating thread and whoever may stop it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

// Receives each non-empty piece of answer text; answers whether to go on.
using PieceCallback = std::function<bool(std::string_view)>;

// Every "<" that opens a run of 1 to 40 characters (no white space, "<" or ">") closed by ">"
// becomes "‹", so text cannot smuggle chat-template markers to the model.
std::string defuse_tags(std::string_view text);

// The request body shared by the token count and the answer; a failure text when the
// conversation is refused before anything is sent.
[[nodiscard]] std::expected<nlohmann::json, std::string> build_chat_body(
    std::string_view system, std::span<const ChatMessage> messages);

// What the event reader keeps across pieces of a stream. The buffer holds answer text: a wiping
// buffer, whose old storage is wiped too whenever it grows.
struct ChatEvents {
    base::SecretBuffer line_buffer;
    bool cut_short = false;
    bool stopped = false;  // "[DONE]" or the callback's stop: nothing more is read
};

// The stream's sink: splits the decoded body into lines whatever the piece boundaries, and hands
// the text of each "data:" event to `on_piece`.
SinkAnswer parse_chat_events(ChatEvents& events, std::span<const uint8_t> piece,
                             const PieceCallback& on_piece);

struct StreamOutcome {
    enum class Kind { Finished, Cancelled, Failed };
    Kind kind = Kind::Finished;
    bool cut_short = false;  // Finished: the server stopped at "max_tokens"
    std::string failure;     // Failed: the answer model's error text

    static StreamOutcome finished(bool cut_short) { return {Kind::Finished, cut_short, {}}; }
    static StreamOutcome cancelled() { return {Kind::Cancelled, false, {}}; }
    static StreamOutcome failed(std::string text) { return {Kind::Failed, false, std::move(text)}; }
};

// A reference to a running answer server; the last one released stops it.
class ChatServer {
  public:
    explicit ChatServer(std::shared_ptr<ModelServer> server) : server_(std::move(server)) {}

    ModelServer& server() const { return *server_; }
    bool has_exited() const { return server_->has_exited(); }

    [[nodiscard]] std::expected<uint64_t, AnswerError> count_prompt_tokens(
        std::string_view system, std::span<const ChatMessage> messages) const;

    // Checks the flag before anything is built or sent; `on_piece` is expected to stop the stream
    // once the flag is set (see answer_piece_callback).
    StreamOutcome stream_chat(std::string_view system, std::span<const ChatMessage> messages,
                              uint64_t max_tokens, const CancelFlag& cancel,
                              const PieceCallback& on_piece) const;

  private:
    std::shared_ptr<ModelServer> server_;
};

}  // namespace fennu::inference::chat
