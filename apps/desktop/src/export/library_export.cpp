#include "export/library_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/confirm.hpp"
#include "fennu/base/disk_room.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/error.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/unicode_case.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/base/user_file.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/export_names.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/source_type.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/stored_file.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::exports {

namespace fs = std::filesystem;
using core::SourceType;

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::library_export";
// A whole chunk of a chunked original, which is then opened straight into it.
constexpr std::size_t kCopyBufferBytes = 1 << 20;
// Copies running beside the rows being opened and named.
constexpr int kCopyThreads = 4;
// Rows opened ahead of the one being named, so that a large file does not leave the other
// workers idle; each holds its original open, with its key, not its plaintext.
constexpr std::size_t kCopiesAhead = 64;

void log_step_failed(const std::string& error) {
    log::error(kLogTarget, "library export step failed", {{"error", error}});
}

struct ExportRow {
    std::string id;
    SourceType type = SourceType::Document;
    std::optional<std::string> title;
    std::optional<std::string> application;
    std::optional<std::string> mime_type;
    int64_t captured_at = 0;
    std::optional<int64_t> taken_at;
    std::optional<std::string> place;
    bool stored_copy = false;
    std::optional<std::string> source_path;
};

const std::string& subfolder_text(const ExportNames& names, SourceType type) {
    switch (type) {
        case SourceType::Document:
            return names.documents;
        case SourceType::Image:
            return names.photos;
        case SourceType::Audio:
        case SourceType::Video:
            return names.recordings;
        case SourceType::Screenshot:
            return names.screenshots;
        case SourceType::VoiceNote:
            return names.voice_notes;
    }
    return names.documents;
}

bool is_recording(SourceType type) {
    return type == SourceType::Audio || type == SourceType::VoiceNote || type == SourceType::Video;
}

// What became of a file the export wrote, with the system's words when it was not written. A
// file the disk had no room for ends the export: the copy is no use to its user without what did
// not fit. Whatever else the export's disk refused (a file too large for it, a name it does not
// allow) is told as such, never as the library's failure to read the original.
struct Written {
    enum Fate { Whole, Unreadable, NoRoom, TooLarge, NameRefused, NotWritten };
    Written(Fate fate = Whole, std::string error = {}) : fate(fate), error(std::move(error)) {}
    friend bool operator==(const Written& written, Fate fate) { return written.fate == fate; }

    Fate fate;
    std::string error;
};

// What the export's disk answered to a write, a flush or a new file.
Written written_as(const base::IoError& error) {
    if (base::is_no_room(error)) return {Written::NoRoom, error.message};
    if (error.kind == base::IoKind::Os && error.os_error == EFBIG)
        return {Written::TooLarge, error.message};
    return {Written::NotWritten, error.message};
}

// ... and to a name given: these errors there mean the name, not the disk as a whole.
Written named_as(const base::IoError& error) {
    if (error.kind == base::IoKind::Os) {
        switch (error.os_error) {
            case EINVAL:        // FAT refuses the characters or the form
            case ENAMETOOLONG:  // the name, or the path with it
            case EILSEQ:        // not in the disk's character set
            case EEXIST:        // the disk takes it for a name already given
                return {Written::NameRefused, error.message};
            default:
                break;
        }
    }
    return written_as(error);
}

