// Embedding requests to the real model server with the application's command line (half the
// processors, waiting threads asleep) against the program's own choice (a thread per processor,
// waiting threads spinning), on an idle machine and with half of its processors kept busy by
// other work, in the same run. Ratio: the program's own time over ours.
//
//   fennu_bench_model_threads [requests per round, default 20]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fennu/base/processors.hpp"
#include "real_programs.hpp"

#ifdef FENNU_TEST_MODELS
#include "fennu/base/testing/files.hpp"
#endif

namespace {

using namespace fennu;

#ifdef FENNU_TEST_MODELS
// Busy loops standing in for the rest of a busy desktop.
class Busy {
  public:
    explicit Busy(unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Busy() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Milliseconds per request, the median of `requests` after one to warm up.
double per_request_ms(bool ours, unsigned processors, int requests,
                      const std::filesystem::path& folder) {
    auto started = inference::start_model_server(
        inference::ServerKind::Embedding, bench::kLlamaServer,
        [&](const std::filesystem::path& socket, const std::filesystem::path& key) {
            auto args = bench::made_embedding_args(
                socket, key, ours ? base::model_program_threads() : processors);
            if (!ours) {
                auto poll = std::find(args.begin(), args.end(), "--poll");
                args.erase(poll, poll + 2);
            }
            return args;
        },
        {folder, inference::readiness_deadline(inference::ServerKind::Embedding)});
    if (!started) bench::fail("the model server did not start: " + started.error().message());
    const inference::EmbedDocument passage{
        std::nullopt,
        "The lease of the flat on Harbour Street ends in March; the deposit of "
        "two months' rent is paid back within thirty days of the keys' return."};
    bench::embed_straight(**started, passage);
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        bench::embed_straight(**started, passage);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef FENNU_TEST_MODELS
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned processors = online > 0 ? static_cast<unsigned>(online) : 1;
    base::testing::TempDir folder;
    std::printf("%u processors; ours %u threads, the program's own %u\n", processors,
                base::model_program_threads(), processors);
    std::printf("%-28s %10s %12s %8s\n", "median ms per embedding", "ours", "program's", "ratio");
    for (const unsigned busy : {0u, processors / 2}) {
        Busy load(busy);
        const double ours = per_request_ms(true, processors, requests, folder.path());
        const double theirs = per_request_ms(false, processors, requests, folder.path());
        std::printf("%-28s %10.1f %12.1f %8.2f\n",
                    (std::to_string(busy) + " processors busy").c_str(), ours, theirs,
                    theirs / ours);
    }
    return 0;
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "this build has no model programs\n");
    return 0;
#endif
}
