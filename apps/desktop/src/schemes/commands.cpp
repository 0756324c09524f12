/*
 * Registers the command that turns a memory id into a streaming address.
 */
#include "schemes/commands.hpp"

namespace fennu::desktop::schemes {

void register_media_commands(bridge::CommandRegistry& registry, const MediaStreams* streams) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    registry.add<Command::media_address>(
        [streams](const Caller&, bridge::args::MediaAddress a) -> Reply {
            // The reply is null, not an error, both here and for an id that address_of turns down.
            if (!streams) return nullptr;
            auto address = streams->address_of(a.id);
            if (!address) return nullptr;
            return *address;
        });
}

}  // namespace fennu::desktop::schemes
