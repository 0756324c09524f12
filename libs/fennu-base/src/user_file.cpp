#include "fennu/base/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "fennu/base/hex.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"

namespace fennu::base {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::size_t kCopyBytes = 1 << 20;

std::unexpected<IoError> os_error(int err, std::string_view step, std::string_view what) {
    return std::unexpected(IoError::from_errno(err, cat(step, " ", what)));
}

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The access list of the file at `from`, when it has one beyond its mode bits.
std::optional<std::vector<char>> access_list(const fs::path& from) {
    for (;;) {
        const ssize_t size = ::getxattr(from.c_str(), kAccessAcl, nullptr, 0);
        if (size <= 0) return std::nullopt;
        std::vector<char> acl(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(from.c_str(), kAccessAcl, acl.data(), acl.size());
        if (got >= 0) {
            acl.resize(static_cast<std::size_t>(got));
            return acl;
        }
        if (errno != ERANGE) return std::nullopt;  // grew meanwhile: ask again
    }
}

}  // namespace

std::expected<fs::path, IoError> follow_links(Env& env, const fs::path& target) {
    fs::path at = target;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        auto st = env.lstat(at);
        if (!st) {
            if (st.error().os_error == ENOENT) return at;
            return std::unexpected(st.error());
        }
        if (st->type != FileStat::Type::Link) return at;
        std::error_code error;
        const fs::path next = fs::read_symlink(at, error);
        if (error) return std::unexpected(IoError::from_errno(error.value(), "read link"));
        at = next.is_absolute() ? next : folder_of(at) / next;
    }
    return std::unexpected(IoError::from_errno(ELOOP, "follow link"));
}

std::expected<HiddenFile, IoError> create_hidden_file(Env& env, const fs::path& folder,
                                                      mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        uint8_t random[8];
        if (!system_random().fill(random))
            return std::unexpected(IoError::other("no random bytes"));
        fs::path name = folder / cat(".fennu-", to_hex_lower(random), ".part");
        auto file = env.create_new(name, mode);
        if (file) return HiddenFile{std::move(name), std::move(*file)};
        // Another run's name, however unlikely: never touched, another one is drawn.
        if (file.error().os_error != EEXIST || attempt == 3) return std::unexpected(file.error());
    }
}

std::expected<void, IoError> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(IoError::from_errno(errno, "rename"));
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::unexpected(IoError::from_errno(errno, "rename"));
    (void)::unlink(from.c_str());
    return {};
}

UserFile::UserFile(Env& env, UniqueFd file, fs::path written, fs::path destination,
                   UserFileAccess access, std::string what)
    : env_(&env),
      file_(std::move(file)),
      written_(std::move(written)),
      destination_(std::move(destination)),
      access_(access),
      what_(std::move(what)) {}

std::expected<UserFile, IoError> UserFile::replace(Env& env, const fs::path& target,
                                                   UserFileAccess access, std::string_view what) {
    fs::path destination = FENNU_TRY(follow_links(env, target));
    auto existing = env.stat(destination);
    if (!existing && existing.error().os_error != ENOENT)
        return std::unexpected(existing.error().with_context(cat("open ", what)));
    if (existing && existing->type == FileStat::Type::Folder) return os_error(EISDIR, "open", what);
    if (existing && existing->type != FileStat::Type::Regular)
        return std::unexpected(IoError::other(cat("open ", what, ": not a regular file")));
    // Until commit gives it the replaced file's mode, a replacement is readable by its owner
    // only (and stays so should that file vanish meanwhile); a new file gets the mode every
    // program's new files get.
    const bool created_private = access == UserFileAccess::Private || existing.has_value();
    auto file = create_hidden_file(env, folder_of(destination), created_private ? 0600 : 0666);
    if (!file) return std::unexpected(file.error().with_context(cat("create ", what)));
    return UserFile(env, std::move(file->fd), std::move(file->path), std::move(destination), access,
                    std::string(what));
}

UserFile::UserFile(UserFile&& other) noexcept
    : env_(other.env_),
      file_(std::move(other.file_)),
      written_(std::move(other.written_)),
      destination_(std::move(other.destination_)),
      access_(other.access_),
      what_(std::move(other.what_)),
      pending_(std::exchange(other.pending_, false)) {}

UserFile& UserFile::operator=(UserFile&& other) noexcept {
    if (this != &other) {
        discard();
        env_ = other.env_;
        file_ = std::move(other.file_);
        written_ = std::move(other.written_);
        destination_ = std::move(other.destination_);
        access_ = other.access_;
        what_ = std::move(other.what_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

UserFile::~UserFile() {
    discard();
}

void UserFile::discard() {
    file_.reset();
    if (!pending_) return;
    pending_ = false;
    (void)env_->remove(written_);
}

std::expected<void, IoError> UserFile::write(std::span<const uint8_t> bytes) {
    if (auto r = env_->write(file_.get(), bytes); !r)
        return std::unexpected(r.error().with_context(cat("write ", what_)));
    return {};
}

std::expected<void, IoError> UserFile::copy_into_destination() {
    auto from = env_->open_read(written_);
    if (!from) return std::unexpected(from.error().with_context(cat("replace ", what_)));
    // No O_CREAT: this writes into the file that is there, or fails.
    UniqueFd to(::open(destination_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return os_error(errno, "replace", what_);
    std::vector<uint8_t> buffer(kCopyBytes);
    for (uint64_t offset = 0;;) {
        auto got = env_->read_at(from->get(), buffer, offset);
        if (!got) return std::unexpected(got.error().with_context(cat("replace ", what_)));
        if (*got == 0) break;
        if (auto r = env_->write(to.get(), std::span(buffer).first(*got)); !r)
            return std::unexpected(r.error().with_context(cat("replace ", what_)));
        offset += *got;
    }
    if (auto r = env_->sync(to.get()); !r)
        return std::unexpected(r.error().with_context(cat("flush ", what_)));
    return {};
}

std::expected<void, IoError> UserFile::commit() {
    struct stat existing {};
    const bool replacing =
        ::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replacing && access_ == UserFileAccess::Shared) {
        if (existing.st_nlink > 1) {
            // Every name of the file sees the new content; its mode and access list stay its
            // own. The whole content was written and flushed aside first, so a failure here is
            // the only moment the file can be left part-written.
            if (auto r = env_->sync(file_.get()); !r)
                return std::unexpected(r.error().with_context(cat("flush ", what_)));
            file_.reset();
            FENNU_TRY(copy_into_destination());
            discard();
            return {};
        }
        if (::fchmod(file_.get(), existing.st_mode & 07777) != 0)
            return os_error(errno, "replace", what_);
        if (auto acl = access_list(destination_))
            if (::fsetxattr(file_.get(), kAccessAcl, acl->data(), acl->size(), 0) != 0 &&
                errno != ENOTSUP)
                return os_error(errno, "replace", what_);
    }
    if (auto r = env_->sync(file_.get()); !r)
        return std::unexpected(r.error().with_context(cat("flush ", what_)));
    file_.reset();
    if (auto r = env_->rename(written_, destination_); !r)
        return std::unexpected(r.error().with_context(cat("replace ", what_)));
    pending_ = false;  // the hidden file is the destination now
    if (auto r = env_->sync_folder(folder_of(destination_)); !r)
        return std::unexpected(r.error().with_context(cat("flush folder of ", what_)));
    return {};
}

}  // namespace fennu::base
