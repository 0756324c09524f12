/*
 * Turns a body's outcome into text and delivers it through a callback whose presence marks the
 * call as still unanswered.
 */
#include "bridge/reply.hpp"

#include <utility>

#include "bridge/wiping_json.hpp"

namespace fennu::desktop::bridge {

Answer to_answer(const Reply& reply) {
    if (!reply) return std::unexpected(reply.error());
    return dump_wiping(*reply);
}

Responder::Responder(std::string_view command, Callback callback)
    : command_(command), callback_(std::move(callback)) {}

// A moved-from optional would stay engaged, and the old responder's destructor would then answer
// too; exchange empties it.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)),
      callback_(std::exchange(other.callback_, std::nullopt)) {}

Responder::~Responder() {
    try {
        answer(std::unexpected("command " + command_ + " ended without an answer"));
    } catch (...) {
        // A destructor must not throw; the window has gone with its callback.
    }
}

void Responder::answer(Answer answer) {
    if (!callback_) return;
    // The callback is taken out and cleared before it runs, so a nested call to answer finds
    // nothing to call.
    Callback callback = std::move(*callback_);
    callback_.reset();
    callback(std::move(answer));
}

}  // namespace fennu::desktop::bridge
