#pragma once
// Where the sources of a changed watched file went: the id of its erased memory and of the new
// one. The open chat and the current answer are relinked at once; passages copied out before
// that (by an answer or a chat turn under way, a chat being begun from an answer, a turn being
// kept) are mapped through the table when they are put back, so none names the erased memory.

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "fennu/core/passage.hpp"

namespace fennu::desktop::chat {

// Its lock is taken last and alone: callers may hold the library, Chats or Answers lock.
class SourceRelinks {
  public:
    // Passages are out of their place from before they are copied until they are put back.
    class Hold {
      public:
        explicit Hold(SourceRelinks& relinks);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        SourceRelinks& relinks_;
    };

    void add(const std::string& old_id, const std::string& new_id);
    // The places that hold sources were relinked: the entry stays only while a copy is out.
    void settle(const std::string& old_id);
    // Each passage's memory id mapped through the table, following a file changed twice.
    void apply(std::span<core::Passage> passages) const;
    // Entries kept (tests).
    std::size_t size() const;

  private:
    struct Entry {
        std::string new_id;
        bool settled = false;
    };
    void drop_settled();  // under mutex_, with no copy out

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t holds_ = 0;
};

}  // namespace fennu::desktop::chat
