/*
 * Lets a test run the start path of a model server against a small scripted program. The script
 * text goes into the model file, whose path reaches the program on its command line, so each model
 * path carries its own behaviour. Callers get the started process or an embedding client wrapped
 * round it, and can search the process table to see whether that process is still there.
 */
#pragma once
// Starting the fake llama-server with a behaviour script written into its model file.

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <string>

#include "fennu/inference/embedding.hpp"
#include "fennu/inference/llama_server.hpp"
#include "test_support.hpp"

namespace fennu::inference::testing {

inline std::filesystem::path fake_program() {
    return FAKE_LLAMA_SERVER;
}

inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& script) {
    // The temporary stream closes at the end of the statement, so the script is on disk before a
    // caller starts the program that reads it.
    std::ofstream(path) << script;
    return path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// True while some process has `needle` on its command line.
inline bool process_running_with(const std::string& needle) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd, stat;
        try {
            cmd = read_file(e.path() / "cmdline");
            stat = read_file(e.path() / "stat");
        } catch (const std::ios_base::failure&) {
            continue;  // ended while it was read
        }
        // A zombie shows state Z right after the bracketed program name in stat and does not count
        // as running. Arguments in cmdline are separated by null bytes, so the needle has to lie
        // within one argument.
        if (cmd.find(needle) != std::string::npos && stat.find(") Z") == std::string::npos)
            return true;
    }
    return false;
}

// The fake started as an embedding server, its model file (and script) at `model`, its socket
// folder beside it.
inline std::expected<std::shared_ptr<ModelServer>, InferenceError> start_fake_embedding_server(
    const std::filesystem::path& model, const std::string& script) {
    write_script(model, script);
    models::EmbeddingSettings settings;
    settings.pooling = "mean";
    settings.image_tokens = 280;
    return start_model_server(
        ServerKind::Embedding, fake_program(),
        [&](const auto& socket, const auto& key) {
            return embedding_server_args(model, model.parent_path() / "v.gguf", settings, socket,
                                         key);
        },
        {model.parent_path(), std::chrono::seconds(30), std::chrono::milliseconds(10)});
}

inline std::shared_ptr<EmbeddingServer> start_fake_embedding(const std::filesystem::path& model,
                                                             const std::string& script,
                                                             const std::string& model_key = "k") {
    // A failed start gives a null pointer and drops the error; callers that need the reason use
    // start_fake_embedding_server.
    auto server = start_fake_embedding_server(model, script);
    if (!server) return nullptr;
    return std::make_shared<EmbeddingServer>(*server, model_key, 768);
}

}  // namespace fennu::inference::testing