Written write_all(base::Env& env, int fd, std::string_view text) {
    auto wrote =
        env.write(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return wrote ? Written::Whole : written_as(wrote.error());
}

// A file of the export while it is written: a hidden name made new for it, given its real name
// only once whole, so that a crash never leaves a cut file under a real name.
class PartFile {
  public:
    static std::expected<PartFile, Written> create(base::Env& env, const fs::path& folder) {
        auto file = base::create_hidden_file(env, folder, 0666);
        if (!file) return std::unexpected(written_as(file.error()));
        return PartFile(env, std::move(file->path), std::move(file->fd));
    }
    PartFile(PartFile&& other) noexcept
        : env_(other.env_),
          path_(std::move(other.path_)),
          fd_(std::move(other.fd_)),
          pending_(std::exchange(other.pending_, false)) {}
    PartFile& operator=(PartFile&& other) noexcept {
        if (this != &other) {
            drop();
            env_ = other.env_;
            path_ = std::move(other.path_);
            fd_ = std::move(other.fd_);
            pending_ = std::exchange(other.pending_, false);
        }
        return *this;
    }
    ~PartFile() { drop(); }

    int fd() const { return fd_.get(); }
    // Done writing: flushed and closed, each checked, as a share that fills may tell only then
    // that bytes did not reach it (a later flush of the whole disk no longer sees that). No file
    // is left on a failure; the descriptor is not held while the file waits for its name.
    Written finish() {
        if (!fd_) return Written::Whole;
        auto flushed = env_->sync(fd_.get());
        auto closed = env_->close(std::move(fd_));
        if (!flushed || !closed) {
            drop();
            return written_as(!flushed ? flushed.error() : closed.error());
        }
        return Written::Whole;
    }
    // Gives the whole file its name, which must still be free; no file otherwise.
    Written name(const fs::path& target) {
        if (const Written finished = finish(); finished != Written::Whole) return finished;
        if (auto renamed = base::rename_no_replace(path_, target); !renamed) {
            drop();
            return named_as(renamed.error());
        }
        pending_ = false;
        return Written::Whole;
    }

  private:
    PartFile(base::Env& env, fs::path path, base::UniqueFd fd)
        : env_(&env), path_(std::move(path)), fd_(std::move(fd)) {}
    void drop() {
        fd_.reset();
        if (std::exchange(pending_, false)) (void)env_->remove(path_);
    }
    base::Env* env_;
    fs::path path_;
    base::UniqueFd fd_;
    bool pending_ = true;
};

// Writes a whole new file named `target`; nothing is left on any failure.
Written write_new_file(base::Env& env, const fs::path& target, std::string_view text) {
    auto part = PartFile::create(env, target.parent_path());
    if (!part) return part.error();
    if (const Written wrote = write_all(env, part->fd(), text); wrote != Written::Whole)
        return wrote;
    return part->name(target);
}

// Which memory has no file in the export, and why; by its id, as its title is the user's.
void log_not_written(const std::string& id, const Written& why) {
    std::string_view reason = "could not be read";
    switch (why.fate) {
        case Written::TooLarge:
            reason = "too large for this disk";
            break;
        case Written::NameRefused:
            reason = "name not allowed here";
            break;
        case Written::NoRoom:
        case Written::NotWritten:
            reason = "not written to this disk";
            break;
        case Written::Whole:
        case Written::Unreadable:
            break;
    }
    log::error(kLogTarget, "library export step failed",
               {{"error", why.error}, {"memory", id}, {"reason", std::string(reason)}});
}

// The original's bytes in a new hidden file of `subfolder`, ready to be named; why not (and no
// file left) on any failure. `buffer` is the worker's own.
std::expected<PartFile, Written> copy_original(base::Env& env, core::StoredFile& file,
                                               const fs::path& subfolder,
                                               base::SecretBuffer& buffer) {
    auto part = PartFile::create(env, subfolder);
    if (!part) return std::unexpected(part.error());
    if (auto copied = std::move(file).write_to(part->fd(), buffer.span()); !copied) {
        // A write past the disk's largest file is the disk's; any other error may be the
        // library's read.
        const base::IoError* cause = copied.error().io_cause();
        if (core::is_disk_full(copied.error())) return std::unexpected(Written::NoRoom);
        if (cause && cause->kind == base::IoKind::Os && cause->os_error == EFBIG)
            return std::unexpected(written_as(*cause));
        return std::unexpected(Written(Written::Unreadable, copied.error().message()));
    }
    // Flushed here, beside the next copies, so that the flush before "finished" finds little
    // left to wait for.
    if (const Written finished = part->finish(); finished != Written::Whole)
        return std::unexpected(finished);
    return std::move(*part);
}

// The name without its final extension; a leading dot alone is not one.
std::string without_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The recording's transcript beside its file; any failure but the disk's want of room is
// skipped.
Written export_transcript(base::Env& env, app::AppState& state, const ExportRow& row,
                          const fs::path& subfolder, const std::string& file_name,
                          std::unordered_set<std::string>& used, const ExportNames& names) {
    std::optional<std::string> text;
    {
        auto access = state.lock_library();
        if (!access || !**access) return Written::Unreadable;
        auto read = core::transcript_text(***access, row.id);
        if (!read) {
            log_step_failed(read.error().message());
            return Written::Unreadable;
        }
        text = std::move(*read);
    }
    if (!text) return Written::Whole;
    const std::string stem =
        core::export_file_stem(without_extension(file_name) + " (" + names.transcript + ")");
    std::string candidate = stem + ".txt";
    for (uint64_t n = 2; used.contains(base::file_name_fold(candidate)); ++n)
        candidate = stem + " " + std::to_string(n) + ".txt";
    used.insert(base::file_name_fold(candidate));
    std::error_code error;
    fs::create_directories(subfolder, error);
    if (error) return base::is_no_room_errno(error.value()) ? Written::NoRoom : Written::NotWritten;
    return write_new_file(env, subfolder / candidate, *text);
}

std::string index_line(const ExportRow& row, const std::string& file) {
    auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string(); };
    const std::string cells[] = {
        std::string(core::to_text(row.type)),
        opt(row.title),
        file,
        core::format_export_time(row.captured_at),
        row.taken_at ? core::format_export_time(*row.taken_at) : std::string(),
        opt(row.place),
        opt(row.application),
        row.stored_copy ? std::string() : opt(row.source_path),
    };
    std::string line;
    for (const std::string& cell : cells) {
        if (!line.empty() || &cell != &cells[0]) line += ',';
        line += core::csv_cell(cell);
    }
    line += '\n';
    return line;
}

