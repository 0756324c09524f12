// What a user waits for with models of the approved files' real sizes: a query vector, passages a
// second while indexing, the second look per candidate, an answer's first piece and pieces a second
// for both answer sizes, and a recording's transcript. Random weights of the real shapes run at the
// real speed. Each model is made by the tests' model maker just before its part and removed after
// it: one is on disk and in memory at a time.
//
//   fennu_bench_real_size [part...]     (embed rerank answer answer-large speech; default all)
//
// Beside the application's command line, each part runs the settings of our own that could
// shorten the wait, in the same rounds. FENNU_BENCH_REFERENCE_LLAMA_SERVER names another
// llama-server build (the one for every processor): the embedding and answer parts run it beside
// ours, the two taking the same requests in turn, and give the ratio of the waits with its 95%
// interval. The load average stands beside each figure: on a busy machine compare within a part,
// never across runs. FENNU_BENCH_ROUNDS: rounds per part (2).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "real_programs.hpp"

#ifdef FENNU_TEST_MODELS
#include "fennu/base/processors.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/extract/speech.hpp"
#include "fennu/inference/chat.hpp"
#include "fennu/inference/rerank.hpp"
#endif

namespace {

#ifdef FENNU_TEST_MODELS
using namespace fennu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The one-minute load average now.
double load() {
    double avg[1] = {0};
    return ::getloadavg(avg, 1) == 1 ? avg[0] : -1.0;
}

int rounds() {
    const char* v = std::getenv("FENNU_BENCH_ROUNDS");
    return v ? std::max(1, std::atoi(v)) : 2;
}

unsigned processors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The model maker's files of `kind`, made into `folder`; removed when the part ends.
class MadeModel {
  public:
    MadeModel(const std::string& kind, const fs::path& folder) : folder_(folder / kind) {
        const std::string command =
            "/usr/bin/python3 '" FENNU_MAKE_MODELS "' --llama-tree-file '" +
            (bench::kLlamaServer.parent_path() / "llama.cpp/source-tree").string() + "' --out '" +
            folder_.string() + "' --real-size " + kind + " >/dev/null";
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) bench::fail("the model maker failed for " + kind);
        std::printf("[%s] made in %.0f s\n", kind.c_str(), ms_since(start) / 1e3);
    }
    ~MadeModel() { fs::remove_all(folder_); }
    fs::path operator/(const std::string& name) const { return folder_ / name; }

  private:
    fs::path folder_;
};

// `args` with `extra` put in before "--host": a setting of our own tried beside the line.
Args with(Args args, const Args& extra) {
    args.insert(std::find(args.begin(), args.end(), "--host"), extra.begin(), extra.end());
    return args;
}

struct Variant {
    std::string name;
    fs::path program;
    Args extra;
};

// The application's line, the settings tried beside it, and the other build when one is named.
std::vector<Variant> variants(const std::vector<std::pair<std::string, Args>>& settings,
                              bool reference) {
    std::vector<Variant> out{{"ours", bench::kLlamaServer, {}}};
    for (const auto& [name, extra] : settings) out.push_back({name, bench::kLlamaServer, extra});
    const char* other = std::getenv("FENNU_BENCH_REFERENCE_LLAMA_SERVER");
    if (reference && other && *other) out.push_back({"every-cpu build", other, {}});
    return out;
}

std::shared_ptr<inference::ModelServer> start(
    inference::ServerKind kind, const fs::path& program, const fs::path& folder,
    const std::function<Args(const fs::path&, const fs::path&)>& args) {
    auto started = inference::start_model_server(kind, program, args,
                                                 {folder, inference::readiness_deadline(kind)});
    if (!started) bench::fail("the model server did not start: " + started.error().message());
    return *started;
}

// Text of `n` words that are one token each in the made vocabularies, as prose is about one
// token a word.
std::string words(std::size_t n, std::size_t seed = 0) {
    static const char* const kWords[] = {" the", " a", " of", " and", " to", " in"};
    std::string out = "Note";
    for (std::size_t i = 0; i < n; ++i) out += kWords[(i * 7 + seed + i / 5) % 6];
    return out;
}

