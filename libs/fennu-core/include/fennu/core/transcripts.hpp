#pragma once
// What the library offers around transcripts: their job rows, deleting a transcribed recording's
// audio, and finding where in a transcript passage the searched words are said.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "fennu/base/clock.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/transcript_marks.hpp"

namespace fennu::core {

class Library;

inline constexpr std::string_view kDeleteAudioKey = "speech.delete_audio";

[[nodiscard]] Result<void> insert_transcribe_job(Library& library, std::string_view memory_id,
                                                 std::string_view state,
                                                 std::optional<std::string_view> last_error,
                                                 const base::Clock& clock = base::system_clock());

// True only when the setting reads exactly "1".
[[nodiscard]] Result<bool> delete_audio_enabled(Library& library);

// Removes the encrypted copy of a transcribed audio memory or voice note, or of a video whose
// frame text and scenes were completed too; the memory keeps its passages and its bookmark. Does
// nothing for other videos, for memories without a copy, and for a memory that a watched folder
// keeping private copies holds: that folder's setting wins.
[[nodiscard]] Result<void> delete_transcribed_recording(Library& library,
                                                        std::string_view memory_id);

// With audio deletion on and a transcript passage stored, deletes the recording's copy as above.
// Called after each piece of a recording's indexing work commits.
[[nodiscard]] Result<void> delete_recording_when_done(Library& library, std::string_view memory_id);

// The file of an assets row inside the assets folder; AssetCorrupt for any relative path that
// could name something else.
[[nodiscard]] Result<std::filesystem::path> resolve_asset_path(
    const std::filesystem::path& assets_folder, std::string_view relative_path);

}  // namespace fennu::core
