// Picture work of the extraction helper against the tools it stands on, run side by side on the
// same files: text recognition against the `tesseract` command (one thread, same language data),
// thumbnails against `vipsthumbnail` and ImageMagick. Each run is a whole process, as the
// application starts the helper once per picture. Pictures are drawn by ImageMagick at start
// from fixed text and seeds; recognition counts the words found of the known text.
//   ninja -C build-rel fennu_bench_extract fennu-extract && build-rel/bench/fennu_bench_extract
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wall time, and the processor time the run and its children took (user and system): on a
// shared, loaded machine the second is the steadier of the two.
struct Run {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;
};

// One process with standard input from `in`, output to `out` and standard error discarded.
Run run(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& in,
        const fs::path& out) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run result;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const bool started =
        ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return result;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    result.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

const char* magick() {
    // The real ImageMagick when a wrapper stands in front of it.
    return fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

bool draw(std::vector<std::string> args, const fs::path& path) {
    args.insert(args.begin(), magick());
    args.push_back(path.string());
    return fs::exists(path) || run(args, {}, {}, {}).status == 0;
}

// Another build of the helper (an earlier one, to compare) may stand in through
// FENNU_BENCH_HELPER.
std::string helper() {
    const char* other = ::getenv("FENNU_BENCH_HELPER");
    return other != nullptr && *other != '\0' ? other : FENNU_EXTRACT_PATH;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// ---- Text recognition ----

struct TextPicture {
    std::vector<std::string> draw_args;
    std::string text;  // every word drawn, in order
};

// Lines of ordinary words, as a document, a chat or a mail window shows them; `every` > 1 draws
// only every so many lines (sparse text).
TextPicture text_picture(int width, int height, int pixels, int every = 1) {
    static const char* words[] = {"quarterly", "report", "revenue", "the",     "team",
                                  "shipped",   "in",     "2024",    "meeting", "notes",
                                  "of",        "budget", "and",     "review",  "customer",
                                  "growth",    "plan",   "for",     "next",    "week"};
    TextPicture p;
    p.draw_args = {"-size",
                   std::to_string(width) + "x" + std::to_string(height),
                   "xc:white",
                   "-font",
                   kFont,
                   "-pointsize",
                   std::to_string(pixels),
                   "-fill",
                   "black"};
    const int line_height = pixels * 3 / 2;
    const auto chars_per_line = static_cast<std::size_t>(width * 10 / (pixels * 6));
    int word = 0, row = 0;
    for (int y = 2 * pixels; y < height - pixels; y += line_height, ++row) {
        if (row % every != 0) continue;
        std::string line;
        while (line.size() < chars_per_line) {
            line += words[(word * 7 + word / 3) % 20];
            line += ' ';
            ++word;
        }
        p.draw_args.insert(
            p.draw_args.end(),
            {"-annotate", "+" + std::to_string(pixels) + "+" + std::to_string(y), line});
        p.text += line;
    }
    return p;
}

std::size_t words_found(const std::string& known, const std::string& found) {
    std::map<std::string, long> left;
    std::istringstream k(known), f(found);
    for (std::string w; k >> w;) ++left[w];
    std::size_t hits = 0;
    for (std::string w; f >> w;)
        if (auto it = left.find(w); it != left.end() && it->second > 0) {
            --it->second;
            ++hits;
        }
    return hits;
}

std::size_t word_count(const std::string& text) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

void recognise(benchmark::State& state, const std::string& name, const TextPicture& picture) {
    const fs::path file = fixture_dir() / name;
    if (!draw(picture.draw_args, file)) {
        state.SkipWithError("fixture could not be drawn");
        return;
    }
    const fs::path ours_out = fixture_dir() / "ours.txt", ref_out = fixture_dir() / "ref.txt";
    std::vector<double> ours, ref, ours_cpu, ref_cpu;
    for (auto _ : state) {
        // The application starts the helper with an empty environment.
        const Run a = run({helper(), "ocr"}, {}, file, ours_out);
        const Run b =
            run({"tesseract", file.string(), "stdout"}, {"OMP_THREAD_LIMIT=1"}, {}, ref_out);
        if (a.status != 0 || b.status != 0) {
            state.SkipWithError(a.status != 0 ? "helper failed" : "tesseract failed (installed?)");
            return;
        }
        ours.push_back(a.seconds);
        ref.push_back(b.seconds);
        ours_cpu.push_back(a.cpu_seconds);
        ref_cpu.push_back(b.cpu_seconds);
        state.SetIterationTime(a.seconds);
    }
    state.counters["ours_s"] = median(ours);
    state.counters["ref_s"] = median(ref);
    state.counters["ratio"] = median(ours) / median(ref);
    state.counters["cpu_ratio"] = median(ours_cpu) / median(ref_cpu);
    state.counters["words"] = static_cast<double>(word_count(picture.text));
    state.counters["ours_words"] =
        static_cast<double>(words_found(picture.text, read_all(ours_out)));
    state.counters["ref_words"] = static_cast<double>(words_found(picture.text, read_all(ref_out)));
    state.counters["load1"] = load_average();
}

#define RECOGNITION(name, ...)                          \
    void BM_Recognise_##name(benchmark::State& state) { \
        recognise(state, __VA_ARGS__);                  \
    }                                                   \
    BENCHMARK(BM_Recognise_##name)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3)

RECOGNITION(Screen1080Dense, "1080-dense.png", text_picture(1920, 1080, 16));
RECOGNITION(Screen1080Small, "1080-small.png", text_picture(1920, 1080, 11));
RECOGNITION(Screen1080Sparse, "1080-sparse.png", text_picture(1920, 1080, 16, 6));
RECOGNITION(Screen1440Dense, "1440-dense.png", text_picture(2560, 1440, 18));
RECOGNITION(Screen4kDense, "4k-dense.png", text_picture(3840, 2160, 32));
RECOGNITION(Screen4kSparse, "4k-sparse.png", text_picture(3840, 2160, 32, 6));

// A page as a 150 dpi scanner gives it: A4 at 1240 x 1755, off-white paper, a little blur and
// noise (fixed seed), JPEG.
TextPicture scanned_page() {
    TextPicture page = text_picture(1240, 1755, 22);
    page.draw_args[2] = "xc:#f4f1ea";
    page.draw_args.insert(page.draw_args.end(), {"-blur", "0x0.6", "-seed", "7", "-attenuate",
                                                 "0.3", "+noise", "Gaussian", "-quality", "82"});
    return page;
}
RECOGNITION(ScannedA4, "a4-scan.jpg", scanned_page());

// ---- Thumbnails ----

// A 12-megapixel photo-like picture: a plasma with a fixed seed.
bool draw_photo(const fs::path& file, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-seed",          "3",     "-size", "4000x3000",
                                     "plasma:fractal", "-blur", "0x2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return draw(args, file);
}

void thumbnail(benchmark::State& state, const std::string& name, std::vector<std::string> extra) {
    const fs::path file = fixture_dir() / name;
    bool drawn = false;
    if (name == "photo-stored.heic") {
        // As cameras store it: a 320 x 240 copy beside the picture.
        const fs::path jpeg = fixture_dir() / "photo.jpg";
        drawn = draw_photo(jpeg, {"-quality", "90"}) &&
                (fs::exists(file) ||
                 run({"heif-enc", "-q", "80", "-t", "320", "-o", file.string(), jpeg.string()}, {},
                     {}, {})
                         .status == 0);
    } else {
        drawn = draw_photo(file, extra);
    }
    if (!drawn) {
        state.SkipWithError("fixture could not be drawn");
        return;
    }
    const fs::path out = fixture_dir() / "thumb.jpg", vips_out = fixture_dir() / "vips.jpg",
                   magick_out = fixture_dir() / "magick.jpg";
    std::vector<double> ours, vips, im, ours_cpu, vips_cpu;
    for (auto _ : state) {
        const Run a = run({helper(), "image-thumbnail"}, {}, file, out);
        const Run b = run(
            {"vipsthumbnail", file.string(), "-s", "192x144", "-o", vips_out.string()}, {}, {}, {});
        // ImageMagick's own shrink-on-load for JPEG.
        const Run c = run({magick(), "-define", "jpeg:size=384x288", file.string(), "-thumbnail",
                           "192x144", magick_out.string()},
                          {}, {}, {});
        if (a.status != 0 || b.status != 0 || c.status != 0) {
            state.SkipWithError(a.status != 0 ? "helper failed" : "reference tool failed");
            return;
        }
        ours.push_back(a.seconds);
        vips.push_back(b.seconds);
        im.push_back(c.seconds);
        ours_cpu.push_back(a.cpu_seconds);
        vips_cpu.push_back(b.cpu_seconds);
        state.SetIterationTime(a.seconds);
    }
    state.counters["ours_ms"] = median(ours) * 1000;
    state.counters["vips_ms"] = median(vips) * 1000;
    state.counters["magick_ms"] = median(im) * 1000;
    state.counters["ratio"] = median(ours) / median(vips);
    state.counters["cpu_ratio"] = median(ours_cpu) / median(vips_cpu);
    state.counters["load1"] = load_average();
}

#define THUMBNAIL(name, ...)                            \
    void BM_Thumbnail_##name(benchmark::State& state) { \
        thumbnail(state, __VA_ARGS__);                  \
    }                                                   \
    BENCHMARK(BM_Thumbnail_##name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7)

THUMBNAIL(Jpeg, "photo.jpg", {"-quality", "90"});
THUMBNAIL(Png, "photo.png", {});
THUMBNAIL(Webp, "photo.webp", {"-quality", "80"});
THUMBNAIL(Heic, "photo.heic", {"-quality", "80"});
THUMBNAIL(HeicWithStoredThumbnail, "photo-stored.heic", {});

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fixture_dir(), ignored);
    return 0;
}
