#include "fennu/core/space_reserve.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <vector>

#include "fennu/core/library.hpp"

namespace fennu::core {

bool keep_space_reserve(const Library& library) {
    base::Env& env = library.env();
    const auto path = library.root() / kSpaceReserveFileName;
    if (auto held = env.stat(path); held) {
        if (held->type == base::FileStat::Type::Regular && held->size == kSpaceReserveBytes)
            return true;
        // Cut short by a full disk or a crash: made again whole.
        if (!env.remove(path)) return false;
    }
    // Not written only to be removed again: on a full disk this is tried at every status.
    if (auto free = free_disk_bytes(library.root()); free && *free < kSpaceReserveBytes)
        return false;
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

bool space_reserve_kept(const Library& library) {
    auto held = library.env().stat(library.root() / kSpaceReserveFileName);
    return held && held->type == base::FileStat::Type::Regular && held->size == kSpaceReserveBytes;
}

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    return uint64_t{fs.f_bavail} * fs.f_frsize;
}

bool give_up_space_reserve(const Library& library) {
    return library.env().remove(library.root() / kSpaceReserveFileName).has_value();
}

}  // namespace fennu::core
