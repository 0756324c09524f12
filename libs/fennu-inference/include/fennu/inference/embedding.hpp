#pragma once
// Embedding requests to a running embedding server.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fennu/core/embedding_runtime.hpp"
#include "fennu/core/error.hpp"
#include "fennu/inference/llama_server.hpp"

namespace fennu::inference {

struct EmbedQuery {
    std::string text;
};
struct EmbedDocument {
    std::optional<std::string> title;
    std::string text;
};
struct EmbedImage {
    std::vector<uint8_t> bytes;
};
using EmbedInput = std::variant<EmbedQuery, EmbedDocument, EmbedImage>;

inline constexpr std::size_t kMaxEmbedTextBytes = 16384;
inline constexpr std::size_t kMaxEmbedImageBytes = 32 * 1024 * 1024;

// Standard Base64 with padding, as the model servers take pictures.
std::string encode_base64(std::span<const uint8_t> bytes);

// The text sent for a query or a document.
std::string embed_text_form(const EmbedInput& input);

// The JSON body for one input, or the reason it is refused before anything is sent.
[[nodiscard]] std::expected<std::string, core::EmbeddingError> embedding_request_body(
    const EmbedInput& input, std::string_view media_marker);

// Reads a reply body into a vector of exactly `dimensions` values.
[[nodiscard]] std::expected<std::vector<float>, core::EmbeddingError> parse_embedding_reply(
    std::span<const uint8_t> body, std::size_t dimensions);

// The embedding runtime: a running server with the model key and width it was started for.
class EmbeddingServer : public core::EmbeddingRuntime {
  public:
    EmbeddingServer(std::shared_ptr<ModelServer> server, std::string model_key, uint32_t dimensions,
                    unsigned timeout_s = 120)
        : server_(std::move(server)),
          model_key_(std::move(model_key)),
          dimensions_(dimensions),
          timeout_s_(timeout_s) {}

    std::string model_key() const override { return model_key_; }
    uint32_t dimensions() const override { return dimensions_; }
    // Safe from any number of threads; a server stuck past the time-out is killed.
    [[nodiscard]] std::expected<std::vector<float>, core::EmbeddingError> embed(
        const EmbedInput& input) const;
    bool has_exited() const { return server_->has_exited(); }
    ModelServer& server() const { return *server_; }

  private:
    std::shared_ptr<ModelServer> server_;
    std::string model_key_;
    uint32_t dimensions_;
    unsigned timeout_s_;
};

}  // namespace fennu::inference
