#pragma once
// What the bridge's own commands reach: the windows, the download table and AppState.

#include "app/context.hpp"
#include "app/windows.hpp"
#include "bridge/inline_commands.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

class AppInlineServices final : public bridge::InlineServices {
  public:
    // All three must outlive the registry's bodies.
    AppInlineServices(AppContext& app, runtime::Runtime& runtime, Windows& windows)
        : app_(app), runtime_(runtime), windows_(windows) {}

    std::expected<void, std::string> set_zoom(bridge::Window window, double factor) override;
    bool quick_look_showing() override;
    void close_quick_look_panel() override;
    void hide_quick_search() override;
    void cancel_model_download(std::string_view feature) override;
    void open_original_in_background(std::string id) override;
    void request_search_settings() override;
    void show_main_window() override;

  private:
    AppContext& app_;
    runtime::Runtime& runtime_;
    Windows& windows_;
};

}  // namespace fennu::desktop::app
