#pragma once
// Second-look scoring: asks the re-ranking server whether one candidate meets a query and turns
// the probabilities of its "yes" and "no" answers into a relevance score between 0 and 1.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fennu/inference/llama_server.hpp"

namespace fennu::inference {

inline constexpr std::string_view kRerankSystemText =
    "Judge whether the Document meets the requirements based on the Query and the Instruct "
    "provided. Note that the answer can only be \"yes\" or \"no\".";
inline constexpr std::string_view kRerankInstruction =
    "Retrieve images or text relevant to the user's query.";

inline constexpr std::size_t kRerankQueryChars = 500;
inline constexpr std::size_t kRerankTitleChars = 200;
inline constexpr std::size_t kRerankDocumentChars = 1500;
inline constexpr std::size_t kRerankPictureTextChars = 1000;
inline constexpr std::size_t kMaxRerankImageBytes = 32 * 1024 * 1024;
inline constexpr unsigned kRerankTimeoutS = 60;

struct RerankText {
    std::optional<std::string> title;
    std::string text;
};
// The bytes stay with the caller for the length of the request.
struct RerankPicture {
    std::span<const uint8_t> bytes;
};
struct RerankPictureText {
    std::span<const uint8_t> bytes;
    std::string text;
};
using RerankInput = std::variant<RerankText, RerankPicture, RerankPictureText>;

// The first `max_chars` characters (Unicode scalar values) with the media marker taken out and
// the chat-template brackets "<|" and "|>" broken up, so passage text cannot steer the prompt.
std::string clean_for_prompt(std::string_view text, std::size_t max_chars,
                             std::string_view media_marker);

// The filled prompt template for one query and one candidate.
std::string rerank_prompt(std::string_view query, const RerankInput& input,
                          std::string_view media_marker);

// The JSON body of the scoring request, or ImageTooLarge when it is refused before anything is
// sent.
[[nodiscard]] std::expected<std::string, InferenceError> rerank_request_body(
    std::string_view query, const RerankInput& input, std::string_view media_marker);

// P(yes) / (P(yes) + P(no)) read from a reply, or why it cannot be read.
[[nodiscard]] std::expected<float, InferenceError> parse_rerank_reply(
    uint16_t status, std::span<const uint8_t> body);

// What the second look needs of a scoring server; tests stand in for it.
class RerankScorer {
  public:
    virtual ~RerankScorer() = default;
    virtual bool has_exited() = 0;
    // Safe from several threads at once; each call uses its own connection.
    [[nodiscard]] virtual std::expected<float, InferenceError> score(std::string_view query,
                                                                     const RerankInput& input) = 0;
};

// The running second-look server. Its last release stops the process (see ModelServer).
class RerankServer final : public RerankScorer {
  public:
    explicit RerankServer(std::shared_ptr<ModelServer> server, unsigned timeout_s = kRerankTimeoutS)
        : server_(std::move(server)), timeout_s_(timeout_s) {}

    bool has_exited() override { return server_->has_exited(); }
    [[nodiscard]] std::expected<float, InferenceError> score(std::string_view query,
                                                             const RerankInput& input) override;
    ModelServer& server() const { return *server_; }

  private:
    std::shared_ptr<ModelServer> server_;
    unsigned timeout_s_;
};

}  // namespace fennu::inference
