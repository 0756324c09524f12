// The page's commands on the one open chat, and the kept chats' list and reopening.
#include "chat/chat.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/answer_cleanup.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::chat {

namespace {

std::optional<core::SearchQuery> parse_scope(const std::optional<std::string>& text,
                                             bool match_case) {
    if (!text) return std::nullopt;
    auto parsed = core::parse_search_query(*text, match_case);
    if (auto* query = std::get_if<core::SearchQuery>(&parsed)) return std::move(*query);
    return std::nullopt;
}

}  // namespace

// Puts a chat in the single open place and gives it a new id. The replaced chat is moved out under
// the lock, then cancelled and destroyed after it is released. Gives 0 when the lock cannot be
// taken, which chat_open turns into null.
uint64_t ChatService::install_chat(OpenChat chat) {
    std::optional<OpenChat> old;
    uint64_t id = 0;
    {
        auto open = chats_.lock();
        if (!open) return 0;
        if (**open) old = std::move(**open);
        // A turn still running for the replaced chat compares ids before it writes, so it finds a
        // mismatch and leaves the new chat alone.
        chat.id = id = ++chat_ids_;
        **open = std::move(chat);
    }
    if (old && old->cancel_flag) old->cancel_flag->store(true);
    return id;
}

// Without a chat id the chat is begun from a finished answer, which becomes turn 0 and the sent
// text turn 1; with one, the open chat must have that id. The checks and the new turn share one
// hold of the chats lock, so two sends cannot both pass the busy check. The answer itself is made
// on the thread by chat_turn.
Json ChatService::chat_send(const bridge::args::ChatSend& args) {
    auto cleaned = core::clean_one_line(args.text);
    if (!cleaned) return state_only("invalid");
    std::string text = std::move(*cleaned);
    switch (readiness()) {
        case Readiness::NeedsModel:
            return state_only("needsModel");
        case Readiness::Unavailable:
            return state_only("unavailable");
        case Readiness::Off:
            return state_only("off");
        case Readiness::Ready:
            break;
    }
    std::optional<OpenChat> prepared;
    // The answer's passages are out of it until the new chat holds them.
    SourceRelinks::Hold copies_out(relinks_);
    if (!args.chat) {
        if (!args.answer) return state_only("invalid");
        auto answer = finished_answer(*args.answer);
        if (!answer) return state_only("gone");
        OpenChat chat;
        {
            auto access = state_.lock_library();
            if (access && **access) {
                core::Library& library = ***access;
                auto keep = core::keep_chats_enabled(library);
                // With keeping off, or when the setting cannot be read, the chat lives in memory
                // without a kept id.
                if (keep && *keep) {
                    // Mapped before storing, so the stored turn names the new memory if a file
                    // changed since the answer was copied.
                    relinks_.apply(answer->sources);
                    core::StoredTurn first;
                    first.question = answer->question;
                    first.answer = answer->answer;
                    first.sources = answer->sources;
                    auto created =
                        core::create_conversation(library, answer->question, answer->search, first);
                    for (auto& s : first.sources) base::wipe_text(s.text);
                    // A failed write is logged and the chat goes on unkept; an empty result also
                    // leaves kept_id unset, without a log line.
                    if (!created)
                        log::error(kChatTarget, "could not keep a chat",
                                   {{"error", created.error().message()}});
                    else if (*created)
                        chat.kept_id = **created;
                }
            }
        }
        ChatTurn first;
        first.question = std::move(answer->question);
        first.answer = std::move(answer->answer);
        first.sources = std::move(answer->sources);
        first.phase = Phase::Done;
        chat.turns.push_back(std::move(first));
        if (answer->search)
            chat.scope = parse_scope(answer->search->search, answer->search->match_case);
        prepared = std::move(chat);
    }

    std::optional<OpenChat> old;
    TurnJob job;
    Json out;
    {
        auto open = chats_.lock();
        if (!open) return state_only("invalid");
        if (prepared) {
            if (**open) old = std::move(**open);
            prepared->id = ++chat_ids_;
            prepared->cancel_flag = inference::chat::new_cancel_flag();
            prepared->read_only = false;
            // relink_sources fills the table before it takes the chats lock, so a change is either
            // found here or applied by it to the chat once installed.
            for (auto& turn : prepared->turns) relinks_.apply(turn.sources);
            **open = std::move(*prepared);
        } else if (!**open || (**open)->id != *args.chat) {
            return state_only("gone");
        }
        OpenChat& chat = ***open;
        if (chat.read_only) return state_only("readOnly");
        for (const auto& turn : chat.turns)
            if (is_running(turn.phase)) return state_only("busy");
        if (chat.turns.size() >= kMaxTurns) return state_only("full");
        // The chat and the job share this flag, which is how chat_cancel and a replaced chat reach
        // the running thread.
        chat.cancel_flag = model_->renew_cancel_flag();
        ChatTurn turn;
        turn.question = std::move(text);
        chat.turns.push_back(std::move(turn));
        job = TurnJob{chat.id, chat.turns.size() - 1, chat.cancel_flag};
    }
    if (old && old->cancel_flag) old->cancel_flag->store(true);
    // Destroyed here, outside the lock, which wipes the texts of its turns.
    old.reset();
    // The thread keeps the service alive through shared_from_this, and takes job by copy because
    // the reply below still reads it.
    seams_.start_thread("chat-turn", [self = shared_from_this(), job]() mutable {
        self->chat_turn(std::move(job));
    });
    out = state_only("started");
    out["chat"] = job.chat;
    out["turn"] = job.index;
    return out;
}

