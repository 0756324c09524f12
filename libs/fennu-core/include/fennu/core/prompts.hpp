#pragma once
// The exact texts the answer model sees: the follow-up rewrite, chat answers and single answers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/passage.hpp"

namespace fennu::core {

enum class ChatRole : uint8_t { User = 0, Assistant = 1 };

// One message of a prompt; its content is wiped when released.
struct ChatMessage {
    std::string content;
    ChatRole role = ChatRole::User;

    ChatMessage() = default;
    ChatMessage(std::string content, ChatRole role) : content(std::move(content)), role(role) {}
    ChatMessage(const ChatMessage&) = default;
    ChatMessage(ChatMessage&&) noexcept = default;
    ChatMessage& operator=(const ChatMessage&) = default;
    ChatMessage& operator=(ChatMessage&&) noexcept = default;
    ~ChatMessage();

    bool operator==(const ChatMessage&) const = default;
};

// An earlier turn of a chat as the caller hands it in.
struct EarlierTurn {
    std::string question;
    std::string answer;

    EarlierTurn() = default;
    EarlierTurn(std::string question, std::string answer)
        : question(std::move(question)), answer(std::move(answer)) {}
    EarlierTurn(const EarlierTurn&) = default;
    EarlierTurn(EarlierTurn&&) noexcept = default;
    EarlierTurn& operator=(const EarlierTurn&) = default;
    EarlierTurn& operator=(EarlierTurn&&) noexcept = default;
    ~EarlierTurn();
};

extern const std::string_view kRewriteSystemText;
extern const std::string_view kAnswerSystemText;

// One user message, sent with kRewriteSystemText.
std::vector<ChatMessage> follow_up_rewrite_prompt(std::span<const EarlierTurn> turns,
                                                  std::string_view question);
// Sent with kAnswerSystemText.
std::vector<ChatMessage> chat_answer_messages(std::span<const EarlierTurn> turns,
                                              std::string_view question,
                                              std::span<const Passage> passages);
std::string numbered_sources_block(std::string_view question, std::span<const Passage> passages);
// An earlier answer without its [n] markers, so later prompts carry no stale numbers.
std::string answer_for_prompt(std::string_view answer);
// The first `limit` characters followed by "…" when the text is longer.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace fennu::core
