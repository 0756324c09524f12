#pragma once
// Installed model files: a quick check (type and size) for "is it installed", and a full check
// (size and SHA-256) just before a file is handed to a model server or the speech tool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fennu/models/error.hpp"
#include "fennu/models/manifest.hpp"

namespace fennu::models {

// A regular file (symbolic links followed) of exactly the approved size. Reads no content.
bool model_file_in_place(const ModelFile& entry, const std::filesystem::path& models_dir);

// Size, then SHA-256 against the approved digest. Changes nothing on disk.
[[nodiscard]] std::expected<void, ModelError> check_model_file(const ModelFile& entry,
                                                               const std::filesystem::path& path);

// As check_model_file, and removes a file of the wrong size or digest (a failed removal is
// ignored). An unreadable file is left alone.
[[nodiscard]] std::expected<void, ModelError> verify_model_file(const ModelFile& entry,
                                                                const std::filesystem::path& path);

// What the application state tells these checks: where the models live, which list applies and
// which answer model this machine takes.
struct ModelSetup {
    std::optional<std::filesystem::path> models_dir;  // absent when the data folder is unknown
    std::string manifest_text = std::string(approved_manifest_text());
    std::string hub_address = std::string(kHubAddress);
    std::string mirror_base = std::string(approved_mirror_base());
    bool large_memory = machine_has_large_memory();
};

// The feature's entries in manifest order; empty when the manifest fails to load.
std::vector<ModelFile> required_models(const ModelSetup& setup, ModelFeature feature);
// The required entries whose files are not in place; all of them without a model folder.
std::vector<ModelFile> missing_models(const ModelSetup& setup, ModelFeature feature);
// Bytes of these files' partial downloads ("{file}.part") in the model folder, each counted at
// most up to its file's size; nothing when none of them has a partial file.
std::optional<uint64_t> partial_bytes(const ModelSetup& setup,
                                      const std::vector<ModelFile>& missing);
// Every required entry in place; false for an empty list or without a model folder.
bool models_ready(const ModelSetup& setup, ModelFeature feature);

}  // namespace fennu::models