std::optional<std::vector<ExportRow>> read_rows(app::AppState& state) {
    auto access = state.lock_library();
    if (!access || !**access) return std::nullopt;
    auto stmt = (***access).conn().prepare_cached(
        "SELECT id, source_type, title, application, mime_type, captured_at, taken_at,\n"
        "                    place, stored_copy, source_path\n"
        "             FROM memories ORDER BY captured_at, id");
    if (!stmt) {
        log_step_failed(stmt.error().message);
        return std::nullopt;
    }
    std::vector<ExportRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) {
            log_step_failed(more.error().message);
            return std::nullopt;
        }
        if (!*more) break;
        auto type = core::source_type_from_text(stmt->column_text(1));
        if (!type) continue;
        rows.push_back(ExportRow{stmt->column_text(0), *type, stmt->column_optional_text(2),
                                 stmt->column_optional_text(3), stmt->column_optional_text(4),
                                 stmt->column_int64(5), stmt->column_optional_int64(6),
                                 stmt->column_optional_text(7), stmt->column_int64(8) != 0,
                                 stmt->column_optional_text(9)});
    }
    return rows;
}

// One row of the export on its way: the copy of its original into a hidden file, made by the
// pool while later rows are opened and earlier ones named.
struct CopyTask {
    uint64_t row = 0;
    bool opened = false;  // the original opened, so it counts as copied or as not written
    // The whole copy when it succeeded; else why not.
    std::expected<PartFile, Written> part = std::unexpected(Written::Unreadable);
    bool done = true;  // false while the pool has it
};

// Copies originals on threads of their own, so that decrypting one file and writing another
// overlap; the caller names the results in row order.
class CopyPool {
  public:
    explicit CopyPool(base::Env& env) : env_(env) {
        for (int n = 0; n < kCopyThreads; ++n)
            threads_.push_back(base::Env::real().start_thread([this] { work(); }));
    }
    ~CopyPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.clear();  // joins; copies still queued are dropped with their originals
    }

    void copy(const std::shared_ptr<CopyTask>& task, core::StoredFile original,
              fs::path subfolder) {
        {
            std::lock_guard lock(mutex_);
            task->done = false;
            queue_.push_back({task, std::move(original), std::move(subfolder)});
        }
        wake_.notify_one();
    }

    void wait(CopyTask& task) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return task.done; });
    }

  private:
    struct Job {
        std::shared_ptr<CopyTask> task;
        core::StoredFile original;
        fs::path subfolder;
    };

    void work() {
        base::SecretBuffer buffer(kCopyBufferBytes);
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            auto part = copy_original(env_, job->original, job->subfolder, buffer);
            {
                std::lock_guard lock(mutex_);
                job->task->part = std::move(part);
                job->task->done = true;
            }
            done_.notify_all();
        }
    }

    base::Env& env_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace

