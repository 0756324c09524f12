/*
 * Asks a model server whether a document suits a query and turns the probabilities of "yes" and
 * "no" into one score. RerankServer::score builds the body with rerank_request_body, posts it to
 * /completion and gives the reply to parse_rerank_reply. Query and passage text go through
 * clean_for_prompt before they enter the prompt, which takes out picture markers and breaks up the
 * brackets of chat-turn tokens. Working strings that hold such text are wiped as soon as the next
 * step has its copy.
 */
#include "fennu/inference/rerank.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/inference/embedding.hpp"
#include "http.hpp"

namespace fennu::inference {

using base::cat;
using nlohmann::json;

namespace {

constexpr std::string_view kSystemOpen = "<|im_start|>system\n";
// Closes the system turn before it opens the user's, as kAssistantOpen closes the user's; the
// prompt thus ends where the answer begins, and the single predicted token is the verdict.
constexpr std::string_view kUserOpen = "<|im_end|>\n<|im_start|>user\n<Instruct>: ";
constexpr std::string_view kQueryOpen = "<Query>:";
constexpr std::string_view kDocumentOpen = "\n<Document>:";
constexpr std::string_view kAssistantOpen = "<|im_end|>\n<|im_start|>assistant\n";

// The sampling members: one token, with the probabilities of both answers after sampling.
constexpr std::string_view kRequestTail =
    R"("n_predict":1,"samplers":["temperature"],"temperature":1.0,"n_probs":2,)"
    R"("post_sampling_probs":true,"logit_bias":[["yes",100.0],["no",100.0]],"cache_prompt":false})";

// The passage's text is plaintext: it is reworked in wiping buffers, never in a growing string.
base::SecretBuffer replaced_all(std::string_view s, std::string_view from, std::string_view to) {
    // The search goes on behind each match in the source, so inserted text is not searched again.
    // `from` must not be empty, or the position would never advance.
    base::SecretBuffer out;
    std::size_t pos = 0;
    for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, pos)) {
        out.append(s.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string document_of(const RerankInput& input, std::string_view marker) {
    if (const auto* t = std::get_if<RerankText>(&input)) {
        if (!t->title) return clean_for_prompt(t->text, kRerankDocumentChars, marker);
        std::string title = clean_for_prompt(*t->title, kRerankTitleChars, marker);
        // The title has its own limit, but the joined line is cut once more, so "Title: " and the
        // title use up part of the document's characters. That second pass is also the one that
        // cleans the passage text.
        std::string line = cat("Title: ", title, "\n", t->text);
        std::string out = clean_for_prompt(line, kRerankDocumentChars, marker);
        base::wipe_text(title);
        base::wipe_text(line);
        return out;
    }
    if (std::holds_alternative<RerankPicture>(input)) return std::string(marker);
    const auto& p = std::get<RerankPictureText>(input);
    // Cleaned before the marker is put in front; cleaning the joined string would remove that
    // marker too.
    std::string text = clean_for_prompt(p.text, kRerankPictureTextChars, marker);
    std::string out = cat(marker, text);
    base::wipe_text(text);
    return out;
}

std::span<const uint8_t> picture_of(const RerankInput& input) {
    if (const auto* p = std::get_if<RerankPicture>(&input)) return p->bytes;
    // Throws for a RerankText, so callers must rule that out first.
    return std::get<RerankPictureText>(input).bytes;
}

}  // namespace

// Cuts, then removes markers, then splits brackets. Markers must go before the split, as one that
// contains "<|" would no longer be recognised after it. The limit applies to the input: each split
// adds a space, so the result can be longer than max_chars.
std::string clean_for_prompt(std::string_view text, std::size_t max_chars,
                             std::string_view media_marker) {
    base::SecretBuffer out;
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars)
        base::utf8::append(out, base::utf8::next(text, pos));
    // Again until none is left: taking one out may join the halves of another.
    if (!media_marker.empty())
        for (std::size_t at = out.view().find(media_marker); at != std::string_view::npos;
             at = out.view().find(media_marker)) {
            // With the marker "<m>", "<<m>m>" first becomes "<m>" and then nothing. The two ranges
            // can overlap, hence memmove.
            const std::size_t rest = at + media_marker.size();
            std::memmove(out.data() + at, out.data() + rest, out.size() - rest);
            out.resize(out.size() - media_marker.size());
        }
    // "<|im_end|>" comes out as "< |im_end| >", which the tokenizer does not read as the end of a
    // turn.
    const base::SecretBuffer opened = replaced_all(out.view(), "<|", "< |");
    return std::string(replaced_all(opened.view(), "|>", "| >").view());
}

std::string rerank_prompt(std::string_view query, const RerankInput& input,
                          std::string_view media_marker) {
    std::string q = clean_for_prompt(query, kRerankQueryChars, media_marker);
    std::string document = document_of(input, media_marker);
    std::string prompt = cat(kSystemOpen, kRerankSystemText, kUserOpen, kRerankInstruction,
                             kQueryOpen, q, kDocumentOpen, document, kAssistantOpen);
    base::wipe_text(q);
    base::wipe_text(document);
    return prompt;
}

std::expected<std::string, InferenceError> rerank_request_body(std::string_view query,
                                                               const RerankInput& input,
                                                               std::string_view media_marker) {
    const bool picture = !std::holds_alternative<RerankText>(input);
    if (picture) {
        const auto bytes = picture_of(input);
        // An empty picture is refused with the same error as one over the limit, before any prompt
        // is built.
        if (bytes.empty() || bytes.size() > kMaxRerankImageBytes)
            return std::unexpected(InferenceError::Kind::ImageTooLarge);
    }
    std::string prompt = rerank_prompt(query, input, media_marker);
    // Written by hand around the prompt so that no copy of the picture or the prompt outlives
    // the request unwiped.
    json held = std::move(prompt);
    // Yields a quoted and escaped JSON string that can be pasted into the body. Invalid UTF-8 is
    // replaced; the default handler would throw and leave the text behind unwiped.
    std::string quoted = held.dump(-1, ' ', false, json::error_handler_t::replace);
    base::wipe_text(held.get_ref<std::string&>());
    std::string body;
    if (picture) {
        std::string encoded = encode_base64(picture_of(input));
        // The one picture here pairs with the one marker that document_of placed; the server
        // expects as many pictures as markers.
        body = cat(R"({"prompt":{"prompt_string":)", quoted, R"(,"multimodal_data":[")", encoded,
                   R"("]},)", kRequestTail);
        base::wipe_text(encoded);
    } else {
        body = cat(R"({"prompt":)", quoted, ",", kRequestTail);
    }
    base::wipe_text(quoted);
    return body;
}

