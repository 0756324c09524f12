#include "assets/read_ahead.hpp"

namespace fennu::core {

ChunkReadAhead::ChunkReadAhead(base::Env& env, int fd, std::size_t buffer_size)
    : env_(env), fd_(fd) {
    for (Buffer& buffer : buffers_) buffer.bytes.resize(buffer_size);
}

ChunkReadAhead::~ChunkReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ChunkReadAhead::request(uint64_t index, uint64_t offset, std::size_t size) {
    std::unique_lock lock(mutex_);
    for (const Buffer& buffer : buffers_) {
        if (buffer.index == index &&
            (buffer.state == State::Loading || buffer.state == State::Ready))
            return;
    }
    // One read at a time: a buffer still loading is never reassigned under the worker.
    changed_.wait(lock, [&] {
        return buffers_[0].state != State::Loading && buffers_[1].state != State::Loading;
    });
    const std::size_t free = taken_ == std::size_t{0} ? 1 : 0;
    Buffer& buffer = buffers_[free];
    if (size > buffer.bytes.size()) return;
    buffer.state = State::Loading;
    buffer.index = index;
    buffer.offset = offset;
    buffer.size = size;
    if (!worker_.joinable()) worker_ = env_.start_thread([this] { run(); });
    lock.unlock();
    changed_.notify_all();
}

std::optional<std::span<const uint8_t>> ChunkReadAhead::take(uint64_t index) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < 2; ++i) {
        Buffer& buffer = buffers_[i];
        if (buffer.state == State::Empty || buffer.index != index) continue;
        changed_.wait(lock, [&] { return buffer.state != State::Loading; });
        if (buffer.state != State::Ready) {
            buffer.state = State::Empty;
            return std::nullopt;
        }
        taken_ = i;
        return std::span<const uint8_t>(buffer.bytes).first(buffer.size);
    }
    return std::nullopt;
}

void ChunkReadAhead::release() {
    std::lock_guard lock(mutex_);
    if (taken_) buffers_[*taken_].state = State::Empty;
    taken_.reset();
}

void ChunkReadAhead::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        Buffer* next = nullptr;
        changed_.wait(lock, [&] {
            for (Buffer& buffer : buffers_) {
                if (buffer.state == State::Loading) next = &buffer;
            }
            return stop_ || next;
        });
        if (stop_) return;
        const auto out = std::span(next->bytes).first(next->size);
        const uint64_t offset = next->offset;
        lock.unlock();
        bool whole = false;
        try {
            auto n = env_.read_at(fd_, out, offset);
            whole = n && *n == out.size();
        } catch (...) {
            // The caller's thread reads the chunk itself and meets whatever failed here.
        }
        lock.lock();
        next->state = whole ? State::Ready : State::Failed;
        changed_.notify_all();
    }
}

}  // namespace fennu::core
