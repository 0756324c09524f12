/*
 * Writes files that are flushed before they count as done and removed if abandoned.
 * DurableFile::replace writes under a temporary name and renames at commit, while create_new
 * writes under the final name itself; comparing written_ with target_ tells the two apart. The
 * order is write, then commit, and a file dropped with pending_ still set is removed by the
 * destructor. After a failed commit, keep_unflushed can still put the content in place.
 */
#include "fennu/base/durable_file.hpp"

#include <utility>

#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"

namespace fennu::base {

namespace {

// The Env's error with the step and the file named: "flush recovery file: Input/output error".
IoError in_context(const IoError& e, std::string_view step, std::string_view what) {
    return e.with_context(cat(step, " ", what));
}

// A bare "notes.txt" has an empty parent, which cannot be opened for the folder flush, so "."
// stands in.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

DurableFile::DurableFile(Env& env, UniqueFd file, std::filesystem::path written,
                         std::filesystem::path target, std::string what)
    : env_(&env),
      file_(std::move(file)),
      written_(std::move(written)),
      target_(std::move(target)),
      what_(std::move(what)) {}

std::expected<DurableFile, IoError> DurableFile::replace(Env& env, std::filesystem::path target,
                                                         std::string_view what) {
    std::filesystem::path temp = target;
    temp += kReplacementSuffix;
    // A leftover of an interrupted write; if it cannot go, the exclusive create says so.
    (void)env.remove(temp);
    auto file = env.create_new(temp, 0600);
    if (!file) return std::unexpected(in_context(file.error(), "create", what));
    return DurableFile(env, std::move(*file), std::move(temp), std::move(target),
                       std::string(what));
}

std::expected<DurableFile, IoError> DurableFile::create_new(Env& env, std::filesystem::path path,
                                                            std::string_view what) {
    auto file = env.create_new(path, 0600);
    if (!file) return std::unexpected(in_context(file.error(), "create", what));
    // Copied before `path` is moved away; the equal names tell commit that there is nothing to
    // rename.
    std::filesystem::path target = path;
    return DurableFile(env, std::move(*file), std::move(path), std::move(target),
                       std::string(what));
}

// Taking pending_ leaves the moved-from object with nothing to remove; otherwise its destructor
// would delete the file the new owner is writing.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : env_(other.env_),
      file_(std::move(other.file_)),
      written_(std::move(other.written_)),
      target_(std::move(other.target_)),
      what_(std::move(other.what_)),
      pending_(std::exchange(other.pending_, false)),
      in_place_(other.in_place_) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
    if (this != &other) {
        discard();
        env_ = other.env_;
        file_ = std::move(other.file_);
        written_ = std::move(other.written_);
        target_ = std::move(other.target_);
        what_ = std::move(other.what_);
        pending_ = std::exchange(other.pending_, false);
        in_place_ = other.in_place_;
    }
    return *this;
}

DurableFile::~DurableFile() {
    discard();
}

void DurableFile::discard() {
    file_.reset();
    if (!pending_) return;
    pending_ = false;
    (void)env_->remove(written_);
}

std::expected<void, IoError> DurableFile::write(std::span<const uint8_t> bytes) {
    if (auto r = env_->write(file_.get(), bytes); !r)
        return std::unexpected(in_context(r.error(), "write", what_));
    return {};
}

std::expected<void, IoError> DurableFile::commit() {
    // The content must reach the disk before the rename; the other way round, a crash could leave
    // the target's name on an incomplete file.
    if (auto r = env_->sync(file_.get()); !r)
        return std::unexpected(in_context(r.error(), "flush", what_));
    file_.reset();
    if (written_ != target_) {
        if (auto r = env_->rename(written_, target_); !r)
            return std::unexpected(in_context(r.error(), "replace", what_));
        pending_ = false;  // renamed: the file is the target now, no longer ours to remove
    }
    // Set before the folder flush, so that keep_unflushed, called after that flush fails, does not
    // rename a second time. A file from create_new stays pending until the flush succeeds.
    in_place_ = true;
    if (auto r = env_->sync_folder(folder_of(target_)); !r)
        return std::unexpected(in_context(r.error(), "flush folder of", what_));
    pending_ = false;
    return {};
}

// Accepts the file without a guarantee that it survives a crash: the rename is done if commit did
// not get that far, and a failed folder flush is ignored. If the rename fails, pending_ stays set
// and the destructor removes the copy.
std::expected<void, IoError> DurableFile::keep_unflushed() {
    file_.reset();
    if (!in_place_ && written_ != target_) {
        if (auto r = env_->rename(written_, target_); !r)
            return std::unexpected(in_context(r.error(), "replace", what_));
    }
    in_place_ = true;
    pending_ = false;
    (void)env_->sync_folder(folder_of(target_));
    return {};
}

std::expected<void, IoError> write_file_durably(Env& env, const std::filesystem::path& target,
                                                std::span<const uint8_t> bytes,
                                                std::string_view what) {
    DurableFile file = FENNU_TRY(DurableFile::replace(env, target, what));
    // A failed write returns here and destroys `file`, which removes the temporary copy and leaves
    // the target as it was.
    FENNU_TRY(file.write(bytes));
    return file.commit();
}

std::expected<void, IoError> install_file(Env& env, const std::filesystem::path& from,
                                          const std::filesystem::path& target,
                                          std::string_view what) {
    // `from` itself is not flushed here, so its content must be on disk before the call. A failed
    // folder flush is reported with the new name already in place.
    if (auto r = env.rename(from, target); !r)
        return std::unexpected(in_context(r.error(), "replace", what));
    if (auto r = env.sync_folder(folder_of(target)); !r)
        return std::unexpected(in_context(r.error(), "flush folder of", what));
    return {};
}

}  // namespace fennu::base
