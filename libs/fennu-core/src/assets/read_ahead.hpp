#pragma once
// Read-ahead for sequential reads of chunked files: the stored bytes (ciphertext and tag) of the
// next chunk are read on a worker thread while the caller's thread opens the current one. Only
// stored bytes are read ahead; every chunk is still authenticated by the caller's thread when it
// is taken, so a damaged chunk fails on the read that reaches it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "fennu/base/env.hpp"

namespace fennu::core {

class ChunkReadAhead {
  public:
    // Reads from `fd` (not owned; it must stay open until this is released) through `env`; each
    // chunk's stored bytes are at most `buffer_size`. The worker starts with the first request.
    ChunkReadAhead(base::Env& env, int fd, std::size_t buffer_size);
    // Stops the worker and waits for it: a read in flight is finished and dropped.
    ~ChunkReadAhead();
    ChunkReadAhead(const ChunkReadAhead&) = delete;
    ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

    // Starts reading `size` bytes of chunk `index` at `offset`, unless they are held already.
    void request(uint64_t index, uint64_t offset, std::size_t size);
    // The stored bytes of chunk `index` when they were read ahead, waiting for a read in flight;
    // nothing when they were not asked for or could not be read whole. They stay valid, and are
    // not read over, until `release`.
    std::optional<std::span<const uint8_t>> take(uint64_t index);
    void release();

  private:
    enum class State { Empty, Loading, Ready, Failed };
    struct Buffer {
        std::vector<uint8_t> bytes;
        State state = State::Empty;
        uint64_t index = 0, offset = 0;
        std::size_t size = 0;
    };

    void run();

    base::Env& env_;
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Buffer buffers_[2];
    std::optional<std::size_t> taken_;
    bool stop_ = false;
    std::jthread worker_;  // last: joined before the buffers go
};

}  // namespace fennu::core
