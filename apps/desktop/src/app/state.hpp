#pragma once
// AppState: the open library behind the library lock, or why it could not be opened, and the two
// one-shot values the main window's page collects.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "fennu/base/poison.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/library.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

// The notice keys the page knows.
namespace notice {
inline constexpr std::string_view kCaptureFailed = "capture.failed";
inline constexpr std::string_view kCaptureNoAccess = "capture.noAccess";
inline constexpr std::string_view kVoiceNoAccess = "voice.noAccess";
inline constexpr std::string_view kNoteFailed = "note.failed";
inline constexpr std::string_view kNoteNoLibrary = "note.noLibrary";
inline constexpr std::string_view kOriginalGone = "original.gone";
inline constexpr std::string_view kOriginalOpenFailed = "original.openFailed";
inline constexpr std::string_view kOriginalNoRoom = "original.noRoom";
inline constexpr std::string_view kLibraryFailed = "library.failed";
inline constexpr std::string_view kDiskFull = "library.diskFull";
}  // namespace notice

class AppState {
  public:
    using LibrarySlot = base::PoisonableMutex<std::optional<core::Library>>;

    // The library lock, held: the library (none when closed) while this lives.
    class LibraryAccess {
      public:
        explicit LibraryAccess(LibrarySlot::Guard guard) : guard_(std::move(guard)) {}
        std::optional<core::Library>& operator*() { return *guard_; }
        std::optional<core::Library>* operator->() { return &*guard_; }

      private:
        LibrarySlot::Guard guard_;
        runtime::LibraryLockMark mark_;  // made after the guard, dropped before it
    };

    // Exactly one of `library` and `open_error` is given.
    AppState(std::optional<core::Library> library, std::optional<core::LibraryError> open_error,
             std::optional<std::filesystem::path> library_folder);

    // Takes the library lock; Poisoned when a holder failed, which users treat as unavailable.
    // The first Poisoned answer runs the observer given below.
    [[nodiscard]] std::expected<LibraryAccess, base::Poisoned> lock_library();
    // Who tells the user that the library stays unusable until the next start; none clears it.
    // Runs at most once per run, on the thread that found the lock poisoned, never holding it.
    void on_library_poisoned(std::function<void()> tell);

    // The slot itself, for the query-vector helpers that take the lock on their own.
    LibrarySlot& library_slot() { return library_; }

    const std::optional<core::LibraryError>& open_error() const { return open_error_; }
    const std::optional<std::filesystem::path>& library_folder() const { return library_folder_; }
    const std::optional<std::filesystem::path>& models_folder() const { return models_folder_; }

    // Replaces any pending notice (unless that lock is poisoned).
    void set_notice(std::string_view key);
    // The pending notice, leaving none; none also when that lock is poisoned.
    std::optional<std::string_view> take_notice();

    void request_search_settings();
    bool take_search_settings_request();

  private:
    LibrarySlot library_;
    std::optional<core::LibraryError> open_error_;
    std::optional<std::filesystem::path> library_folder_;
    std::optional<std::filesystem::path> models_folder_;
    base::PoisonableMutex<std::optional<std::string_view>> notice_;
    std::mutex poisoned_mutex_;
    std::function<void()> tell_poisoned_;  // under poisoned_mutex_
    std::atomic<bool> poisoned_told_{false};
    std::atomic<bool> search_settings_requested_{false};
};

}  // namespace fennu::desktop::app
