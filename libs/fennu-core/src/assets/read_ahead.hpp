#pragma once
// Read-ahead for sequential reads of chunked files: a worker thread reads and opens chunks ahead
// of the caller, with its own cipher, into one of two buffers. A chunk that fails there keeps its
// error until the caller takes that chunk, so the failure is reported by the read that reaches
// it; its buffer is wiped and nothing of it is handed out.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "assets/chunked_file.hpp"
#include "fennu/base/secret.hpp"

namespace fennu::core {

class ChunkReadAhead {
  public:
    // The worker starts with the first request.
    ChunkReadAhead(std::shared_ptr<const ChunkedFile> file, std::unique_ptr<ChunkCipher> cipher);
    // Stops the worker and waits for it: a chunk in flight is finished and dropped.
    ~ChunkReadAhead();
    ChunkReadAhead(const ChunkReadAhead&) = delete;
    ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

    // Starts opening chunk `index`, unless it is held already, in a slot that is empty or holds a
    // chunk that was never taken, other than chunk `keep` (about to be taken).
    void request(uint64_t index, std::optional<uint64_t> keep = std::nullopt);
    // Whether chunk `index` was asked for; waits for it then.
    bool holds(uint64_t index);
    // Chunk `index`, once `holds` said so: its outcome, with the plaintext copied into `out`
    // (exactly its length) or, into `cache`, by exchanging buffers.
    [[nodiscard]] Result<void> take(uint64_t index, std::span<uint8_t> out);
    [[nodiscard]] Result<void> take(uint64_t index, base::SecretBuffer& cache);

  private:
    enum class State { Empty, Loading, Done };
    struct Slot {
        base::SecretBuffer plain;  // as large as the file's largest chunk
        State state = State::Empty;
        uint64_t index = 0;
        Result<void> outcome;
    };

    Slot* find(uint64_t index);  // under the lock
    [[nodiscard]] Result<void> take(uint64_t index,
                                    const std::function<void(base::SecretBuffer&)>& hand_over);
    void run();

    std::shared_ptr<const ChunkedFile> file_;
    std::unique_ptr<ChunkCipher> cipher_;  // the worker's own
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[2];
    bool stop_ = false;
    std::jthread worker_;  // last: joined before the slots go
};

}  // namespace fennu::core
