#pragma once
// The indexer's steps over the application: each takes the library lock only to pick its item
// and to store the result, never while the helper, the speech program or the embedding server
// works.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "fennu/base/clock.hpp"
#include "fennu/core/stored_file.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/models/model_files.hpp"
#include "indexing/scheduling.hpp"

namespace fennu::desktop::indexing {

inline constexpr std::string_view kIndexerTarget = "fennu_desktop_lib::indexer";
inline constexpr std::string_view kSpeechTarget = "fennu_desktop_lib::speech";
inline constexpr std::string_view kScenesTarget = "fennu_desktop_lib::scenes";

// Where the outside programs are found; tests point them elsewhere.
struct Tools {
    std::function<std::optional<std::filesystem::path>()> whisper_cli;
    std::function<std::optional<std::filesystem::path>()> extract_helper;
};

// Whether a helper's failure came from the quit, which ends the helpers under their items and
// refuses new ones: not the item's doing, so it stays to be done at the next start.
bool ended_by_quit(const extract::HelperError& error);

class LibrarySteps final : public Steps {
  public:
    // `seams` give the waits for searches inside the long steps; `clock` stamps job rows.
    LibrarySteps(app::AppContext& app, const Seams& seams, std::string app_version,
                 const base::Clock& clock = base::system_clock(), Tools tools = {});

    void retry() override;
    bool room_to_write() override;
    bool backfill() override;
    bool refresh_vectors() override;
    std::optional<Conditions> snapshot(const PowerReading& power) override;
    core::FeatureSwitches feature_switches() override;
    bool battery_saver_enabled() override;
    bool text_recognition_available() override;
    bool helper_present() override { return helper().has_value(); }
    bool speech_ready() override;
    bool recognise_text() override;
    bool transcribe() override;
    bool embed() override;
    bool read_video_text() override;
    bool index_video_scenes() override;

    // Whether HEIC pictures can be decoded here: the helper converts them.
    bool heic_decoding_available();

  private:
    // A job refused for want of room for its work copies is not a try: the item waits, and the
    // step passes over it until the disk they go to could hold `bytes` with the headroom left
    // over, or until the item is gone. The items of the step that wait now.
    std::vector<std::string> waiting_for_room(std::string_view step, std::string_view target);
    // Starts the item's wait after a refusal. `bytes` is what the job asked for; `free_before`
    // the room the disk had when it began: a job refused part-way needed more than that.
    void wait_for_room(std::string_view step, std::string_view memory_id, std::string_view target,
                       uint64_t bytes, std::optional<uint64_t> free_before);

    struct PickedVideo {
        std::string memory_id;
        std::optional<core::StoredFile> file;  // none when its original cannot be opened
        uint64_t size = 0;
    };
    std::optional<PickedVideo> pick_video(std::string_view kind, std::string_view target,
                                          std::string_view message,
                                          std::span<const std::string> passed_over);
    bool searches_recent() { return app_.last_search.recent(seams_.wall_ms()); }
    std::optional<extract::ExtractHelper> helper() const;
    std::optional<std::filesystem::path> whisper_cli() const;
    models::ModelSetup model_setup() const;
    // Every model file of the feature in place: a status read of each.
    bool models_in_place(models::ModelFeature feature);

    app::AppContext& app_;
    const Seams& seams_;
    std::string app_version_;
    const base::Clock& clock_;
    Tools tools_;
    bool paused_for_room_ = false;
    AvailabilityCache heic_;
    AvailabilityCache recognition_;
    // The model files of speech and search, read again from the approved list only when the
    // set-up changed: parsing the list on every idle snapshot was most of the idle loop's cost.
    struct RequiredModels {
        models::ModelSetup setup;
        std::vector<models::ModelFile> speech;
        std::vector<models::ModelFile> search;
    };
    std::optional<RequiredModels> required_;
};

}  // namespace fennu::desktop::indexing
