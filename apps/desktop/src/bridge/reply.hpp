#pragma once
// What a command answers, and the responder that carries exactly one answer back to the page.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fennu::desktop::bridge {

// A body's outcome: the value the page's call resolves with, or the text it rejects with.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// A reply as it crosses to the page: the value as JSON text, or the failure text.
using Answer = std::expected<std::string, std::string>;

// The value as JSON text; bytes that are not UTF-8 become U+FFFD rather than failing the call.
Answer to_answer(const Reply& reply);

// Hands one call's answer to the window it came from, exactly once: later answers are dropped,
// and a responder destroyed unanswered (its task dropped at exit, say) answers with a failure.
// The callback may run on any thread; the window code moves it to the main thread.
class Responder {
  public:
    using Callback = std::move_only_function<void(Answer)>;

    Responder(std::string_view command, Callback callback);
    Responder(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    Responder& operator=(Responder&&) = delete;
    ~Responder();

    void answer(Answer answer);

  private:
    std::string command_;
    std::optional<Callback> callback_;
};

}  // namespace fennu::desktop::bridge