const char* const kHeader = "%-34s %-16s %10s %8s %6s\n";
void row(const std::string& figure, const std::string& variant, double value, double ratio,
         double at_load) {
    if (ratio > 0)
        std::printf("%-34s %-16s %10.1f %8.2f %6.1f\n", figure.c_str(), variant.c_str(), value,
                    ratio, at_load);
    else
        std::printf("%-34s %-16s %10.1f %8s %6.1f\n", figure.c_str(), variant.c_str(), value, "",
                    at_load);
}

// Figures of one variant over the rounds, kept in order of the variants.
struct Results {
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, std::vector<double>>> values;  // figure, variant
    std::map<std::string, std::vector<double>> loads;                          // variant
    std::vector<std::string> figures;
    bool lower_is_better(const std::string& figure) const {
        return figure.find("a second") == std::string::npos;
    }
    void add(const std::string& figure, const std::string& variant, double value) {
        if (std::find(figures.begin(), figures.end(), figure) == figures.end())
            figures.push_back(figure);
        if (std::find(order.begin(), order.end(), variant) == order.end()) order.push_back(variant);
        values[figure][variant].push_back(value);
    }
    // Each variant's median beside ours, the ratio saying how much longer the user waits with
    // ours (above 1: the variant is better).
    void print() const {
        for (const auto& figure : figures) {
            const auto& by = values.at(figure);
            const double ours = median(by.at("ours"));
            for (const auto& variant : order) {
                if (!by.contains(variant)) continue;
                const double v = median(by.at(variant));
                double ratio = 0;
                if (variant != "ours" && v > 0 && ours > 0)
                    ratio = lower_is_better(figure) ? ours / v : v / ours;
                row(figure, variant, v, ratio, median(loads.at(variant)));
            }
        }
    }
};

// The variants in the order of turn `n`: none is always first, when the machine is freshest.
std::vector<Variant> in_turn(const std::vector<Variant>& tried, std::size_t n) {
    auto out = tried;
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n % out.size()), out.end());
    return out;
}

// Over every request of every round: the geometric mean of the side-by-side ratios (the wait
// with ours over the variant's) and its 95% interval, the figure to trust on a noisy machine.
void paired(const std::string& part, const std::string& what,
            const std::map<std::string, std::vector<double>>& ms,
            const std::vector<Variant>& tried) {
    const auto& ours = ms.at("ours");
    for (const auto& v : tried) {
        if (v.name == "ours") continue;
        std::vector<double> logs;
        for (std::size_t i = 0; i < ours.size(); ++i)
            logs.push_back(std::log(ours[i] / ms.at(v.name)[i]));
        double mean = 0, var = 0;
        for (double l : logs) mean += l / static_cast<double>(logs.size());
        for (double l : logs) var += (l - mean) * (l - mean) / static_cast<double>(logs.size() - 1);
        const double half = 1.96 * std::sqrt(var / static_cast<double>(logs.size()));
        std::printf("[%s] %s, ours over %s, %zu side by side: %.3f (95%%: %.3f-%.3f)\n",
                    part.c_str(), what.c_str(), v.name.c_str(), logs.size(), std::exp(mean),
                    std::exp(mean - half), std::exp(mean + half));
    }
}

