#pragma once
// Answers and chats with the local answer model: the one current answer, the one open chat with
// its turns, the kept chats in the library, and the readiness and cancel hand-over that makes one
// generation run at a time. Anything else that generates (documents) takes the answer model's
// generation lock for its whole generation and a flag from `renew_cancel_flag`, reads a finished
// answer with `finished_answer` and calls `forget_removed_sources` before it reads the open chat.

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
#include <vector>

#include "app/state.hpp"
#include "bridge/command_args.hpp"
#include "chat/relinks.hpp"
#include "fennu/core/kept_chats.hpp"
#include "fennu/core/passage.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/core/prompts.hpp"
#include "fennu/core/query.hpp"
#include "fennu/inference/answer_model.hpp"
#include "fennu/inference/search_runtime.hpp"

namespace fennu::desktop::chat {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kChatTarget = "fennu_desktop_lib::chat";
inline constexpr std::string_view kAnswersTarget = "fennu_desktop_lib::answers";

inline constexpr std::size_t kMaxTurns = 20;
inline constexpr std::size_t kMaxQuestionChars = 500;
inline constexpr uint64_t kRewriteTokens = 64;
inline constexpr uint64_t kAnswerTokens = 600;
// The prompt must count fewer tokens than this.
inline constexpr uint64_t kPromptBudget = 7561;

enum class Phase : uint8_t { Starting = 0, Writing = 1, Done = 2, Failed = 3, Cancelled = 4 };
std::string_view phase_name(Phase phase);
inline bool is_running(Phase phase) {
    return phase == Phase::Starting || phase == Phase::Writing;
}

// Unavailable: the model is in place but its program is missing, which no download mends.
enum class Readiness { Ready, NeedsModel, Unavailable, Off };

// Kept ids are stored in lower case; the page may send either.
inline std::string lower_id(std::string id) {
    for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return id;
}

// {"state": state}, the reply of most commands here.
inline Json state_only(std::string_view state) {
    Json out = Json::object();
    out["state"] = state;
    return out;
}

// What the chat code takes from the application; tests give fakes.
struct ChatSeams {
    std::function<inference::EmbeddingStatus()> embedding_status;
    // Starts a short-lived thread that the application joins at quit.
    std::function<void(std::string name, std::function<void()> work)> start_thread;
    // The native confirmation; true only for its confirm button.
    std::function<bool(const bridge::Confirm&)> confirm;
    // Told when an answer's word search starts with the library lock let go; tests hold it there.
    std::function<void()> words_unlocked;
};

// One turn of the open chat. Its texts are wiped when released.
struct ChatTurn {
    std::string question;
    std::string answer;
    std::vector<core::Passage> sources;
    std::optional<std::string> search;
    bool cut_short = false;
    bool older_left_out = false;
    bool forgotten = false;
    bool unavailable = false;  // failed because the model's server could not be started
    Phase phase = Phase::Starting;

    ChatTurn() = default;
    ChatTurn(ChatTurn&&) noexcept = default;
    ChatTurn& operator=(ChatTurn&&) noexcept = default;
    ~ChatTurn();
};

struct OpenChat {
    std::vector<ChatTurn> turns;
    std::optional<core::SearchQuery> scope;
    std::optional<std::string> kept_id;
    inference::chat::CancelFlag cancel_flag;
    uint64_t id = 0;
    bool read_only = false;
};

struct CurrentAnswer {
    std::string question;
    std::string answer;
    std::vector<core::Passage> sources;
    std::optional<core::SearchQuery> scope;
    std::optional<core::ChatScope> search;
    inference::chat::CancelFlag cancel_flag;
    uint64_t id = 0;
    bool cut_short = false;
    bool unavailable = false;  // failed because the model's server could not be started
    Phase phase = Phase::Done;

    CurrentAnswer() = default;
    CurrentAnswer(CurrentAnswer&&) noexcept = default;
    CurrentAnswer& operator=(CurrentAnswer&&) noexcept = default;
    ~CurrentAnswer();
};

// Why an answer's sources could not be gathered.
struct SourcesError {
    enum class Kind { LockPoisoned, Closed, Library } kind = Kind::Library;
    std::string library_error;  // for Library: the library error's message
    // "library lock poisoned", "library unavailable", or the library error's message.
    std::string text() const;
};

// A copy of a finished answer: a chat's first turn or a document's material.
struct FinishedAnswer {
    std::string question;
    std::string answer;
    std::vector<core::Passage> sources;
    std::optional<core::ChatScope> search;

