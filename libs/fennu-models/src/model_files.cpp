/*
 * Decides which model files a feature needs, which of them are in place, and whether one file
 * matches its manifest entry. Being in place means a regular file of the listed size, a quick test
 * that reads no contents; checking a file also hashes all of it. missing_models and models_ready
 * both start from required_models, while partial_bytes takes the list of missing files from its
 * caller.
 */
#include "fennu/models/model_files.hpp"
#include "fennu/base/os_error_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fennu/base/sha256.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/unique_fd.hpp"

namespace fennu::models {

using fennu::base::cat;

namespace {

constexpr std::size_t kHashBlock = 1 << 20;

ModelError unreadable(int err) {
    return ModelError::unreadable(base::os_error_text(err));
}

}  // namespace

bool model_file_in_place(const ModelFile& entry, const std::filesystem::path& models_dir) {
    struct stat st {};
    const std::filesystem::path path = models_dir / entry.file;
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == entry.size;
}

std::expected<void, ModelError> check_model_file(const ModelFile& entry,
                                                 const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(unreadable(errno));
    const auto actual = static_cast<uint64_t>(st.st_size);
    // The size is compared first, so a truncated file is refused without being hashed.
    if (actual != entry.size) return std::unexpected(ModelError::wrong_size(actual, entry.size));

    fennu::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(unreadable(errno));
    fennu::base::Sha256 sha;
    std::vector<uint8_t> block(kHashBlock);
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            // A signal can interrupt read before it returns data; nothing was hashed, so reading
            // again is enough.
            if (errno == EINTR) continue;
            return std::unexpected(unreadable(errno));
        }
        if (n == 0) break;
        sha.update(std::span(block.data(), static_cast<std::size_t>(n)));
    }
    if (sha.finish_hex() != entry.sha256) return std::unexpected(ModelError::checksum_mismatch());
    return {};
}

std::expected<void, ModelError> verify_model_file(const ModelFile& entry,
                                                  const std::filesystem::path& path) {
    auto result = check_model_file(entry, path);
    // Unreadable says nothing about the contents, so such a file stays. A failed removal is
    // ignored and the caller still gets the error of the check.
    if (!result && result.error().kind() != ModelError::Kind::Unreadable) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return result;
}

std::vector<ModelFile> required_models(const ModelSetup& setup, ModelFeature feature) {
    auto manifest = parse_approved_manifest(setup.manifest_text, setup.hub_address);
    if (!manifest) return {};
    // Copies, so the result does not depend on the manifest, which is local to this call.
    std::vector<ModelFile> out;
    for (const ModelFile* m : manifest->files_for_feature(feature, setup.large_memory))
        out.push_back(*m);
    return out;
}

std::vector<ModelFile> missing_models(const ModelSetup& setup, ModelFeature feature) {
    std::vector<ModelFile> required = required_models(setup, feature);
    if (!setup.models_dir) return required;
    std::erase_if(required,
                  [&](const ModelFile& m) { return model_file_in_place(m, *setup.models_dir); });
    return required;
}

std::optional<uint64_t> partial_bytes(const ModelSetup& setup,
                                      const std::vector<ModelFile>& missing) {
    if (!setup.models_dir) return std::nullopt;
    std::optional<uint64_t> sum;
    for (const ModelFile& m : missing) {
        std::error_code ec;
        const std::filesystem::path part = *setup.models_dir / (m.file + ".part");
        if (!std::filesystem::is_regular_file(part, ec)) continue;
        const uint64_t size = std::filesystem::file_size(part, ec);
        // The sum stays empty until a partial file is found, so nothing started differs from 0
        // bytes. A part counts at most its listed size: 3005 bytes for a 3000-byte entry add 3000.
        sum = sum.value_or(0) + (ec ? 0 : std::min(size, m.size));
    }
    return sum;
}

bool models_ready(const ModelSetup& setup, ModelFeature feature) {
    const std::vector<ModelFile> required = required_models(setup, feature);
    // all_of is true for an empty list, so a manifest that did not parse has to be caught here.
    if (required.empty() || !setup.models_dir) return false;
    return std::all_of(required.begin(), required.end(), [&](const ModelFile& m) {
        return model_file_in_place(m, *setup.models_dir);
    });
}

}  // namespace fennu::models
