/*
 * Reads a JSON file, checks it in stages and copies its manifest, hub and mirror into the caller's
 * setup. A failed stage returns its own error text, and the three assignments come after the last
 * check, so a refused file changes nothing.
 */
#include "models/test_list.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fennu/models/manifest.hpp"

namespace fennu::desktop::models {

namespace {

constexpr std::size_t kListLimit = 1024 * 1024;

bool is_http_address(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace

std::expected<void, std::string> apply_test_model_list(const std::filesystem::path& file,
                                                       fennu::models::ModelSetup& setup) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read the model list file");
    std::ostringstream text;
    text << in.rdbuf();
    // Exactly 1048576 bytes still pass; one more is refused before parsing.
    if (text.str().size() > kListLimit) return std::unexpected("the model list file is too large");
    // The false argument turns off exceptions: malformed or empty text gives a discarded value,
    // which is_object() below refuses.
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object() || !json.contains("manifest") || !json["manifest"].is_object() ||
        !json.contains("hub") || !json["hub"].is_string() || !json.contains("mirror") ||
        !json["mirror"].is_string())
        return std::unexpected("the model list file needs manifest, hub and mirror");
    const std::string hub = json["hub"].get<std::string>();
    const std::string mirror = json["mirror"].get<std::string>();
    // Only the hub must end in a slash; the mirror may go without.
    if (!is_http_address(hub) || !hub.ends_with("/") || !is_http_address(mirror))
        return std::unexpected("the model list file's hub or mirror is not an http address");
    // The re-serialised text is both what gets checked and what setup receives.
    const std::string manifest = json["manifest"].dump();
    if (auto parsed = fennu::models::parse_approved_manifest(manifest, hub); !parsed)
        return std::unexpected("the model list file's manifest: " + parsed.error().message());
    setup.manifest_text = manifest;
    setup.hub_address = hub;
    setup.mirror_base = mirror;
    return {};
}

}  // namespace fennu::desktop::models
