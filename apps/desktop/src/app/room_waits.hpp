#pragma once
// The items whose background work waits for room for its work copies. A wait belongs to its item
// and to one step (the job kind): the step passes over the item until the disk could hold what the
// work needs, and the wait ends with the item. Written by the indexer, read by the status.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennu::desktop::indexing {

class RoomWaits {
  public:
    // The item's work of `step` waits until `disk` could hold `bytes` with the headroom left
    // over.
    void wait(std::string_view step, std::string_view memory_id, std::filesystem::path disk,
              uint64_t bytes);
    // The items of `step` that still wait. The waits whose disk has room now end here, and are
    // not among them.
    std::vector<std::string> waiting(std::string_view step);
    // Ends every wait of the item.
    void end(std::string_view memory_id);
    // Every item that still waits, once each: one whose disk has room now is not among them,
    // though its wait ends only when its step runs.
    std::vector<std::string> items() const;

  private:
    struct Wait {
        std::filesystem::path disk;
        uint64_t bytes = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Wait, std::less<>> waits_;  // by step, item
};

}  // namespace fennu::desktop::indexing
