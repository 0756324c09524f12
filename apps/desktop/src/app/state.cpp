/*
 * Hands out the library under its lock and passes a notice and a settings request to whoever takes
 * them first. A failed lock leads to a single call of the observer.
 */
#include "app/state.hpp"

namespace fennu::desktop::app {

AppState::AppState(std::optional<core::Library> library,
                   std::optional<core::LibraryError> open_error,
                   std::optional<std::filesystem::path> library_folder)
    : library_(std::move(library)),
      open_error_(std::move(open_error)),
      library_folder_(std::move(library_folder)) {
    // Reads the member, because the parameter was moved from above.
    if (library_folder_) models_folder_ = *library_folder_ / "models";
}

std::expected<AppState::LibraryAccess, base::Poisoned> AppState::lock_library() {
    auto guard = library_.lock();
    if (!guard) {
        std::function<void()> tell;
        {
            std::lock_guard lock(poisoned_mutex_);
            tell = tell_poisoned_;
        }
        // Called on a copy with the mutex released, so the observer may itself call
        // on_library_poisoned. With no observer set the flag stays false, and a later failure can
        // still be told.
        if (tell && !poisoned_told_.exchange(true)) tell();
        return std::unexpected(guard.error());
    }
    return LibraryAccess(std::move(*guard));
}

void AppState::on_library_poisoned(std::function<void()> tell) {
    std::lock_guard lock(poisoned_mutex_);
    tell_poisoned_ = std::move(tell);
}

void AppState::set_notice(std::string_view key) {
    // Stores a view, so the text behind the key must outlive it, as the notice constants do.
    if (auto slot = notice_.lock()) **slot = key;
}

std::optional<std::string_view> AppState::take_notice() {
    auto slot = notice_.lock();
    if (!slot) return std::nullopt;
    // Reads and clears under one lock, so two takers cannot both get the same notice.
    return std::exchange(**slot, std::nullopt);
}

void AppState::request_search_settings() {
    search_settings_requested_.store(true, std::memory_order_release);
}

bool AppState::take_search_settings_request() {
    return search_settings_requested_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace fennu::desktop::app