// Sources are checked first, so a turn whose memory was erased is already shown as forgotten.
// Gives null when the chats lock fails, the chat is no longer the open one or the index is past
// its end.
Json ChatService::chat_state(uint64_t chat, std::size_t index) {
    forget_removed_sources();
    std::vector<uint32_t> cited;
    std::vector<std::string> ids;
    Json out = Json::object();
    bool unavailable = false;
    {
        auto open = chats_.lock();
        if (!open || !**open || (**open)->id != chat || index >= (**open)->turns.size())
            return nullptr;
        const ChatTurn& turn = (**open)->turns[index];
        cited = core::cited_source_numbers(turn.answer, turn.sources.size());
        // Cited numbers count from 1: number 3 reads sources[2].
        for (uint32_t n : cited) ids.push_back(turn.sources[n - 1].memory_id);
        out["chat"] = chat;
        out["turn"] = index;
        out["phase"] = phase_name(turn.phase);
        out["question"] = turn.question;
        if (turn.search)
            out["search"] = *turn.search;
        else
            out["search"] = nullptr;
        out["text"] = turn.answer;
        out["cutShort"] = turn.cut_short;
        out["olderLeftOut"] = turn.older_left_out;
        out["forgotten"] = turn.forgotten;
        // A cancelled turn gets no code even if the server had not started.
        unavailable = turn.phase == Phase::Failed && turn.unavailable;
    }
    out["sources"] = sources_json(cited, ids);
    if (unavailable) out["code"] = "unavailable";
    return out;
}

// One running turn refuses the whole request; otherwise cancelled, failed and forgotten turns are
// left out. Phases Done, Cancelled, Done give 2 copies.
std::optional<std::vector<FinishedAnswer>> ChatService::open_chat_turns(uint64_t chat) {
    auto open = chats_.lock();
    if (!open || !**open || (**open)->id != chat) return std::nullopt;
    std::vector<FinishedAnswer> out;
    for (const auto& turn : (**open)->turns) {
        if (is_running(turn.phase)) return std::nullopt;
        if (turn.phase != Phase::Done || turn.forgotten) continue;
        FinishedAnswer& copy = out.emplace_back();
        copy.question = turn.question;
        copy.answer = turn.answer;
        copy.sources = turn.sources;
    }
    return out;
}

// Raises the flag and returns; the phase changes later, when the turn's thread sees the flag and
// ends.
void ChatService::chat_cancel() {
    auto open = chats_.lock();
    if (open && **open && (**open)->cancel_flag) (**open)->cancel_flag->store(true);
}

Json ChatService::chat_list() {
    Json out = Json::array();
    auto access = state_.lock_library();
    if (!access || !**access) return out;
    auto listed = core::list_conversations(***access);
    if (!listed) return out;
    for (const auto& c : *listed) {
        Json element = Json::object();
        element["id"] = c.id;
        element["title"] = c.title;
        element["updatedAt"] = c.updated_at;
        out.push_back(std::move(element));
    }
    return out;
}

// Loads the kept chat under the library lock, releases it, then installs the chat under its own
// lock. A malformed or unknown id, or a failed read, gives null and leaves the open chat in place.
Json ChatService::chat_open(const std::string& given) {
    if (!is_uuid_any_case(given)) return nullptr;
    const std::string id = lower_id(given);
    std::optional<core::StoredConversation> stored;
    bool keep = false;
    {
        auto access = state_.lock_library();
        if (!access || !**access) return nullptr;
        auto loaded = core::load_conversation(***access, id);
        if (!loaded || !*loaded) return nullptr;
        auto enabled = core::keep_chats_enabled(***access);
        if (!enabled) return nullptr;
        keep = *enabled;
        stored = std::move(**loaded);
    }
    OpenChat chat;
    chat.scope = parse_scope(stored->scope, stored->match_case);
    for (auto& s : stored->turns) {
        ChatTurn turn;
        turn.question = std::move(s.question);
        turn.answer = std::move(s.answer);
        turn.sources = std::move(s.sources);
        turn.search = std::move(s.search);
        turn.cut_short = s.cut_short;
        turn.older_left_out = s.older_left_out;
        turn.forgotten = s.forgotten;
        // keep_turn stores a turn once it is Done, so a loaded one gets that phase.
        turn.phase = Phase::Done;
        chat.turns.push_back(std::move(turn));
    }
    const std::size_t turns = chat.turns.size();
    chat.kept_id = id;
    chat.cancel_flag = inference::chat::new_cancel_flag();
    chat.read_only = !keep;
    const uint64_t chat_id = install_chat(std::move(chat));
    if (chat_id == 0) return nullptr;
    Json out = Json::object();
    out["chat"] = chat_id;
    out["turns"] = turns;
    out["title"] = stored->title;
    out["readOnly"] = !keep;
    return out;
}

}  // namespace fennu::desktop::chat
