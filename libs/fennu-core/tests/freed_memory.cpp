/*
 * Replaces the program's global new and delete so that blocks can be searched for a watched text
 * just before they go back to malloc. The delete forms below go through release, which calls
 * check_freed and then free. A watch publishes a pointer to its own patterns through file-wide
 * state, so watches must not overlap: a second one would take over the patterns and restart the
 * count.
 */
#include "freed_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace fennu::core::testing {
namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mutex;  // guards the two below; nothing under it allocates
const std::vector<std::string>* g_patterns = nullptr;
std::size_t g_hits = 0;

void check_freed(const void* block) {
    if (!block || !g_armed.load(std::memory_order_acquire)) return;
    const std::size_t size = ::malloc_usable_size(const_cast<void*>(block));
    // The mutex is not recursive: a delete made while it is held would come back here on the same
    // thread and lock it again.
    std::lock_guard lock(g_mutex);
    // The watch may have ended between the check of g_armed and the lock.
    if (!g_patterns) return;
    for (const std::string& pattern : *g_patterns) {
        if (::memmem(block, size, pattern.data(), pattern.size())) {
            ++g_hits;
            return;
        }
    }
}

void* allocate(std::size_t size) noexcept {
    // malloc(0) may return null, which operator new would take for a failure.
    return std::malloc(size ? size : 1);
}

void release(void* block) noexcept {
    check_freed(block);
    std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string_view text) {
    patterns_.emplace_back(text);
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string wide;
        // 'A' becomes the bytes 41 00 00 00, one little-endian UTF-32 unit.
        for (char c : text) wide.append({c, '\0', '\0', '\0'});
        patterns_.push_back(std::move(wide));
    }
    std::lock_guard lock(g_mutex);
    g_patterns = &patterns_;
    g_hits = 0;
    g_armed.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
    // Disarming first lets later frees skip the lock. Taking the lock then waits out a search
    // still reading patterns_, which is destroyed after this body.
    g_armed.store(false, std::memory_order_release);
    std::lock_guard lock(g_mutex);
    g_patterns = nullptr;
}

std::size_t FreedMemoryWatch::hits() const {
    std::lock_guard lock(g_mutex);
    return g_hits;
}

}  // namespace fennu::core::testing

// The replaceable global allocation functions, over malloc and free so that every block's size
// is known when it comes back. Aligned forms are left to the runtime: they pair among themselves.
void* operator new(std::size_t size) {
    if (void* block = fennu::core::testing::allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return fennu::core::testing::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return fennu::core::testing::allocate(size);
}
void operator delete(void* block) noexcept {
    fennu::core::testing::release(block);
}
void operator delete[](void* block) noexcept {
    fennu::core::testing::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    fennu::core::testing::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    fennu::core::testing::release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    fennu::core::testing::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    fennu::core::testing::release(block);
}
