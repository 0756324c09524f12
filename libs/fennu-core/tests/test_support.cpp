/*
 * Opens the fixture's library and turns a failed open into an exception with its cause.
 */
#include "test_support.hpp"

#include <stdexcept>

namespace fennu::core::testing {

Library TestLibrary::open() {
    auto lib = open_library(folder, keys);
    if (!lib) throw std::runtime_error("open_library failed: " + lib.error().debug());
    return std::move(*lib);
}

}  // namespace fennu::core::testing
