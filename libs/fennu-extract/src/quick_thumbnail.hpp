#pragma once
// Thumbnails of everyday still pictures straight through their codec libraries, for a helper
// start that loads a handful of libraries instead of the whole picture and document stack.

#include <optional>
#include <string>
#include <string_view>

namespace fennu::extract {

// A JPEG whose longest side is at most `longest` (never enlarged), upright, transparency on
// white; JPEG is decoded already shrunk, WebP scaled while decoded, HEIF from its stored
// thumbnail when that is large enough. Nothing for pictures this path leaves to the full helper:
// other formats, CMYK, animation, orientation outside JPEG and HEIF, damaged data or a header over
// `max_pixels`, so that their outcome stays the full helper's.
std::optional<std::string> quick_thumbnail(std::string_view bytes, int longest, double max_pixels);

// A JPEG, PNG or WebP that carries no orientation to apply: what a reader that ignores EXIF
// shows upright.
bool seen_as_stored(std::string_view bytes);

}  // namespace fennu::extract
