#pragma once
// The model programs that the build puts beside the application, run on the tiny models it
// makes, for the benchmarks that set our road beside the program alone. Random weights: the
// figures are about time, never about what the models write. FENNU_TEST_MODELS is defined when
// the build has them.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fennu/inference/embedding.hpp"
#include "fennu/inference/llama_server.hpp"
#ifdef FENNU_TEST_MODELS
#include "http.hpp"
#endif

namespace fennu::bench {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

#ifdef FENNU_TEST_MODELS
inline const std::filesystem::path kLlamaServer = FENNU_LLAMA_SERVER;
inline const std::filesystem::path kWhisperCli = FENNU_WHISPER_CLI;
inline const std::filesystem::path kTestModels = FENNU_TEST_MODELS;
inline constexpr uint32_t kEmbedWidth = 256;  // the made embedding model's width

// The embedding command line of the made models, as the application builds it.
inline std::vector<std::string> made_embedding_args(
    const std::filesystem::path& socket, const std::filesystem::path& key,
    unsigned threads = base::model_program_threads()) {
    models::EmbeddingSettings settings;
    settings.pooling = "mean";
    settings.image_tokens = 280;
    return inference::embedding_server_args(kTestModels / "embed-text.gguf",
                                            kTestModels / "embed-vision.gguf", settings, socket,
                                            key, threads);
}

// A server of this kind with the application's own command line, ready; the run ends when it
// cannot start.
inline std::shared_ptr<inference::ModelServer> start_real_server(
    inference::ServerKind kind, const std::filesystem::path& folder) {
    using inference::ServerKind;
    auto started = inference::start_model_server(
        kind, kLlamaServer,
        [kind](const std::filesystem::path& socket, const std::filesystem::path& key) {
            if (kind == ServerKind::Answer)
                return inference::answer_server_args(kTestModels / "chat.gguf", socket, key);
            return made_embedding_args(socket, key);
        },
        {folder, inference::readiness_deadline(kind)});
    if (!started) fail("the model server did not start: " + started.error().message());
    return *started;
}

// One embedding request sent straight to the server: the body the runtime sends, the reply
// checked for its status only.
inline void embed_straight(const inference::ModelServer& server,
                           const inference::EmbedInput& input) {
    const auto body = inference::embedding_request_body(input, server.media_marker());
    if (!body) fail("no request body: " + body.error().detail);
    auto reply = inference::http_request(
        server.socket().string(), "POST", "/embedding", server.token(),
        std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()), 60);
    if (!reply || reply->status != 200) fail("the embedding server refused a request");
}
#endif

}  // namespace fennu::bench
