#pragma once
// One approved model file, downloaded in byte ranges appended to "{file}.part" (which survives
// failures, cancels and restarts), and moved to its final name only once size and SHA-256 match.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "fennu/base/env.hpp"
#include "fennu/models/error.hpp"
#include "fennu/models/manifest.hpp"

namespace fennu::models {

inline constexpr const char* kClosedEarly = "connection closed early";
inline constexpr const char* kWrongPart = "the server sent a different part of the file than asked";

// Takes the count of bytes of this file now on disk.
using ProgressReporter = std::function<void(uint64_t)>;

// Whether the disk has room for the next part of a download (at most kDownloadPartBytes) beside
// what the library keeps for itself; asked before anything is written and before each part.
using RoomCheck = std::function<bool()>;
inline constexpr uint64_t kDownloadPartBytes = 8 * 1024 * 1024;

// Downloads `entry` from `url` (https; plain http only to the host 127.0.0.1) into `models_dir`.
// Only one download at a time writes a given partial file; another waits for it, then re-checks.
// Files and the retry waits (100 ms at a time, so tests need not wait) go through `env`.
// A host that cannot be reached at all fails at once, unless this call already received bytes.
// Without room (`room`, or a write that met a full disk) it stops with DiskFull; the partial file
// stays. The rest of the file, whose size is known, is asked for at once: without room for it
// and the headroom on the models' disk nothing is fetched.
[[nodiscard]] std::expected<std::filesystem::path, ModelError> download_model_file(
    const ModelFile& entry, const std::string& url, const std::filesystem::path& models_dir,
    const ProgressReporter& progress, const std::atomic<bool>& cancel,
    base::Env& env = base::Env::real(), const RoomCheck& room = {});

// Fetches four bytes over HTTPS and accepts the GGUF and GGML magics.
[[nodiscard]] std::expected<void, ModelError> probe_model_url(const std::string& url);

}  // namespace fennu::models
