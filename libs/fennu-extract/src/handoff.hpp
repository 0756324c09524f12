#pragma once
// The small executables in front of the full helper: they do the everyday picture jobs with few
// libraries and turn themselves into the full helper for everything else. Same process, same
// descriptors, same limits: the application's spawn guard sees one helper.

#include <optional>
#include <string>
#include <string_view>

#include "fennu/extract/helper_exit.hpp"

namespace fennu::extract {

// Standard input to its end, up to the picture modes' cap of 64 MiB; the run's exit status when
// it cannot be read or is over the cap.
std::optional<HelperExit> read_picture_input(std::string& data);

// Writes all of `bytes`, retrying short and interrupted writes.
bool write_everything(int fd, std::string_view bytes);

// The executable `name` beside this one's real file (links resolved), never from the
// environment or the command line; empty when unknown.
std::string beside_self(std::string_view name);

// Input already read becomes standard input again, in memory, for the next executable.
bool hand_back_input(std::string_view input);

// Turns this process into the executable `name` beside it with the same arguments; returns
// only when that fails.
void become(std::string_view name, char** argv);

}  // namespace fennu::extract
