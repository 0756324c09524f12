#pragma once
// The failure of a request to the answer model.

#include <string>

namespace fennu::inference {

struct AnswerError {
    enum class Kind { Unavailable, Failed };
    Kind kind = Kind::Failed;
    std::string detail;

    static AnswerError unavailable(std::string detail) {
        return {Kind::Unavailable, std::move(detail)};
    }
    static AnswerError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
    std::string message() const;
    bool operator==(const AnswerError&) const = default;
};

}  // namespace fennu::inference
