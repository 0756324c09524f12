#pragma once
// Voice notes the disk had no room for: each stays in the folder it was recorded in, its title
// written beside the audio, until it is stored; the folder outlives a restart.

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

// The first pause after a save that failed for a passing reason; each further failure doubles
// it, up to the longest.
inline constexpr std::chrono::seconds kKeptNoteFirstPause{60};
inline constexpr std::chrono::seconds kKeptNoteLongestPause{3600};

struct KeptNote {
    std::filesystem::path folder;
    std::optional<std::string> title;
    // Saves that failed for a passing reason, and when the next may be tried.
    int failed_tries = 0;
    std::chrono::steady_clock::time_point next_try{};
};

class KeptNotes {
  public:
    // Holds the note and writes its title beside its audio, into the room reserved for it. Without
    // that room, and none on the disk, the note is still held for as long as the application
    // runs: false then.
    bool keep(const std::filesystem::path& folder, const std::optional<std::string>& title);
    // Holds the notes an earlier run kept in `group` (the voice work folders).
    void adopt(const std::filesystem::path& group);
    std::vector<KeptNote> list();
    // The notes whose next try has come.
    std::vector<KeptNote> due(std::chrono::steady_clock::time_point now);
    // Puts the note's next try off after a save that failed for a passing reason; the note as it
    // now stands.
    KeptNote put_off(const std::filesystem::path& folder,
                     std::chrono::steady_clock::time_point now);
    bool empty();
    // Lets the note go and removes its folder.
    void forget(const std::filesystem::path& folder);

  private:
    void hold(KeptNote note);

    std::mutex mutex_;
    std::vector<KeptNote> notes_;
};

}  // namespace fennu::desktop::voice
