#pragma once
// Requests to the answer server: the token count of a conversation once the model's chat
// template is applied, and an answer streamed piece by piece as server-sent events.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/inference/error.hpp"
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

// The request body shared by the token count and the answer; NotAQuestion or PromptTooLong when
// the conversation is refused before anything is sent.
[[nodiscard]] std::expected<nlohmann::json, InferenceError> build_chat_body(
    std::string_view system, std::span<const ChatMessage> messages);

struct StreamOutcome {
    enum class Kind { Finished, Cancelled, Failed };
    Kind kind = Kind::Finished;
    bool cut_short = false;                 // Finished: the server stopped at "max_tokens"
    std::optional<InferenceError> failure;  // Failed: AnswerFailed around its cause

    static StreamOutcome finished(bool cut_short) { return {Kind::Finished, cut_short, {}}; }
    static StreamOutcome cancelled() { return {Kind::Cancelled, false, {}}; }
    static StreamOutcome failed(InferenceError error) {
        return {Kind::Failed, false, std::move(error)};
    }
    // The failure's message; empty unless Failed.
    std::string failure_text() const { return failure ? failure->message() : std::string(); }
};

// A reference to a running answer server; the last one released stops it.
class ChatServer {
  public:
    explicit ChatServer(std::shared_ptr<ModelServer> server) : server_(std::move(server)) {}

    ModelServer& server() const { return *server_; }
    bool has_exited() const { return server_->has_exited(); }

    // A set `cancel` ends the count within a few tens of milliseconds, closing the request, as a
    // failure; the caller tells it from others by its flag.
    [[nodiscard]] std::expected<uint64_t, InferenceError> count_prompt_tokens(
        std::string_view system, std::span<const ChatMessage> messages,
        const CancelFlag& cancel = nullptr) const;

    // Checks the flag before anything is built or sent, and every few tens of milliseconds while
    // the server is quiet (reading the prompt before the first piece), closing the request once
    // it is set; `on_piece` is expected to stop the stream once the flag is set (see
    // answer_piece_callback).
    StreamOutcome stream_chat(std::string_view system, std::span<const ChatMessage> messages,
                              uint64_t max_tokens, const CancelFlag& cancel,
                              const PieceCallback& on_piece) const;

  private:
    std::shared_ptr<ModelServer> server_;
};

}  // namespace fennu::inference::chat
