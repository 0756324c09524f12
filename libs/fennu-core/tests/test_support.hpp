#pragma once

#include <filesystem>

#include "fennu/base/key_store.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core::testing {

// A library in a fresh folder with an in-memory key store.
struct TestLibrary {
    base::testing::TempDir dir;
    base::MemoryKeyStore keys;
    std::filesystem::path folder = dir / "library";
    Library open();
};

}  // namespace fennu::core::testing
