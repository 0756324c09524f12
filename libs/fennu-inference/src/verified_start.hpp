#pragma once
// The start shared by the three servers: their model files checked in full first.

#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fennu/inference/error.hpp"
#include "fennu/inference/llama_server.hpp"
#include "fennu/models/manifest.hpp"

namespace fennu::inference {

struct VerifiedFile {
    const models::ModelFile& entry;
    std::filesystem::path path;
};

// Checks each file against its approved size and digest (a failing one is deleted), then starts
// the server with its socket folder in the private temporary base and the kind's readiness
// deadline.
[[nodiscard]] std::expected<std::shared_ptr<ModelServer>, InferenceError> start_verified_server(
    ServerKind kind, const std::filesystem::path& program,
    std::initializer_list<VerifiedFile> files,
    const std::function<std::vector<std::string>(const std::filesystem::path& socket,
                                                 const std::filesystem::path& key_file)>& args);

}  // namespace fennu::inference
