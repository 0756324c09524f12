/*
 * Binds the four library export commands to one shared LibraryExport: the start command hands it
 * to the export's worker, while the state, cancel and show commands read or flag that same object.
 */
#include "export/commands.hpp"

namespace fennu::desktop::exports {

void register_export_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                              ExportSeams seams) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    if (!app.library_export) app.library_export = std::make_shared<LibraryExport>();
    auto exporting = app.library_export;
    auto shared_seams = std::make_shared<ExportSeams>(std::move(seams));
    app::AppState& state = *app.state;

    registry.add<Command::export_library>(
        [&state, exporting, shared_seams](const Caller&, args::ExportLibrary a) -> Reply {
            return start_json(export_library(state, exporting, *shared_seams, a.confirm, a.names));
        });
    registry.add<Command::export_state>([exporting](const Caller&, args::ExportState) -> Reply {
        return status_json(exporting->current());
    });
    registry.add<Command::cancel_export>([exporting](const Caller&, args::CancelExport) -> Reply {
        // Only raises the flag: run_library_export looks at it before opening each row, so the
        // state stays "running" until the worker has ended and set the final status.
        exporting->cancel_requested.store(true);
        return nullptr;
    });
    registry.add<Command::show_export>(
        [exporting, shared_seams](const Caller&, args::ShowExport) -> Reply {
            return show_export(*exporting, shared_seams->files.get());
        });
}

}  // namespace fennu::desktop::exports