nlohmann::ordered_json status_json(const ExportStatus& status) {
    nlohmann::ordered_json out;
    using S = ExportStatus::State;
    switch (status.state) {
        case S::Idle:
            out["state"] = "idle";
            break;
        case S::Running:
            out["state"] = "running";
            out["done"] = status.done;
            out["total"] = status.total;
            break;
        case S::Finished:
            out["state"] = "finished";
            out["copied"] = status.copied;
            out["listed"] = status.listed;
            out["missing"] = status.missing;
            out["folder"] = status.folder;
            // Items the chosen disk refused, by why; each only when there are any.
            if (status.too_large) out["tooLarge"] = status.too_large;
            if (status.name_refused) out["nameRefused"] = status.name_refused;
            if (status.not_written) out["notWritten"] = status.not_written;
            break;
        case S::Cancelled:
            out["state"] = "cancelled";
            break;
        case S::Failed:
            out["state"] = "failed";
            if (status.no_room) out["reason"] = "diskFull";
            break;
    }
    return out;
}

nlohmann::ordered_json start_json(std::string_view state) {
    nlohmann::ordered_json out;
    if (state == "diskFull") {
        out["state"] = "failed";
        out["reason"] = "diskFull";
    } else {
        out["state"] = state;
    }
    return out;
}

void LibraryExport::set_status(ExportStatus status) {
    if (auto guard = status_.lock()) **guard = std::move(status);
}

ExportStatus LibraryExport::current() {
    if (auto guard = status_.lock()) return **guard;
    return {};
}

bool LibraryExport::try_begin() {
    auto guard = status_.lock();
    if (!guard || (*guard)->state == ExportStatus::State::Running) return false;
    **guard = ExportStatus::running(0, 0);
    return true;
}

std::optional<platform::Bookmark> LibraryExport::folder_bookmark() {
    if (auto guard = folder_bookmark_.lock()) return **guard;
    return std::nullopt;
}

void LibraryExport::set_folder_bookmark(std::optional<platform::Bookmark> bookmark) {
    if (auto guard = folder_bookmark_.lock()) **guard = std::move(bookmark);
}

