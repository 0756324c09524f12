#include "app/room_waits.hpp"

#include <set>

#include "fennu/base/disk_room.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::indexing {

void RoomWaits::wait(std::string_view step, std::string_view memory_id, std::filesystem::path disk,
                     uint64_t bytes) {
    std::lock_guard lock(mutex_);
    waits_.insert_or_assign({std::string(step), std::string(memory_id)},
                            Wait{std::move(disk), bytes});
}

std::vector<std::string> RoomWaits::waiting(std::string_view step) {
    std::vector<std::pair<std::string, Wait>> of_step;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, wait] : waits_)
            if (key.first == step) of_step.emplace_back(key.second, wait);
    }
    // The disks are looked at with the lock let go.
    std::vector<std::string> still;
    std::vector<std::string> ended;
    for (auto& [id, wait] : of_step) {
        if (base::room_for(wait.disk, wait.bytes))
            ended.push_back(std::move(id));
        else
            still.push_back(std::move(id));
    }
    if (!ended.empty())
        log::info("fennu_desktop_lib::indexer",
                  "the disk of the work copies has room again: the work goes on",
                  {{"step", std::string(step)}, {"items", std::to_string(ended.size())}});
    std::lock_guard lock(mutex_);
    for (const auto& id : ended) waits_.erase({std::string(step), id});
    return still;
}

void RoomWaits::end(std::string_view memory_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(waits_,
                  [memory_id](const auto& entry) { return entry.first.second == memory_id; });
}

std::vector<std::string> RoomWaits::items() const {
    std::vector<std::pair<std::string, Wait>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, wait] : waits_) all.emplace_back(key.second, wait);
    }
    // A wait ends only when its step runs, which may not be soon (its feature off, the battery
    // saver's pause): one whose disk has room now is not told as waiting meanwhile.
    std::set<std::string> ids;
    for (const auto& [id, wait] : all)
        if (!ids.contains(id) && !base::room_for(wait.disk, wait.bytes)) ids.insert(id);
    return {ids.begin(), ids.end()};
}

}  // namespace fennu::desktop::indexing
