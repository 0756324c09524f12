#pragma once
// The one error of the spawn guard.

#include <string>

#include "fennu/base/error.hpp"

namespace fennu::spawn {

class SpawnError {
  public:
    enum class Kind { Os, LifeLinePoisoned, Quitting };

    SpawnError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert freely
    SpawnError(base::IoError os) : kind_(Kind::Os), os_(std::move(os)) {}  // NOLINT

    static SpawnError from_errno(int err) { return base::IoError::from_errno(err); }

    Kind kind() const { return kind_; }
    // errno for Os, else 0.
    int os_error() const { return os_.os_error; }
    // Os: the operating system's text; otherwise the kind's fixed text.
    std::string message() const;

    bool operator==(const SpawnError&) const = default;

  private:
    Kind kind_;
    base::IoError os_;
};

}  // namespace fennu::spawn
