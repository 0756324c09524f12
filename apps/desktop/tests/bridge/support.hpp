#pragma once
// Runners and answer capture for driving the dispatcher without threads.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/dispatcher.hpp"

namespace fennu::desktop::bridge::testing {

// Holds each task with its call kind until the test runs or drops it.
class HoldingRunner final : public Runner {
  public:
    struct Held {
        CallKind kind;
        Task task;
    };
    void run(CallKind kind, Task task) override { held.push_back({kind, std::move(task)}); }
    void run_all() {
        auto tasks = std::move(held);
        held.clear();
        for (auto& h : tasks) h.task();
    }
    std::vector<Held> held;
};

// Runs every task at once, noting its call kind.
class InlineRunner final : public Runner {
  public:
    void run(CallKind kind, Task task) override {
        kinds.push_back(kind);
        task();
    }
    std::vector<CallKind> kinds;
};

// Every answer a call produced; a sound call has exactly one.
struct Answers {
    std::vector<Answer> all;

    Responder::Callback callback() {
        return [this](Answer a) { all.push_back(std::move(a)); };
    }
    // The one success value as JSON text, or "error: ..." for a failure.
    std::string only() const {
        if (all.size() != 1) return "answered " + std::to_string(all.size()) + " times";
        return all[0] ? *all[0] : "error: " + all[0].error();
    }
};

// One call through the whole road, answered before it returns when the runner runs in place.
inline std::string call(const Dispatcher& dispatcher, std::string_view label, std::string_view name,
                        const nlohmann::json& args = nlohmann::json::object()) {
    Answers answers;
    dispatcher.dispatch(label, name, args, answers.callback());
    return answers.only();
}

// Registers `body` (a generic callable taking the caller and any argument record) for every
// command the registry does not have yet.
template <typename Body, std::size_t... I>
void register_rest(CommandRegistry& registry, Body body, std::index_sequence<I...>) {
    (
        [&] {
            constexpr auto c = static_cast<Command>(I);
            if (!registry.built(c)) registry.add<c>(body);
        }(),
        ...);
}

template <typename Body>
void register_rest(CommandRegistry& registry, Body body) {
    register_rest(registry, body, std::make_index_sequence<kCommandCount>{});
}

}  // namespace fennu::desktop::bridge::testing
