#pragma once
// Starting the fake llama-server as an answer server.

#include <expected>
#include <memory>
#include <string>

#include "fake_server.hpp"

namespace fennu::inference::testing {

// Writes `script` into the model file and starts the fake on it, with its socket folder in the
// model's folder.
inline std::expected<std::shared_ptr<ModelServer>, InferenceError> start_fake_answer(
    const std::filesystem::path& model, const std::string& script) {
    write_script(model, script);
    return start_model_server(
        ServerKind::Answer, fake_program(),
        [&](const auto& socket, const auto& key) { return answer_server_args(model, socket, key); },
        {model.parent_path(), std::chrono::seconds(30), std::chrono::milliseconds(10)});
}

}  // namespace fennu::inference::testing
