#pragma once
// Environment variables for one test, restored after: the private temporary bases are read from
// the environment, as in the application.

#include <filesystem>
#include <optional>
#include <string>

namespace fennu::base::testing {

class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::filesystem::path& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Both private temporary bases (the runtime folder's and the cache folder's) become
// `folder` / "fennu".
class ScopedTempBase {
  public:
    explicit ScopedTempBase(const std::filesystem::path& folder)
        : runtime_("XDG_RUNTIME_DIR", folder), cache_("XDG_CACHE_HOME", folder) {}

  private:
    ScopedVariable runtime_;
    ScopedVariable cache_;
};

}  // namespace fennu::base::testing