ExportRun run_library_export(app::AppState& state, LibraryExport& exporting, const fs::path& folder,
                             const ExportNames& names, base::Env& env) {
    auto rows = read_rows(state);
    if (!rows) return ExportFailed{};
    const uint64_t total = rows->size();

    std::string index = "\xEF\xBB\xBF";
    index += kIndexHeader;
    std::map<std::string, std::unordered_set<std::string>> used_names;
    ExportFinished counts;
    CopyPool pool(env);
    // Rows handed to the pool whose outcome is not yet in the index, oldest first. Names are
    // given out here, in row order, so they come out as a one-by-one run would give them.
    std::deque<std::shared_ptr<CopyTask>> pending;

    // False when a file met a disk with no room for it: the export ends there.
    auto finish_row = [&](const std::shared_ptr<CopyTask>& task) -> bool {
        const ExportRow& row = (*rows)[task->row];
        std::string file;
        const std::string subfolder_name = core::export_file_stem(subfolder_text(names, row.type));
        const fs::path subfolder = folder / subfolder_name;
        // Subfolders a case-insensitive disk takes as one share their names.
        auto& used = used_names[base::file_name_fold(subfolder_name)];
        if (!row.stored_copy) {
            ++counts.listed;
            // A recording read in place or deleted once transcribed: its transcript may be all
            // the library holds of it, so it is written as if its file were beside it. The
            // file's name stays taken, so that no other note's recording sits under it beside
            // these words.
            if (is_recording(row.type)) {
                const std::string file_name = core::export_file_name(
                    row.title, row.mime_type, row.type, names.untitled, used);
                if (export_transcript(env, state, row, subfolder, file_name, used, names) ==
                    Written::NoRoom)
                    return false;
            }
            index += index_line(row, file);
            return true;
        }
        // An original that did not open was logged then, and counts as unread.
        Written outcome = Written::Unreadable;
        if (task->opened) {
            const std::string file_name =
                core::export_file_name(row.title, row.mime_type, row.type, names.untitled, used);
            pool.wait(*task);
            outcome = task->part ? task->part->name(subfolder / file_name)
                                 : std::move(task->part.error());
            task->part = std::unexpected(Written::Unreadable);
            if (outcome == Written::NoRoom) return false;
            if (outcome == Written::Whole) {
                if (is_recording(row.type) &&
                    export_transcript(env, state, row, subfolder, file_name, used, names) ==
                        Written::NoRoom)
                    return false;
                file = subfolder_name + "/" + file_name;
            } else {
                log_not_written(row.id, outcome);
            }
        }
        switch (outcome.fate) {
            case Written::Whole:
                ++counts.copied;
                break;
            case Written::Unreadable:
                ++counts.missing;
                break;
            case Written::TooLarge:
                ++counts.too_large;
                break;
            case Written::NameRefused:
                ++counts.name_refused;
                break;
            case Written::NoRoom:
            case Written::NotWritten:
                ++counts.not_written;
                break;
        }
        index += index_line(row, file);
        return true;
    };
    auto no_room = [] {
        log_step_failed("the export's disk has no room left");
        return ExportFailed{.no_room = true};
    };

    for (uint64_t i = 0; i < total; ++i) {
        if (exporting.cancel_requested.load(std::memory_order_acquire)) return ExportCancelled{};
        exporting.set_status(ExportStatus::running(i, total));
        const ExportRow& row = (*rows)[i];
        auto task = std::make_shared<CopyTask>();
        task->row = i;
        if (row.stored_copy) {
            std::optional<core::StoredFile> original;
            {
                auto access = state.lock_library();
                if (access && **access) {
                    auto opened = core::open_memory_original(***access, row.id);
                    if (!opened)
                        log_step_failed(opened.error().message());
                    else
                        original = std::move(*opened);
                }
            }
            if (original) {
                task->opened = true;
                const fs::path subfolder =
                    folder / core::export_file_stem(subfolder_text(names, row.type));
                std::error_code error;
                fs::create_directories(subfolder, error);
                if (!error)
                    pool.copy(task, std::move(*original), subfolder);
                else
                    task->part = std::unexpected(
                        named_as(base::IoError::from_errno(error.value(), "create folder")));
            }
        }
        pending.push_back(std::move(task));
        // A bounded number of rows ahead, named in order as their copies end.
        while (pending.size() > kCopiesAhead) {
            if (!finish_row(pending.front())) return no_room();
            pending.pop_front();
        }
    }
    for (; !pending.empty(); pending.pop_front())
        if (!finish_row(pending.front())) return no_room();

    if (const Written wrote = write_new_file(env, folder / kIndexFileName, index);
        wrote != Written::Whole)
        return wrote == Written::NoRoom ? no_room() : ExportFailed{};
    // "Finished" only once every file is on the disk under its name: each file's bytes were
    // flushed as it was written, and one flush of the export's file system makes the names
    // last.
    if (auto flushed = env.sync_file_system(folder); !flushed) {
        log_step_failed(flushed.error().message);
        return ExportFailed{.no_room = base::is_no_room(flushed.error())};
    }
    counts.folder = base::utf8::decode_lossy(folder.filename().string());
    return counts;
}

