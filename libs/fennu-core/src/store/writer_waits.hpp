#pragma once
// How the library's own connection waits for other connections, and the checkpoint that empties
// the write-ahead log once something was deleted.

#include <chrono>

#include "fennu/core/error.hpp"

struct sqlite3;

namespace fennu::base {
class Env;
}

namespace fennu::core {

class Library;
class Readers;

// Holds new searches back, waits up to `drain` (on `env`'s clock) for those reading to end and,
// when they did, lets the log start over (a truncating checkpoint of `schema`, waiting
// `lock_wait_ms` for SQLite's locks); then lets searches in again. SQLite's answer, SQLITE_BUSY
// when a read outlasted the wait.
int truncate_log_with_reads_held(Readers& readers, sqlite3* db, const char* schema,
                                 std::chrono::milliseconds drain, int lock_wait_ms, base::Env& env);

// How long the library's connection waits for a lock another connection holds for a moment (a
// search's connection reading the log's index again after the writer changed it) before a write
// fails as "database is locked".
inline constexpr int kWriterBusyTimeoutMs = 10000;

// After a deletion: copies the whole log into the database file and empties it once the searches
// reading have ended, new reads held back meanwhile. A search that outlasts a short wait leaves
// it to the reader pool, which empties the log as soon as the last search begun before has ended:
// the library's lock is never held long for it. Fails only on an error other than a read.
[[nodiscard]] Result<void> checkpoint_wal(Library& library);

}  // namespace fennu::core
