#pragma once
// The library's threads for scanning the vector copy: started on first use, kept between
// searches, and stopped and joined when the library closes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fennu::core {

class ScanWorkers {
  public:
    ScanWorkers() = default;
    ScanWorkers(const ScanWorkers&) = delete;
    ScanWorkers& operator=(const ScanWorkers&) = delete;
    ~ScanWorkers();

    // Runs body(0) on the calling thread and body(1) to body(parts - 1) on workers, and returns
    // when all are done. After body(0) the calling thread runs every part no worker has begun
    // (a worker that is slow to wake on a busy machine, or one that could not be started); the
    // first failure (by part) is raised here once every part has finished.
    void run(std::size_t parts, const std::function<void(std::size_t)>& body);

    // Workers started so far.
    std::size_t started() const;

  private:
    void work(std::size_t part);

    std::mutex run_lock_;  // one run at a time
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;  // threads_[i] runs part i + 1
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::vector<std::exception_ptr> errors_;
    // Per part: the run's generation times 4 plus its state; a deque, so that a worker's pointer
    // to its entry stays valid while a later run adds parts.
    std::deque<std::atomic<uint64_t>> states_;
    uint64_t generation_ = 0;
    std::size_t parts_ = 0;
    bool stopping_ = false;
};

}  // namespace fennu::core
