#pragma once
// The command that hands the main window the address a recording streams from.

#include "bridge/registry.hpp"
#include "schemes/media_stream.hpp"

namespace fennu::desktop::schemes {

// `streams` (none when the stream could not start) must outlive the registry's bodies.
void register_media_commands(bridge::CommandRegistry& registry, const MediaStreams* streams);

}  // namespace fennu::desktop::schemes
