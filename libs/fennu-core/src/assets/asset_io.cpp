/*
 * Forwards asset file access to the Env passed in, so its implementation decides how the system is
 * reached. Write and flush errors gain a context naming the asset file, while open, size and read
 * errors pass through unchanged. Descriptors given to these functions stay owned by the caller.
 */
#include "assets/asset_io.hpp"

#include "fennu/base/strcat.hpp"

namespace fennu::core::asset_io {

using base::cat;
using base::IoError;
using base::UniqueFd;

std::expected<UniqueFd, IoError> open_read_only(base::Env& env, const std::filesystem::path& path) {
    return env.open_read(path);
}

std::expected<void, IoError> write_all(base::Env& env, int fd, std::span<const uint8_t> bytes) {
    if (auto r = env.write(fd, bytes); !r)
        return std::unexpected(r.error().with_context(cat("write ", kWhat)));
    return {};
}

std::expected<void, IoError> sync(base::Env& env, int fd) {
    if (auto r = env.sync(fd); !r)
        return std::unexpected(r.error().with_context(cat("flush ", kWhat)));
    return {};
}

std::expected<uint64_t, IoError> file_size(base::Env& env, int fd) {
    auto status = env.fstat(fd);
    if (!status) return std::unexpected(status.error());
    return status->size;
}

std::expected<std::size_t, IoError> pread_full(base::Env& env, int fd, std::span<uint8_t> out,
                                               uint64_t offset) {
    return env.read_at(fd, out, offset);
}

}  // namespace fennu::core::asset_io
