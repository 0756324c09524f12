#pragma once
// The decrypted copies opened in other programs, with their one owner: a memory opened again
// reuses its live copy, and the copies stay within a bound, the oldest going past it, so that
// opening never fills a disk with plaintext. A copy the user changed is their work: the bound
// never takes it, and it goes only when every copy does (at quit, a forget, a folder's removal).

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fennu/base/env.hpp"
#include "fennu/base/poison.hpp"

namespace fennu::desktop::viewer {

struct OpenCopyLimits {
    std::size_t count = 16;
    uint64_t bytes = uint64_t{1} << 30;
};

class OpenCopies {
  public:
    // `remove_everywhere` removes the copies' folders wherever they may be, those of an earlier
    // run included; without it only the copies known here go.
    explicit OpenCopies(OpenCopyLimits limits = {}, std::function<void()> remove_everywhere = {})
        : limits_(limits), remove_everywhere_(std::move(remove_everywhere)) {}

    // The memory's live copy while it is as it was written (nothing changed, moved or removed
    // it), now the newest; nothing otherwise.
    std::optional<std::filesystem::path> reuse(std::string_view id);
    // Counts the times every copy went: a copy made before the count changed may be of a memory
    // forgotten since.
    uint64_t lets_go() const { return lets_go_.load(std::memory_order_acquire); }
    // A copy just opened, as it was written (`written`, looked at before any program had it),
    // now the newest. Past the bound the oldest go of those whose folder holds the copy as it was
    // written and nothing else; the others count at the size they have now, and the newest
    // always stays. A copy made while `lets_go()` was other than `made_at` goes at once.
    void add(std::string id, std::filesystem::path folder, std::filesystem::path file,
             base::FileStat written, uint64_t made_at);
    // Every copy goes: at a memory's forgetting or a watched folder's removal.
    void remove_all();

  private:
    struct Copy {
        std::string id;
        std::filesystem::path folder;
        std::filesystem::path file;
        base::FileStat written;
    };

    OpenCopyLimits limits_;
    std::function<void()> remove_everywhere_;
    base::PoisonableMutex<std::deque<Copy>> copies_;  // oldest first
    std::atomic<uint64_t> lets_go_{0};                // changed under the lock of `copies_`
};

}  // namespace fennu::desktop::viewer
