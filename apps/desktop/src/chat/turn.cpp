// One chat turn on a thread of its own: the follow-up rewrite, the passages, fitting the prompt,
// the streamed answer and keeping the finished turn; and the open chat's own upkeep.
#include <algorithm>
#include <set>

#include "chat/chat.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/answer_cleanup.hpp"
#include "fennu/core/passages.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::chat {

namespace {

using inference::chat::CancelFlag;
using inference::chat::StreamOutcome;

std::vector<inference::chat::ChatMessage> wire_messages(
    std::span<const core::ChatMessage> messages) {
    std::vector<inference::chat::ChatMessage> out;
    for (const auto& m : messages) out.push_back({m.content, m.role == core::ChatRole::Assistant});
    return out;
}

void wipe_messages(std::vector<inference::chat::ChatMessage>& messages) {
    for (auto& m : messages) base::wipe_text(m.text);
}

void wipe_passages(std::vector<core::Passage>& passages) {
    for (auto& p : passages) base::wipe_text(p.text);
}

}  // namespace

ChatTurn::~ChatTurn() {
    base::wipe_text(question);
    base::wipe_text(answer);
    if (search) base::wipe_text(*search);
    for (auto& source : sources) {
        base::wipe_text(source.label);
        base::wipe_text(source.text);
    }
}

// Tries prompts from fullest to barest and returns the first that is under the budget. Earlier
// turns go first, oldest first; then passages go from the end. With 2 earlier turns and 3 passages
// it tries turns 2, 1, 0 with 3 passages, then no turns with 2, 1, 0 passages. If even the bare
// question does not fit, or a count fails, it returns an error.
std::expected<FittedPrompt, std::string> fit_prompt(std::span<const core::EarlierTurn> earlier,
                                                    std::string_view question,
                                                    std::span<const core::Passage> passages,
                                                    const TokenCount& count) {
    const std::size_t w = std::min<std::size_t>(earlier.size(), kMaxTurns);
    const auto window = earlier.subspan(earlier.size() - w);
    for (std::size_t k = 0; k <= w; ++k) {
        auto messages = core::chat_answer_messages(window.subspan(k), question, passages);
        auto counted = count(messages);
        if (!counted) return std::unexpected(counted.error());
        if (*counted < kPromptBudget)
            return FittedPrompt{std::move(messages), passages.size(), k > 0};
    }
    // Starts one below the full number, since k = w already tried them all without earlier turns;
    // with no passages the loop is skipped.
    for (std::size_t m = passages.size(); m-- > 0;) {
        auto messages = core::chat_answer_messages({}, question, passages.first(m));
        auto counted = count(messages);
        if (!counted) return std::unexpected(counted.error());
        if (*counted < kPromptBudget) return FittedPrompt{std::move(messages), m, w > 0};
    }
    return std::unexpected(std::string("prompt does not fit"));
}

// Copies the ids under the chats lock, looks them up with it released, then takes it again to mark
// the turns. If the lookup fails nothing is forgotten, as a failed lookup does not show that a
// memory is gone.
void ChatService::forget_removed_sources() {
    std::vector<std::string> ids;
    {
        auto open = chats_.lock();
        if (!open || !**open) return;
        for (const auto& turn : (**open)->turns)
            for (const auto& source : turn.sources) ids.push_back(source.memory_id);
    }
    if (ids.empty()) return;
    auto found = summaries(ids);
    if (!found) return;
    // The chat may have changed between the two locks. An id that was not looked up, say the new
    // one a source was just moved to, is missing from still without being erased, so both sets are
    // checked.
    std::set<std::string> looked_up(ids.begin(), ids.end()), still;
    for (const auto& s : *found) still.insert(s.id);
    auto open = chats_.lock();
    if (!open || !**open) return;
    for (auto& turn : (**open)->turns) {
        // A source whose memory was erased for a new version is not gone: it moves.
        relinks_.apply(turn.sources);
        const bool gone = std::any_of(turn.sources.begin(), turn.sources.end(), [&](const auto& s) {
            return looked_up.contains(s.memory_id) && !still.contains(s.memory_id);
        });
        if (!gone) continue;
        // The question stays; the search line, answer and passages go with the source.
        // append_chat_delta then drops later pieces, and chat_turn leaves the turn out of the
        // earlier ones.
        turn.forgotten = true;
        if (turn.search) base::wipe_text(*turn.search);
        turn.search.reset();
        base::wipe_text(turn.answer);
        wipe_passages(turn.sources);
        turn.sources.clear();
    }
}

