#pragma once
// A library with memories, passages and stored vectors written straight into its tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/embedding_runtime.hpp"
#include "fennu/core/library.hpp"
#include "test_support.hpp"

namespace fennu::core::testing {

inline constexpr std::string_view kModel = "test-embed-256";

// The embedding runtime as the core sees it.
struct FakeEmbeddingRuntime final : EmbeddingRuntime {
    std::string key = std::string(kModel);
    uint32_t dims = 256;
    std::string model_key() const override { return key; }
    uint32_t dimensions() const override { return dims; }
};

std::vector<uint8_t> vector_blob(const std::vector<float>& values);
// A unit vector pointing mostly along `axis`, tilted towards `other` by `tilt`.
std::vector<float> unit_vector(std::size_t axis, std::size_t other = 1, float tilt = 0.0f);
std::vector<float> random_unit_vector(uint32_t seed);

struct VectorLibrary {
    TestLibrary files;
    Library lib = files.open();

    void exec(std::string_view sql);
    void add_memory(std::string_view id, std::optional<std::string> place = std::nullopt);
    int64_t add_chunk(std::string_view memory_id, std::string_view kind, std::string_view text,
                      std::optional<int64_t> start_ms = std::nullopt);
    // part "text" needs a chunk; returns the embedding id.
    int64_t add_vector(std::string_view memory_id, std::string_view part,
                       std::optional<int64_t> chunk_id, const std::vector<float>& values,
                       std::string_view model = kModel,
                       std::optional<int64_t> start_ms = std::nullopt);
    // A memory with one passage of kind `kind` and its vector.
    int64_t add_text_memory(std::string_view id, const std::vector<float>& values,
                            std::string_view kind = "body");
    void set_feature_off(std::string_view name);

  private:
    int ordinal_ = 0;
};

}  // namespace fennu::core::testing
