#pragma once
// The approved model list: the only model files the application may download, install and run.
// It is compiled in; nothing on disk can add to it or change it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/models/error.hpp"

namespace fennu::models {

enum class ModelFeature { search, speech, answers, rerank, all };

// Exactly "search", "speech", "answers", "rerank" or "all"; anything else (other case, spaces) is
// none.
std::optional<ModelFeature> feature_from_name(std::string_view name);
const char* feature_name(ModelFeature feature);

struct ModelFile {
    std::string id;
    std::string role;
    std::string family;
    std::string license;
    std::string source;    // https address of the hub repository
    std::string revision;  // pinned commit: 40 lower-case hex digits
    std::string file;      // name in the repository and in the model folder
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    std::vector<std::string> requires_ids;

    bool operator==(const ModelFile&) const = default;
};

struct EmbeddingSettings {
    std::string pooling;
    bool normalize = false;
    uint32_t image_tokens = 0;
    uint64_t dimensions = 0;
    uint64_t stored_dimensions = 0;
    std::string query_prefix;
    std::string document_prefix;  // "{title}" stands for the document's title
    bool images_take_prefix = false;
    bool forbid_float16 = false;
};

struct ApprovedManifest {
    uint32_t version = 0;
    std::vector<ModelFile> models;  // manifest order
    EmbeddingSettings embedding;

    // The entries of a feature in manifest order. `large_memory` picks "answers.large" over
    // "answers".
    std::vector<const ModelFile*> files_for_feature(ModelFeature feature, bool large_memory) const;
};

// The compiled-in manifest text.
std::string_view approved_manifest_text();

// The maker's mirror: an https address whose path is "/models"; files live at
// "{base}/{sha256}/{file}".
std::string_view approved_mirror_base();

// The hub every `source` must live on: "https://", its host and "/".
inline constexpr std::string_view kHubAddress = "https://huggingface.co/";

// Parses and validates a manifest text; InvalidManifest names the first failure. `hub_address` is
// the prefix every `source` must start with.
[[nodiscard]] std::expected<ApprovedManifest, ModelError> parse_approved_manifest(
    std::string_view text, std::string_view hub_address = kHubAddress);

// Parses the compiled-in text afresh; nothing is cached.
[[nodiscard]] std::expected<ApprovedManifest, ModelError> load_approved_manifest();

// At least 15 GiB of physical memory: the test that picks the larger answer model.
bool is_large_memory(uint64_t physical_bytes);
// Installed physical memory in bytes; 0 when the system cannot tell.
uint64_t physical_memory_bytes();
bool machine_has_large_memory();

}  // namespace fennu::models