// A virtual machine's neighbours make one request of the same work up to a third slower than the
// next: every variant's server runs at once, idle but for the request it is sent, and each
// request goes to all of them in turn, so a ratio compares requests made side by side. A server
// also keeps its own pace for its life (where its memory landed): each round starts new ones.
void embed_part(const fs::path& folder) {
    MadeModel made("embed", folder);
    models::EmbeddingSettings settings;
    settings.pooling = "mean";
    settings.image_tokens = 280;
    const unsigned all = processors();
    Results results;
    const auto tried =
        variants({{"-tb " + std::to_string(all), {"-tb", std::to_string(all)}}}, true);
    std::map<std::string, std::vector<double>> query_ms, passage_ms;  // variant, in order sent
    std::size_t turn = 0;
    for (int round = 0; round < rounds(); ++round) {
        std::map<std::string, std::unique_ptr<inference::EmbeddingServer>> runtimes;
        for (const auto& v : tried) {
            auto server =
                start(inference::ServerKind::Embedding, v.program, folder,
                      [&](const fs::path& socket, const fs::path& key) {
                          return with(inference::embedding_server_args(
                                          made / "real-embed.gguf", made / "real-embed-vision.gguf",
                                          settings, socket, key),
                                      v.extra);
                      });
            auto runtime = std::make_unique<inference::EmbeddingServer>(server, "real", 768);
            if (!runtime->embed(inference::EmbedQuery{"warm"}) ||
                !runtime->embed(inference::EmbedDocument{"Warm", words(250, 99)}))
                bench::fail("no vector");
            runtimes[v.name] = std::move(runtime);
        }
        std::map<std::string, std::vector<double>> query;  // this round's
        for (int i = 0; i < 12; ++i)
            for (const auto& v : in_turn(tried, turn++)) {
                const auto t0 = Clock::now();
                if (!runtimes[v.name]->embed(inference::EmbedQuery{
                        "invoice for the flat on harbour street " + std::to_string(i)}))
                    bench::fail("no query vector");
                query[v.name].push_back(ms_since(t0));
                query_ms[v.name].push_back(query[v.name].back());
            }
        const int passages = 8;
        std::map<std::string, double> seconds;
        for (int i = 0; i < passages; ++i)
            for (const auto& v : in_turn(tried, turn++)) {
                const auto t0 = Clock::now();
                if (!runtimes[v.name]->embed(
                        inference::EmbedDocument{"Lease " + std::to_string(i), words(250, i)}))
                    bench::fail("no passage vector");
                const double ms = ms_since(t0);
                seconds[v.name] += ms / 1e3;
                passage_ms[v.name].push_back(ms);
            }
        for (const auto& v : tried) {
            results.add("query vector, median ms", v.name, median(query[v.name]));
            results.add("query vector, max ms", v.name,
                        *std::max_element(query[v.name].begin(), query[v.name].end()));
            results.add("250-token passages a second", v.name, passages / seconds[v.name]);
            results.loads[v.name].push_back(load());
        }
    }
    results.print();
    paired("embed", "query wait", query_ms, tried);
    paired("embed", "passage wait", passage_ms, tried);
}

void rerank_part(const fs::path& folder) {
    MadeModel made("rerank", folder);
    Results results;
    for (int round = 0; round < rounds(); ++round) {
        auto server =
            start(inference::ServerKind::Rerank, bench::kLlamaServer, folder,
                  [&](const fs::path& socket, const fs::path& key) {
                      return inference::rerank_server_args(
                          made / "real-rerank.gguf", made / "real-rerank-vision.gguf", socket, key);
                  });
        inference::RerankServer scorer(server);
        const std::string query = "when does the lease of the flat end";
        // A candidate at the longest text the second look sends.
        const auto candidate = [](int i) {
            std::string text = words(400, i);
            text.resize(std::min(text.size(), inference::kRerankDocumentChars));
            return inference::RerankText{"Lease " + std::to_string(i), text};
        };
        if (!scorer.score(query, candidate(99))) bench::fail("no score");
        std::vector<double> one;
        for (int i = 0; i < 6; ++i) {
            const auto t0 = Clock::now();
            if (!scorer.score(query, candidate(i))) bench::fail("no score");
            one.push_back(ms_since(t0));
        }
        // Four at a time, as the server's four slots take them.
        const int total = 8;
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < total; i += 4)
                    if (!scorer.score(query, candidate(10 + i))) failed = true;
            });
        for (auto& t : threads) t.join();
        if (failed) bench::fail("no score");
        results.add("second look, ms a candidate alone", "ours", median(one));
        results.add("second look, ms a candidate of 4", "ours", ms_since(t0) / total);
        results.loads["ours"].push_back(load());
    }
    results.print();
}

// One answer: the wait for its first piece, then pieces a second over the rest of `pieces`.
struct Asked {
    double first_ms = 0, per_s = 0;
    std::string text;
};
Asked ask(inference::chat::ChatServer& chat, const std::string& system,
          const std::vector<inference::chat::ChatMessage>& messages, int pieces) {
    Asked out;
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> first;
    int got = 0;
    const auto outcome = chat.stream_chat(
        system, messages, pieces, inference::chat::new_cancel_flag(), [&](std::string_view piece) {
            if (!first) first = Clock::now();
            ++got;
            out.text += piece;
            return true;
        });
    if (outcome.kind != inference::chat::StreamOutcome::Kind::Finished || !first)
        bench::fail("the answer failed: " + outcome.failure_text());
    out.first_ms = std::chrono::duration<double, std::milli>(*first - t0).count();
    const double rest = ms_since(*first) / 1e3;
    out.per_s = got > 1 && rest > 0 ? (got - 1) / rest : 0;
    return out;
}