    FinishedAnswer() = default;
    FinishedAnswer(FinishedAnswer&&) noexcept = default;
    FinishedAnswer& operator=(FinishedAnswer&&) noexcept = default;
    ~FinishedAnswer();
};

// The prompt of a chat turn that fits the budget.
struct FittedPrompt {
    std::vector<core::ChatMessage> messages;
    std::size_t sources = 0;  // the first this many passages stay
    bool older_left_out = false;
};
using TokenCount =
    std::function<std::expected<uint64_t, std::string>(std::span<const core::ChatMessage>)>;
// Drops the oldest earlier turns first, then trailing passages; "prompt does not fit" when
// nothing fits, or the count's own failure.
std::expected<FittedPrompt, std::string> fit_prompt(std::span<const core::EarlierTurn> earlier,
                                                    std::string_view question,
                                                    std::span<const core::Passage> passages,
                                                    const TokenCount& count);

class ChatService : public std::enable_shared_from_this<ChatService> {
  public:
    ChatService(app::AppState& state, std::shared_ptr<inference::AnswerModel> model,
                ChatSeams seams);

    Readiness readiness();

    // Answers.
    Json ask(const bridge::args::Ask& args);
    Json answer_state(uint64_t id);
    void cancel_answer();
    std::optional<FinishedAnswer> finished_answer(uint64_t id);

    // The open chat.
    Json chat_send(const bridge::args::ChatSend& args);
    Json chat_state(uint64_t chat, std::size_t turn);
    void chat_cancel();
    void clear();
    void clear_if_kept(const std::optional<std::string>& id);
    void forget_removed_sources();
    // A watched file's memory was erased for its new version. Noted under the library lock that
    // erased it (takes only its own lock); then relinked without that lock: the open chat, the
    // current answer and every copy of their passages under way cite the new memory.
    void note_relink(const std::string& old_id, const std::string& new_id);
    void relink_sources(const std::string& old_id, const std::string& new_id);
    // Copies of the open chat's done turns that are not forgotten, in chat order; none when the
    // chat `chat` is not the open one or any of its turns is still running.
    std::optional<std::vector<FinishedAnswer>> open_chat_turns(uint64_t chat);
    Json chat_list();
    Json chat_open(const std::string& id);

    // Kept chats.
    Json chats_setting();
    Json set_keep_chats(bool on, const std::optional<bridge::Confirm>& confirm);
    Json chat_delete(const std::string& id, const bridge::Confirm& confirm);
    Json chat_delete_all(const bridge::Confirm& confirm);

  private:
    struct AnswerJob;
    struct TurnJob {
        uint64_t chat = 0;
        std::size_t index = 0;
        inference::chat::CancelFlag cancel;
    };
    struct TurnCopy;

    void answer_question(AnswerJob job);
    void chat_turn(TurnJob job);
    void append_chat_delta(uint64_t chat, std::size_t index, std::string_view piece);
    void end_chat_turn(uint64_t chat, std::size_t index, const inference::chat::CancelFlag& flag);
    void keep_turn(uint64_t chat, std::size_t index);
    std::optional<core::QueryVector> query_vector(const std::string& text);
    // An answer's sources: the meaning and last steps under the library lock, the word search
    // between them with the lock let go.
    std::expected<std::vector<core::Passage>, SourcesError> answer_sources(
        const std::optional<core::QueryVector>& vector, std::string_view text,
        const std::optional<core::SearchQuery>& scope);
    std::optional<std::vector<core::MemorySummary>> summaries(std::span<const std::string> ids);
    Json sources_json(std::span<const uint32_t> cited, std::span<const std::string> ids);
    // Replaces the open chat; the old one is stopped and wiped.
    uint64_t install_chat(OpenChat chat);

    app::AppState& state_;
    std::shared_ptr<inference::AnswerModel> model_;
    ChatSeams seams_;
    base::PoisonableMutex<std::optional<OpenChat>> chats_;
    std::atomic<uint64_t> chat_ids_{0};
    base::PoisonableMutex<CurrentAnswer> answers_;
    SourceRelinks relinks_;
};

}  // namespace fennu::desktop::chat
