/*
 * Splits a job into numbered parts shared between the calling thread and kept worker threads. Each
 * run publishes its body, part count and a new generation under lock_, then wakes the workers.
 * Worker and caller compete for a part by compare-and-swap on its state word, so exactly one of
 * them runs it. The caller returns only when no part is still running, which keeps the borrowed
 * body alive long enough.
 */
#include "meaning/scan_workers.hpp"

#include <system_error>

namespace fennu::core {

ScanWorkers::~ScanWorkers() {
    {
        // Setting the flag under the lock stops a worker from missing the wake-up between testing
        // its condition and going to sleep.
        std::lock_guard l(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t ScanWorkers::started() const {
    std::lock_guard l(lock_);
    return threads_.size();
}

namespace {

// The state fills the low two bits beneath the generation: in generation 3, waiting is 12 and
// taken is 15. A worker late from generation 2 expects 8, so it cannot claim a newer part.
constexpr uint64_t kWaiting = 0;
constexpr uint64_t kRunning = 1;
constexpr uint64_t kDone = 2;
constexpr uint64_t kTaken = 3;  // run by the calling thread

}  // namespace

void ScanWorkers::work(std::size_t part) {
    uint64_t seen = 0;
    std::unique_lock l(lock_);
    while (true) {
        wake_.wait(l, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        // Between runs parts_ is 0, so a worker that wakes late goes back to waiting.
        if (part >= parts_) continue;
        const auto* body = body_;
        std::atomic<uint64_t>& state = states_[part];
        l.unlock();
        // Fails when the calling thread took the part, or the run is over.
        uint64_t expected = seen * 4 + kWaiting;
        const bool mine = state.compare_exchange_strong(expected, seen * 4 + kRunning);
        if (mine) {
            try {
                (*body)(part);
            } catch (...) {
                errors_[part] = std::current_exception();
            }
        }
        l.lock();
        if (mine) {
            // Stored under lock_ so that run() cannot check the state, miss this notification and
            // sleep on.
            state.store(seen * 4 + kDone);
            done_.notify_one();
        }
    }
}

void ScanWorkers::run(std::size_t parts, const std::function<void(std::size_t)>& body) {
    if (parts == 0) return;
    std::lock_guard one(run_lock_);
    uint64_t generation = 0;
    {
        std::unique_lock l(lock_);
        while (threads_.size() + 1 < parts) {
            const std::size_t part = threads_.size() + 1;
            try {
                // The new thread blocks on lock_ until this run is fully published, then sees a
                // generation other than its initial 0 and joins in.
                threads_.emplace_back([this, part] { work(part); });
            } catch (const std::system_error&) {
                // Parts left without a thread are run by the caller below.
                break;
            }
        }
        while (states_.size() < parts) states_.emplace_back(0);
        generation = ++generation_;
        for (std::size_t j = 0; j < parts; ++j) states_[j].store(generation * 4 + kWaiting);
        body_ = &body;
        errors_.assign(parts, nullptr);
        parts_ = parts;
    }
    if (parts > 1) wake_.notify_all();

    // Each part's error slot is written by the one thread that runs it.
    auto run_here = [&](std::size_t part) {
        try {
            body(part);
        } catch (...) {
            errors_[part] = std::current_exception();
        }
    };
    run_here(0);
    for (std::size_t part = 1; part < parts; ++part) {
        uint64_t expected = generation * 4 + kWaiting;
        if (states_[part].compare_exchange_strong(expected, generation * 4 + kTaken))
            run_here(part);
    }
    std::unique_lock l(lock_);
    // After the loop above no part is waiting, so only those claimed by workers can hold up the
    // return.
    done_.wait(l, [&] {
        for (std::size_t part = 1; part < parts; ++part)
            if (states_[part].load() == generation * 4 + kRunning) return false;
        return true;
    });
    body_ = nullptr;
    parts_ = 0;
    std::exception_ptr first;
    for (const auto& e : errors_)
        if (e && !first) first = e;
    l.unlock();
    if (first) std::rethrow_exception(first);
}

}  // namespace fennu::core