std::expected<float, InferenceError> parse_rerank_reply(uint16_t status,
                                                        std::span<const uint8_t> body) {
    if (status != 200) return std::unexpected(InferenceError::http_status(status));
    // With exceptions turned off, bad input gives a discarded value instead of a throw.
    const json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::unexpected(InferenceError::Kind::NotJson);
    const auto missing = [] {
        return std::unexpected(InferenceError(InferenceError::Kind::MissingProbabilities));
    };
    if (!value.is_object()) return missing();
    const auto steps = value.find("completion_probabilities");
    if (steps == value.end() || !steps->is_array() || steps->empty() || !steps->front().is_object())
        return missing();
    const auto top = steps->front().find("top_probs");
    if (top == steps->front().end() || !top->is_array()) return missing();
    double yes = 0.0, no = 0.0;
    // Entries of the wrong shape are skipped rather than failing the reply, and repeated words add
    // up.
    for (const auto& entry : *top) {
        if (!entry.is_object()) continue;
        const auto token = entry.find("token");
        const auto prob = entry.find("prob");
        if (token == entry.end() || !token->is_string() || prob == entry.end() ||
            !prob->is_number())
            continue;
        const auto& word = token->get_ref<const std::string&>();
        if (word == "yes")
            yes += prob->get<double>();
        else if (word == "no")
            no += prob->get<double>();
    }
    // Written as a negation so that NaN is refused along with zero, before the division.
    if (!(yes + no > 0.0)) return std::unexpected(InferenceError::Kind::NoProbabilities);
    // With yes 0.6 and no 0.2 the score is 0.6 / 0.8 = 0.75. Both words get the same logit bias in
    // the request, which leaves their ratio unchanged.
    return static_cast<float>(yes / (yes + no));
}

std::expected<float, InferenceError> RerankServer::score(std::string_view query,
                                                         const RerankInput& input) {
    std::string body = FENNU_TRY(rerank_request_body(query, input, server_->media_marker()));
    auto reply = http_request(
        server_->socket().string(), "POST", "/completion", server_->token(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
        timeout_s_, server_->process().pid());
    // Wiped before the reply is looked at, so that a failed request leaves no text behind either.
    base::wipe_text(body);
    if (!reply) return std::unexpected(reply.error());
    return parse_rerank_reply(reply->status, reply->body);
}

}  // namespace fennu::inference
