#pragma once
// Starting the background indexer: one long-lived worker of the runtime, which ends at quit.

#include <functional>

#include "app/context.hpp"
#include "indexing/scheduling.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::indexing {

// What the platform layer tells and does for the indexer.
struct Platform {
    std::function<PowerReading()> power;
    std::function<void()> lower_priority;
};

void start_indexer(app::AppContext& app, runtime::Runtime& runtime, Platform platform);

}  // namespace fennu::desktop::indexing
