// Our own overhead on the road of one answer: from `ask` to the first streamed piece that the
// page's poll (`answer_state`) can read, with a fake answer server that answers at once, over
// generated libraries of 10,000 and 100,000 memories (passages, prompt, HTTP, the state copy).
// The page polls every 60 ms on top of this. The reference, measured in the same run, is the
// passage lookup alone for the same question.
//   fennu_bench_answer_road [sizes, comma-separated; default 10000,100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_fake.hpp"
#include "chat/chat.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/base/log.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/models/manifest.hpp"
#include "generated_library.hpp"

namespace {

using namespace fennu;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void install_answer_model(const std::filesystem::path& dir) {
    const auto manifest = models::load_approved_manifest().value();
    for (const auto& m : manifest.models) {
        if (m.role != "answers") continue;
        std::ofstream(dir / m.file).put('\0');
        std::filesystem::resize_file(dir / m.file, m.size);
    }
}

void run(int size) {
    const auto folder = bench::private_folder();
    base::MemoryKeyStore keys;
    auto opened = core::open_library(folder / "library", keys);
    if (!opened) std::exit(1);
    bench::fill(*opened, size);
    desktop::app::AppState state(std::move(*opened), std::nullopt, std::nullopt);
    std::filesystem::create_directory(folder / "models");
    install_answer_model(folder / "models");
    inference::AnswerModel::Seams model_seams;
    model_seams.physical_memory = [] { return uint64_t{8} << 30; };
    model_seams.find_helper = [] { return std::optional(inference::testing::fake_program()); };
    model_seams.start = [&folder](const auto&, const auto&, const auto&) {
        return inference::testing::start_fake_answer(
            folder / "answer.json", R"({"pieces": ["Yes [1]."], "chunk_pause_ms": 0})");
    };
    auto model = std::make_shared<inference::AnswerModel>(folder / "models", model_seams);
    std::vector<std::thread> threads;
    desktop::chat::ChatSeams seams;
    seams.embedding_status = [] { return inference::EmbeddingStatus{}; };
    seams.start_thread = [&threads](std::string, std::function<void()> work) {
        threads.emplace_back(std::move(work));
    };
    auto chats = std::make_shared<desktop::chat::ChatService>(state, model, seams);
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);

    std::printf("\n%d memories (median of %d asks, ms)\n", size, kRuns);
    std::printf("%-10s %10s %10s %8s\n", "question", "to piece", "passages", "ratio");
    for (const std::string question : {"zanzibar", "meeting"}) {
        std::vector<double> total, reference;
        for (int r = 0; r < kRuns + 1; ++r) {
            const auto t0 = Clock::now();
            auto started = chats->ask({question, std::nullopt, std::nullopt});
            const uint64_t id = started.value("id", uint64_t{0});
            for (;;) {
                auto s = chats->answer_state(id);
                if (s.is_null() || s["text"] != "" || s["phase"] == "failed") break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const auto t1 = Clock::now();
            for (auto& t : threads) t.join();
            threads.clear();
            if (r == 0) continue;  // the first ask also starts the server
            total.push_back(ms(t1 - t0));
            auto access = state.lock_library().value();
            const auto w0 = Clock::now();
            (void)core::gather_answer_passages(***&access, std::nullopt, question, std::nullopt);
            reference.push_back(ms(Clock::now() - w0));
        }
        const double ref = median(reference);
        std::printf("%-10s %10.3f %10.3f %8.2f\n", question.c_str(), median(total), ref,
                    ref > 0 ? median(total) / ref : 0.0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int size : fennu::bench::sizes_from(argc, argv)) run(size);
    return 0;
}