std::shared_ptr<inference::ModelServer> answer_server(const fs::path& model, const Variant& v,
                                                      const fs::path& folder) {
    return start(inference::ServerKind::Answer, v.program, folder,
                 [&](const fs::path& socket, const fs::path& key) {
                     return with(inference::answer_server_args(model, socket, key), v.extra);
                 });
}

// An answer over about 3,000 tokens of sources, then a follow-up in the same conversation: ours
// and our settings, one server after another. The other build, when named, runs beside ours,
// the two taking the same shorter questions in turn (see the embedding part for why).
void answer_part(const std::string& kind, const fs::path& folder, bool with_settings) {
    MadeModel made(kind, folder);
    const fs::path model = made / ("real-" + kind + ".gguf");
    const unsigned all = processors();
    std::vector<std::pair<std::string, Args>> settings;
    if (with_settings) {
        settings.push_back({"-tb " + std::to_string(all), {"-tb", std::to_string(all)}});
        settings.push_back({"-ub 2048", {"-b", "2048", "-ub", "2048"}});
    }
    const auto tried = variants(settings, false);
    const std::string system =
        "Answer the question from the numbered sources below.\n" + words(3000);
    Results results;
    uint64_t prompt_tokens = 0;
    for (int round = 0; round < rounds(); ++round) {
        for (const auto& v : in_turn(tried, static_cast<std::size_t>(round))) {
            inference::chat::ChatServer chat(answer_server(model, v, folder));
            std::vector<inference::chat::ChatMessage> messages{
                {"When does the lease end? " + std::to_string(round), false}};
            if (auto n = chat.count_prompt_tokens(system, messages)) prompt_tokens = *n;
            const auto first = ask(chat, system, messages, 64);
            messages.push_back({first.text, true});
            messages.push_back({"And the deposit?", false});
            const auto follow = ask(chat, system, messages, 64);
            results.add("first piece, ms", v.name, first.first_ms);
            results.add("pieces a second", v.name, first.per_s);
            results.add("follow-up's first piece, ms", v.name, follow.first_ms);
            results.loads[v.name].push_back(load());
        }
    }
    std::printf("[%s] prompt of %llu tokens\n", kind.c_str(),
                static_cast<unsigned long long>(prompt_tokens));
    results.print();

    const auto both = variants({}, true);
    if (both.size() < 2) return;
    // A server keeps its pace for its life (where its memory landed), so each question gets a new
    // pair. Its sources begin with its own number: no server has a prompt it can reuse.
    const int questions = 4 * rounds();
    std::map<std::string, std::vector<double>> first_ms, piece_ms;
    for (int i = 0; i < questions; ++i) {
        std::map<std::string, std::unique_ptr<inference::chat::ChatServer>> chats;
        for (const auto& v : in_turn(both, static_cast<std::size_t>(i)))
            chats[v.name] =
                std::make_unique<inference::chat::ChatServer>(answer_server(model, v, folder));
        const std::string sources = std::to_string(i) + ". Answer from the sources below.\n" +
                                    words(1000, static_cast<std::size_t>(i));
        const std::vector<inference::chat::ChatMessage> messages{{"When does it end?", false}};
        for (const auto& v : in_turn(both, static_cast<std::size_t>(i))) {
            const auto asked = ask(*chats[v.name], sources, messages, 32);
            first_ms[v.name].push_back(asked.first_ms);
            piece_ms[v.name].push_back(asked.per_s > 0 ? 1e3 / asked.per_s : 0);
        }
    }
    paired(kind, "first piece over 1,000 tokens", first_ms, both);
    paired(kind, "a piece", piece_ms, both);
}

// `seconds` of speech as the extraction helper hands recordings over (16 kHz mono 16-bit WAV),
// spoken by espeak-ng over and over.
fs::path speech_recording(const fs::path& folder, int seconds) {
    const fs::path raw = folder / "raw.wav", one = folder / "one.wav",
                   wav = folder / ("speech-" + std::to_string(seconds) + ".wav");
    std::string command =
        "espeak-ng -w '" + raw.string() +
        "' 'The lease of the flat on harbour street ends in March. Bring the quarterly numbers, "
        "the notes from the last review and the invoice for the boiler.' && sox '" +
        raw.string() + "' -r 16000 -c 1 -b 16 '" + one.string() + "' && sox";
    for (int i = 0; i < seconds / 5 + 1; ++i) command += " '" + one.string() + "'";
    command += " '" + wav.string() + "' trim 0 " + std::to_string(seconds);
    if (std::system(command.c_str()) != 0) bench::fail("espeak-ng and sox made no recording");
    fs::remove(raw);
    fs::remove(one);
    return wav;
}

