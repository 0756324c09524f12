#pragma once
// How the library's own connection waits for other connections, and the checkpoint that empties
// the write-ahead log once something was deleted.

#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

// How long the library's connection waits for a lock another connection holds for a moment (a
// search's connection reading the log's index again after the writer changed it) before a write
// fails as "database is locked".
inline constexpr int kWriterBusyTimeoutMs = 10000;

// Copies the whole log into the database file and empties it once the searches reading have
// ended, new reads held back meanwhile; tries again while a read outlasts the wait. A log still
// read is an error, so that deleted text is never said to be gone while it is not.
[[nodiscard]] Result<void> checkpoint_wal(Library& library);

}  // namespace fennu::core
