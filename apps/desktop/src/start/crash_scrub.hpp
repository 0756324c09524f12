#pragma once
// What a crash report may keep of an error: its message with quoted passages, paths, addresses,
// identifiers, long numbers and file names replaced, and of a source path only the part inside
// the repository.

#include <string>
#include <string_view>

namespace fennu::desktop::app {

inline constexpr std::size_t kScrubbedMessageMax = 300;  // characters

// Every quoted passage ("...", '...', `...`, ‘...’, “...”) becomes "‹text›"; one left open runs
// to the end.
std::string scrub_passages(std::string_view message);

// One word: "‹path›", "‹email›", "‹id›", "‹number›", "‹file›", or the word as it was.
std::string scrub_word(std::string_view word);

// Passages, then each white-space separated word, joined by single blanks; over 300 characters
// it is cut and ends with "…".
std::string scrub_message(std::string_view message);

// The source file of a failure as a report shows it: from "libs/" or "apps/" on, from "c++/" for
// the standard library, the package path for a package's sources, else the file name alone.
std::string report_filename(std::string_view path);

}  // namespace fennu::desktop::app