// Adds the pair without relinking the chat or the answer; it stays unsettled until relink_sources
// is called for the same old id.
void ChatService::note_relink(const std::string& old_id, const std::string& new_id) {
    relinks_.add(old_id, new_id);
}

// The order matters: the entry is in the table before the chat and the current answer are
// relinked, so a copy put back meanwhile is mapped too. Settling comes last, because it may drop
// the entry at once.
void ChatService::relink_sources(const std::string& old_id, const std::string& new_id) {
    relinks_.add(old_id, new_id);
    if (auto open = chats_.lock(); open && **open)
        for (auto& turn : (**open)->turns) relinks_.apply(turn.sources);
    if (auto current = answers_.lock()) relinks_.apply((*current)->sources);
    relinks_.settle(old_id);
}

// Empties the place first, then raises the flag: a turn still running finds no chat to write to
// and stops when it sees the flag.
void ChatService::clear() {
    std::optional<OpenChat> old;
    {
        auto open = chats_.lock();
        if (!open || !**open) return;
        old = std::move(**open);
        (*open)->reset();
    }
    if (old->cancel_flag) old->cancel_flag->store(true);
}

// The id is copied out and the lock released before clear, which takes the same lock. Without an
// id, whichever kept chat is open matches; an unkept chat stays.
void ChatService::clear_if_kept(const std::optional<std::string>& id) {
    std::optional<std::string> kept;
    {
        auto open = chats_.lock();
        if (!open || !**open) return;
        kept = (**open)->kept_id;
    }
    if (!kept || (id && *id != *kept)) return;
    clear();
}

void ChatService::append_chat_delta(uint64_t chat, std::size_t index, std::string_view piece) {
    auto open = chats_.lock();
    if (!open || !**open || (**open)->id != chat || index >= (**open)->turns.size()) return;
    ChatTurn& turn = (**open)->turns[index];
    if (turn.forgotten) return;
    turn.phase = Phase::Writing;
    turn.answer.append(piece);
}

// A raised flag wins over an error, so a stream that broke off because of a cancel is not shown as
// failed.
void ChatService::end_chat_turn(uint64_t chat, std::size_t index, const CancelFlag& flag) {
    const bool cancelled = flag->load();
    auto open = chats_.lock();
    if (!open || !**open || (**open)->id != chat || index >= (**open)->turns.size()) return;
    (**open)->turns[index].phase = cancelled ? Phase::Cancelled : Phase::Failed;
}

// The turn's private copy of what it needs, so no chats lock is held while the model works. The
// destructor wipes question and carried on return; chat_turn wipes earlier itself.
struct ChatService::TurnCopy {
    std::string question;
    std::vector<core::EarlierTurn> earlier;
    std::vector<core::Passage> carried;
    std::optional<core::SearchQuery> scope;
    ~TurnCopy() {
        base::wipe_text(question);
        wipe_passages(carried);
    }
};