void library_export_worker(app::AppState& state, LibraryExport& exporting, const fs::path& folder,
                           const ExportNames& names, std::optional<platform::Bookmark> bookmark) {
    ExportRun run = run_library_export(state, exporting, folder, names);
    if (auto* finished = std::get_if<ExportFinished>(&run)) {
        if (auto access = state.lock_library(); access && **access) {
            if (auto audit = core::insert_audit_event(***access, core::AuditEvent::LibraryExported);
                !audit)
                log_step_failed(audit.error().message());
        }
        exporting.set_folder_bookmark(std::move(bookmark));
        exporting.set_status({ExportStatus::State::Finished, 0, 0, finished->copied,
                              finished->listed, finished->missing, finished->folder, false,
                              finished->too_large, finished->name_refused, finished->not_written});
        return;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ExportStatus ended;
    ended.state = std::holds_alternative<ExportCancelled>(run) ? ExportStatus::State::Cancelled
                                                               : ExportStatus::State::Failed;
    if (auto* failed = std::get_if<ExportFailed>(&run)) ended.no_room = failed->no_room;
    exporting.set_status(std::move(ended));
}

bool names_valid(const ExportNames& names) {
    for (const std::string* name :
         {&names.folder, &names.documents, &names.photos, &names.screenshots, &names.recordings,
          &names.voice_notes, &names.transcript, &names.untitled}) {
        if (base::utf8::count_chars(*name) > kExportNameChars) return false;
        if (base::utf8::trim(*name).empty()) return false;
    }
    return true;
}

std::string_view start_library_export(app::AppState& state,
                                      const std::shared_ptr<LibraryExport>& exporting,
                                      const ExportSeams& seams, const bridge::Confirm& confirm,
                                      const ExportNames& names) {
    if (!seams.pickers || !seams.pickers->confirm(confirm)) return "cancelled";
    auto chosen = seams.pickers->pick_export_folder();
    if (!chosen) return "cancelled";
    if (chosen->empty() || chosen->find('\0') != std::string::npos) return "failed";

    const std::string base_name = core::export_file_stem(names.folder);
    std::optional<fs::path> created;
    for (int n = 1; n <= kMaxFolderNumber; ++n) {
        const std::string name = n == 1 ? base_name : base_name + " " + std::to_string(n);
        const fs::path candidate = fs::path(*chosen) / name;
        auto made = seams.env->create_folder(candidate, 0777);
        if (made) {
            created = candidate;
            break;
        }
        if (made.error().os_error != EEXIST) {
            log_step_failed(made.error().message);
            return base::is_no_room(made.error()) ? "diskFull" : "failed";
        }
    }
    if (!created) return "failed";

    std::optional<platform::Bookmark> bookmark;
    if (seams.files)
        if (auto made = seams.files->make_bookmark(created->string())) bookmark = std::move(*made);

    // One step: two starts that met here cannot both run.
    if (!exporting->try_begin()) {
        std::error_code ignored;
        fs::remove(*created, ignored);
        return "busy";
    }
    exporting->cancel_requested.store(false);
    exporting->set_folder_bookmark(std::nullopt);

    auto body = [&state, exporting, folder = *created, names,
                 bookmark = std::move(bookmark)](std::stop_token stop) mutable {
        // A quit stops the export before its next memory, like a cancel.
        std::stop_callback on_quit(stop, [&exporting] { exporting->cancel_requested.store(true); });
        library_export_worker(state, *exporting, folder, names, std::move(bookmark));
    };
    seams.start_thread("library-export", std::move(body));
    return "started";
}

std::string_view export_library(app::AppState& state,
                                const std::shared_ptr<LibraryExport>& exporting,
                                const ExportSeams& seams, const bridge::Confirm& confirm,
                                const ExportNames& names) {
    auto texts = app::validated(confirm);
    if (!texts || !names_valid(names)) return "failed";
    if (exporting->current().state == ExportStatus::State::Running) return "busy";
    return start_library_export(state, exporting, seams, *texts, names);
}

bool show_export(LibraryExport& exporting, platform::FileAccess* files) {
    auto bookmark = exporting.folder_bookmark();
    if (!bookmark || !files) return false;
    return files->reveal(*bookmark).has_value();
}

}  // namespace fennu::desktop::exports
