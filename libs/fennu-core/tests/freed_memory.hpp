#pragma once
// Catches plaintext handed back to the C++ allocator unwiped: while a watch is alive, every block
// freed through operator delete is searched for the watched text. A test binary that uses it
// links freed_memory.cpp, which replaces the global operators new and delete.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fennu::core::testing {

class FreedMemoryWatch {
  public:
    // Watches for `text` as UTF-8 bytes and, for texts that are ASCII, also as UTF-32 (the form
    // passages take while they are cut).
    explicit FreedMemoryWatch(std::string_view text);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    // Freed blocks that held the text so far.
    std::size_t hits() const;

  private:
    std::vector<std::string> patterns_;
};

}  // namespace fennu::core::testing