// Runs from the copy to the end in one pass: rewrite, search, fit, stream, then set the phase. The
// generation lock is held through both model calls, while the chats lock is taken briefly to write
// results back. A Done end goes to keep_turn; the others go to end_chat_turn.
void ChatService::chat_turn(TurnJob job) {
    forget_removed_sources();
    // The carried and the fresh passages are out of the chat until the turn takes them.
    SourceRelinks::Hold copies_out(relinks_);
    TurnCopy copy;
    {
        auto open = chats_.lock();
        if (!open || !**open || (**open)->id != job.chat || job.index >= (**open)->turns.size())
            return;
        const OpenChat& chat = ***open;
        copy.question = chat.turns[job.index].question;
        const ChatTurn* last = nullptr;
        for (std::size_t i = 0; i < job.index; ++i) {
            const ChatTurn& t = chat.turns[i];
            if (t.phase != Phase::Done || t.forgotten) continue;
            copy.earlier.emplace_back(t.question, t.answer);
            // The last finished turn, which need not be the one just before: a cancelled turn
            // between them is passed over.
            last = &t;
        }
        // Follow-ups carry over the passages the last answer cited, not its whole list: citing 1
        // and 3 carries sources[0] and sources[2].
        if (last)
            for (uint32_t n : core::cited_source_numbers(last->answer, last->sources.size()))
                copy.carried.push_back(last->sources[n - 1]);
        copy.scope = chat.scope;
    }
    // Checked after each relock, since the chat may have been closed or replaced while the lock
    // was free.
    auto still_current = [&](OpenChat* chat) {
        return chat && chat->id == job.chat && job.index < chat->turns.size();
    };

    enum class End { Done, Cancelled, NoServer, Failed } end = End::NoServer;
    std::string error;
    StreamOutcome streamed;
    {
        auto generation = model_->lock_generation();
        if (!generation) {
            end = End::Failed;
            error = "answer lock poisoned";
        } else if (job.cancel->load()) {
            // Cancelled by the time the generation lock was obtained, so no server is started for
            // it.
            end = End::Cancelled;
        } else if (auto server = model_->ensure_running()) {
            // Runs the rest with the server held; gives the end of the turn.
            auto run = [&]() -> End {
                // The question itself is the search line for a scoped chat or one with no earlier
                // finished turn; otherwise the model rewrites it using those turns.
                std::string line = copy.question;
                if (!copy.scope && !copy.earlier.empty()) {
                    auto prompt = core::follow_up_rewrite_prompt(copy.earlier, copy.question);
                    auto messages = wire_messages(prompt);
                    std::string reply;
                    auto collect = inference::answer_piece_callback(
                        job.cancel, [&](std::string_view piece) { reply.append(piece); });
                    auto outcome = server->stream_chat(core::kRewriteSystemText, messages,
                                                       kRewriteTokens, job.cancel, collect);
                    wipe_messages(messages);
                    if (outcome.kind == StreamOutcome::Kind::Cancelled) return End::Cancelled;
                    std::optional<std::string_view> got;
                    // A failed rewrite does not end the turn: no reply is passed on and
                    // rewritten_search_line still gives a line.
                    if (outcome.kind == StreamOutcome::Kind::Finished) got = reply;
                    line = core::rewritten_search_line(got, copy.earlier.back().question,
                                                       copy.question);
                    base::wipe_text(reply);
                    auto open = chats_.lock();
                    if (open && **open && still_current(&***open)) {
                        auto& search = (**open)->turns[job.index].search;
                        if (search) base::wipe_text(*search);
                        search = line;
                    }
                }
                std::optional<core::QueryVector> vector;
                if (!copy.scope) vector = query_vector(line);
                std::vector<core::Passage> fresh;
                {
                    auto found = answer_sources(vector, line, copy.scope);
                    if (!found) {
                        error = found.error().kind == SourcesError::Kind::Library
                                    ? "answer sources failed: " + found.error().text()
                                    : found.error().text();
                        return End::Failed;
                    }
                    fresh = std::move(*found);
                }
                base::wipe_text(line);
                auto passages = core::dedupe_passages(fresh, copy.carried);
                wipe_passages(fresh);
                auto fitted = fit_prompt(copy.earlier, copy.question, passages,
                                         [&](std::span<const core::ChatMessage> messages)
                                             -> std::expected<uint64_t, std::string> {
                                             // Counted with the same system text and message form
                                             // as the answer request below, so the number fits
                                             // what is sent.
                                             auto wire = wire_messages(messages);
                                             auto counted = server->count_prompt_tokens(
                                                 core::kAnswerSystemText, wire, job.cancel);
                                             wipe_messages(wire);
                                             if (!counted)
                                                 return std::unexpected(counted.error().message());
                                             return *counted;
                                         });
                if (!fitted) {
                    wipe_passages(passages);
                    if (job.cancel->load()) return End::Cancelled;  // the count was cut short
                    error = fitted.error();
                    return End::Failed;
                }
                // fit_prompt drops passages from the end, so the first ones match the prompt and a
                // cited number n still reads sources[n - 1].
                passages.resize(fitted->sources);
                {
                    auto open = chats_.lock();
                    if (open && **open && still_current(&***open)) {
                        ChatTurn& turn = (**open)->turns[job.index];
                        // Set before streaming, so chat_state can resolve citations in a
                        // half-written answer.
                        turn.sources = passages;
                        relinks_.apply(turn.sources);
                        turn.older_left_out = fitted->older_left_out;
                    }
                }
                wipe_passages(passages);
                auto messages = wire_messages(fitted->messages);
                auto on_piece = inference::answer_piece_callback(
                    job.cancel, [this, &job](std::string_view piece) {
                        append_chat_delta(job.chat, job.index, piece);
                    });
                streamed = server->stream_chat(core::kAnswerSystemText, messages, kAnswerTokens,
                                               job.cancel, on_piece);
                wipe_messages(messages);
                switch (streamed.kind) {
                    case StreamOutcome::Kind::Finished:
                        return End::Done;
                    case StreamOutcome::Kind::Cancelled:
                        return End::Cancelled;
                    case StreamOutcome::Kind::Failed:
                        error = streamed.failure_text();
                        return End::Failed;
                }
                return End::Failed;
            };
            end = run();
            model_->mark_used();
        }
    }
    for (auto& turn : copy.earlier) {
        base::wipe_text(turn.question);
        base::wipe_text(turn.answer);
    }

    // A cancel that comes after the last piece still counts: the turn goes to end_chat_turn as
    // Cancelled and is not kept.
    if (end == End::Done && !job.cancel->load()) {
        {
            auto open = chats_.lock();
            if (open && **open && still_current(&***open)) {
                ChatTurn& turn = (**open)->turns[job.index];
                turn.cut_short = streamed.cut_short;
                turn.phase = Phase::Done;
            }
        }
        keep_turn(job.chat, job.index);
        return;
    }
    if (end == End::Failed) log::error(kChatTarget, "chat turn failed", {{"error", error}});
    if (end == End::NoServer) {
        // As for a single answer: the model is in place but its server would not start.
        auto open = chats_.lock();
        if (open && **open && still_current(&***open))
            (**open)->turns[job.index].unavailable = true;
    }
    end_chat_turn(job.chat, job.index, job.cancel);
}

