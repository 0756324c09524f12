/*
 * Sets an environment variable for an object's lifetime, then restores or unsets it.
 */
#include "fennu/base/testing/environment.hpp"

#include <cstdlib>

namespace fennu::base::testing {

ScopedVariable::ScopedVariable(const char* name, const std::filesystem::path& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

}  // namespace fennu::base::testing
