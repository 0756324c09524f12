/*
 * Runs a model server as a guarded child process that listens on a Unix socket in a fresh private
 * folder. A start goes through fixed steps: check the model files, make the folder, write a random
 * token to a key file, spawn, poll /health, and for kinds other than Answer read the picture
 * marker from /props. ModelServer owns the folder, the token and the process, so dropping its last
 * shared pointer stops the child and then removes the folder. The HelperProcess methods share one
 * child record behind a lock, in which the exit status is kept once it has been collected.
 */
#include "fennu/inference/llama_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "fennu/base/durable_file.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/models/model_files.hpp"
#include "http.hpp"
#include "json_reply.hpp"
#include "verified_start.hpp"

namespace fennu::inference {

using base::cat;

// The .sock ending matters: llama-server takes a --host value that ends this way as the path of a
// Unix socket, and any other value as a network address.
const char* socket_file_name(ServerKind kind) {
    switch (kind) {
        case ServerKind::Embedding:
            return "e.sock";
        case ServerKind::Answer:
            return "c.sock";
        case ServerKind::Rerank:
            return "r.sock";
    }
    return "";
}

// Bounds the whole wait from spawn to a healthy answer, while health_timeout_s bounds the socket
// operations of a single probe within it.
std::chrono::seconds readiness_deadline(ServerKind kind) {
    return std::chrono::seconds(kind == ServerKind::Embedding ? 120 : 180);
}

unsigned health_timeout_s(ServerKind kind) {
    switch (kind) {
        case ServerKind::Embedding:
            return 120;
        case ServerKind::Answer:
            return 5;
        case ServerKind::Rerank:
            return 60;
    }
    return 60;
}

unsigned props_timeout_s(ServerKind kind) {
    return kind == ServerKind::Embedding ? 120 : 60;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Has to match just what make_socket_folder builds, 6 characters of prefix and 12 hex digits,
// because remove_stale_socket_folders deletes a matching entry with all it holds. A name with
// upper-case digits does not match.
bool is_socket_folder_name(std::string_view name) {
    if (name.size() != 18 || !name.starts_with("fennu-")) return false;
    for (char c : name.substr(6))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "fennu-" and 12 lower-case hex characters under `base`, created 0700 in one step.
std::expected<std::filesystem::path, InferenceError> make_socket_folder(
    const std::filesystem::path& base) {
    uint8_t raw[6];
    if (!base::system_random().fill(raw))
        return std::unexpected(InferenceError::Kind::RandomUnavailable);
    std::string name = "fennu-";
    for (uint8_t b : raw) {
        // High half first, so the byte 0xa3 becomes "a3" and six bytes become twelve digits.
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    auto folder = base / name;
    // Made private in the one call: no moment where another user could enter it.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return std::unexpected(InferenceError::io(base::IoError::from_errno(errno)));
    // The umask can take bits away from the mode given to mkdir; a umask of 0277 would leave 0500,
    // a folder its owner cannot write to. chmod is not subject to the umask and sets exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) {
        // Saved first, since remove_all makes system calls of its own that may overwrite errno.
        int err = errno;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return std::unexpected(InferenceError::io(base::IoError::from_errno(err)));
    }
    return folder;
}

// 32 random bytes as 64 lower-case hex characters.
std::expected<base::SecretBuffer, InferenceError> make_api_token() {
    base::SecretBuffer raw(32);
    if (!base::system_random().fill(raw.span()))
        return std::unexpected(InferenceError::Kind::RandomUnavailable);
    // The digits are written straight into a wiping buffer, so no ordinary string ever holds the
    // token here. Byte i fills places 2i and 2i + 1, so byte 31 ends at place 63.
    base::SecretBuffer token(64);
    for (std::size_t i = 0; i < 32; ++i) {
        token.data()[2 * i] = static_cast<uint8_t>(kHex[raw.data()[i] >> 4]);
        token.data()[2 * i + 1] = static_cast<uint8_t>(kHex[raw.data()[i] & 15]);
    }
    return token;  // `raw` is wiped as it goes
}

// A new file, 0600, holding the whole token before the server is started; nothing is left of a
// failed write.
std::expected<void, base::IoError> write_key_file(const std::filesystem::path& path,
                                                  const base::SecretBuffer& token) {
    base::DurableFile file =
        FENNU_TRY(base::DurableFile::create_new(base::Env::real(), path, "key file"));
    FENNU_TRY(file.write(token.span()));
    return file.commit();
}

}  // namespace

// Goes by the name alone and does not ask whether a server still uses the folder, so it must run
// before any server is started under the same base. Returns how many matching entries could not be
// removed.
std::size_t remove_stale_socket_folders(const std::filesystem::path& base) {
    std::size_t failed = 0;
    std::error_code ec;
    // With the error code given, a base that cannot be opened makes an empty walk, and the result
    // is 0.
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        if (!is_socket_folder_name(entry.path().filename().string())) continue;
        std::error_code rm;
        std::filesystem::remove_all(entry.path(), rm);
        if (rm) ++failed;
    }
    return failed;
}

std::vector<std::string> embedding_server_args(const std::filesystem::path& text_model,
                                               const std::filesystem::path& vision_model,
                                               const models::EmbeddingSettings& settings,
                                               const std::filesystem::path& socket,
                                               const std::filesystem::path& key_file,
                                               unsigned threads) {
    // Given as both the minimum and the maximum, so each picture takes the same number of tokens
    // whatever its size.
    const std::string tokens = std::to_string(settings.image_tokens);
    // Context, batch and physical batch are all 4096: pooled embeddings need the whole input in
    // one physical batch, so any input that fits the context must fit there too. The token is
    // passed as a file path, which keeps it out of the argument list that other processes can
    // read.
    return {"-m",
            text_model.string(),
            "--mmproj",
            vision_model.string(),
            "--embeddings",
            "--pooling",
            settings.pooling,
            "--image-min-tokens",
            tokens,
            "--image-max-tokens",
            tokens,
            "-c",
            "4096",
            "-b",
            "4096",
            "-ub",
            "4096",
            "-np",
            "1",
            "-t",
            std::to_string(threads),
            "--poll",
            "0",
            "--host",
            socket.string(),
            "--api-key-file",
            key_file.string(),
            "--no-webui",
            "--offline",
            "--no-slots",
            "--log-disable"};
}

// One slot gets the whole context of 8192 tokens. No --mmproj is given, which is why
// start_model_server skips the media check for this kind.
std::vector<std::string> answer_server_args(const std::filesystem::path& model,
                                            const std::filesystem::path& socket,
                                            const std::filesystem::path& key_file,
                                            unsigned threads) {
    return {"-m",
            model.string(),
            "-c",
            "8192",
            "-np",
            "1",
            "--jinja",
            "-t",
            std::to_string(threads),
            "--poll",
            "0",
            "--host",
            socket.string(),
            "--api-key-file",
            key_file.string(),
            "--no-webui",
            "--offline",
            "--no-slots",
            "--log-disable"};
}

std::vector<std::string> rerank_server_args(const std::filesystem::path& model,
                                            const std::filesystem::path& vision_model,
                                            const std::filesystem::path& socket,
                                            const std::filesystem::path& key_file,
                                            unsigned threads) {
    // The context is divided among the four slots, 6144 / 4 = 1536 tokens for each request, of
    // which a picture may take up to 214. Raising -np without raising -c shrinks every slot.
    return {"-m",
            model.string(),
            "--mmproj",
            vision_model.string(),
            "-c",
            "6144",
            "-np",
            "4",
            "--image-max-tokens",
            "214",
            "-t",
            std::to_string(threads),
            "--poll",
            "0",
            "--host",
            socket.string(),
            "--api-key-file",
            key_file.string(),
            "--no-webui",
            "--offline",
            "--no-slots",
            "--log-disable"};
}

// Answers without blocking. A lock that cannot be taken and a failing waitpid both count as
// exited, so true does not promise that exit_text has something to tell.
bool HelperProcess::has_exited() {
    auto g = child_.lock();
    if (!g) return true;
    auto& child = **g;
    // A collected child must not be waited for again: its pid is free for reuse and waitpid would
    // fail.
    if (child.status) return true;
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0) return true;
    if (r == 0) return false;
    // The system hands the status out only once, so it is kept for exit_text and stop.
    child.status = status;
    return true;
}

