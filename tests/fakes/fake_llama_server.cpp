// A stand-in for llama-server in tests: takes the same command line, listens on the Unix socket
// given by --host, demands the bearer token from --api-key-file and answers /health, /props and
// /embedding with the real JSON shapes. Its behaviour is scripted by the model file given with
// -m, which holds a JSON object:
//   "exit": n            exit with status n at once
//   "never_healthy": t   /health always answers 503
//   "marker": text       media marker in /props ("" for none; default "<__media__>")
//   "width": n           values per embedding (default 768)
//   "rows": n            per-token rows in the reply (default: a flat vector)
//   "status": n          status of /embedding replies (default 200)
//   "hang": t            /embedding never answers
//   "delay_ms": n        /embedding answers after this long
//   "close_on": text     an /embedding body holding this text closes the connection and, after
//                        "die_after_ms" (default 200), the server exits with status 3: a crash
//                        whose closed socket shows before its death does
// It writes its arguments, one a line, to "{model}.argv" and each /embedding body to
// "{model}.last", and appends one line per /embedding request to "{model}.count".
//   "top_probs": [..]         the "top_probs" of /completion replies (default yes 0.75, no 0.25)
//   "completion_status": n    status of /completion replies (default 200)
//   "completion_body": text   /completion answers this body instead
//   "completion_delay_ms": n  /completion answers after this long
// Each /completion body goes to "{model}.completion".
// Chat (/apply-template, /tokenize, /v1/chat/completions; each body is written to
// "{model}.apply-template", "{model}.tokenize" and "{model}.chat"):
//   "chat_status": n     status of the three chat endpoints (default 200)
//   "template_reply": s  raw /apply-template body (default {"prompt": the messages joined})
//   "prompt_bytes": n    /apply-template answers a prompt of n bytes
//   "tokenize_reply": s  raw /tokenize body (default one token per byte of the content)
//   "pieces": [text]     answer pieces streamed as events (default ["Hello", " world"])
//   "repeat": n          stream the pieces n times
//   "finish_reason": s   reason in the last event (default "stop")
//   "error_event": s     end the stream after the pieces with an error event of this message in
//                        place of the last event and "[DONE]", as the server does when it cannot
//                        go on
//   "no_done": t         close the connection without "[DONE]" or the last chunk
//   "after_done": [text] pieces streamed after "[DONE]"
//   "chunk_pause_ms": n  pause between the stream's writes (default 1), so reads split anywhere
//   "chunk_bytes": n     write the stream in chunks of n bytes (default: uneven sizes up to 61)
//   "replies": [[text]]  the pieces of the 1st, 2nd, ... chat request (later ones use "pieces")
//   "piece_pause_ms": n  pause after each answer piece, so a stream can be stopped part-way
//   "first_piece_ms": n  pause before the first answer piece
//   "prompt_pause_ms": n pause before answering any of the three, as a processor reading a long
//                        prompt does; a client that goes away meanwhile ends the wait and the
//                        request, and the log gets "left while reading"
// Every request appends its request line to "{model}.log", each chat body one line to
// "{model}.chats", and each stream its end to the log: "stream end" when all was sent, "stream
// closed" when the client went away first.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

bool is_chat_endpoint(const std::string& line) {
    return line.starts_with("POST /apply-template ") || line.starts_with("POST /tokenize ") ||
           line.starts_with("POST /v1/chat/completions ");
}

// The "prompt_pause_ms" wait; false when the client went away during it.
bool read_prompt(int fd, const json& script, const std::string& model) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(script.value("prompt_pause_ms", 0));
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A client that went away shows as readable with nothing to read.
        char probe;
        if (::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0) {
            std::ofstream(model + ".log", std::ios::app) << "left while reading\n";
            return false;
        }
    }
    return true;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Chunked, in pieces of uneven size, so clients see chunk boundaries anywhere.
