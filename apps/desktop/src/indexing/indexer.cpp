/*
 * Runs the indexing loop on a runtime worker: real clocks, a sleep tied to the worker's stop token
 * and the platform's hooks form the seams given to the steps and the loop. The app context is
 * captured by reference, so it must outlive the worker.
 */
#include "indexing/indexer.hpp"

#include "app/version.hpp"
#include "indexing/steps.hpp"

namespace fennu::desktop::indexing {

void start_indexer(app::AppContext& app, runtime::Runtime& runtime, Platform platform) {
    runtime.start_worker("indexer", [&app, platform = std::move(platform)](std::stop_token stop) {
        // A platform without a power reader gets a default PowerReading.
        Seams seams{
            .wall_ms = [] { return base::system_clock().now_ms(); },
            .monotonic = [] { return std::chrono::steady_clock::now(); },
            .sleep = [stop](std::chrono::milliseconds d) { return runtime::sleep_for(stop, d); },
            .power = platform.power ? platform.power : [] { return PowerReading{}; },
            .lower_priority = platform.lower_priority,
        };
        LibrarySteps steps(app, seams, std::string(app::app_version()));
        Loop(steps, app.last_search, seams).run();
    });
}

}  // namespace fennu::desktop::indexing
