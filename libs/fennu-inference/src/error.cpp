/*
 * Gives an inference error its readable message and tells time-outs apart from other failures. The
 * kind selects the wording, and the detail, status or system error stored beside it fills in the
 * rest. Messages can nest: a caller may pass one error's message as the detail of another, so an
 * HTTP status 503 wrapped as AnswerFailed reads "the answer model failed: helper returned HTTP
 * 503".
 */
#include "fennu/inference/error.hpp"

#include <cerrno>

#include "fennu/base/strcat.hpp"

namespace fennu::inference {

using base::cat;

// A socket whose receive or send time-out runs out reports EAGAIN, and the polling receive in the
// HTTP code returns the same number on purpose. The error number counts only when the error came
// from the system. A cancelled request carries ECANCELED and so is no time-out, which matters
// because the embedding code kills the server on one.
bool InferenceError::is_timeout() const {
    return kind_ == Kind::Connect && os_.kind == base::IoKind::Os &&
           (os_.os_error == EAGAIN || os_.os_error == EWOULDBLOCK || os_.os_error == ETIMEDOUT);
}

std::string InferenceError::message() const {
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // that has no message.
    switch (kind_) {
        case Kind::Connect:
            return cat("connection to inference helper failed: ", os_.message);
        case Kind::Malformed:
            return cat("malformed response from inference helper: ", detail_);
        case Kind::HttpStatus:
            return cat("helper returned HTTP ", status_);
        case Kind::InvalidJson:
            // The detail is the whole message here, with no prefix to say where it came from.
            return detail_;
        case Kind::MalformedReply:
            return "malformed reply";
        case Kind::NotAQuestion:
            return "the last message must be a question";
        case Kind::PromptTooLong:
            return "prompt is too long";
        case Kind::ImageTooLarge:
            return "image is empty or too large";
        case Kind::MalformedTemplate:
            return "malformed template";
        case Kind::MalformedTokens:
            return "malformed tokens";
        case Kind::TextTooLong:
            return "text is too long";
        case Kind::NotJson:
            return "not JSON";
        case Kind::MissingProbabilities:
            return "missing probabilities";
        case Kind::NoProbabilities:
            return "no yes/no probabilities";
        case Kind::StreamError:
            return cat("helper reported an error: ", detail_);
        case Kind::AnswerUnavailable:
            return cat("the answer model is not available: ", detail_);
        case Kind::AnswerFailed:
            return cat("the answer model failed: ", detail_);
        case Kind::Io:
            return os_.message;
        case Kind::RandomUnavailable:
            return "random bytes are unavailable";
        case Kind::SocketPathTooLong:
            return "socket path is too long";
        case Kind::SpawnFailed:
            return cat("could not start helper: ", detail_);
        case Kind::ExitedDuringStartup:
            return cat("helper exited during startup (", detail_, ")");
        case Kind::NotReady:
            return "helper did not become ready in time";
        case Kind::NoImageSupport:
            return "helper does not support images";
        case Kind::ModelFile:
            return detail_;
        case Kind::InvalidManifest:
            return cat("bundled model manifest is invalid: ", detail_);
        case Kind::UnknownModel:
            return cat("unknown model id ", detail_);
    }
    // Reached only if the kind holds a value outside the cases above.
    return detail_;
}

}  // namespace fennu::inference