// A recording through the application's speech runner, its whisper-cli line in the foreground as
// dictation runs it (the indexer adds nice 10 only). The made model is whisper base's shape at
// Q5_1: its encoder computes random weights at full size, and its decoder, through the same
// tensors as a trained one, writes for each 30 s window what a trained model writes for steady
// speech (six segments of 16 words, about 110 tokens with timestamps, under whisper-cli's beam
// search), then ends the window. So the figure stands for continuous speech: a trained model
// waits less on pauses and silence, and more where it falls back to a higher temperature.
// The real-time factor given is seconds of sound transcribed a second (above 1: faster than
// spoken).
// Of the line only the thread count is ours to choose (half the processors): it is tried beside
// a thread per processor (at most 8).
void speech_part(const fs::path& folder) {
    MadeModel made("speech", folder);
    const fs::path work = folder / "speech-work";
    fs::create_directories(work);
    const unsigned all = std::min(8u, processors());
    extract::SpeechRunner ours(bench::kWhisperCli, made / "real-speech.bin");
    std::vector<std::pair<std::string, unsigned>> tried{{"ours", ours.threads}};
    if (all != ours.threads) tried.push_back({"-t " + std::to_string(all), all});
    const std::vector<std::pair<int, std::string>> recordings{{30, "30 s"}, {300, "5 min"}};
    std::vector<fs::path> wavs;
    for (const auto& [seconds, name] : recordings) wavs.push_back(speech_recording(work, seconds));
    Results results;
    for (int round = 0; round < rounds(); ++round) {
        for (const auto& [variant, threads] : tried) {
            extract::SpeechRunner runner = ours;
            runner.threads = threads;
            for (std::size_t i = 0; i < recordings.size(); ++i) {
                const auto& [seconds, name] = recordings[i];
                const auto t0 = Clock::now();
                const auto segments = runner.transcribe(wavs[i], work);
                const double taken = ms_since(t0) / 1e3;
                // A thread count tried beside ours may outlast the runner's limit on a busy
                // machine: its figure is then that limit, a bound.
                const bool limit = !segments && variant != "ours" &&
                                   segments.error() == extract::HelperError::timed_out();
                if (!segments && !limit)
                    bench::fail("no transcript: " + segments.error().message());
                // Six segments a window: the decoder ended every window as made.
                if (segments && segments->size() != static_cast<std::size_t>(seconds / 30 * 6))
                    bench::fail("the made speech model wrote " + std::to_string(segments->size()) +
                                " segments for " + name + " of sound");
                std::printf("[speech] round %d, %s, %s: %.1f s%s, load %.1f\n", round + 1,
                            variant.c_str(), name.c_str(), taken, limit ? " (timed out)" : "",
                            load());
                std::fflush(stdout);
                results.add(name + " recording, s to transcript", variant, taken);
                results.add(name + ", s of sound a second", variant, seconds / taken);
            }
            results.loads[variant].push_back(load());
        }
    }
    fs::remove_all(work);
    results.print();
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef FENNU_TEST_MODELS
    std::vector<std::string> parts(argv + 1, argv + argc);
    if (parts.empty()) parts = {"embed", "rerank", "answer", "answer-large", "speech"};
    base::testing::TempDir folder;
    std::printf("%u processors; ratio: the wait with ours over the wait with the variant\n",
                processors());
    std::printf(kHeader, "figure (median of rounds)", "variant", "value", "ratio", "load");
    for (const auto& part : parts) {
        if (part == "embed")
            embed_part(folder.path());
        else if (part == "rerank")
            rerank_part(folder.path());
        else if (part == "answer")
            answer_part(part, folder.path(), true);
        else if (part == "answer-large")
            answer_part(part, folder.path(), false);
        else if (part == "speech")
            speech_part(folder.path());
        else
            bench::fail("no such part: " + part);
        std::fflush(stdout);
    }
    return 0;
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "this build has no model programs\n");
    return 0;
#endif
}
