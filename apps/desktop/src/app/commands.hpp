#pragma once
// The bodies of the application's own commands: the status and notice commands and the model
// downloads.

#include <string>
#include <string_view>

#include "app/context.hpp"
#include "bridge/registry.hpp"

namespace fennu::desktop::app {

// "1.2.5+7" is shown as "1.2.5 (7)"; a version without a build after "+" is shown unchanged.
std::string display_version(std::string_view version);

// `app` must outlive the registry's bodies.
void register_app_commands(bridge::CommandRegistry& registry, AppContext& app);
void register_model_commands(bridge::CommandRegistry& registry, AppContext& app);

}  // namespace fennu::desktop::app