// Copies the turn under the chats lock, then writes under the library lock, without holding both.
// Returns quietly when the chat was replaced or has no kept id.
void ChatService::keep_turn(uint64_t chat, std::size_t index) {
    SourceRelinks::Hold copies_out(relinks_);
    core::StoredTurn stored;
    std::string kept_id;
    {
        auto open = chats_.lock();
        if (!open || !**open || (**open)->id != chat || !(**open)->kept_id ||
            index >= (**open)->turns.size() || (**open)->turns[index].phase != Phase::Done)
            return;
        const ChatTurn& turn = (**open)->turns[index];
        stored.question = turn.question;
        stored.answer = turn.answer;
        stored.sources = turn.sources;
        stored.search = turn.search;
        stored.cut_short = turn.cut_short;
        stored.older_left_out = turn.older_left_out;
        stored.forgotten = turn.forgotten;
        kept_id = *(**open)->kept_id;
    }
    // Three layers: empty when there was no library to write to, an error when the write failed,
    // and false when the kept chat did not take the turn.
    std::optional<core::Result<bool>> appended;
    {
        auto access = state_.lock_library();
        if (access && **access) {
            relinks_.apply(stored.sources);
            appended = core::append_conversation_turn(***access, kept_id, stored);
        }
    }
    wipe_passages(stored.sources);
    if (!appended) return;
    if (!*appended) {
        log::error(kChatTarget, "could not keep a chat turn",
                   {{"error", appended->error().message()}});
        return;
    }
    if (!**appended) {
        // A false result ends keeping for this chat: later turns skip the store, and the chat
        // stays usable. The id check spares a chat opened since.
        auto open = chats_.lock();
        if (open && **open && (**open)->id == chat) (**open)->kept_id.reset();
    }
}

}  // namespace fennu::desktop::chat
