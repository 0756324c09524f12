#include "meaning/scan_workers.hpp"

#include <system_error>

namespace fennu::core {

ScanWorkers::~ScanWorkers() {
    {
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

void ScanWorkers::work(std::size_t part) {
    uint64_t seen = 0;
    std::unique_lock l(lock_);
    while (true) {
        wake_.wait(l, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (part >= parts_) continue;
        const auto* body = body_;
        l.unlock();
        std::exception_ptr error;
        try {
            (*body)(part);
        } catch (...) {
            error = std::current_exception();
        }
        l.lock();
        errors_[part] = error;
        if (--pending_ == 0) done_.notify_one();
    }
}

void ScanWorkers::run(std::size_t parts, const std::function<void(std::size_t)>& body) {
    if (parts == 0) return;
    std::lock_guard one(run_lock_);
    std::size_t on_workers = 0;
    {
        std::unique_lock l(lock_);
        while (threads_.size() + 1 < parts) {
            const std::size_t part = threads_.size() + 1;
            try {
                threads_.emplace_back([this, part] { work(part); });
            } catch (const std::system_error&) {
                break;
            }
        }
        on_workers = std::min(parts, threads_.size() + 1);
        body_ = &body;
        errors_.assign(parts, nullptr);
        parts_ = on_workers;
        pending_ = on_workers - 1;
        ++generation_;
    }
    if (on_workers > 1) wake_.notify_all();

    // Each part's slot is written by the one thread that runs it.
    for (std::size_t part = 0; part < parts; part = part == 0 ? on_workers : part + 1) {
        try {
            body(part);
        } catch (...) {
            errors_[part] = std::current_exception();
        }
    }
    std::unique_lock l(lock_);
    done_.wait(l, [&] { return pending_ == 0; });
    body_ = nullptr;
    parts_ = 0;
    std::exception_ptr first;
    for (const auto& e : errors_)
        if (e && !first) first = e;
    l.unlock();
    if (first) std::rethrow_exception(first);
}

}  // namespace fennu::core
