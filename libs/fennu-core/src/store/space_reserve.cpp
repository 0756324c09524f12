#include "fennu/core/space_reserve.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fennu/core/library.hpp"

namespace fennu::core {

namespace {

bool keep_reserve(base::Env& env, const std::filesystem::path& root) {
    const auto path = root / kSpaceReserveFileName;
    if (auto held = env.stat(path); held) {
        if (held->type == base::FileStat::Type::Regular && held->size == kSpaceReserveBytes)
            return true;
        // Cut short by a full disk or a crash: made again whole.
        if (!env.remove(path)) return false;
    }
    // Not written only to be removed again: on a full disk this is tried at every status.
    if (auto free = free_disk_bytes(root); free && *free < kSpaceReserveBytes) return false;
    auto fd = env.create_new(path, 0600);
    if (!fd) return false;
    // Written, not only sized: a file with holes holds back nothing.
    const std::vector<uint8_t> zeros(1024 * 1024, 0);
    bool written = true;
    for (uint64_t left = kSpaceReserveBytes; written && left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, zeros.size()));
        written = env.write(fd->get(), {zeros.data(), n}).has_value();
        left -= n;
    }
    if (written) written = env.sync(fd->get()).has_value();
    fd->reset();
    if (!written) (void)env.remove(path);
    return written;
}

}  // namespace

bool keep_space_reserve(const Library& library) {
    return keep_reserve(library.env(), library.root());
}

bool space_reserve_kept(const Library& library) {
    auto held = library.env().stat(library.root() / kSpaceReserveFileName);
    return held && held->type == base::FileStat::Type::Regular && held->size == kSpaceReserveBytes;
}

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    return base::free_room(path);
}

bool give_up_space_reserve(const Library& library) {
    return library.env().remove(library.root() / kSpaceReserveFileName).has_value();
}

Result<void> room_for_new_content(base::Env& env, const std::filesystem::path& root,
                                  uint64_t bytes) {
    // A store outside a library folder keeps no reserve.
    if (auto db = env.stat(root / kDatabaseFileName); !db && db.error().os_error == ENOENT)
        return {};
    if (!keep_reserve(env, root))
        return fail(base::IoError::from_errno(ENOSPC, "store new content"));
    // A disk that cannot tell its free room is not called full on a guess.
    if (auto room = base::room_for(root, bytes, kNewContentHeadroomBytes); !room)
        return fail(base::IoError::from_errno(ENOSPC, "store new content"));
    return {};
}

Result<void> room_for_new_content(const Library& library, uint64_t bytes) {
    return room_for_new_content(library.env(), library.root(), bytes);
}

bool is_disk_full(const LibraryError& error) {
    if (const DbError* cause = error.database_cause()) return (cause->code & 0xff) == SQLITE_FULL;
    const base::IoError* cause = error.io_cause();
    return cause != nullptr && base::is_no_room(*cause);
}

}  // namespace fennu::core
