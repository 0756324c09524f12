#pragma once
// Finding the speech program and its verified model: what the application's speech module uses
// before it makes a SpeechRunner.

#include <filesystem>
#include <optional>
#include <string_view>

#include "fennu/models/model_files.hpp"

namespace fennu::extract {

inline constexpr std::string_view kSpeechTarget = "fennu_extract::speech";

// "whisper-cli" in `folder` when it is a regular file (symbolic links followed).
std::optional<std::filesystem::path> whisper_cli_in(const std::filesystem::path& folder);
// The whisper-cli beside the running executable; logs when it is missing (once until found).
std::optional<std::filesystem::path> whisper_cli_path();

// The first speech model of the approved list, in the model folder, after the full check. None
// without a model folder, a list or a speech entry; a failed check is logged (the check has
// removed a file of the wrong size or digest).
std::optional<std::filesystem::path> verified_speech_model(const models::ModelSetup& setup);
std::optional<std::filesystem::path> verified_speech_model(
    const std::optional<std::filesystem::path>& models_dir);

}  // namespace fennu::extract
