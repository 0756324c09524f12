// Our own overhead on the road of one answer: from `ask` to the first streamed piece that the
// page's poll (`answer_state`) can read, with a fake answer server that answers at once, over
// generated libraries of 10,000 and 100,000 memories (passages, prompt, HTTP, the state copy).
// The page polls every 60 ms on top of this. The reference, measured in the same run, is the
// passage lookup alone for the same question.
//
// With --real, the answer server is the real llama-server on the made chat model, and the
// reference is that server's own time to its first streamed piece for the same prompt sent
// straight to it (goal: our road adds under 20 ms). Before each of the two a request with
// another prompt runs, so both start from the same prompt cache.
//   fennu_bench_answer_road [--real] [sizes, comma-separated; default 10000,100000]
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
#include "real_programs.hpp"

namespace {

using namespace fennu;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr int kRealRuns = 10;  // each run asks the real server three times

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

// A prompt's time to its first streamed piece, straight to the server: stops at that piece.
double first_piece_ms(inference::chat::ChatServer& server, const std::string& message) {
    const std::vector<inference::chat::ChatMessage> messages{{message, false}};
    Clock::time_point first{};
    const auto t0 = Clock::now();
    (void)server.stream_chat(core::kAnswerSystemText, messages, desktop::chat::kAnswerTokens,
                             inference::chat::new_cancel_flag(), [&first](std::string_view) {
                                 if (first == Clock::time_point{}) first = Clock::now();
                                 return false;
                             });
    if (first == Clock::time_point{}) bench::fail("the answer server wrote nothing");
    return ms(first - t0);
}

void run(int size, bool real) {
    const auto folder = bench::private_folder();
    base::MemoryKeyStore keys;
    auto opened = core::open_library(folder / "library", keys);
    if (!opened) std::exit(1);
    bench::fill(*opened, size);
    desktop::app::AppState state(std::move(*opened), std::nullopt, std::nullopt);
    inference::AnswerModel::Seams model_seams;
    model_seams.physical_memory = [] { return uint64_t{8} << 30; };
    std::filesystem::path models_folder = folder / "models";
    if (real) {
#ifdef FENNU_TEST_MODELS
        // The made models and their list, as under automation.
        models_folder = bench::kTestModels;
        model_seams.manifest = [] {
            std::ifstream in(bench::kTestModels / "test-models.json");
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            return models::parse_approved_manifest(text);
        };
        model_seams.find_helper = [] { return std::optional(bench::kLlamaServer); };
#endif
    } else {
        std::filesystem::create_directory(models_folder);
        install_answer_model(models_folder);
        model_seams.find_helper = [] { return std::optional(inference::testing::fake_program()); };
        model_seams.start = [&folder](const auto&, const auto&, const auto&) {
            return inference::testing::start_fake_answer(
                folder / "answer.json", R"({"pieces": ["Yes [1]."], "chunk_pause_ms": 0})");
        };
    }
    auto model = std::make_shared<inference::AnswerModel>(models_folder, model_seams);
    std::vector<std::thread> threads;
    desktop::chat::ChatSeams seams;
    seams.embedding_status = [] { return inference::EmbeddingStatus{}; };
    seams.start_thread = [&threads](std::string, std::function<void()> work) {
        threads.emplace_back(std::move(work));
    };
    auto chats = std::make_shared<desktop::chat::ChatService>(state, model, seams);
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);

    std::printf("\n%d memories%s (median of %d asks, ms)\n", size,
                real ? ", real answer server" : "", real ? kRealRuns : kRuns);
    if (real)
        std::printf("%-10s %10s %10s %10s %10s\n", "question", "to piece", "server", "overhead",
                    "passages");
    else
        std::printf("%-10s %10s %10s %8s\n", "question", "to piece", "passages", "ratio");
    int flushes = 0;
    // Another prompt, so the next request finds the server's prompt cache as the last one did.
    auto flush = [&] {
        if (!real) return;
        auto server = model->ensure_running();
        if (!server) bench::fail("the answer server did not start");
        (void)first_piece_ms(*server, "Another question, number " + std::to_string(++flushes));
    };
    for (const std::string question : {"zanzibar", "meeting"}) {
        std::vector<double> total, reference, server_alone, overhead;
        for (int r = 0; r < (real ? kRealRuns : kRuns) + 1; ++r) {
            if (r > 0) flush();
            const auto t0 = Clock::now();
            auto started = chats->ask({question, std::nullopt, std::nullopt});
            const uint64_t id = started.value("id", uint64_t{0});
            for (;;) {
                auto s = chats->answer_state(id);
                if (s.is_null() || s["text"] != "" || s["phase"] == "failed") break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const auto t1 = Clock::now();
            // The real model writes to its token limit: stopped once its first piece is in.
            if (real) chats->cancel_answer();
            for (auto& t : threads) t.join();
            threads.clear();
            if (r == 0) continue;  // the first ask also starts the server
            total.push_back(ms(t1 - t0));
            std::vector<core::Passage> passages;
            {
                auto access = state.lock_library().value();
                const auto w0 = Clock::now();
                passages =
                    core::gather_answer_passages(***&access, std::nullopt, question, std::nullopt)
                        .value();
                reference.push_back(ms(Clock::now() - w0));
            }
            if (real) {
                flush();
                auto server = model->ensure_running();
                if (!server) bench::fail("the answer server did not start");
                server_alone.push_back(
                    first_piece_ms(*server, core::numbered_sources_block(question, passages)));
                overhead.push_back(total.back() - server_alone.back());
            }
        }
        const double ref = median(reference);
        if (real)
            std::printf("%-10s %10.3f %10.3f %10.3f %10.3f\n", question.c_str(), median(total),
                        median(server_alone), median(overhead), ref);
        else
            std::printf("%-10s %10.3f %10.3f %8.2f\n", question.c_str(), median(total), ref,
                        ref > 0 ? median(total) / ref : 0.0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool real = argc > 1 && std::string_view(argv[1]) == "--real";
    if (real) {
#ifndef FENNU_TEST_MODELS
        std::fprintf(stderr, "built without the model programs\n");
        return 1;
#endif
        --argc;
        ++argv;
    }
    for (int size : fennu::bench::sizes_from(argc, argv)) run(size, real);
    return 0;
}
