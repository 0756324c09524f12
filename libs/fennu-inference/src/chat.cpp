/*
 * Builds a chat request from a system text and a message list, then either counts the prompt's
 * tokens or streams the answer from a model server over its socket. Both routes start in
 * build_chat_body, which checks the messages and defuses tag-like text. Counting makes two
 * requests through post_json, one to render the prompt and one to tokenize it. Streaming gives
 * stream_request a sink, parse_chat_events, which keeps its state in ChatEvents between pieces and
 * hands text to the caller's callback. The flags left there decide the outcome. Request bodies are
 * serialized first and their JSON wiped right after.
 */
#include "fennu/inference/chat.hpp"

#include <cstring>
#include <vector>

#include "chat_events.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/utf8.hpp"
#include "json_reply.hpp"
#include "wipe_on_exit.hpp"

namespace fennu::inference::chat {

using base::cat;
using nlohmann::json;

namespace {

// The longest run of characters, not bytes, between "<" and ">" that defuse_tags still takes for a
// tag.
constexpr std::size_t kMaxTagChars = 40;

// A string whose bytes (spare capacity included) are wiped when it dies: it carries user text.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    // A moved-from short string keeps its bytes in place: those are wiped with it.
    WipedText(WipedText&& other) noexcept : text(std::move(other.text)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    // Wiping the capacity rather than the size also reaches bytes left behind by a longer earlier
    // content.
    ~WipedText() { base::wipe(text.data(), text.capacity()); }
    std::span<const uint8_t> bytes() const {
        return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }
};

// Overwrites string values in place, going down through arrays and objects; object keys and
// numbers stay as they are. The value keeps its shape but its text is gone, so call this after the
// last read or dump.
void wipe_strings(json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        base::wipe(s.data(), s.capacity());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_strings(item);
    }
}

// Invalid UTF-8 becomes U+FFFD rather than failing the request.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// White space can be several bytes long, so this decodes forwards and remembers where the last
// other character ended, rather than stepping back byte by byte. Text of nothing but white space
// gives an empty view.
std::string_view trim_end(std::string_view text) {
    std::size_t pos = 0, end = 0;
    while (pos < text.size()) {
        if (!base::utf8::is_white_space(base::utf8::next(text, pos))) end = pos;
    }
    return text.substr(0, end);
}

// Sends a JSON body and gives the reply's JSON object; the reply's bytes are wiped.
std::expected<json, InferenceError> post_json(ModelServer& server, std::string_view path,
                                              const WipedText& body,
                                              const std::function<bool()>& cancelled) {
    auto reply =
        FENNU_TRY(http_request(server.socket().string(), "POST", path, server.token(), body.bytes(),
                               kChatTimeoutS, server.process().pid(), cancelled));
    // Set up before the status check, so the early returns below wipe the body too.
    WipeOnExit wipe_body{&reply.body};
    if (reply.status != 200) return std::unexpected(InferenceError::http_status(reply.status));
    auto parsed = FENNU_TRY(parse_json_reply(reply.body));
    // Callers use find on the result as an object, so a valid array or number is refused here,
    // after its strings are wiped.
    if (!parsed.is_object()) {
        wipe_strings(parsed);
        return std::unexpected(InferenceError::Kind::MalformedReply);
    }
    return parsed;
}

}  // namespace

// The flag is shared: whoever holds a copy can set it while a request on another thread reads it.
CancelFlag new_cancel_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// Replaces the "<" of anything shaped like a tag with U+2039, so message text cannot pass for a
// chat template's control tag. "<b>" becomes "‹b>", while "a < b", "<>" and a "<" with no ">" in
// reach stay unchanged. The result can be longer than the input, as one byte becomes three.
std::string defuse_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<') {
            out += text[i];
            continue;
        }
        std::size_t pos = i + 1, count = 0;
        bool closed = false;
        // The bound lets the loop run once more after 40 characters, to see the ">" that closes a
        // tag of exactly that length; a 41st character ends the search.
        while (pos < text.size() && count <= kMaxTagChars) {
            const char32_t c = base::utf8::next(text, pos);
            if (c == '>') {
                closed = count > 0;
                break;
            }
            // A second "<" ends this candidate, but the outer loop reaches it next and tries it
            // afresh: in "<<b>" the first stays and the second is replaced.
            if (c == '<' || base::utf8::is_white_space(c)) break;
            ++count;
        }
        out += closed ? "\u2039" : "<";
    }
    return out;
}