// Collects the status itself if has_exited has not done so yet. Empty means that the child still
// runs, but also that the lock or waitpid failed.
std::optional<std::string> HelperProcess::exit_text() {
    auto g = child_.lock();
    if (!g) return std::nullopt;
    auto& child = **g;
    if (!child.status) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) != child.pid) return std::nullopt;
        child.status = status;
    }
    return spawn::ChildExit::from_wait_status(*child.status).fmt();
}

void HelperProcess::kill() {
    auto g = child_.lock();
    if (g) (void)spawn::kill_helper(**g);
}

void HelperProcess::stop() {
    auto g = child_.lock();
    if (!g) return;
    // Once a status is recorded the pid may belong to another process, so no kill is sent then.
    if (!(**g).status) (void)spawn::kill_helper(**g);
    (void)spawn::wait_helper(**g);
}

ModelServer::ModelServer(ServerKind kind, std::filesystem::path folder, base::SecretBuffer token,
                         spawn::GuardedChild child)
    : kind_(kind),
      folder_(std::move(folder)),
      token_(std::move(token)),
      process_(std::move(child)) {}

ModelServer::~ModelServer() {
    // The process goes first, as a server that still runs could use or create files in the folder
    // while it is being removed.
    process_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    // The token's storage is wiped by SecretBuffer as it goes.
}

