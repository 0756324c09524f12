/*
 * Lets one worker thread open chunks while the caller uses earlier ones, passing them through two
 * slots. A slot goes from Empty to Loading in request, to Done in run, and back to Empty in take.
 * State changes happen under one mutex, and one condition variable serves both directions. The
 * caller is expected to call request, then holds, then take for an index.
 */
#include "assets/read_ahead.hpp"

#include <cstring>

#include "assets/chunk_cipher.hpp"

namespace fennu::core {

ChunkReadAhead::ChunkReadAhead(std::shared_ptr<const ChunkedFile> file,
                               std::unique_ptr<ChunkCipher> cipher)
    : file_(std::move(file)), cipher_(std::move(cipher)) {
    // Chunk 0 is as long as any other, since only the last chunk can be shorter.
    const std::size_t largest = file_->plain_length(0);
    for (Slot& slot : slots_) slot.plain = base::SecretBuffer(largest);
}

ChunkReadAhead::~ChunkReadAhead() {
    {
        // Set under the lock, so the worker can't miss the wake-up between testing its condition
        // and going to sleep.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

ChunkReadAhead::Slot* ChunkReadAhead::find(uint64_t index) {
    for (Slot& slot : slots_) {
        if (slot.state != State::Empty && slot.index == index) return &slot;
    }
    return nullptr;
}

void ChunkReadAhead::request(uint64_t index, std::optional<uint64_t> keep) {
    std::unique_lock lock(mutex_);
    if (find(index)) return;
    // One chunk at a time: a slot still loading is never handed out again under the worker.
    changed_.wait(lock, [&] {
        return slots_[0].state != State::Loading && slots_[1].state != State::Loading;
    });
    // An empty slot, else one holding a chunk read ahead for nothing; never the one to be taken.
    auto usable = [&](const Slot& slot) {
        return slot.state == State::Empty || !keep || slot.index != *keep;
    };
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
        // The first usable slot is picked, but an empty one replaces it. With `keep` 5 and slots
        // holding 5 and 9, the slot with 9 is given up.
        if (usable(s) && (!slot || s.state == State::Empty)) slot = &s;
    }
    if (!slot) return;
    slot->state = State::Loading;
    slot->index = index;
    if (!worker_.joinable()) worker_ = file_->env->start_thread([this] { run(); });
    lock.unlock();
    changed_.notify_all();
}

bool ChunkReadAhead::holds(uint64_t index) {
    std::unique_lock lock(mutex_);
    Slot* slot = find(index);
    if (!slot) return false;
    changed_.wait(lock, [&] { return slot->state == State::Done; });
    return true;
}

Result<void> ChunkReadAhead::take(uint64_t index, std::span<uint8_t> out) {
    return take(index, [&](base::SecretBuffer& plain) {
        std::memcpy(out.data(), plain.data(), out.size());
    });
}

Result<void> ChunkReadAhead::take(uint64_t index, base::SecretBuffer& cache) {
    // The caller's old buffer becomes the slot's next one, so `cache` must be as large as the
    // largest chunk.
    return take(index, [&](base::SecretBuffer& plain) { std::swap(plain, cache); });
}

Result<void> ChunkReadAhead::take(uint64_t index,
                                  const std::function<void(base::SecretBuffer&)>& hand_over) {
    Slot* slot = nullptr;
    {
        std::lock_guard lock(mutex_);
        slot = find(index);
        if (!slot || slot->state != State::Done) return fail(LibraryError::Kind::AssetCorrupt);
        if (!slot->outcome) {
            // Emptied on failure too, so a later request for the same chunk tries again instead of
            // finding the old error.
            slot->state = State::Empty;
            return slot->outcome;
        }
    }
    // Outside the lock: the worker only touches loading slots, and this one stays done.
    hand_over(slot->plain);
    std::lock_guard lock(mutex_);
    slot->state = State::Empty;
    return {};
}

void ChunkReadAhead::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        Slot* next = nullptr;
        changed_.wait(lock, [&] {
            for (Slot& slot : slots_) {
                if (slot.state == State::Loading) next = &slot;
            }
            return stop_ || next;
        });
        if (stop_) return;
        // Index and buffer are picked up under the lock; the slow open then runs without it, so
        // the caller can take the other slot meanwhile.
        const uint64_t index = next->index;
        const auto out = next->plain.span().first(file_->plain_length(index));
        lock.unlock();
        // Preset to a failure, so an exception from open_chunk can't pass for success.
        Result<void> outcome = fail(LibraryError::Kind::AssetCorrupt);
        try {
            outcome = file_->open_chunk(*cipher_, index, out);
        } catch (...) {
            // Left as corrupt: the caller's thread meets it when it takes this chunk.
        }
        lock.lock();
        // The outcome is stored before the state turns Done, as that state is what lets the caller
        // read it.
        next->outcome = std::move(outcome);
        next->state = State::Done;
        changed_.notify_all();
    }
}

}  // namespace fennu::core
