#pragma once
// The model list of end-to-end tests: a file naming a manifest, a hub and a mirror, so the
// download section can be driven against a local server. Only builds with tests read it, and only
// under automation; the shipped list stays the compiled-in one.

#include <expected>
#include <filesystem>
#include <string>

#include "fennu/models/model_files.hpp"

namespace fennu::desktop::models {

// {"manifest": {...}, "hub": "http://...", "mirror": "http://..."}. The manifest must pass the same
// checks as the shipped one against that hub; on any failure `setup` is left as it was.
[[nodiscard]] std::expected<void, std::string> apply_test_model_list(
    const std::filesystem::path& file, fennu::models::ModelSetup& setup);

}  // namespace fennu::desktop::models
