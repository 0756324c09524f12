// A stand-in for whisper-cli in tests. It takes exactly the command line the speech runner gives
//   -m MODEL -f WAV -l auto -oj -np -t THREADS -of PREFIX
// (anything else exits 64), writes its arguments, one a line, to "{model}.argv" and its process
// id to "{model}.pid", then writes the transcript "{PREFIX}.json". Its behaviour is scripted by
// the model file, which holds a JSON object:
//   "segments": [[from, to, text], ...]  the transcript as the program writes it (default:
//                                        none), with extra members the reader must ignore
//   "transcript": text   the transcript file's exact bytes instead
//   "size": n            a valid transcript padded with trailing spaces to n bytes instead
//   "no_transcript": t   write no transcript
//   "sleep_ms": n        wait this long after writing the transcript
//   "hang": t            then never end
//   "abort": t           then die by a signal
//   "exit": n            then exit with status n (default 0)
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool command_line_ok(const std::vector<std::string>& a) {
    return a.size() == 12 && a[0] == "-m" && a[2] == "-f" && a[4] == "-l" && a[5] == "auto" &&
           a[6] == "-oj" && a[7] == "-np" && a[8] == "-t" && a[10] == "-of" && !a[9].empty() &&
           a[9].find_first_not_of("0123456789") == std::string::npos;
}

// As whisper-cli writes strings: only quotes and backslashes escaped, control characters raw.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The program's own layout: tab indents, a line a member, no final newline.
std::string transcript_from(const json& script) {
    if (script.contains("transcript")) return script["transcript"].get<std::string>();
    std::string text =
        "{\n\t\"systeminfo\": \"fake\",\n\t\"model\": {\n\t\t\"type\": \"base\"\n\t},\n"
        "\t\"result\": {\n\t\t\"language\": \"en\"\n\t},\n\t\"transcription\": [\n";
    const json segments = script.value("segments", json::array());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const json& s = segments[i];
        text +=
            "\t\t{\n\t\t\t\"timestamps\": {\n\t\t\t\t\"from\": \"00:00:00,000\",\n"
            "\t\t\t\t\"to\": \"00:00:00,000\"\n\t\t\t},\n\t\t\t\"offsets\": {\n"
            "\t\t\t\t\"from\": " +
            s.at(0).dump() + ",\n\t\t\t\t\"to\": " + s.at(1).dump() +
            "\n\t\t\t},\n\t\t\t\"text\": " + quoted(s.at(2).get<std::string>()) +
            (i + 1 < segments.size() ? "\n\t\t},\n" : "\n\t\t}\n");
    }
    text += "\t]\n}";
    if (script.contains("size")) {
        const auto size = script["size"].get<std::size_t>();
        if (text.size() < size) text.append(size - text.size(), ' ');
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!command_line_ok(args)) return 64;
    const std::string& model = args[1];
    {
        std::string lines;
        for (const auto& a : args) lines += a + "\n";
        write_file(model + ".argv", lines);
        write_file(model + ".pid", std::to_string(::getpid()));
    }
    json script = json::parse(slurp(model), nullptr, false);
    if (!script.is_object()) script = json::object();

    if (!script.value("no_transcript", false))
        write_file(args[11] + ".json", transcript_from(script));
    if (script.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<int>()));
    while (script.value("hang", false)) std::this_thread::sleep_for(std::chrono::seconds(60));
    if (script.value("abort", false)) std::abort();
    return script.value("exit", 0);
}
