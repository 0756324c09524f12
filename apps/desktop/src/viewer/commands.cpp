/*
 * Registers five commands that share one Viewer: viewing and exporting pass on the Json it builds,
 * while opening, showing and previewing wrap its bare state word in an object with a single state
 * field.
 */
#include "viewer/commands.hpp"

namespace fennu::desktop::viewer {

namespace {

Json state_reply(std::string_view state) {
    Json out;
    out["state"] = state;
    return out;
}

}  // namespace

void register_viewer_commands(bridge::CommandRegistry& registry, app::AppContext& app) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    if (!app.viewer) app.viewer = std::make_shared<Viewer>(*app.state, ViewerSeams{});
    // The bodies capture this shared_ptr by value, so the Viewer lives as long as they do, even if
    // app.viewer is later replaced.
    auto viewer = app.viewer;

    registry.add<Command::memory_view>(
        [viewer](const Caller&, args::MemoryView a) -> Reply { return viewer->memory_view(a.id); });
    registry.add<Command::export_memory>([viewer](const Caller&, args::ExportMemory a) -> Reply {
        return viewer->export_memory(a.id);
    });
    registry.add<Command::open_original>([viewer](const Caller&, args::OpenOriginal a) -> Reply {
        return state_reply(viewer->open_original(a.id));
    });
    registry.add<Command::show_original>([viewer](const Caller&, args::ShowOriginal a) -> Reply {
        return state_reply(viewer->show_original(a.id));
    });
    registry.add<Command::quick_look>([viewer](const Caller&, args::QuickLook a) -> Reply {
        return state_reply(viewer->quick_look(a.id));
    });
}

}  // namespace fennu::desktop::viewer
