/*
 * Runs the indexer's short maintenance steps and answers what the longer ones need to know before
 * they start. Each step that needs the library locks it for itself; a missing library or a failed
 * call becomes false or an empty value rather than an error for the caller. Around a long job, the
 * waits in `app_.room_waits` are read before an item is picked and added to after a refusal for
 * want of room. Two answers are remembered between calls: whether indexing is paused for room, and
 * which model files the current set-up requires.
 */
#include "indexing/steps.hpp"

#include <algorithm>

#include "app/disk_room.hpp"
#include "fennu/base/disk_room.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/extract/speech_model.hpp"
#include "fennu/models/model_files.hpp"
#include "fennu/spawn/guard.hpp"
#include "library/lifecycle.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::indexing {

// Both halves are needed: a time-out or a damaged file still counts against the item during a
// quit, and a `Failed` with no quit under way is the item's own.
bool ended_by_quit(const extract::HelperError& error) {
    // The flag is set before the kill, so a death seen after it may be the quit's.
    return error.kind == extract::HelperError::Kind::Failed && spawn::helpers_quitting();
}

LibrarySteps::LibrarySteps(app::AppContext& app, const Seams& seams, std::string app_version,
                           const base::Clock& clock, Tools tools)
    : app_(app),
      seams_(seams),
      app_version_(std::move(app_version)),
      clock_(clock),
      tools_(std::move(tools)),
      // The helper both converts HEIC pictures and recognises text.
      heic_([] { return extract::extract_helper_path().has_value(); }),
      recognition_([] { return extract::extract_helper_path().has_value(); }) {}

// An empty `std::function` in `tools_` tests false, so the default lookup runs. The path is asked
// for on each call and not kept here.
std::optional<extract::ExtractHelper> LibrarySteps::helper() const {
    auto path = tools_.extract_helper ? tools_.extract_helper() : extract::extract_helper_path();
    if (!path) return std::nullopt;
    return extract::ExtractHelper{*path, extract::kHelperTimeout, true};
}

// With downloads the result is a copy of their set-up as it stands now. Without them only the
// models folder is filled in and the other fields keep their defaults.
models::ModelSetup LibrarySteps::model_setup() const {
    if (app_.downloads) return app_.downloads->setup;
    models::ModelSetup setup;
    setup.models_dir = app_.state->models_folder();
    return setup;
}

std::optional<std::filesystem::path> LibrarySteps::whisper_cli() const {
    return tools_.whisper_cli ? tools_.whisper_cli() : extract::whisper_cli_path();
}

bool LibrarySteps::heic_decoding_available() {
    return heic_.get(seams_.monotonic());
}

bool LibrarySteps::text_recognition_available() {
    return recognition_.get(seams_.monotonic());
}

void LibrarySteps::retry() {
    auto access = app_.state->lock_library();
    // Two tests, because the lock result can itself be empty and the place it guards can hold no
    // library. The other steps check both in the same way before the triple dereference.
    if (!access || !**access) return;
    if (auto r = core::retry_failed_work(***access, app_version_, clock_); !r)
        log::error(kIndexerTarget, "could not look at failed indexing work again",
                   {{"error", r.error().message()}});
}

bool LibrarySteps::room_to_write() {
    const bool room = app::room_for_new_content(*app_.state);
    // Equal values mean the state has just flipped: no room while not paused, or room while
    // paused. Only that change is logged, so a disk that stays full gives one warning and not one
    // per pass.
    if (room == paused_for_room_) {
        if (room)
            log::info(kIndexerTarget, "the disk has room again: indexing goes on");
        else
            log::warn(kIndexerTarget, "the disk is full: indexing waits for room");
    }
    paused_for_room_ = !room;
    return room;
}

// Whenever the library cannot be asked, the full list comes back unpruned, so a failed lookup does
// not end a wait. Example: with a, b and c waiting and only a and c still in the library, the wait
// of b is ended and a and c are returned.
std::vector<std::string> LibrarySteps::waiting_for_room(std::string_view step,
                                                        std::string_view target) {
    auto waits = app_.room_waits.waiting(step);
    if (waits.empty()) return waits;
    // A wait ends with its item: one forgotten meanwhile waits for nothing.
    std::optional<std::vector<std::string>> present;
    {
        // The lock lasts for this block only; the waits are ended after it is released.
        auto access = app_.state->lock_library();
        if (!access || !**access) return waits;
        auto found = core::present_memories(***access, waits);
        if (!found) {
            log::error(target, "could not look at the items waiting for room",
                       {{"error", found.error().message()}});
            return waits;
        }
        present = std::move(*found);
    }
    for (const auto& id : waits) {
        if (std::find(present->begin(), present->end(), id) != present->end()) continue;
        log::info(target, "an item waiting for room is gone: its wait ends");
        app_.room_waits.end(id);
    }
    // `present` holds a value here, since each path that leaves it empty has already returned.
    return std::move(*present);
}

