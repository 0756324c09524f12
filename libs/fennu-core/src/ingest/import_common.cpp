/*
 * Checks a file before import and records whether the library holds its own copy of it. A path is
 * opened without following a final link and handed to regular_file, which reads the status from
 * the descriptor and returns both together, or an empty optional for what is no regular file;
 * other failures come back as errors. add_missing_copy ties a newly written asset and the
 * stored_copy flag to one transaction.
 */
#include "ingest/import_common.hpp"

#include <cerrno>

#include "fennu/core/document_import.hpp"
#include "fennu/core/library.hpp"
#include "store/transaction.hpp"

namespace fennu::core::import_common {

using base::IoError;

namespace fs = std::filesystem;

// Bytes outside A to Z, UTF-8 sequences included, pass through unchanged whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<std::optional<OpenedFile>> open_regular_file(base::Env& env, const fs::path& path) {
    auto fd = env.open_read_no_follow(path);
    if (!fd) {
        const int err = fd.error().os_error;
        // A final symbolic link (ELOOP) or a socket (ENXIO) is no file to import.
        if (err == ELOOP || err == ENXIO) return std::optional<OpenedFile>();
        return fail(IoError::from_errno(err));
    }
    return regular_file(env, std::move(*fd));
}

// Takes ownership: the descriptor closes on each path that does not return it inside OpenedFile.
Result<std::optional<OpenedFile>> regular_file(base::Env& env, base::UniqueFd file) {
    if (!file) return fail(IoError::from_errno(EBADF));
    auto status = env.fstat(file.get());
    if (!status) return fail(IoError::from_errno(status.error().os_error));
    if (status->type != base::FileStat::Type::Regular) return std::optional<OpenedFile>();
    return std::optional<OpenedFile>(OpenedFile{std::move(file), *status});
}

Result<void> mark_stored_copy(Library& library, std::string_view memory_id, bool stored) {
    auto stmt =
        library.conn().prepare_cached(stored ? "UPDATE memories SET stored_copy = 1 WHERE id = ?1"
                                             : "UPDATE memories SET stored_copy = 0 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

Result<void> add_missing_copy(Library& library, std::string_view memory_id,
                              const std::function<Result<PendingAssetFile>()>& write) {
    auto in_place = is_in_place(library, memory_id);
    if (!in_place) return fail(in_place.error());
    if (!*in_place) return {};

    // Opened before write(), so the rows it inserts commit together with the flag. keep() waits
    // for the commit; a failure before that leaves the file unkept.
    auto tx = Transaction::begin(library.conn());
    if (!tx) return fail(tx.error());
    auto pending = write();
    if (!pending) return fail(pending.error());
    if (auto r = mark_stored_copy(library, memory_id, true); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    pending->keep();
    return {};
}

std::optional<int64_t> modified_ms(const base::FileStat& status) {
    // Floored, as the seconds and nanoseconds of a stat are.
    int64_t seconds = status.modified_ns / 1'000'000'000;
    // Division truncates toward zero, so the rest can be negative: -1,500,000,000 ns gives -1 and
    // -500,000,000, which become -2 and 500,000,000.
    int64_t rest = status.modified_ns % 1'000'000'000;
    if (rest < 0) {
        seconds -= 1;
        rest += 1'000'000'000;
    }
    return modification_ms(seconds, rest);
}

}  // namespace fennu::core::import_common
