#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "fennu/base/secret.hpp"

namespace fennu::inference {

// Replies carry the user's text (answers, passages): every buffer that held one is wiped, spare
// capacity included, when the request ends, whichever way it ends.
class WipeOnExit {
  public:
    WipeOnExit(std::initializer_list<std::vector<uint8_t>*> buffers) : buffers_(buffers) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        for (auto* b : buffers_) base::wipe(b->data(), b->capacity());
    }

  private:
    std::vector<std::vector<uint8_t>*> buffers_;
};

}  // namespace fennu::inference
