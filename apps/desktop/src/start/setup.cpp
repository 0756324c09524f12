#include "start/setup.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "app/disk_room.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/inference/llama_server.hpp"
#include "start/crash_commands.hpp"
#include "start/crash_reports.hpp"
#include "start/log_file.hpp"
#include "start/temporary_copies.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "fennu_desktop_lib";
constexpr std::string_view kStateTarget = "fennu_desktop_lib::state";
constexpr uint64_t kImageJpegCap = 16 * 1024 * 1024;
constexpr std::chrono::seconds kUnnamedAssetGrace{10 * 60};

// Pictures the library cannot read itself become JPEG through the extraction helper.
class HelperImageConverter final : public core::ImageConverter {
  public:
    std::optional<std::vector<uint8_t>> convert(std::span<const uint8_t> picture) override {
        auto path = extract::extract_helper_path();
        if (!path) return std::nullopt;
        auto jpeg = extract::run_image_mode(extract::ExtractHelper{*path, extract::kHelperTimeout},
                                            "image-jpeg", picture, kImageJpegCap);
        if (!jpeg) return std::nullopt;
        return std::vector<uint8_t>(jpeg->data(), jpeg->data() + jpeg->size());
    }
};

std::unique_ptr<AppState> open_app_state(const AppPaths& paths, SetupOptions& options,
                                         bool lock_held) {
    if (!paths.data_dir) {
        core::LibraryError error(base::IoError::other("no app data directory"));
        log::error(kStateTarget, "failed to open library", {{"error", error.message()}});
        return std::make_unique<AppState>(std::nullopt, std::move(error), std::nullopt);
    }
    // Two copies writing one library corrupt it: without the lock the library stays closed and
    // the error screen says why.
    if (!lock_held) {
        core::LibraryError error(base::IoError::other(std::string(kLockNotTakenMessage)));
        log::error(kStateTarget, "failed to open library", {{"error", error.message()}});
        return std::make_unique<AppState>(std::nullopt, std::move(error), paths.data_dir);
    }
    std::unique_ptr<base::KeyStore> keys =
        options.key_store ? options.key_store() : std::make_unique<base::MemoryKeyStore>();
    auto library = core::open_library(*paths.data_dir, *keys);
    keys.reset();
    if (!library) {
        log::error(kStateTarget, "failed to open library", {{"error", library.error().message()}});
        return std::make_unique<AppState>(std::nullopt, std::move(library.error()), paths.data_dir);
    }
    if (options.platform_hooks) options.platform_hooks(*library);
    library->set_image_converter(std::make_shared<HelperImageConverter>());
    return std::make_unique<AppState>(std::move(*library), std::nullopt, paths.data_dir);
}

// Idle watches and start threads run as runtime workers, so quitting stops and joins them.
void set_up_models(AppContext& app, runtime::Runtime& runtime, SetupOptions& options) {
    auto spawn = [&runtime](std::string name) {
        return [&runtime, name = std::move(name)](std::function<void()> work) {
            runtime.start_worker(name, [work = std::move(work)](std::stop_token) { work(); });
        };
    };
    auto sleep = [&runtime](std::chrono::seconds s) { runtime::sleep_for(runtime.stopping(), s); };
    const auto& models_folder = app.state->models_folder();

    app.downloads = std::make_shared<models::ModelDownloadContext>(spawn("model-download"));
    app.downloads->setup = std::move(options.models);
    app.downloads->setup.models_dir = models_folder;
    // The models live in the library's folder: a download takes no room new content may not,
    // and a part written after a look that found room leaves the reserve whole.
    static_assert(models::kDownloadPartBytes <= core::kNewContentHeadroomBytes);
    app.downloads->room = [&app] { return room_for_new_content(*app.state); };

    options.answers.sleep = sleep;
    // Every model server reads the same model list as the downloads (a test's own, under
    // automation).
    auto manifest = [setup = app.downloads->setup] {
        return models::parse_approved_manifest(setup.manifest_text, setup.hub_address);
    };
    options.answers.manifest = manifest;
    app.answer_model =
        std::make_shared<inference::AnswerModel>(models_folder, std::move(options.answers));
    runtime.start_worker("answer-idle", [model = app.answer_model](std::stop_token stop) {
        while (runtime::sleep_for(stop, inference::kAnswerIdleTick)) model->idle_tick();
    });

    options.rerank.sleep = sleep;
    options.rerank.manifest = manifest;
    app.reranking =
        std::make_shared<inference::Reranking>(models_folder, std::move(options.rerank));
    runtime.start_worker("rerank-idle", [rerank = app.reranking](std::stop_token stop) {
        while (runtime::sleep_for(stop, inference::kRerankIdleTick)) rerank->idle_watch_tick();
    });

    options.search.spawn_thread = spawn("search-start");
    options.search.sleep = sleep;
    options.search.manifest = manifest;
    app.search =
        std::make_shared<inference::SearchRuntime>(models_folder, std::move(options.search));
    app.search->start_after(0);
    app.downloads->search = app.search;
}

