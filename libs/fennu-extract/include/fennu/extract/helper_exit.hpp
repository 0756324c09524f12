#pragma once
// The exit statuses of fennu-extract: the only way a run reports its outcome.

namespace fennu::extract {

enum class HelperExit : int {
    Ok = 0,
    // Any other failure, including a document that is not of its kind.
    Failed = 2,
    // Only a media container that is not recognised.
    Unreadable = 3,
    // Input over the mode's cap, or a document that expands beyond a limit.
    TooLarge = 4,
    // A work copy had no room on its disk (refused before its first byte when its size was
    // known): the input is not to blame.
    NoRoom = 5,
    // Unrecognised mode, wrong argument count, or a work directory that is not a directory.
    Usage = 64,
};

}  // namespace fennu::extract
