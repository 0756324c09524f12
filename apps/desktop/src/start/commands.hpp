#pragma once
// The bodies of the application's own commands: the status and notice commands and the model
// downloads.

#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/windows.hpp"
#include "bridge/inline_commands.hpp"
#include "bridge/registry.hpp"
#include "chat/chat.hpp"
#include "documents/documents.hpp"
#include "export/library_export.hpp"
#include "integration/integration.hpp"
#include "library/lifecycle.hpp"
#include "schemes/media_stream.hpp"
#include "search/search.hpp"

namespace fennu::desktop::app {

// "1.2.5+7" is shown as "1.2.5 (7)"; a version without a build after "+" is shown unchanged.
std::string display_version(std::string_view version);

// `app` must outlive the registry's bodies.
void register_app_commands(bridge::CommandRegistry& registry, AppContext& app);
void register_model_commands(bridge::CommandRegistry& registry, AppContext& app);

// What the command bodies reach beyond the application context; each must outlive the registry.
struct CommandServices {
    bridge::InlineServices& inline_services;
    Windows& windows;
    library::Seams library;
    search::SearchSeams search;
    chat::ChatSeams chat;
    // The desktop's shortcuts, menus and privacy mode; none leaves their commands unbuilt.
    integration::Integration* integration = nullptr;
    exports::ExportSeams exports = {};
    documents::DocumentSeams documents = {};
    // Where the main window's player streams recordings from; none when it could not start.
    const schemes::MediaStreams* media_streams = nullptr;
};

// Every built feature's command bodies, in one list that set-up and the command-table test share,
// so what the test calls unbuilt is what the application lacks.
void register_commands(bridge::CommandRegistry& registry, AppContext& app,
                       CommandServices services);

}  // namespace fennu::desktop::app