std::expected<json, InferenceError> build_chat_body(std::string_view system,
                                                    std::span<const ChatMessage> messages) {
    // The model is to answer the last message, so an empty list or one that ends with an assistant
    // turn is refused.
    if (messages.empty() || messages.back().assistant)
        return std::unexpected(InferenceError::Kind::NotAQuestion);
    // The limit is on the raw bytes, before defuse_tags lengthens any text; a total equal to the
    // limit passes.
    std::size_t total = system.size();
    for (const auto& m : messages) total += m.text.size();
    if (total > kMaxPromptBytes) return std::unexpected(InferenceError::Kind::PromptTooLong);
    json list = json::array();
    list.push_back({{"role", "system"}, {"content", defuse_tags(system)}});
    for (const auto& m : messages)
        list.push_back(
            {{"role", m.assistant ? "assistant" : "user"}, {"content", defuse_tags(m.text)}});
    return json{{"messages", std::move(list)},
                {"temperature", 0.2},
                {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

SinkAnswer parse_chat_events(ChatEvents& events, std::span<const uint8_t> piece,
                             const PieceCallback& on_piece) {
    // Pieces that arrive after a stop are dropped without being buffered.
    if (events.stopped) return SinkAnswer::Stop;
    base::SecretBuffer& buffer = events.line_buffer;
    buffer.append(piece);
    // Lines end at a "\n" byte, which never occurs inside a UTF-8 sequence, so a character split
    // between pieces is whole by the time its line is decoded.
    const std::string_view text = buffer.view();
    // Events are copied out first and handled after the buffer is compacted, so a stop in the
    // middle of the events below cannot leave handled lines in the buffer.
    std::vector<WipedText> data;
    std::size_t start = 0;
    for (std::size_t eol; (eol = text.find('\n', start)) != std::string_view::npos;
         start = eol + 1) {
        base::SecretBuffer line;
        base::utf8::decode_lossy(text.substr(start, eol + 1 - start),
                                 [&](std::string_view part) { line.append(part); });
        const std::string_view kept = trim_end(line.view());
        // Blank lines and other event fields are skipped. Each "data:" line is taken as a whole
        // event, with the five characters of the prefix cut off and the rest trimmed.
        if (kept.size() >= 5 && kept.starts_with("data:"))
            data.emplace_back(std::string(base::utf8::trim(kept.substr(5))));
    }
    // The unfinished line moves to the front; shrinking wipes what it leaves behind.
    const std::size_t left = buffer.size() - start;
    if (start > 0 && left > 0) std::memmove(buffer.data(), buffer.data() + start, left);
    buffer.resize(left);

    for (const auto& d : data) {
        if (d.text == "[DONE]") {
            events.stopped = true;
            break;
        }
        json event = json::parse(d.text, nullptr, false);
        // Parsing is told not to throw, so a line that is not JSON is passed over and the stream
        // goes on.
        if (event.is_discarded()) continue;
        struct WipeEvent {
            json& value;
            // A destructor does the wiping because the loop body leaves through several continue
            // and break statements.
            ~WipeEvent() { wipe_strings(value); }
        } wipe_event{event};
        if (!event.is_object()) continue;
        // The server ends a stream it cannot go on with by an error event: the answer so far is
        // cut off, not finished.
        if (auto failure = event.find("error"); failure != event.end()) {
            const json* message = failure->is_object() && failure->contains("message")
                                      ? &(*failure)["message"]
                                      : nullptr;
            events.error = message && message->is_string() ? message->get<std::string>()
                                                           : std::string("unknown error");
            events.stopped = true;
            break;
        }
        auto choices = event.find("choices");
        if (choices == event.end() || !choices->is_array() || choices->empty() ||
            !choices->front().is_object())
            continue;
        const json& first = choices->front();
        // Read before the delta, since an event that reports the end may carry no text and would
        // be skipped below. The value "length" marks an answer ended by the token limit.
        auto reason = first.find("finish_reason");
        if (reason != first.end() && reason->is_string() &&
            reason->get_ref<const std::string&>() == "length")
            events.cut_short = true;
        auto delta = first.find("delta");
        if (delta == first.end() || !delta->is_object()) continue;
        auto content = delta->find("content");
        if (content == delta->end() || !content->is_string() ||
            content->get_ref<const std::string&>().empty())
            continue;
        // The callback gets no empty pieces. Its false ends the stream without setting an error,
        // so stream_chat reports a finished answer.
        if (!on_piece(content->get_ref<const std::string&>())) {
            events.stopped = true;
            break;
        }
    }
    return events.stopped ? SinkAnswer::Stop : SinkAnswer::GoOn;
}

std::expected<uint64_t, InferenceError> ChatServer::count_prompt_tokens(
    std::string_view system, std::span<const ChatMessage> messages,
    const CancelFlag& cancel) const {
    // Causes are wrapped as a failure of the answer model, with their own message kept as the
    // detail.
    auto failed = [](const InferenceError& cause) {
        return std::unexpected(InferenceError::answer_failed(cause.message()));
    };
    // Left empty when there is no flag, which makes the HTTP layer use plain blocking receives
    // instead of polling.
    std::function<bool()> is_cancelled;
    if (cancel) is_cancelled = [&cancel] { return cancel->load(); };
    auto body = build_chat_body(system, messages);
    if (!body) return failed(body.error());
    (*body)["stream"] = false;
    // The body is serialized before its strings are wiped; swapping the two would send wiped text.
    const WipedText request(dump(*body));
    wipe_strings(*body);

    auto templated = post_json(*server_, "/apply-template", request, is_cancelled);
    if (!templated) return failed(templated.error());
    struct WipeJson {
        json& value;
        ~WipeJson() { wipe_strings(value); }
    } wipe_templated{*templated};
    // The rendered prompt includes what the template adds around the messages, so its tokens are
    // counted rather than those of the bare texts.
    auto prompt = templated->find("prompt");
    if (prompt == templated->end() || !prompt->is_string())
        return failed(InferenceError::Kind::MalformedTemplate);
    if (prompt->get_ref<const std::string&>().size() > kMaxTemplatePromptBytes)
        return failed(InferenceError::Kind::TextTooLong);

    json tokenize = {{"content", prompt->get<std::string>()}, {"add_special", true}};
    const WipedText tokenize_request(dump(tokenize));
    wipe_strings(tokenize);
    auto counted = post_json(*server_, "/tokenize", tokenize_request, is_cancelled);
    if (!counted) return failed(counted.error());
    auto tokens = counted->find("tokens");
    if (tokens == counted->end() || !tokens->is_array())
        return failed(InferenceError::Kind::MalformedTokens);
    // The ids are not used, but a list holding a negative, a fraction or a non-number is refused
    // rather than counted.
    for (const auto& t : *tokens)
        if (!t.is_number_unsigned() && !(t.is_number_integer() && t.get<int64_t>() >= 0))
            return failed(InferenceError::Kind::MalformedTokens);
    return tokens->size();
}

StreamOutcome ChatServer::stream_chat(std::string_view system,
                                      std::span<const ChatMessage> messages, uint64_t max_tokens,
                                      const CancelFlag& cancel,
                                      const PieceCallback& on_piece) const {
    // Unlike in count_prompt_tokens this is callable even without a flag, so the receives below
    // take the polling path and simply never see a cancel.
    auto is_cancelled = [&] { return cancel && cancel->load(); };
    if (is_cancelled()) return StreamOutcome::cancelled();
    auto failed = [](const InferenceError& cause) {
        return StreamOutcome::failed(InferenceError::answer_failed(cause.message()));
    };
    auto body = build_chat_body(system, messages);
    if (!body) return failed(body.error());
    (*body)["stream"] = true;
    (*body)["max_tokens"] = max_tokens;
    const WipedText request(dump(*body));
    wipe_strings(*body);

    // Lives outside the request because the sink fills it piece by piece and the outcome is read
    // from it afterwards.
    ChatEvents events;
    auto outcome = stream_request(
        server_->socket().string(), "/v1/chat/completions", server_->token(), request.bytes(),
        kChatTimeoutS, kMaxStreamBytes, is_cancelled,
        [&](std::span<const uint8_t> piece) { return parse_chat_events(events, piece, on_piece); },
        server_->process().pid());
    if (!outcome) return failed(outcome.error());
    // This is a cancel seen before the answer's headers were complete. A later one comes back as
    // the status and ends as a finished answer.
    if (std::holds_alternative<StreamCancelled>(*outcome)) return StreamOutcome::cancelled();
    if (const auto status = std::get<uint16_t>(*outcome); status != 200)
        return failed(InferenceError::http_status(status));
    // Checked after the status, as the sink runs for status 200 alone. Text already given to the
    // callback is not taken back.
    if (events.error) return failed({InferenceError::Kind::StreamError, *events.error});
    return StreamOutcome::finished(events.cut_short);
}

}  // namespace fennu::inference::chat
