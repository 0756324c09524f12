#pragma once
// File access shared by the asset writers and readers, through the operating-system seam.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "fennu/base/env.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core::asset_io {

// What error texts call the files being written.
inline constexpr std::string_view kWhat = "asset file";

std::expected<base::UniqueFd, base::IoError> open_read_only(base::Env& env,
                                                            const std::filesystem::path& path);
std::expected<void, base::IoError> write_all(base::Env& env, int fd,
                                             std::span<const uint8_t> bytes);
// Flushes the file to stable storage.
std::expected<void, base::IoError> sync(base::Env& env, int fd);
std::expected<uint64_t, base::IoError> file_size(base::Env& env, int fd);
// Reads at `offset` until the buffer is full or the file ends; gives the count.
std::expected<std::size_t, base::IoError> pread_full(base::Env& env, int fd, std::span<uint8_t> out,
                                                     uint64_t offset);

inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace fennu::core::asset_io
