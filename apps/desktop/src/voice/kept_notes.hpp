#pragma once
// Voice notes not yet saved (no room, the library closed, a save that failed for a passing
// reason): each stays in the folder it was recorded in, its title and its library written beside
// the audio, until it is stored into that library or the user discards it; the folder outlives a
// restart.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fennu::desktop::voice {

// Takes the room of a title in a voice note's new folder, before its recording can fill the
// disk: a note kept because the disk is full can then still be told by its title after a
// restart.
void reserve_title_room(const std::filesystem::path& folder);

// The file beside a voice note's audio that names the library it belongs to.
inline constexpr std::string_view kKeptNoteLibrary = "kept-library.txt";
// Names the note's library beside its audio, durably; false when that could not be written.
bool mark_library(const std::filesystem::path& folder, std::string_view library);

// The first pause after a save that failed for a passing reason; each further failure doubles
// it, up to the longest. A day after the first failure the tries stop until the next start.
inline constexpr std::chrono::seconds kKeptNoteFirstPause{60};
inline constexpr std::chrono::seconds kKeptNoteLongestPause{4 * 3600};
inline constexpr std::chrono::hours kKeptNoteTriesFor{24};

struct KeptNote {
    std::filesystem::path folder;
    std::optional<std::string> title;
    // The library it belongs to; none for a note kept by a version that did not mark it, which
    // goes into the library open when it is tried.
    std::optional<std::string> library;
    // Saves that failed for a passing reason: since when, and when the next may be tried.
    int failed_tries = 0;
    std::chrono::steady_clock::time_point first_failure{};
    std::chrono::steady_clock::time_point next_try{};
    // A day of failures: not tried again in this run.
    bool stopped = false;
    // It belongs to another library than the open one: a run never changes libraries, so it is
    // not tried again in this run.
    bool elsewhere = false;
};

enum class Discarded : uint8_t { Yes, NotFound, Saving };

class KeptNotes {
  public:
    // Holds the note and writes its title beside its audio, into the room reserved for it. Without
    // that room, and none on the disk, the note is still held for as long as the application
    // runs: false then.
    bool keep(const std::filesystem::path& folder, const std::optional<std::string>& title,
              const std::optional<std::string>& library);
    // Holds the notes an earlier run kept in `group` (the voice work folders).
    void adopt(const std::filesystem::path& group);
    std::vector<KeptNote> list();
    // The notes whose next try has come, but for those stopped or waiting for another library.
    std::vector<KeptNote> due(std::chrono::steady_clock::time_point now);
    // Puts the note's next try off after a save that failed for a passing reason, or stops its
    // tries a day after the first failure; the note as it now stands.
    KeptNote put_off(const std::filesystem::path& folder,
                     std::chrono::steady_clock::time_point now);
    // The note waits for its own library, which is not the open one.
    void wait_elsewhere(const std::filesystem::path& folder);
    bool empty();
    // Lets the note go and removes its folder.
    void forget(const std::filesystem::path& folder);

    // A save of the note begins, unless it was discarded meanwhile; until it ends, the note cannot
    // be discarded.
    bool begin_saving(const std::filesystem::path& folder);
    void end_saving();
    // The user's discard of the note in the folder named `name`: it is let go and its folder
    // removed, unless it is being saved right now.
    Discarded discard(std::string_view name);

  private:
    void hold(KeptNote note);

    std::mutex mutex_;
    std::vector<KeptNote> notes_;
    std::optional<std::filesystem::path> saving_;
};

}  // namespace fennu::desktop::voice
