#pragma once
// Registers the answer and chat commands.

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "chat/chat.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::chat {

// The seams of the running application: its embedding server, runtime threads and dialogs.
ChatSeams application_seams(app::AppContext& app, runtime::Runtime& runtime);

// Makes the chat service (kept in `app.chats` for the other generations) and registers its
// commands; `app` must outlive the registry's bodies.
void register_chat_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                            ChatSeams seams);

}  // namespace fennu::desktop::chat
