#pragma once
// What the core needs to know of the running embedding model; the model server implements it.

#include <cstdint>
#include <string>

namespace fennu::core {

class EmbeddingRuntime {
  public:
    virtual ~EmbeddingRuntime() = default;
    // Names the model and its settings; written into `embeddings.model` for every vector it made.
    virtual std::string model_key() const = 0;
    // How many values the model returns for one input.
    virtual uint32_t dimensions() const = 0;
};

}  // namespace fennu::core
