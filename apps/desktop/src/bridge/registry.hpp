#pragma once
// The command bodies. Each feature folder registers its own at set-up; a command without a body
// fails with a text that names it, so the unbuilt ones are visible rather than silent.

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_args.hpp"
#include "bridge/command_table.hpp"
#include "bridge/reply.hpp"

namespace fennu::desktop::bridge {

// Who made the call; the label comes from the window that received it, never from the page.
struct Caller {
    Window window;
};

class CommandRegistry {
  public:
    template <Command C>
    using Body = std::function<Reply(const Caller&, ArgsOf<C>)>;

    // A decoded call, ready to run where its call kind says.
    using Job = std::move_only_function<Reply(const Caller&)>;

    // Registers the body of command C, once. A body runs on the thread of its call kind, several
    // calls at once on the pools, so it must be safe to call concurrently.
    template <Command C>
    void add(Body<C> body);

    bool built(Command command) const;

    // The commands that have no body yet, in table order.
    std::vector<std::string_view> unbuilt() const;

    // Decodes the call's arguments for the command's body: the job to run, or the failure text
    // that answers the call.
    std::expected<Job, std::string> prepare(Command command, const nlohmann::json& args) const;

  private:
    using Arm = std::function<std::expected<Job, std::string>(const nlohmann::json&)>;
    std::array<Arm, kCommandCount> arms_;
};

template <Command C>
void CommandRegistry::add(Body<C> body) {
    Arm& arm = arms_[static_cast<std::size_t>(C)];
    if (arm)
        throw std::logic_error("command " + std::string(command_info(C).name) +
                               " registered twice");
    auto shared = std::make_shared<const Body<C>>(std::move(body));
    arm = [shared](const nlohmann::json& raw) -> std::expected<Job, std::string> {
        auto args = ArgsOf<C>::decode(raw);
        if (!args) return std::unexpected(std::move(args.error()));
        return Job([shared, args = std::move(*args)](const Caller& caller) mutable {
            return (*shared)(caller, std::move(args));
        });
    };
}

}  // namespace fennu::desktop::bridge
