/*
 * Builds manifest JSON from the inside out: one entry, then a list of entries, then the whole
 * document with its version and embedding settings. Nothing here validates, so a test can break a
 * single value in the returned JSON and dump it for the parser. A separate helper writes a real
 * speech file and makes the manifest in a setup agree with it.
 */
#pragma once
// Manifests for tests: a valid seven-entry list shaped like the shipped one, with small sizes.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fennu/base/sha256.hpp"
#include "fennu/models/model_files.hpp"

namespace fennu::models::testing {

// The revision is 40 characters long, the length the parser demands, and request paths expected by
// the download tests repeat it.
inline nlohmann::ordered_json model_entry(const std::string& id, const std::string& role,
                                          const std::string& file, uint64_t size,
                                          const std::string& sha256) {
    return {{"id", id},
            {"role", role},
            {"family", "Test"},
            {"license", "MIT"},
            {"source", "https://huggingface.co/test/" + id},
            {"revision", std::string(40, 'a')},
            {"file", file},
            {"size", size},
            {"sha256", sha256}};
}

inline nlohmann::ordered_json embedding_settings() {
    return {{"pooling", "mean"},
            {"normalize", true},
            {"image_tokens", 280},
            {"dimensions", 768},
            {"stored_dimensions", 256},
            {"query_prefix", "task: search result | query: "},
            {"document_prefix", "title: {title} | text: "},
            {"images_take_prefix", false},
            {"forbid_float16", true}};
}

inline nlohmann::ordered_json manifest_with(nlohmann::ordered_json models) {
    return {{"version", 1},
            {"models", std::move(models)},
            {"runtime", {{"embeddinggemma-2", embedding_settings()}}}};
}

// Tests address entries by position, for example 1 for vision and 4 for whisper, so the order must
// stay.
inline nlohmann::ordered_json seven_entries() {
    const std::string h(64, 'b');
    auto list = nlohmann::ordered_json::array({
        model_entry("text", "embedding.text", "text.gguf", 10, h),
        model_entry("vision", "embedding.vision", "vision.gguf", 20, h),
        model_entry("rerank-text", "rerank.text", "rr.gguf", 30, h),
        model_entry("rerank-vision", "rerank.vision", "rrv.gguf", 40, h),
        model_entry("whisper", "speech", "ggml-base.bin", 50, h),
        model_entry("small", "answers", "small.gguf", 60, h),
        model_entry("large", "answers.large", "large.gguf", 70, h),
    });
    // A brace list with one string becomes a JSON array, which is the form `requires` needs.
    list[1]["requires"] = {"text"};
    return list;
}

// The seven entries with the speech model's file holding `script` (the fake speech program reads
// its behaviour from it), written into the setup's model folder and verified by its digest.
inline void install_speech_script(ModelSetup& setup, const std::string& script) {
    std::filesystem::create_directories(*setup.models_dir);
    // Binary mode keeps the bytes equal to those hashed below, and the temporary stream closes at
    // the end of this statement.
    std::ofstream(*setup.models_dir / "ggml-base.bin", std::ios::binary | std::ios::trunc)
        << script;
    auto entries = seven_entries();
    for (auto& e : entries) {
        if (e["role"] != "speech") continue;
        e["size"] = script.size();
        e["sha256"] =
            base::sha256_hex({reinterpret_cast<const uint8_t*>(script.data()), script.size()});
    }
    setup.manifest_text = manifest_with(entries).dump();
}

}  // namespace fennu::models::testing