void LibrarySteps::wait_for_room(std::string_view step, std::string_view memory_id,
                                 std::string_view target, uint64_t bytes,
                                 std::optional<uint64_t> free_before) {
    // Without a work folder there is no disk to watch, so no wait is recorded and nothing is
    // logged.
    const auto disk = base::work_folders_base();
    if (!disk) return;
    log::warn(target, "the disk of the work copies is full: the item waits for room",
              {{"bytes", std::to_string(bytes)}});
    // The larger figure is the bar. A job asking for 500 MB that was refused on a disk with 800 MB
    // free waits on 800 MB; when the free room was unknown it counts as 0 and the 500 MB stand.
    app_.room_waits.wait(step, memory_id, *disk, std::max(bytes, free_before.value_or(0)));
}

bool LibrarySteps::backfill() {
    auto access = app_.state->lock_library();
    if (!access || !**access) return false;
    auto more = core::backfill_partial_index(***access);
    if (!more) {
        log::error(kIndexerTarget, "could not build the partial-word index",
                   {{"error", more.error().message()}});
        // A failure gives the same answer as having nothing left, so the caller does not take it
        // for a reason to go straight on.
        return false;
    }
    return *more;
}

bool LibrarySteps::refresh_vectors() {
    if (!app_.search) return false;
    const auto status = app_.search->status();
    if (status.kind != inference::EmbeddingStatus::Kind::Ready || !status.runtime) return false;
    const std::string model = status.runtime->model_key();
    auto access = app_.state->lock_library();
    if (!access || !**access) return false;
    core::Library& library = ***access;
    // The library lock comes first and the index lock second. Code that needs both must keep this
    // order, or two threads could each hold one and wait for the other.
    auto copy = core::VectorIndex::lock(library);
    auto more = copy->refresh(library.conn(), model, core::kIndexerRefreshLimit);
    // The log is pruned only after a refresh that succeeded. A pruning error replaces the answer,
    // so the step returns false even if the refresh had more to load.
    if (more) {
        if (auto pruned = copy->prune_removal_log(library.conn()); !pruned)
            more = std::unexpected(pruned.error());
    }
    if (!more) {
        log::error(kIndexerTarget, "could not load the search vectors",
                   {{"error", more.error().message()}});
        return false;
    }
    return *more;
}

std::optional<Conditions> LibrarySteps::snapshot(const PowerReading& power) {
    Conditions now;
    {
        // Released before `feature_switches()` below, which takes the same lock itself.
        auto access = app_.state->lock_library();
        if (!access || !**access) return std::nullopt;
        now.changes = (**access)->conn().total_changes();
    }
    now.features = feature_switches();
    now.may_run = may_run(power, battery_saver_enabled());
    now.speech_ready = models_in_place(models::ModelFeature::speech);
    now.search_ready = models_in_place(models::ModelFeature::search);
    now.runtime_status =
        app_.search ? static_cast<uint8_t>(app_.search->status().kind) : uint8_t{0};
    return now;
}

core::FeatureSwitches LibrarySteps::feature_switches() {
    auto access = app_.state->lock_library();
    if (!access || !**access) return {};
    auto switches = core::load_feature_switches(***access);
    // A failed load gives the default switches, the same as no library, and is not logged here.
    return switches ? *switches : core::FeatureSwitches{};
}

bool LibrarySteps::battery_saver_enabled() {
    return library::battery_saver_enabled(*app_.state);
}

bool LibrarySteps::models_in_place(models::ModelFeature feature) {
    // Decides whether the remembered lists still hold. A new set-up field that affects which files
    // are required has to be compared here too, or a change of it would go unnoticed.
    const auto same = [](const models::ModelSetup& a, const models::ModelSetup& b) {
        return a.models_dir == b.models_dir && a.large_memory == b.large_memory &&
               a.hub_address == b.hub_address && a.manifest_text == b.manifest_text;
    };
    // With downloads the lists are made again when there are none yet or the set-up differs;
    // without them the first call makes them and later calls reuse them.
    if (app_.downloads ? !required_ || !same(required_->setup, app_.downloads->setup)
                       : !required_) {
        models::ModelSetup setup = model_setup();
        auto speech = models::required_models(setup, models::ModelFeature::speech);
        auto search = models::required_models(setup, models::ModelFeature::search);
        // Both lists are made before `setup` is moved from, and stored together so that one
        // comparison covers both.
        required_ = RequiredModels{std::move(setup), std::move(speech), std::move(search)};
    }
    const auto& files =
        feature == models::ModelFeature::speech ? required_->speech : required_->search;
    const auto& folder = required_->setup.models_dir;
    // `std::all_of` is true for an empty range, so without this test an empty list would count as
    // every model being in place.
    if (files.empty() || !folder) return false;
    return std::all_of(files.begin(), files.end(), [&folder](const models::ModelFile& file) {
        return models::model_file_in_place(file, *folder);
    });
}

bool LibrarySteps::speech_ready() {
    return models_in_place(models::ModelFeature::speech) && whisper_cli().has_value();
}

}  // namespace fennu::desktop::indexing
