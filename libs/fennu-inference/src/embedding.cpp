/*
 * Turns a query, a document or an image into an embedding vector by one request to the model
 * server. EmbeddingServer::embed drives it: embedding_request_body checks the input's size and
 * builds the JSON, http_request sends it, and parse_embedding_reply checks the answer against the
 * expected number of dimensions. Failures fall into three kinds: Unavailable when no reply came,
 * Rejected for a refused input or an HTTP error status, InvalidOutput for an answer that cannot be
 * used.
 */
#include "fennu/inference/embedding.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "http.hpp"

namespace fennu::inference {

using base::cat;
using core::EmbeddingError;
using nlohmann::json;

namespace {

EmbeddingError error(EmbeddingError::Kind kind, std::string detail) {
    return EmbeddingError{kind, std::move(detail)};
}
constexpr auto Unavailable = EmbeddingError::Kind::Unavailable;
constexpr auto Rejected = EmbeddingError::Kind::Rejected;
constexpr auto InvalidOutput = EmbeddingError::Kind::InvalidOutput;

}  // namespace

std::string encode_base64(std::span<const uint8_t> bytes) {
    // The length libsodium gives includes a terminating zero. Three bytes need 4 characters, so
    // the string starts with 5 and is cut to 4 below; empty input gives 1 and ends up empty.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// Takes a query or a document; an image would make std::get throw, so embedding_request_body deals
// with images before calling this. Queries and documents get different prefixes, and a change to
// either changes the text that is embedded.
std::string embed_text_form(const EmbedInput& input) {
    if (const auto* q = std::get_if<EmbedQuery>(&input))
        return cat("task: search result | query: ", q->text);
    const auto& d = std::get<EmbedDocument>(input);
    std::string title = d.title ? *d.title : std::string("none");
    // The bar separates the fields of the form, so a title "A|B" goes in as "A/B" and cannot look
    // like the start of the text field. A bar in the document's text is kept.
    std::replace(title.begin(), title.end(), '|', '/');
    return cat("title: ", title, " | text: ", d.text);
}

std::expected<std::string, EmbeddingError> embedding_request_body(const EmbedInput& input,
                                                                  std::string_view media_marker) {
    // The size is checked on the raw bytes, before base64 makes them a third larger.
    if (const auto* image = std::get_if<EmbedImage>(&input)) {
        if (image->bytes.empty() || image->bytes.size() > kMaxEmbedImageBytes)
            return std::unexpected(error(Rejected, "image is empty or too large"));
        // The server reads the pooled output at the prompt's last text token: a prompt that ends
        // with the picture has none, and the server aborts on it. A line feed after the marker
        // gives it one.
        json body = {{"content",
                      {{"prompt_string", cat(media_marker, "\n")},
                       {"multimodal_data", json::array({encode_base64(image->bytes)})}}}};
        return body.dump();
    }
    std::string text = embed_text_form(input);
    // Measured on the finished form, so the prefix and the title count towards the limit.
    if (text.size() > kMaxEmbedTextBytes)
        return std::unexpected(error(Rejected, "text is too long; chunk it first"));
    // The server puts a picture where the marker stands, so a text must not contain it. The empty
    // check comes first because searching for an empty marker succeeds at position 0 and would
    // reject every text.
    if (!media_marker.empty() && text.find(media_marker) != std::string::npos)
        return std::unexpected(error(Rejected, "text contains a reserved marker"));
    // Invalid UTF-8 becomes U+FFFD rather than failing the request.
    return json{{"content", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::vector<float>, EmbeddingError> parse_embedding_reply(
    std::span<const uint8_t> body, std::size_t dimensions) {
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::unexpected(error(InvalidOutput, "not JSON"));
    // Accepts an object with "embedding", or a list whose first element is such an object. The
    // pointer walks into value without copying, so value has to outlive it.
    const json* result = &value;
    if (value.is_array()) {
        if (value.empty()) return std::unexpected(error(InvalidOutput, "empty response"));
        result = &value.front();
    }
    if (!result->is_object() || !result->contains("embedding"))
        return std::unexpected(error(InvalidOutput, "missing embedding"));
    const json* values = &(*result)["embedding"];
    if (!values->is_array())
        return std::unexpected(error(InvalidOutput, "embedding is not a list"));
    // The vector may be flat, [1, 2], or wrapped once, [[1, 2]]. More than one inner list means
    // one vector per token instead of one for the input. The empty test guards front().
    if (!values->empty() && values->front().is_array()) {
        if (values->size() > 1)
            return std::unexpected(error(InvalidOutput, "per-token output: pooling not applied"));
        values = &values->front();
    }
    std::vector<float> out;
    out.reserve(values->size());
    for (const auto& v : *values) {
        if (!v.is_number()) return std::unexpected(error(InvalidOutput, "non-numeric value"));
        out.push_back(static_cast<float>(v.get<double>()));
    }
    // A vector of the wrong length could not be compared with others, so it is refused; an empty
    // list fails here too unless dimensions is 0.
    if (out.size() != dimensions)
        return std::unexpected(
            error(InvalidOutput, cat("expected ", dimensions, " values, got ", out.size())));
    return out;
}

std::expected<std::vector<float>, EmbeddingError> EmbeddingServer::embed(
    const EmbedInput& input) const {
    // The request gets a view of this string, so it has to stay alive until http_request returns.
    std::string body = FENNU_TRY(embedding_request_body(input, server_->media_marker()));
    auto reply = http_request(
        server_->socket().string(), "POST", "/embedding", server_->token(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
        timeout_s_, server_->process().pid());
    if (!reply) {
        // No cancel check is passed, so a silent server shows up as the socket's own time-out.
        // Other connection errors leave the process running.
        if (reply.error().is_timeout()) {
            // A stuck server: kill it so the search runtime restarts it.
            server_->process().kill();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            // Waits at most about half a second, in steps of 25 ms, and leaves early once the
            // process is gone. The caller gets Unavailable either way.
            while (!server_->has_exited() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return std::unexpected(error(Unavailable, reply.error().message()));
    }
    if (reply->status != 200)
        return std::unexpected(error(Rejected, cat("helper returned HTTP ", reply->status)));
    return parse_embedding_reply(reply->body, dimensions_);
}

}  // namespace fennu::inference