std::expected<void, InferenceError> ModelServer::wait_until_ready(
    std::chrono::steady_clock::duration deadline, std::chrono::steady_clock::duration poll) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const std::string sock = socket().string();
    for (;;) {
        // Looked at before each probe, so a server that dies while loading is reported at once
        // with its exit text instead of using up the deadline.
        if (auto ended = process_.exit_text())
            return std::unexpected(
                InferenceError(InferenceError::Kind::ExitedDuringStartup, *ended));
        // A failed connection and any status but 200 both mean not ready yet. Passing the pid
        // makes the request fail if some other process answers on the socket.
        auto reply = http_request(sock, "GET", "/health", token(), std::nullopt,
                                  health_timeout_s(kind_), process_.pid());
        if (reply && reply->status == 200) return {};
        // Checked only after a probe: even a deadline of zero allows one try, and a probe begun
        // just before the deadline may still run to its own time-out and succeed.
        if (std::chrono::steady_clock::now() >= until)
            return std::unexpected(InferenceError::Kind::NotReady);
        std::this_thread::sleep_for(poll);
    }
}

std::expected<void, InferenceError> ModelServer::check_media_support() {
    const HttpReply reply =
        FENNU_TRY(http_request(socket().string(), "GET", "/props", token(), std::nullopt,
                               props_timeout_s(kind_), process_.pid()));
    const nlohmann::json props = FENNU_TRY(parse_json_reply(reply.body));
    if (props.is_object()) {
        auto it = props.find("media_marker");
        // A missing, empty or non-string marker means that the server was started without usable
        // picture support; the marker is the text that stands for a picture inside a prompt.
        if (it != props.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            marker_ = it->get<std::string>();
            return {};
        }
    }
    return std::unexpected(InferenceError::Kind::NoImageSupport);
}

std::expected<std::shared_ptr<ModelServer>, InferenceError> start_model_server(
    ServerKind kind, const std::filesystem::path& program,
    const std::function<std::vector<std::string>(const std::filesystem::path&,
                                                 const std::filesystem::path&)>& args,
    const StartOptions& options) {
    const std::filesystem::path folder = FENNU_TRY(make_socket_folder(options.base));
    // For failures between making the folder and creating the ModelServer, while nothing else
    // would remove the folder and the key file in it.
    auto fail = [&](InferenceError e) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return std::unexpected(std::move(e));
    };
    const auto socket = folder / socket_file_name(kind);
    // A Unix socket address has room for only about a hundred bytes, so a long base is refused
    // before anything is spawned. Under "/tmp" the path takes 4 + 1 + 18 + 1 + 6 = 30 bytes.
    if (socket.native().size() > kMaxServerSocketPath)
        return fail(InferenceError::Kind::SocketPathTooLong);
    auto token = make_api_token();
    if (!token) return fail(token.error());
    const auto key_file = folder / "k";
    if (auto w = write_key_file(key_file, *token); !w) return fail(InferenceError::io(w.error()));
    spawn::SpawnRequest request{program, args(socket, key_file)};
    auto child = spawn::spawn_guarded(request);
    if (!child) return fail({InferenceError::Kind::SpawnFailed, child.error().message()});
    // From here the server's release removes the folder.
    auto server = std::make_shared<ModelServer>(kind, folder, std::move(*token), std::move(*child));
    // On failure here or in the media check, `server` is the only owner, so returning stops the
    // child and removes the folder.
    FENNU_TRY(server->wait_until_ready(options.deadline, options.poll));
    if (kind != ServerKind::Answer) FENNU_TRY(server->check_media_support());
    return server;
}

std::expected<std::shared_ptr<ModelServer>, InferenceError> start_verified_server(
    ServerKind kind, const std::filesystem::path& program,
    std::initializer_list<VerifiedFile> files,
    const std::function<std::vector<std::string>(const std::filesystem::path&,
                                                 const std::filesystem::path&)>& args) {
    // All files are checked before a folder or process exists; the first that fails ends the
    // start.
    for (const VerifiedFile& file : files)
        if (auto checked = models::verify_model_file(file.entry, file.path); !checked)
            return std::unexpected(
                InferenceError(InferenceError::Kind::ModelFile, checked.error().message()));
    auto base = base::private_temp_base();
    if (!base) return std::unexpected(InferenceError::io(base.error()));
    return start_model_server(kind, program, args,
                              {*base, readiness_deadline(kind), std::chrono::milliseconds(250)});
}

}  // namespace fennu::inference
