#pragma once
// The six windows of the application. PLACEHOLDER until the windows work lands: the interface
// is the agreed one; shell.cpp opens a bare window per label.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"
#include "bridge/dispatcher.hpp"

namespace fennu::desktop::windows {

struct ShellOptions {
    std::filesystem::path website_data;  // 0700 folder under the data folder
    bool automation = false;             // allow WebKitWebDriver to drive the views
};

// Lives on the main thread, after gtk_init; owns the six windows (made on first open).
class Shell {
  public:
    Shell(const bridge::Dispatcher& dispatcher, ShellOptions options);
    ~Shell();
    void open(bridge::Window window);  // create if needed, show and present
    void hide(bridge::Window window);
    bool is_visible(bridge::Window window) const;
    // A `fennu:command` event of a fixed kind to one window's page.
    void emit(bridge::Window window, std::string_view kind);
    void close_all();
    std::expected<void, std::string> set_zoom(bridge::Window window, double factor);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fennu::desktop::windows
