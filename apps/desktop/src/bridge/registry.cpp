/*
 * Looks up command bodies in an array indexed by the command's numeric value, where an empty slot
 * means no body was registered.
 */
#include "bridge/registry.hpp"

namespace fennu::desktop::bridge {

bool CommandRegistry::built(Command command) const {
    return static_cast<bool>(arms_[static_cast<std::size_t>(command)]);
}

std::vector<std::string_view> CommandRegistry::unbuilt() const {
    std::vector<std::string_view> out;
    for (const CommandInfo& info : command_table())
        if (!built(info.id)) out.push_back(info.name);
    return out;
}

std::expected<CommandRegistry::Job, std::string> CommandRegistry::prepare(
    Command command, const nlohmann::json& args) const {
    const Arm& arm = arms_[static_cast<std::size_t>(command)];
    if (!arm)
        return std::unexpected("command " + std::string(command_info(command).name) +
                               " is not built yet");
    // This only decodes; the body runs later, when the returned job is called, and not at all if
    // decoding fails.
    return arm(args);
}

}  // namespace fennu::desktop::bridge