void reply(int fd, int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t pos = 0, step = 7;
    while (pos < body.size()) {
        std::size_t n = std::min(step, body.size() - pos);
        std::ostringstream size;
        size << std::hex << n;
        out += size.str() + "\r\n" + body.substr(pos, n) + "\r\n";
        pos += n;
        step = step * 3 % 1000 + 1;
    }
    out += "0\r\n\r\n";
    send_all(fd, out);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i].starts_with("-")) opt[args[i]] = args[i + 1];
    const std::string model = opt["-m"];
    {
        std::ofstream out(model + ".argv");
        for (const auto& a : args) out << a << "\n";
    }
    json script = json::parse(slurp(model), nullptr, false);
    if (!script.is_object()) script = json::object();
    if (script.contains("exit")) return script["exit"].get<int>();
    const std::string token = slurp(opt["--api-key-file"]);
    const std::string marker = script.value("marker", std::string("<__media__>"));

    std::size_t chat_requests = 0;
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, opt["--host"].c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0)
        return 2;
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::string req;
        char buf[65536];
        std::size_t head_end = std::string::npos, want = 0;
        for (;;) {
            if (head_end == std::string::npos &&
                (head_end = req.find("\r\n\r\n")) != std::string::npos) {
                auto cl = req.find("Content-Length: ");
                want = head_end + 4 + (cl < head_end ? std::stoul(req.substr(cl + 16)) : 0);
            }
            if (head_end != std::string::npos && req.size() >= want) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        if (head_end == std::string::npos) {
            ::close(fd);
            continue;
        }
        const std::string line = req.substr(0, req.find("\r\n"));
        const std::string body = req.substr(head_end + 4);
        std::ofstream(model + ".log", std::ios::app) << line.substr(0, line.rfind(' ')) << "\n";
        if (req.find("\r\nAuthorization: Bearer " + token + "\r\n") == std::string::npos ||
            token.size() != 64) {
            reply(fd, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
        } else if (line.starts_with("GET /health ")) {
            if (script.value("never_healthy", false))
                reply(fd, 503, R"({"error":{"code":503,"message":"Loading model"}})");
            else
                reply(fd, 200, R"({"status":"ok"})");
        } else if (line.starts_with("GET /props ")) {
            json props = {{"default_generation_settings", json::object()}, {"total_slots", 1}};
            if (!marker.empty()) {
                props["media_marker"] = marker;
                props["modalities"] = {{"vision", true}, {"audio", false}};
            }
            reply(fd, 200, props.dump());
        } else if (line.starts_with("POST /embedding ")) {
            std::ofstream(model + ".last", std::ios::binary) << body;
            std::ofstream(model + ".count", std::ios::app) << "embedding\n";
            if (script.contains("close_on") &&
                body.find(script["close_on"].get<std::string>()) != std::string::npos) {
                ::close(fd);
                ::close(listener);
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(script.value("die_after_ms", 200)));
                std::_Exit(3);
            }
            if (script.value("hang", false)) {
                for (;;) ::pause();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(script.value("delay_ms", 0)));
            json in = json::parse(body, nullptr, false);
            // As the real server does: a picture prompt with no text after the marker leaves
            // nothing to read the output from, and it aborts.
            if (!marker.empty() && in.is_object() && in.contains("content") &&
                in["content"].is_object() &&
                in["content"].value("prompt_string", "").ends_with(marker))
                ::abort();
            if (!in.is_object() || !in.contains("content")) {
                reply(fd, 400, R"({"error":{"code":400,"message":"bad request"}})");
            } else {
                const std::size_t width = script.value("width", 768);
                const std::size_t seed = std::hash<std::string>{}(in["content"].dump());
                json vec = json::array();
                for (std::size_t i = 0; i < width; ++i)
                    vec.push_back(static_cast<double>((seed >> (i % 48)) % 1000) / 1000.0 - 0.5);
                json embedding = vec;
                if (script.contains("rows")) {
                    embedding = json::array();
                    for (int r = 0; r < script["rows"].get<int>(); ++r) embedding.push_back(vec);
                }
                reply(fd, script.value("status", 200),
                      json::array({{{"index", 0}, {"embedding", embedding}}}).dump());
            }
        } else if (line.starts_with("POST /completion ")) {
            std::ofstream(model + ".completion", std::ios::binary) << body;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(script.value("completion_delay_ms", 0)));
            json top = script.value(
                "top_probs",
                json::parse(R"([{"token":"yes","prob":0.75},{"token":"no","prob":0.25}])"));
            std::string out =
                json{{"completion_probabilities", json::array({{{"top_probs", top}}})}}.dump();
            reply(fd, script.value("completion_status", 200), script.value("completion_body", out));
        } else if (is_chat_endpoint(line) && !read_prompt(fd, script, model)) {
            // the client left while the prompt was being read
        } else if (line.starts_with("POST /apply-template ")) {
            std::ofstream(model + ".apply-template", std::ios::binary) << body;
            json in = json::parse(body, nullptr, false);
            std::string prompt;
            if (in.is_object() && in["messages"].is_array())
                for (const auto& m : in["messages"])
                    prompt += "<|im_start|>" + m.value("role", "") + "\n" + m.value("content", "") +
                              "<|im_end|>\n";
            prompt += "<|im_start|>assistant\n";
            if (script.contains("prompt_bytes"))
                prompt.assign(script["prompt_bytes"].get<std::size_t>(), 'p');
            reply(fd, script.value("chat_status", 200),
                  script.value("template_reply", json{{"prompt", prompt}}.dump()));
        } else if (line.starts_with("POST /tokenize ")) {
            std::ofstream(model + ".tokenize", std::ios::binary) << body;
            json in = json::parse(body, nullptr, false);
            json tokens = json::array();
            if (in.is_object() && in["content"].is_string())
                for (unsigned char c : in["content"].get<std::string>()) tokens.push_back(c);
            reply(fd, script.value("chat_status", 200),
                  script.value("tokenize_reply", json{{"tokens", tokens}}.dump()));
        } else if (line.starts_with("POST /v1/chat/completions ")) {
            std::ofstream(model + ".chat", std::ios::binary) << body;
            std::ofstream(model + ".chats", std::ios::app) << body << "\n";
            const int status = script.value("chat_status", 200);
            if (status != 200) {
                reply(fd, status, R"({"error":{"code":500,"message":"failed"}})");
                ::close(fd);
                continue;
            }
            auto event = [](const json& delta, const json& reason) {
                json e = {
                    {"choices",
                     json::array({{{"finish_reason", reason}, {"index", 0}, {"delta", delta}}})},
                    {"object", "chat.completion.chunk"}};
                return "data: " + e.dump() + "\n\n";
            };
            json pieces = script.value("pieces", json::array({"Hello", " world"}));
            if (script.contains("replies") && chat_requests < script["replies"].size())
                pieces = script["replies"][chat_requests];
            ++chat_requests;
            // Each entry: the text to write and whether an answer piece ends with it.
            std::vector<std::pair<std::string, bool>> parts;
            parts.emplace_back(event({{"role", "assistant"}, {"content", nullptr}}, nullptr),
                               false);
            for (int r = 0; r < script.value("repeat", 1); ++r)
                for (const auto& p : pieces)
                    parts.emplace_back(event({{"content", p}}, nullptr), true);
            std::string tail =
                event(json::object(), script.value("finish_reason", std::string("stop")));
            const bool done = !script.value("no_done", false);
            if (script.contains("error_event"))
                tail = "data: " +
                       json{{"error",
                             {{"code", 500},
                              {"message", script["error_event"]},
                              {"type", "server_error"}}}}
                           .dump() +
                       "\n\n";
            else if (done)
                tail += "data: [DONE]\n\n";
            for (const auto& p : script.value("after_done", json::array()))
                tail += event({{"content", p}}, nullptr);
            parts.emplace_back(tail, false);
            // One write per chunk of uneven size, with a pause between, so that the client's reads
            // end inside events and inside characters.
            send_all(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
                     "chunked\r\n\r\n");
            const auto pause = std::chrono::milliseconds(script.value("chunk_pause_ms", 1));
            const auto piece_pause = std::chrono::milliseconds(script.value("piece_pause_ms", 0));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(script.value("first_piece_ms", 0)));
            std::size_t step = 3;
            bool closed = false;
            for (const auto& [stream, is_piece] : parts) {
                std::size_t pos = 0;
                while (!closed && pos < stream.size()) {
                    std::size_t n = std::min(step, stream.size() - pos);
                    std::ostringstream size;
                    size << std::hex << n;
                    const std::string chunk = size.str() + "\r\n" + stream.substr(pos, n) + "\r\n";
                    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(chunk.size()))
                        closed = true;
                    pos += n;
                    step = script.value("chunk_bytes", step * 7 % 61 + 1);
                    if (pause.count() > 0) std::this_thread::sleep_for(pause);
                }
                if (closed) break;
                if (is_piece && piece_pause.count() > 0) {
                    std::this_thread::sleep_for(piece_pause);
                    // A client that went away shows as readable with nothing to read.
                    char probe;
                    if (::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0) closed = true;
                }
            }
            if (done && !closed) send_all(fd, "0\r\n\r\n");
            std::ofstream(model + ".log", std::ios::app)
                << (closed ? "stream closed" : "stream end") << "\n";
        } else {
            reply(fd, 404, R"({"error":{"code":404,"message":"File Not Found"}})");
        }
        ::close(fd);
    }
}
