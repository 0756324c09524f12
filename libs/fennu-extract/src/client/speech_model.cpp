/*
 * Finds the two files a speech run needs: the program beside the running executable, and a model
 * file that passes verification against the approved manifest. Each search answers with a path or
 * none. A missing program and a failed verification are logged; no models folder, an unusable
 * manifest or one without speech files gives none without a log line here.
 */
#include "fennu/extract/speech_model.hpp"

#include <atomic>

#include "fennu/base/log.hpp"
#include "fennu/models/manifest.hpp"

namespace fennu::extract {

namespace fs = std::filesystem;

std::optional<fs::path> whisper_cli_in(const fs::path& folder) {
    fs::path cli = folder / "whisper-cli";
    std::error_code error;
    if (!fs::is_regular_file(cli, error)) return std::nullopt;
    return cli;
}

std::optional<fs::path> whisper_cli_path() {
    // Asked on every indexer turn and detail view: say it once each time the program goes missing.
    static std::atomic<bool> told{false};
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    auto found = error || self.empty() ? std::nullopt : whisper_cli_in(self.parent_path());
    if (found) {
        // Finding the program re-arms the message. On a miss, exchange hands the old value to one
        // caller at a time, so of several threads missing it together one logs.
        told.store(false);
    } else if (!told.exchange(true)) {
        base::log::error(kSpeechTarget, "speech program not found",
                         {{"path", (self.parent_path() / "whisper-cli").string()}});
    }
    return found;
}

std::optional<fs::path> verified_speech_model(const models::ModelSetup& setup) {
    if (!setup.models_dir) return std::nullopt;
    auto manifest = models::parse_approved_manifest(setup.manifest_text, setup.hub_address);
    if (!manifest) return std::nullopt;
    const auto files =
        manifest->files_for_feature(models::ModelFeature::speech, setup.large_memory);
    if (files.empty()) return std::nullopt;
    // front() needs the check for an empty list above; of several speech files only the first is
    // used.
    fs::path path = *setup.models_dir / files.front()->file;
    if (auto checked = models::verify_model_file(*files.front(), path); !checked) {
        base::log::error(kSpeechTarget, "speech model failed verification",
                         {{"error", checked.error().message()}});
        return std::nullopt;
    }
    return path;
}

std::optional<fs::path> verified_speech_model(const std::optional<fs::path>& models_dir) {
    return verified_speech_model(models::ModelSetup{.models_dir = models_dir});
}

}  // namespace fennu::extract
