#pragma once
// Per-feature model download jobs, their progress table, and the bodies of the commands
// download_models, model_status and cancel_model_download.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fennu/base/poison.hpp"
#include "fennu/models/download.hpp"
#include "fennu/models/manifest.hpp"
#include "fennu/models/model_files.hpp"

namespace fennu::models {

enum class DownloadFailure { network, verification, disk };
const char* failure_code(DownloadFailure failure);

enum class DownloadOutcome { network, verification, disk, done, cancelled };

// What happened to the file that failed, finer than the failure's code: no host could be reached,
// a host answered but has no such file (a refusal, a missing file, a page instead of the file),
// the transfer broke off, the file arrived but did not verify, it could not be saved, or the
// disk had no room for it beside what the library keeps for itself.
enum class FailureReason { unreachable, not_at_source, stopped, verification, disk, disk_full };
// "unreachable", "notAtSource", "stopped", "verification", "disk", "diskFull".
const char* reason_code(FailureReason reason);

// The first failure of a job: its reason and, when a file failed, that file and the feature it
// belongs to ("search", "speech", "answers" or "rerank"), so a download of everything can say
// which of its features failed while the others installed.
struct FailureDetail {
    FailureReason reason = FailureReason::stopped;
    std::string feature;
    std::string file;
};

struct DownloadProgress {
    bool downloading = false;
    uint64_t done_bytes = 0;
    uint64_t total_bytes = 0;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<DownloadFailure> last_failure;
    std::optional<FailureDetail> failure_detail;  // set and cleared with `last_failure`
};

// The table, keyed by feature name. Entries are made on first touch and never removed.
class ModelDownloads {
  public:
    using Table = std::map<std::string, DownloadProgress>;
    fennu::base::PoisonableMutex<Table>& table() { return table_; }

  private:
    fennu::base::PoisonableMutex<Table> table_;
};

// What a finished search-model download asks of the search runtime: when its status is
// NeedsModels or Unavailable, switch it to Starting under its status lock and start it with no
// wait; leave a Starting or Ready runtime alone.
class SearchRuntimeRestart {
  public:
    virtual ~SearchRuntimeRestart() = default;
    virtual void restart_if_stopped() = 0;
};

// Runs a download job on a thread of the caller's, which the caller joins.
using JobStarter = std::function<void(std::function<void()>)>;

// The parts of the application state that the commands and jobs use.
struct ModelDownloadContext {
    explicit ModelDownloadContext(JobStarter starter) : start_job(std::move(starter)) {}

    ModelSetup setup;
    ModelDownloads downloads;
    std::shared_ptr<SearchRuntimeRestart> search;  // none until the search runtime is set up
    base::Env* env = &base::Env::real();
    RoomCheck room;  // none: the disk is not looked at
    JobStarter start_job;
};

// Starts one job for the feature unless one runs already; unknown names do nothing.
void download_models(const std::shared_ptr<ModelDownloadContext>& app, std::string_view feature);

// {"state": "downloading" | "installed" | "missing" | "failed", ...} with keys in a fixed order. A
// failure adds "reason" after "code", and "feature" and "file" when a file failed. "partialBytes":
// what partial files hold, of that failed file alone when one is named.
nlohmann::ordered_json model_status(ModelDownloadContext& app, std::string_view feature);

// Sets the feature's cancel flag (making its entry when absent); unknown names do nothing.
void cancel_model_download(ModelDownloadContext& app, std::string_view feature);

// One job: fetches each missing file of the feature, mirror first, then the hub.
DownloadOutcome download_worker(const std::shared_ptr<ModelDownloadContext>& app,
                                ModelFeature feature,
                                const std::shared_ptr<std::atomic<bool>>& cancel);

// The feature a role belongs to: "search", "rerank", "speech" or "answers" (the other answer size
// too); empty for a role no feature names.
std::string feature_of_role(std::string_view role);

// "{mirror}/{sha256}/{file}" and "{source}/resolve/{revision}/{file}".
std::string mirror_address(std::string_view mirror_base, const ModelFile& entry);
std::string hub_address(const ModelFile& entry);

}  // namespace fennu::models
