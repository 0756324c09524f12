/*
 * Takes a page's call through permission, decoding and execution to a single answer. dispatch_text
 * turns message text into JSON for dispatch, which checks the window and the command, then handle
 * decodes the arguments before the runner gets the job. The Responder moves along this path, so an
 * early return answers through it and a queued task owns it.
 */
#include "bridge/dispatcher.hpp"

#include <exception>
#include <string>
#include <utility>

#include "bridge/wiping_json.hpp"
#include "fennu/base/panic.hpp"
#include "fennu/base/secret.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::bridge {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::bridge";

Answer run_job(std::string_view name, CommandRegistry::Job& job, const Caller& caller) {
    try {
        Reply reply = job(caller);
        Answer answer = to_answer(reply);
        // The answer already holds its own text of the value, so the value's strings can be wiped;
        // a failure has no JSON to wipe.
        if (reply) wipe_texts(*reply);
        return answer;
    } catch (...) {
        // What was thrown may carry what the body was working on; only the name is logged.
        log::error(kLogTarget, "command failed", {{"command", std::string(name)}});
        base::report_failure(std::current_exception());
    }
    return std::unexpected("command " + std::string(name) + " failed");
}

}  // namespace

void Dispatcher::dispatch(std::string_view label, std::string_view name, const nlohmann::json& args,
                          Responder::Callback respond) const {
    Responder responder(name, std::move(respond));
    const auto window = window_from_label(label);
    const auto command = find_command(name);
    // Evaluated left to right, so neither optional is read while empty. An unknown label, an
    // unknown name and a forbidden pair get the same refusal.
    if (!window || !command || !command_info(*command).windows.contains(*window)) {
        responder.answer(std::unexpected("Command " + std::string(name) + " not allowed by ACL"));
        return;
    }
    handle(Caller{*window}, name, args, std::move(responder));
}

void Dispatcher::dispatch_text(std::string_view label, std::string_view name, std::string& payload,
                               bool payload_is_text, Responder::Callback respond) const {
    nlohmann::json args = payload_is_text ? parse_wiping(payload) : nlohmann::json::object();
    base::wipe_text(payload);
    if (args.is_discarded()) args = nlohmann::json();
    dispatch(label, name, args, std::move(respond));
    // Decoding is over once dispatch returns, but the job may still be queued, so it must own its
    // arguments rather than point into these.
    wipe_texts(args);
}

void Dispatcher::handle(const Caller& caller, std::string_view name, const nlohmann::json& args,
                        Responder responder) const {
    const auto command = find_command(name);
    if (!command) {
        responder.answer(std::unexpected("Command " + std::string(name) + " not found"));
        return;
    }
    auto job = registry_.prepare(*command, args);
    if (!job) {
        responder.answer(std::unexpected(std::move(job.error())));
        return;
    }
    const CommandInfo& info = command_info(*command);
    // The name is taken from the command table because the caller's view may be gone when the task
    // runs.
    runner_.run(info.call,
                [job = std::move(*job), caller, responder = std::move(responder),
                 name = info.name]() mutable { responder.answer(run_job(name, job, caller)); });
}

}  // namespace fennu::desktop::bridge
