#pragma once
// The one road from a window's page to a command body: the window's permission, then the
// command by its exact name, then its arguments, then the body where its call kind says.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"
#include "bridge/reply.hpp"
#include "bridge/runner.hpp"

namespace fennu::desktop::bridge {

class Dispatcher {
  public:
    Dispatcher(const CommandRegistry& registry, Runner& runner)
        : registry_(registry), runner_(runner) {}

    // One call from the page of the window labelled `label`. A command that window may not call,
    // or a name that is no command, is refused with "Command {} not allowed by ACL"; otherwise
    // the call is handled. `respond` is called exactly once.
    void dispatch(std::string_view label, std::string_view name, const nlohmann::json& args,
                  Responder::Callback respond) const;
    // A call as the page's message carries it: the arguments as JSON text (none when
    // `payload_is_text` is false; text that is no JSON reads as null). The text, and every text
    // of the arguments read from it, is wiped before it is freed: it may be a passphrase.
    void dispatch_text(std::string_view label, std::string_view name, std::string& payload,
                       bool payload_is_text, Responder::Callback respond) const;

    // The command handler, for a call that passed the permission check: "Command {} not found"
    // for a name that is no command, the failure text of a decoding error, or else the body's
    // reply from the thread of its call kind. A body that throws answers
    // "command {} failed".
    void handle(const Caller& caller, std::string_view name, const nlohmann::json& args,
                Responder responder) const;

  private:
    const CommandRegistry& registry_;
    Runner& runner_;
};

}  // namespace fennu::desktop::bridge
