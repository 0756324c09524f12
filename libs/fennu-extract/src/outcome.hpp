#pragma once
// Failures inside a helper run and the result type the readers return.
//
// Not std::expected: the readers are also built with clang for fuzzing, and clang 14 cannot use
// libstdc++ 12's <expected>.

#include <string>
#include <utility>
#include <variant>

#include "fennu/extract/helper_exit.hpp"

namespace fennu::extract {

struct JobFailure {
    enum class Kind { TooLarge, Failed, NoRoom };
    Kind kind = Kind::Failed;
    // For debugging only: never printed, the run reports its status alone.
    std::string message;

    static JobFailure too_large() { return {Kind::TooLarge, {}}; }
    static JobFailure failed(std::string message = {}) {
        return {Kind::Failed, std::move(message)};
    }
    static JobFailure no_room() { return {Kind::NoRoom, {}}; }
    bool is_too_large() const { return kind == Kind::TooLarge; }
};

inline HelperExit exit_for(const JobFailure& failure) {
    switch (failure.kind) {
        case JobFailure::Kind::TooLarge:
            return HelperExit::TooLarge;
        case JobFailure::Kind::NoRoom:
            return HelperExit::NoRoom;
        case JobFailure::Kind::Failed:
            break;
    }
    return HelperExit::Failed;
}

struct Done {};

template <typename T>
class [[nodiscard]] Outcome {
  public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(JobFailure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const JobFailure& failure() const { return std::get<1>(state_); }

  private:
    std::variant<T, JobFailure> state_;
};

using Status = Outcome<Done>;

inline Status done() {
    return Done{};
}

}  // namespace fennu::extract
