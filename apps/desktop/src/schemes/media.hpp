#pragma once
// fennu-media: one slice of at most 2 MiB of a recording, from its encrypted copy or from the
// user's own file through its bookmark, for the page's media elements.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "fennu/core/stored_file.hpp"
#include "schemes/request.hpp"

namespace fennu::desktop::schemes {

inline constexpr uint64_t kMediaSlice = 2'097'152;

// A recording opened for playback: it needs no lock to be read.
struct Recording {
    core::StoredFile file;
    std::string mime_type;  // fit to stand in a header
    std::optional<int64_t> duration_ms;
};

// Opens the recording of a memory, or the status that refuses it (404 for anything that is not
// there to play, 500 for a failure, 503 with no library). The library lock is held only to read
// the row and open an encrypted copy; a bookmarked original is opened after it is released, so a
// slow or hung mount stalls nobody else.
std::expected<Recording, int> open_recording(app::AppState& state, std::string_view id);

// On a scheme thread: the library lock is held only to read the row and open the source.
Response serve_media(app::AppState& state, const Request& request);

}  // namespace fennu::desktop::schemes
