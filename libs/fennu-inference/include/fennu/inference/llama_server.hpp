#pragma once
// The local model servers: guarded child processes listening on a Unix socket in a private
// folder and accepting only requests with the bearer token made for that start.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fennu/base/poison.hpp"
#include "fennu/base/processors.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/inference/error.hpp"
#include "fennu/models/manifest.hpp"
#include "fennu/spawn/guard.hpp"

namespace fennu::inference {

enum class ServerKind { Embedding, Answer, Rerank };

const char* socket_file_name(ServerKind kind);
std::chrono::seconds readiness_deadline(ServerKind kind);
unsigned health_timeout_s(ServerKind kind);
unsigned props_timeout_s(ServerKind kind);

inline constexpr std::size_t kMaxServerSocketPath = 100;

// Removes socket folders that a crashed run left in `base`; gives the number of failed removals.
std::size_t remove_stale_socket_folders(const std::filesystem::path& base);

// The servers' command lines. `threads` is the program's thread count; its waiting threads
// sleep rather than spin ("--poll 0"), which costs nothing on an idle machine and leaves the
// processors to the rest of a busy one.
std::vector<std::string> embedding_server_args(const std::filesystem::path& text_model,
                                               const std::filesystem::path& vision_model,
                                               const models::EmbeddingSettings& settings,
                                               const std::filesystem::path& socket,
                                               const std::filesystem::path& key_file,
                                               unsigned threads = base::model_program_threads());
std::vector<std::string> answer_server_args(const std::filesystem::path& model,
                                            const std::filesystem::path& socket,
                                            const std::filesystem::path& key_file,
                                            unsigned threads = base::model_program_threads());
std::vector<std::string> rerank_server_args(const std::filesystem::path& model,
                                            const std::filesystem::path& vision_model,
                                            const std::filesystem::path& socket,
                                            const std::filesystem::path& key_file,
                                            unsigned threads = base::model_program_threads());

// The child behind a lock: has-exited checks, the readiness loop and the release serialise on it.
class HelperProcess {
  public:
    explicit HelperProcess(spawn::GuardedChild child) : pid_(child.pid), child_(std::move(child)) {}
    pid_t pid() const { return pid_; }
    // Never blocks; a poisoned lock or a failing wait counts as ended.
    bool has_exited();
    // The exit text once the child has ended, for the readiness loop (a failing wait counts as
    // running).
    std::optional<std::string> exit_text();
    // SIGKILL under the lock (skipped when poisoned), errors ignored.
    void kill();
    // Kills unless already reaped, then reaps.
    void stop();

  private:
    pid_t pid_;
    base::PoisonableMutex<spawn::GuardedChild> child_;
};

struct StartOptions {
    std::filesystem::path base;  // where the socket folder goes
    std::chrono::steady_clock::duration deadline;
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(250);
};

// One running server. The last reference kills and reaps it, removes its folder and wipes the
// token.
class ModelServer {
  public:
    ModelServer(ServerKind kind, std::filesystem::path folder, base::SecretBuffer token,
                spawn::GuardedChild child);
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    ServerKind kind() const { return kind_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socket() const { return folder_ / socket_file_name(kind_); }
    std::string_view token() const { return token_.view(); }
    const std::string& media_marker() const { return marker_; }
    HelperProcess& process() { return process_; }
    bool has_exited() { return process_.has_exited(); }

    [[nodiscard]] std::expected<void, InferenceError> wait_until_ready(
        std::chrono::steady_clock::duration deadline, std::chrono::steady_clock::duration poll);
    [[nodiscard]] std::expected<void, InferenceError> check_media_support();

  private:
    ServerKind kind_;
    std::filesystem::path folder_;
    base::SecretBuffer token_;
    HelperProcess process_;
    std::string marker_;
};

// Makes the folder, token and key file, starts `program` with the arguments that `args` builds
// from the socket and key file paths, and waits until it is ready (and, for the embedding and
// second-look servers, shows media support). The folder never survives a failure.
[[nodiscard]] std::expected<std::shared_ptr<ModelServer>, InferenceError> start_model_server(
    ServerKind kind, const std::filesystem::path& program,
    const std::function<std::vector<std::string>(const std::filesystem::path& socket,
                                                 const std::filesystem::path& key_file)>& args,
    const StartOptions& options);

}  // namespace fennu::inference
