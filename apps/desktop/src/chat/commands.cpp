/*
 * Connects the chat service to the running application and to the page's commands. The first
 * function turns application parts into the callbacks the service needs; the second builds the one
 * shared service from such callbacks, publishes it in the application context and registers a
 * handler per command. Handlers unpack their arguments and pass them on, and those whose method
 * returns nothing reply null. Every handler holds a shared_ptr to the service, so it lives as long
 * as the registry keeps them.
 */
#include "chat/commands.hpp"

namespace fennu::desktop::chat {

// The search handle is copied into its callback, but the application and the runtime are captured
// by reference, so both must outlive the seams.
ChatSeams application_seams(app::AppContext& app, runtime::Runtime& runtime) {
    ChatSeams seams;
    seams.embedding_status = [search = app.search] {
        return search ? search->status() : inference::EmbeddingStatus{};
    };
    seams.start_thread = [&runtime](std::string name, std::function<void()> work) {
        // The worker's stop token is ignored; an answer job ends early through its own cancel flag
        // instead.
        runtime.start_worker(std::move(name),
                             [work = std::move(work)](std::stop_token) { work(); });
    };
    seams.confirm = [&app](const bridge::Confirm& texts) {
        // Without a user interface the reply is false, so nothing counts as confirmed.
        return app.ui != nullptr && app.ui->confirm(texts);
    };
    return seams;
}

void register_chat_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                            ChatSeams seams) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    // Must be made as a shared_ptr, because ask() calls shared_from_this() to keep the service
    // alive for its thread.
    auto chats = std::make_shared<ChatService>(*app.state, app.answer_model, std::move(seams));
    app.chats = chats;

    registry.add<Command::ask>(
        [chats](const Caller&, args::Ask a) -> Reply { return chats->ask(a); });
    registry.add<Command::answer_state>(
        [chats](const Caller&, args::AnswerState a) -> Reply { return chats->answer_state(a.id); });
    registry.add<Command::cancel_answer>([chats](const Caller&, args::CancelAnswer) -> Reply {
        chats->cancel_answer();
        return nullptr;
    });
    registry.add<Command::chat_send>(
        [chats](const Caller&, args::ChatSend a) -> Reply { return chats->chat_send(a); });
    registry.add<Command::chat_state>([chats](const Caller&, args::ChatState a) -> Reply {
        return chats->chat_state(a.chat, a.turn);
    });
    registry.add<Command::chat_cancel>([chats](const Caller&, args::ChatCancel) -> Reply {
        chats->chat_cancel();
        return nullptr;
    });
    registry.add<Command::chat_clear>([chats](const Caller&, args::ChatClear) -> Reply {
        chats->clear();
        return nullptr;
    });
    registry.add<Command::chat_list>(
        [chats](const Caller&, args::ChatList) -> Reply { return chats->chat_list(); });
    registry.add<Command::chat_open>(
        [chats](const Caller&, args::ChatOpen a) -> Reply { return chats->chat_open(a.id); });
    registry.add<Command::chats_setting>(
        [chats](const Caller&, args::ChatsSetting) -> Reply { return chats->chats_setting(); });
    registry.add<Command::set_keep_chats>([chats](const Caller&, args::SetKeepChats a) -> Reply {
        return chats->set_keep_chats(a.on, a.confirm);
    });
    registry.add<Command::chat_delete>([chats](const Caller&, args::ChatDelete a) -> Reply {
        return chats->chat_delete(a.id, a.confirm);
    });
    registry.add<Command::chat_delete_all>([chats](const Caller&, args::ChatDeleteAll a) -> Reply {
        return chats->chat_delete_all(a.confirm);
    });
}

}  // namespace fennu::desktop::chat
