// Picture work of the extraction helper: text recognition of a screenshot and of a scanned page,
// and a thumbnail of a 12-megapixel photo. Fixtures are drawn by ImageMagick at start.
//   ninja -C build-rel fennu_bench_extract && build-rel/bench/fennu_bench_extract
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pictures.hpp"
#include "recognize.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

fs::path fixture_dir() {
    static const fs::path dir = [] {
        const fs::path d =
            fs::temp_directory_path() / ("fennu-bench-extract-" + std::to_string(::getpid()));
        fs::create_directories(d);
        fs::permissions(d, fs::perms::owner_all);
        return d;
    }();
    return dir;
}

bool convert(std::vector<std::string> args) {
    args.insert(args.begin(), "convert");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines of ordinary words filling a picture, as a document or a chat window shows them.
std::vector<std::string> text_page(int width, int height, int points) {
    const char* words[] = {"quarterly", "report",  "revenue", "the", "team",   "shipped", "in",
                           "2024",      "meeting", "notes",   "of",  "budget", "and",     "review",
                           "customer",  "growth",  "plan",    "for", "next",   "week"};
    std::vector<std::string> args = {"-size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "xc:white",
                                     "-font",
                                     kFont,
                                     "-pointsize",
                                     std::to_string(points),
                                     "-fill",
                                     "black"};
    const int line_height = points * 3 / 2;
    const auto chars_per_line = static_cast<std::size_t>(width * 10 / (points * 6));
    int word = 0;
    for (int y = 2 * points; y < height - points; y += line_height) {
        std::string line;
        while (line.size() < chars_per_line) {
            line += words[(word * 7 + word / 3) % 20];
            line += ' ';
            ++word;
        }
        std::string at = "+";
        at += std::to_string(points);
        at += '+';
        at += std::to_string(y);
        args.push_back("-annotate");
        args.push_back(at);
        args.push_back(line);
    }
    return args;
}

std::string picture(const std::string& name, const std::vector<std::string>& args) {
    const fs::path path = fixture_dir() / name;
    if (!fs::exists(path)) {
        std::vector<std::string> all = args;
        all.push_back(path.string());
        if (!convert(all)) return {};
    }
    return read_all(path);
}

void recognise(benchmark::State& state, const std::string& bytes) {
    if (bytes.empty()) {
        state.SkipWithError("fixture could not be drawn");
        return;
    }
    std::size_t lines = 0;
    for (auto _ : state) {
        auto result = fennu::extract::recognize_text(bytes);
        if (!result) {
            state.SkipWithError("recognition failed");
            return;
        }
        lines = result->size();
    }
    state.counters["lines"] = static_cast<double>(lines);
}

void BM_RecogniseScreenshot1920x1080(benchmark::State& state) {
    recognise(state, picture("screen.png", text_page(1920, 1080, 16)));
}
BENCHMARK(BM_RecogniseScreenshot1920x1080)->Unit(benchmark::kMillisecond)->Iterations(3);

// A page as the scan renderer makes it: A4 at 1240 x 1755, JPEG quality 82.
void BM_RecogniseScannedPage(benchmark::State& state) {
    std::vector<std::string> args = text_page(1240, 1755, 20);
    args.insert(args.end(), {"-quality", "82"});
    recognise(state, picture("page.jpg", args));
}
BENCHMARK(BM_RecogniseScannedPage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Thumbnail12Megapixels(benchmark::State& state) {
    const std::string photo =
        picture("photo.jpg", {"-size", "4000x3000", "gradient:orange-navy", "-attenuate", "0.4",
                              "+noise", "Gaussian", "-quality", "90"});
    if (photo.empty()) {
        state.SkipWithError("fixture could not be drawn");
        return;
    }
    for (auto _ : state) {
        auto thumb = fennu::extract::picture_thumbnail(photo, 192);
        auto jpeg = thumb ? fennu::extract::encode_jpeg(*thumb, std::nullopt)
                          : fennu::extract::Outcome<std::string>(thumb.failure());
        if (!jpeg) {
            state.SkipWithError("thumbnail failed");
            return;
        }
        benchmark::DoNotOptimize(jpeg->data());
    }
}
BENCHMARK(BM_Thumbnail12Megapixels)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the helper runs recognition: one OpenMP thread, fixed when the runtime loads.
    if (::getenv("OMP_THREAD_LIMIT") == nullptr && ::setenv("OMP_THREAD_LIMIT", "1", 1) == 0)
        ::execv("/proc/self/exe", argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fixture_dir(), ignored);
    return 0;
}
