#pragma once
// Chats kept in the library when the user turns keeping on: listing, creating, appending
// finished turns, loading and deleting them all. Callers hold the library lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/random.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/passage.hpp"

namespace fennu::core {

struct ConversationSummary {
    std::string id;
    std::string title;
    int64_t updated_at = 0;
    int64_t turn_count = 0;
};

// A finished turn, as written and as read back. Its texts are wiped when released.
struct StoredTurn {
    std::string question;
    std::string answer;
    std::vector<Passage> sources;
    std::optional<std::string> search;
    bool cut_short = false;
    bool older_left_out = false;
    bool forgotten = false;

    StoredTurn() = default;
    StoredTurn(const StoredTurn&) = default;
    StoredTurn(StoredTurn&&) noexcept = default;
    StoredTurn& operator=(const StoredTurn&) = default;
    StoredTurn& operator=(StoredTurn&&) noexcept = default;
    ~StoredTurn();
};

struct StoredConversation {
    std::string title;
    std::optional<std::string> scope;
    bool match_case = false;
    std::vector<StoredTurn> turns;
};

// The search every answer of a chat is limited to.
struct ChatScope {
    std::string search;
    bool match_case = false;
};

// True only when "chats.keep" holds exactly "on".
[[nodiscard]] Result<bool> keep_chats_enabled(Library& library);
// Newest first.
[[nodiscard]] Result<std::vector<ConversationSummary>> list_conversations(Library& library);
// The new chat's id; none only when its row vanished inside the transaction.
[[nodiscard]] Result<std::optional<std::string>> create_conversation(
    Library& library, std::string_view title, const std::optional<ChatScope>& scope,
    const StoredTurn& first_turn, const base::Clock& clock = base::system_clock(),
    base::RandomSource& random = base::system_random());
// False when no chat has that id. A turn that read a memory gone meanwhile is kept forgotten.
[[nodiscard]] Result<bool> append_conversation_turn(
    Library& library, std::string_view id, const StoredTurn& turn,
    const base::Clock& clock = base::system_clock());
[[nodiscard]] Result<std::optional<StoredConversation>> load_conversation(Library& library,
                                                                          std::string_view id);
// The number of chats deleted.
[[nodiscard]] Result<int64_t> delete_all_conversations(Library& library);
// False when no chat has that id; the deletion is audited and the log checkpointed.
[[nodiscard]] Result<bool> delete_conversation(Library& library, std::string_view id);

}  // namespace fennu::core
