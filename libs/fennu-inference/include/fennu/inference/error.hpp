#pragma once
// The one error of the inference library: the model servers' start, the HTTP exchange over their
// sockets, and the replies of the answer and second-look servers.

#include <cstdint>
#include <string>

#include "fennu/base/error.hpp"

namespace fennu::inference {

class InferenceError {
  public:
    enum class Kind {
        // The exchange over the socket.
        Connect,    // connecting, sending or receiving: the OS error
        Malformed,  // the reply is not HTTP as expected: what is wrong
        HttpStatus,
        InvalidJson,  // the parser's text and place
        MalformedReply,
        // Requests refused before anything is sent.
        NotAQuestion,
        PromptTooLong,
        ImageTooLarge,
        // Replies of the answer and second-look servers.
        MalformedTemplate,
        MalformedTokens,
        TextTooLong,
        NotJson,
        MissingProbabilities,
        NoProbabilities,
        StreamError,  // an error event in an answer stream: the server's message
        // The failure of an answer request, around its cause's text.
        AnswerUnavailable,
        AnswerFailed,
        // Starting a server.
        Io,  // the socket folder, the key file, the work base: the OS error
        RandomUnavailable,
        SocketPathTooLong,
        SpawnFailed,          // the spawn guard's text
        ExitedDuringStartup,  // how the child ended
        NotReady,
        NoImageSupport,
        ModelFile,        // the model library's text
        InvalidManifest,  // the parser's text
        UnknownModel,     // the missing id
    };

    InferenceError(Kind kind, std::string detail = {})  // NOLINT: errors convert freely
        : kind_(kind), detail_(std::move(detail)) {}
    static InferenceError connect(base::IoError os) { return InferenceError(Kind::Connect, os); }
    static InferenceError io(base::IoError os) { return InferenceError(Kind::Io, os); }
    static InferenceError malformed(std::string what) { return {Kind::Malformed, std::move(what)}; }
    static InferenceError http_status(uint16_t status) {
        InferenceError e(Kind::HttpStatus);
        e.status_ = status;
        return e;
    }
    static InferenceError answer_unavailable(std::string cause) {
        return {Kind::AnswerUnavailable, std::move(cause)};
    }
    static InferenceError answer_failed(std::string cause) {
        return {Kind::AnswerFailed, std::move(cause)};
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // Connect and Io: the operating system's error.
    const base::IoError& os() const { return os_; }
    uint16_t status() const { return status_; }
    // True when a Connect failure came from a send or receive time-out.
    bool is_timeout() const;
    // The kind's fixed text, with the detail of the kinds that carry one.
    std::string message() const;

    bool operator==(const InferenceError&) const = default;

  private:
    InferenceError(Kind kind, base::IoError os) : kind_(kind), os_(std::move(os)) {}
    Kind kind_;
    std::string detail_;
    base::IoError os_;
    uint16_t status_ = 0;
};

}  // namespace fennu::inference
