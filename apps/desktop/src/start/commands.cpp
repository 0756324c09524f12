#include "start/commands.hpp"

#include "chat/commands.hpp"
#include "documents/commands.hpp"
#include "export/commands.hpp"
#include "import/commands.hpp"
#include "recovery/commands.hpp"
#include "schemes/commands.hpp"
#include "search/commands.hpp"
#include "start/crash_commands.hpp"
#include "start/setup.hpp"
#include "viewer/commands.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::app {

std::string display_version(std::string_view version) {
    const auto plus = version.find('+');
    if (plus == std::string_view::npos || plus + 1 == version.size()) return std::string(version);
    return std::string(version.substr(0, plus)) + " (" + std::string(version.substr(plus + 1)) +
           ")";
}

void register_app_commands(bridge::CommandRegistry& registry, AppContext& app) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;

    registry.add<Command::take_notice>([&app](const Caller&, args::TakeNotice) -> Reply {
        if (auto key = app.state->take_notice()) return nlohmann::ordered_json(*key);
        return nullptr;
    });
    registry.add<Command::take_search_settings_request>(
        [&app](const Caller&, args::TakeSearchSettingsRequest) -> Reply {
            return app.state->take_search_settings_request();
        });
    registry.add<Command::about_info>([](const Caller&, args::AboutInfo) -> Reply {
        nlohmann::ordered_json info;
        info["name"] = kAppName;
        info["version"] = display_version(app_version());
        info["copyright"] = nullptr;  // this build carries no copyright line
        return info;
    });
}

void register_model_commands(bridge::CommandRegistry& registry, AppContext& app) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;

    registry.add<Command::download_models>([&app](const Caller&, args::DownloadModels a) -> Reply {
        models::download_models(app.downloads, a.feature);
        return nullptr;
    });
    registry.add<Command::model_status>([&app](const Caller&, args::ModelStatus a) -> Reply {
        return models::model_status(*app.downloads, a.feature);
    });
}

void register_commands(bridge::CommandRegistry& registry, AppContext& app,
                       CommandServices services) {
    bridge::register_inline_commands(registry, services.inline_services);
    register_app_commands(registry, app);
    register_model_commands(registry, app);
    register_crash_commands(registry, app, crash_reports());
    import::register_import_commands(registry, app);
    recovery::register_recovery_commands(registry, app, services.windows);
    chat::register_chat_commands(registry, app, std::move(services.chat));
    documents::register_document_commands(registry, app, std::move(services.documents));
    if (!services.library.forget_removed_sources)
        services.library.forget_removed_sources = [chats = app.chats] {
            chats->forget_removed_sources();
        };
    library::register_library_commands(registry, app, std::move(services.library));
    search::register_search_commands(registry, app, std::move(services.search));
    voice::register_voice_commands(registry, app);
    if (services.integration) services.integration->register_commands(registry);
    exports::register_export_commands(registry, app, std::move(services.exports));
    viewer::register_viewer_commands(registry, app);
    schemes::register_media_commands(registry, services.media_streams);
}

}  // namespace fennu::desktop::app
