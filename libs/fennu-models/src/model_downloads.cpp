/*
 * Downloads the model files a feature still lacks and describes the state of that work as JSON.
 * download_models marks the feature's table entry as running and hands download_worker to a job,
 * which fetches file by file, from the mirror first and then the hub, and records the outcome. The
 * job, model_status and cancel_model_download share that table, keyed by feature name and used
 * under its lock, and a cancel flag that the entry and the job both hold. After a stop or failure,
 * the partial files on disk supply the rest of the status.
 */
#include "fennu/models/model_downloads.hpp"

#include <numeric>
#include <set>
#include <vector>

#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"
#include "http_client.hpp"

namespace fennu::models {

using fennu::base::cat;

namespace {

constexpr std::string_view kLogTarget = "fennu_models::downloads";
constexpr const char* kUnreachableEarlier =
    "the host could not be reached earlier in this download";
namespace fs = std::filesystem;

uint64_t total_size(const std::vector<ModelFile>& files) {
    // The sum takes the type of the start value, so a plain 0 would add up in int and lose the
    // size of large files.
    return std::accumulate(files.begin(), files.end(), uint64_t{0},
                           [](uint64_t sum, const ModelFile& m) { return sum + m.size; });
}

// `detail` is set for failures and empty when the job is done or was cancelled.
struct JobResult {
    DownloadOutcome outcome;
    std::optional<FailureDetail> detail;
};

// Gives the finer cause beside the coarse DownloadOutcome. A 503 becomes `stopped` and a 404
// `not_at_source`, though both end as a network failure. Kinds without a case, such as Write,
// count as disk trouble.
FailureReason reason_of(const ModelError& error) {
    switch (error.kind()) {
        case ModelError::Kind::Network:
            return error.unreachable() ? FailureReason::unreachable : FailureReason::stopped;
        case ModelError::Kind::ServerStatus: {
            const uint16_t s = error.status();
            // Busy or failing servers may serve the file later; anything else answered that the
            // file is not there (404, a refusal, a page in place of the file).
            if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return FailureReason::stopped;
            return FailureReason::not_at_source;
        }
        case ModelError::Kind::Mismatch:
            return FailureReason::verification;
        case ModelError::Kind::DiskFull:
            return FailureReason::disk_full;
        default:
            return FailureReason::disk;
    }
}

// Failure and the end of `downloading` are written under one lock, so model_status cannot see a
// finished job without its failure. The lock is released before search is restarted.
void finish_job(ModelDownloadContext& app, ModelFeature feature, const JobResult& result) {
    const DownloadOutcome outcome = result.outcome;
    if (auto table = app.downloads.table().lock()) {
        DownloadProgress& entry = (**table)[feature_name(feature)];
        if (outcome != DownloadOutcome::done && outcome != DownloadOutcome::cancelled)
            entry.failure_detail = result.detail;
        switch (outcome) {
            case DownloadOutcome::network:
                entry.last_failure = DownloadFailure::network;
                break;
            case DownloadOutcome::verification:
                entry.last_failure = DownloadFailure::verification;
                break;
            case DownloadOutcome::disk:
                entry.last_failure = DownloadFailure::disk;
                break;
            case DownloadOutcome::done:
            case DownloadOutcome::cancelled:
                break;
        }
        entry.downloading = false;
    }
    // Search by meaning comes up without a restart of the application, whatever the outcome.
    if ((feature == ModelFeature::search || feature == ModelFeature::all) && app.search)
        app.search->restart_if_stopped();
}

JobResult fetch_missing(ModelDownloadContext& app, ModelFeature feature,
                        const std::atomic<bool>& cancel) {
    // This has to come before the check for missing files, where an empty list means done. The
    // detail names no file, so model_status leaves out "feature" and "file".
    if (required_models(app.setup, feature).empty())
        return {DownloadOutcome::verification, FailureDetail{FailureReason::verification, {}, {}}};
    if (!app.setup.models_dir)
        return {DownloadOutcome::disk, FailureDetail{FailureReason::disk, {}, {}}};
    const std::vector<ModelFile> missing = missing_models(app.setup, feature);
    if (missing.empty()) return {DownloadOutcome::done, std::nullopt};

    const uint64_t total = total_size(missing);
    uint64_t finished = 0;  // bytes received for the files before the current one
    uint64_t current = 0;   // bytes of the current file on disk
    std::optional<DownloadOutcome> first_failure;
    std::optional<FailureDetail> first_detail;
    std::set<std::string> unreachable;  // origins this job could not reach at all
    const std::string name = feature_name(feature);
    // Progress covers the whole job: with files of 100 and 50 bytes, 20 bytes of the second are
    // reported as 120 of 150. `current` is kept because a failed file's bytes are added to
    // `finished` later.
    const ProgressReporter report = [&](uint64_t count) {
        current = count;
        if (auto table = app.downloads.table().lock()) {
            DownloadProgress& entry = (**table)[name];
            entry.downloading = true;
            entry.done_bytes = finished + count;
            entry.total_bytes = total;
        }
    };
    // Remembers origins that could not be reached, so with a dead mirror three missing files cost
    // one attempt there instead of three. An address without a parsable origin is not remembered
    // and is tried each time.
    const auto fetch = [&](const ModelFile& m,
                           const std::string& url) -> std::expected<fs::path, ModelError> {
        const std::string origin = http::origin_of(url);
        if (!origin.empty() && unreachable.contains(origin))
            return std::unexpected(ModelError::unreachable(kUnreachableEarlier));
        auto result =
            download_model_file(m, url, *app.setup.models_dir, report, cancel, *app.env, app.room);
        if (!result && result.error().unreachable() && !origin.empty()) unreachable.insert(origin);
        return result;
    };

    for (const ModelFile& m : missing) {
        // Without this reset, a file that fails before its first report would add the previous
        // file's bytes to `finished` again.
        current = 0;
        auto result = fetch(m, mirror_address(app.setup.mirror_base, m));
        // Only a transport failure or a bad status leads on to the hub. A mismatch, a disk error
        // or a cancel from the mirror stands as the result for this file.
        if (!result && (result.error().kind() == ModelError::Kind::Network ||
                        result.error().kind() == ModelError::Kind::ServerStatus)) {
            result = fetch(m, hub_address(m));
        }
        if (result) {
            finished += m.size;
            continue;
        }
        const ModelError& error = result.error();
        // A cancel ends the job at once and outranks failures of earlier files, which are dropped.
        if (error.kind() == ModelError::Kind::Cancelled) return {DownloadOutcome::cancelled, {}};
        fennu::base::log::error(kLogTarget, "model download failed",
                                {{"model", m.id}, {"error", error.message()}});
        FailureDetail detail{reason_of(error), feature_of_role(m.role), m.file};
        // The remaining files go to the same folder, so a disk error ends the job and replaces an
        // earlier failure as the outcome. After other errors the loop goes on, and the first
        // failure is the one reported.
        if (error.kind() == ModelError::Kind::Write || error.kind() == ModelError::Kind::DiskFull)
            return {DownloadOutcome::disk, std::move(detail)};
        if (!first_failure) {
            first_failure = error.kind() == ModelError::Kind::Mismatch
                                ? DownloadOutcome::verification
                                : DownloadOutcome::network;
            first_detail = std::move(detail);
        }
        // Only what arrived counts as done: a failed file's partial bytes stay on disk for the
        // next job, a deleted one's are gone.
        if (error.kind() != ModelError::Kind::Mismatch) finished += current;
    }
    return {first_failure.value_or(DownloadOutcome::done), std::move(first_detail)};
}

}  // namespace

const char* failure_code(DownloadFailure failure) {
    switch (failure) {
        case DownloadFailure::network:
            return "network";
        case DownloadFailure::verification:
            return "verification";
        case DownloadFailure::disk:
            return "disk";
    }
    return "network";
}

// Becomes "reason" in model_status, next to the coarser "code" from failure_code.
const char* reason_code(FailureReason reason) {
    switch (reason) {
        case FailureReason::unreachable:
            return "unreachable";
        case FailureReason::not_at_source:
            return "notAtSource";
        case FailureReason::stopped:
            return "stopped";
        case FailureReason::verification:
            return "verification";
        case FailureReason::disk:
            return "disk";
        case FailureReason::disk_full:
            return "diskFull";
    }
    return "stopped";
}

// Must agree with the role tests in ApprovedManifest::files_for_feature. It names the feature a
// failed file belongs to, even when the job was for "all", and gives an empty string for an
// unknown role.
std::string feature_of_role(std::string_view role) {
    if (role.starts_with("embedding.")) return "search";
    if (role.starts_with("rerank.")) return "rerank";
    if (role == "speech") return "speech";
    if (role == "answers" || role == "answers.large") return "answers";
    return {};
}

// The digest is part of the path, so changed content under the same file name gets a new address:
// base B, digest D and file f give B/D/f.
std::string mirror_address(std::string_view mirror_base, const ModelFile& entry) {
    return cat(mirror_base, "/", entry.sha256, "/", entry.file);
}

// The revision is a full commit id, as check_entry demands, so the address stays on that commit
// when the repository moves on.
std::string hub_address(const ModelFile& entry) {
    return cat(entry.source, "/resolve/", entry.revision, "/", entry.file);
}

void download_models(const std::shared_ptr<ModelDownloadContext>& app, std::string_view name) {
    const auto feature = feature_from_name(name);
    if (!feature) return;
    std::shared_ptr<std::atomic<bool>> cancel;
    {
        auto table = app->downloads.table().lock();
        if (!table) return;
        // The name matched feature_name exactly, so this is the same key that the job and
        // finish_job use.
        DownloadProgress& entry = (**table)[std::string(name)];
        if (entry.downloading) return;
        const uint64_t total = total_size(missing_models(app->setup, *feature));
        entry.downloading = true;
        entry.done_bytes = 0;
        entry.total_bytes = total;
        entry.last_failure.reset();
        entry.failure_detail.reset();
        // Clears a cancel left from an earlier run. It happens before the job starts and the job
        // does not clear the flag again, so a cancel that arrives in between still counts.
        entry.cancel->store(false);
        cancel = entry.cancel;
    }
    // The table lock is already released here, as the worker takes it itself. The captured
    // pointers keep the context and the flag alive for as long as the job runs.
    app->start_job([app, f = *feature, cancel] { download_worker(app, f, cancel); });
}

DownloadOutcome download_worker(const std::shared_ptr<ModelDownloadContext>& app,
                                ModelFeature feature,
                                const std::shared_ptr<std::atomic<bool>>& cancel) {
    const JobResult result = fetch_missing(*app, feature, *cancel);
    finish_job(*app, feature, result);
    return result.outcome;
}

nlohmann::ordered_json model_status(ModelDownloadContext& app, std::string_view name) {
    using Json = nlohmann::ordered_json;
    const auto feature = feature_from_name(name);
    if (!feature) return Json{{"state", "missing"}, {"totalBytes", 0}};
    // A running download is answered from the table alone, without looking for missing files. The
    // lock ends with this block and is taken again below.
    if (auto table = app.downloads.table().lock()) {
        const DownloadProgress& entry = (**table)[std::string(name)];
        if (entry.downloading)
            return Json{{"state", "downloading"},
                        {"doneBytes", entry.done_bytes},
                        {"totalBytes", entry.total_bytes}};
    }
    const std::vector<ModelFile> missing = missing_models(app.setup, *feature);
    const uint64_t missing_bytes = total_size(missing);
    // Complete files win over a failure recorded earlier, so the state is "installed" even if the
    // last job failed.
    if (models_ready(app.setup, *feature)) return Json{{"state", "installed"}};
    Json out;
    std::string failed_file;
    if (auto table = app.downloads.table().lock()) {
        const DownloadProgress& entry = (**table)[std::string(name)];
        if (entry.last_failure) {
            out = Json{{"state", "failed"}, {"code", failure_code(*entry.last_failure)}};
            if (const auto& d = entry.failure_detail) {
                out["reason"] = reason_code(d->reason);
                if (!d->file.empty()) {
                    out["feature"] = d->feature;
                    out["file"] = d->file;
                    failed_file = d->file;
                }
            }
            out["totalBytes"] = missing_bytes;
        }
    }
    // `out` is still null when no failure was recorded, which is also the case after a cancel.
    if (out.is_null()) out = Json{{"state", "missing"}, {"totalBytes", missing_bytes}};
    // The partial files are all that outlives a stopped download (the table does not): they
    // tell, also after a restart, that one was tried and how far it came. A failure that names
    // a file tells whether that file's download can continue, whatever the others kept.
    std::vector<ModelFile> kept = missing;
    if (!failed_file.empty())
        std::erase_if(kept, [&](const ModelFile& m) { return m.file != failed_file; });
    if (auto partial = partial_bytes(app.setup, kept)) out["partialBytes"] = *partial;
    return out;
}

// Only sets the flag; the state stays "downloading" until the job notices and finish_job runs.
// With no job running it has no lasting effect, since download_models clears the flag.
void cancel_model_download(ModelDownloadContext& app, std::string_view name) {
    if (!feature_from_name(name)) return;
    if (auto table = app.downloads.table().lock()) (**table)[std::string(name)].cancel->store(true);
}

}  // namespace fennu::models
