/*
 * Maps the ids of erased memories to the ids that replaced them, for passages copied out of shared
 * places. A caller adds an entry, relinks those places, then settles it; the last Hold to end
 * drops settled entries. One mutex guards the table and the hold count.
 */
#include "chat/relinks.hpp"

#include <unordered_map>

namespace fennu::desktop::chat {

SourceRelinks::Hold::Hold(SourceRelinks& relinks) : relinks_(relinks) {
    std::lock_guard lock(relinks_.mutex_);
    ++relinks_.holds_;
}

SourceRelinks::Hold::~Hold() {
    std::lock_guard lock(relinks_.mutex_);
    if (--relinks_.holds_ == 0) relinks_.drop_settled();
}

void SourceRelinks::add(const std::string& old_id, const std::string& new_id) {
    std::lock_guard lock(mutex_);
    // Starts unsettled, so a hold that ends before settle cannot drop it.
    entries_.insert_or_assign(old_id, Entry{new_id, false});
}

void SourceRelinks::settle(const std::string& old_id) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(old_id); found != entries_.end()) found->second.settled = true;
    // With no copy out the entry goes right away; otherwise the last Hold's destructor drops it.
    if (holds_ == 0) drop_settled();
}

void SourceRelinks::apply(std::span<core::Passage> passages) const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return;
    for (core::Passage& passage : passages) {
        // Erased ids never come back, so a chain ends; the bound only guards against a loop.
        for (std::size_t step = 0; step < entries_.size(); ++step) {
            const auto found = entries_.find(passage.memory_id);
            if (found == entries_.end()) break;
            passage.memory_id = found->second.new_id;
        }
    }
}

std::size_t SourceRelinks::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SourceRelinks::drop_settled() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.settled; });
}

}  // namespace fennu::desktop::chat