// Before any import of this run starts; the grace spares a file written moments ago all the same.
void sweep_unnamed_assets(AppState& state) {
    auto library = state.lock_library();
    if (!library || !**library) return;
    auto swept = core::sweep_unnamed_asset_files(
        ***library, std::filesystem::file_time_type::clock::now(), kUnnamedAssetGrace);
    if (!swept)
        log::warn(kLogTarget, "could not sweep asset files no row names",
                  {{"error", swept.error().message()}});
}

// The folder is set even with the switch off, so the listing shows what earlier runs kept.
void set_up_crash_reports(AppContext& app) {
    std::optional<std::filesystem::path> folder;
    if (app.paths.data_dir) folder = *app.paths.data_dir / kCrashFolderName;
    crash_reports().configure(folder, crash_setting_on(*app.state));
    if (folder) prune_crash_reports(*folder);
}

}  // namespace

bool stored_privacy_mode(AppState& state) {
    auto library = state.lock_library();
    if (!library || !**library) return false;
    auto stored = core::get_setting(***library, privacy::kPrivacySetting);
    return stored && privacy::Privacy::paused_by_setting(*stored);
}

void clean_temporary_copies() {
    remove_open_copies();
    remove_quick_look_copies();
    if (const std::size_t failed = extract::remove_stale_work_folders(); failed != 0)
        log::warn(kLogTarget, "could not remove some temporary work folders",
                  {{"failed", std::to_string(failed)}});
    if (auto base = fennu::base::private_temp_base()) {
        if (const std::size_t failed = inference::remove_stale_socket_folders(*base); failed != 0)
            log::warn(kLogTarget, "could not remove some model server folders",
                      {{"failed", std::to_string(failed)}});
    }
}

SetupOutcome set_up(AppContext& app, runtime::Runtime& runtime, SetupOptions options) {
    app.paths = options.paths;
    app.key_store = options.key_store;
    app.log_file = start_log_file(app.paths.log_dir, options.version);

    LockResult lock = take_library_lock(app.paths.data_dir, options.lock);
    if (lock.kind == LockResult::Kind::AnotherCopy) return SetupOutcome::AnotherCopy;
    app.library_lock = std::move(lock.lock);

    // What another copy may still be using is left alone unless this copy holds the lock.
    if (app.library_lock) clean_temporary_copies();
    app.state = open_app_state(app.paths, options, app.library_lock.has_value());
    sweep_unnamed_assets(*app.state);
    app.privacy = std::make_shared<privacy::Privacy>(stored_privacy_mode(*app.state));
    set_up_crash_reports(app);
    set_up_models(app, runtime, options);
    return SetupOutcome::Ready;
}

}  // namespace fennu::desktop::app
