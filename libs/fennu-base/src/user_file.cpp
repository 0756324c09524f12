#include "fennu/base/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fennu/base/hex.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/work_folders.hpp"

namespace fennu::base {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "fennu_base::user_file";
constexpr int kMaxLinks = 40;
// "Name (2)" up to "Name (9999)": past that the folder is not one a person keeps.
constexpr int kMaxVariants = 9999;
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

// One extended attribute's value, asked again while it grows.
std::optional<std::vector<char>> attribute(const fs::path& from, const char* name) {
    for (;;) {
        const ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0) return std::nullopt;
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;
    }
}

// The names of the file's extended attributes in the user's own namespace ("user."): tags,
// where it was downloaded from and the like. The system's (labels, capabilities) are not the
// user's to carry over.
std::expected<std::vector<std::string>, int> user_attribute_names(const fs::path& from) {
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return std::vector<std::string>{};
            return std::unexpected(errno);
        }
        std::vector<char> list(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(from.c_str(), list.data(), list.size());
        if (got < 0) {
            if (errno == ERANGE) continue;
            return std::unexpected(errno);
        }
        std::vector<std::string> names;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::string name(list.data() + at);
            at += name.size() + 1;
            if (name.starts_with("user.")) names.push_back(name);
        }
        return names;
    }
}

// The whole copies that failed in-place writes left, by the file they were meant for: a later
// save of that file that succeeds makes them obsolete.
struct KeptCopy {
    fs::path copy;
    fs::path work_folder;  // the private folder it is in, if any
};
struct KeptCopies {
    std::mutex lock;
    std::map<fs::path, std::vector<KeptCopy>> by_destination;
};
KeptCopies& kept_copies() {
    static KeptCopies kept;
    return kept;
}

void remember_kept_copy(const fs::path& destination, KeptCopy copy) {
    KeptCopies& kept = kept_copies();
    std::lock_guard guard(kept.lock);
    kept.by_destination[destination].push_back(std::move(copy));
}

void remove_kept_copies(Env& env, const fs::path& destination) {
    std::vector<KeptCopy> copies;
    {
        KeptCopies& kept = kept_copies();
        std::lock_guard guard(kept.lock);
        auto found = kept.by_destination.find(destination);
        if (found == kept.by_destination.end()) return;
        copies = std::move(found->second);
        kept.by_destination.erase(found);
    }
    for (const KeptCopy& copy : copies) {
        if (auto r = env.remove(copy.copy); !r && r.error().os_error != ENOENT)
            log::warn(kLogTarget, "could not remove an obsolete copy",
                      {{"error", r.error().message}});
        if (!copy.work_folder.empty()) {
            std::error_code ignored;
            fs::remove(copy.work_folder, ignored);  // only when empty
        }
    }
}

}  // namespace

fs::path numbered_name(const fs::path& name, int number) {
    if (number <= 1) return name;
    const std::string suffix = cat(" (", number, ")", name.extension().string());
    std::string stem = name.stem().string();
    // A name near the longest a file system takes keeps its number: the stem gives way, by whole
    // characters.
    if (stem.size() + suffix.size() > NAME_MAX && suffix.size() < NAME_MAX) {
        std::size_t cut = NAME_MAX - suffix.size();
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        if (cut > 0) stem.resize(cut);
    }
    fs::path out = name;
    out.replace_filename(stem + suffix);
    return out;
}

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
    const int refused = errno;
    if (refused != EINVAL && refused != ENOSYS)
        return std::unexpected(IoError::from_errno(refused, "rename"));
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // Without hard links (FAT) the rename's own answer tells more: a name the disk refuses.
        const int link_error = errno;
        const bool no_links = link_error == EPERM || link_error == EOPNOTSUPP;
        return std::unexpected(IoError::from_errno(no_links ? refused : link_error, "rename"));
    }
    (void)::unlink(from.c_str());
    return {};
}

UserFile::UserFile(Env& env, UniqueFd file, fs::path written, fs::path destination,
                   UserFileAccess access, std::string what, UserFileTarget existing,
                   fs::path work_folder)
    : env_(&env),
      file_(std::move(file)),
      written_(std::move(written)),
      destination_(std::move(destination)),
      access_(access),
      what_(std::move(what)),
      existing_(existing),
      work_folder_(std::move(work_folder)) {}

std::expected<UserFile, IoError> UserFile::replace(Env& env, const fs::path& target,
                                                   UserFileAccess access, std::string_view what,
                                                   UserFileTarget rule) {
    fs::path destination = FENNU_TRY(follow_links(env, target));
    auto existing = env.stat(destination);
    if (!existing && existing.error().os_error != ENOENT)
        return std::unexpected(existing.error().with_context(cat("open ", what)));
    // A name taken since it was chosen stays whoever's took it: commit finds a free variant.
    if (existing && rule == UserFileTarget::MustBeNew) destination = target;
    const bool replacing = existing.has_value() && rule == UserFileTarget::MayReplace;
    if (replacing && existing->type == FileStat::Type::Folder)
        return os_error(EISDIR, "open", what);
    if (replacing && existing->type != FileStat::Type::Regular)
        return std::unexpected(IoError::other(cat("open ", what, ": not a regular file")));
    // Until commit gives it the replaced file's mode, a replacement is readable by its owner
    // only (and stays so should that file vanish meanwhile); a new file gets the mode every
    // program's new files get.
    const bool created_private = access == UserFileAccess::Private || replacing;
    auto file = create_hidden_file(env, folder_of(destination), created_private ? 0600 : 0666);
    if (file)
        return UserFile(env, std::move(file->fd), std::move(file->path), std::move(destination),
                        access, std::string(what), rule, {});
    // A file the user may write in a folder they may not: the content is gathered in a private
    // folder, then written in place. A secret is never written over a file it does not own.
    const int refused = file.error().os_error;
    auto create_error = std::unexpected(file.error().with_context(cat("create ", what)));
    if (!replacing || access != UserFileAccess::Shared || (refused != EACCES && refused != EPERM))
        return create_error;
    if (!env.open_write_existing(destination)) return create_error;
    auto folder = make_work_folder("saves");
    if (!folder) return std::unexpected(folder.error().with_context(cat("create ", what)));
    auto copy = create_hidden_file(env, *folder, 0600);
    if (!copy) {
        std::error_code ignored;
        fs::remove(*folder, ignored);
        return std::unexpected(copy.error().with_context(cat("create ", what)));
    }
    return UserFile(env, std::move(copy->fd), std::move(copy->path), std::move(destination), access,
                    std::string(what), rule, std::move(*folder));
}

UserFile::UserFile(UserFile&& other) noexcept
    : env_(other.env_),
      file_(std::move(other.file_)),
      written_(std::move(other.written_)),
      destination_(std::move(other.destination_)),
      access_(other.access_),
      what_(std::move(other.what_)),
      existing_(other.existing_),
      work_folder_(std::exchange(other.work_folder_, {})),
      kept_copy_(std::move(other.kept_copy_)),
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
        existing_ = other.existing_;
        work_folder_ = std::exchange(other.work_folder_, {});
        kept_copy_ = std::move(other.kept_copy_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

UserFile::~UserFile() {
    discard();
}

void UserFile::discard() {
    file_.reset();
    if (std::exchange(pending_, false)) (void)env_->remove(written_);
    if (!work_folder_.empty()) {
        std::error_code ignored;
        fs::remove(std::exchange(work_folder_, {}), ignored);  // only when empty
    }
}

std::expected<void, IoError> UserFile::write(std::span<const uint8_t> bytes) {
    if (auto r = env_->write(file_.get(), bytes); !r)
        return std::unexpected(r.error().with_context(cat("write ", what_)));
    return {};
}

std::expected<void, IoError> UserFile::copy_into_destination() {
    auto from = env_->open_read(written_);
    if (!from) return std::unexpected(from.error().with_context(cat("replace ", what_)));
    auto size = env_->fstat(from->get());
    if (!size) return std::unexpected(size.error().with_context(cat("replace ", what_)));
    // Neither created nor cut: this writes over the file that is there, or fails.
    auto to = env_->open_write_existing(destination_);
    if (!to) return std::unexpected(to.error().with_context(cat("replace ", what_)));
    // Nothing is touched until the whole content has room: a full disk or quota fails here, with
    // the file as it was.
    if (auto r = env_->reserve(to->get(), size->size); !r)
        return std::unexpected(r.error().with_context(cat("replace ", what_)));
    auto copied = [&]() -> std::expected<void, IoError> {
        std::vector<uint8_t> buffer(kCopyBytes);
        for (uint64_t offset = 0;;) {
            auto got = env_->read_at(from->get(), buffer, offset);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) break;
            FENNU_TRY(env_->write(to->get(), std::span(buffer).first(*got)));
            offset += *got;
        }
        FENNU_TRY(env_->truncate(to->get(), size->size));
        return env_->sync(to->get());
    }();
    if (!copied) {
        // The file may now hold part of each version; the whole new one stays where it is, for
        // the user to take.
        pending_ = false;
        kept_copy_ = written_;
        remember_kept_copy(destination_, {written_, std::exchange(work_folder_, {})});
        const IoError& error = copied.error();
        return std::unexpected(
            IoError{IoKind::Other, error.os_error,
                    cat("replace ", what_, ": ",
                        error.kind == IoKind::Os
                            ? cat(os_error_text(error.os_error), " (os error ", error.os_error, ")")
                            : error.message,
                        "; the complete copy is kept as ", written_.string())});
    }
    discard();
    remove_kept_copies(*env_, destination_);
    return {};
}

std::expected<void, IoError> UserFile::keep_owner_and_attributes(const struct stat& existing) {
    const int fd = file_.get();
    // What the kernel will not let this user carry over is left behind, and the save goes on.
    auto not_kept = [&](std::string_view step, int error) -> std::expected<void, IoError> {
        if (error != EACCES && error != EPERM && error != EINVAL && error != ENOTSUP)
            return os_error(error, "replace", what_);
        log::warn(kLogTarget, "a replaced file's owner or attributes were not kept",
                  {{"step", std::string(step)}, {"error", os_error_text(error)}});
        return {};
    };
    // Owner and group as they were, as far as the user may set them: another owner takes
    // privileges, a group the user belongs to does not.
    struct stat own {};
    if (::fstat(fd, &own) != 0) return os_error(errno, "replace", what_);
    if (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid) {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            const int refused = errno;
            if (refused != EPERM || ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0)
                FENNU_TRY(not_kept("owner", refused == EPERM ? errno : refused));
        }
    }
    // The user's attributes before the access list and the mode, which both set the mode bits:
    // the kernel takes none on an inode its owner may not write.
    auto names = user_attribute_names(destination_);
    if (!names) FENNU_TRY(not_kept("attributes", names.error()));
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        auto value = attribute(destination_, name.c_str());
        if (!value) continue;  // removed meanwhile
        if (::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0)
            FENNU_TRY(not_kept("attribute", errno));
    }
    if (auto acl = access_list(destination_))
        if (::fsetxattr(fd, kAccessAcl, acl->data(), acl->size(), 0) != 0)
            FENNU_TRY(not_kept("access list", errno));
    // Last: after the owner, whose change clears the set-id bits, and after the attributes.
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return os_error(errno, "replace", what_);
    return {};
}

std::expected<void, IoError> UserFile::commit() {
    if (existing_ == UserFileTarget::MustBeNew) {
        if (auto r = env_->sync(file_.get()); !r)
            return std::unexpected(r.error().with_context(cat("flush ", what_)));
        file_.reset();
        // A file that took the name meanwhile is the user's: it stays, and this one takes the
        // first free variant of the name.
        for (int number = 1;; ++number) {
            const fs::path name = numbered_name(destination_, number);
            auto r = rename_no_replace(written_, name);
            if (r) {
                destination_ = name;
                break;
            }
            if (r.error().os_error != EEXIST || number == kMaxVariants)
                return std::unexpected(r.error().with_context(cat("create ", what_)));
        }
        pending_ = false;
        if (auto r = env_->sync_folder(folder_of(destination_)); !r)
            return std::unexpected(r.error().with_context(cat("flush folder of ", what_)));
        return {};
    }
    struct stat existing {};
    const bool replacing =
        ::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    const bool in_place = !work_folder_.empty();
    if (in_place && !replacing) return os_error(ENOENT, "replace", what_);
    if (replacing && access_ == UserFileAccess::Shared && (in_place || existing.st_nlink > 1)) {
        // Every name of the file sees the new content; its mode, owner and attributes stay its
        // own. The whole content is written and flushed aside first.
        if (auto r = env_->sync(file_.get()); !r)
            return std::unexpected(r.error().with_context(cat("flush ", what_)));
        file_.reset();
        return copy_into_destination();
    }
    if (replacing && access_ == UserFileAccess::Shared)
        FENNU_TRY(keep_owner_and_attributes(existing));
    if (auto r = env_->sync(file_.get()); !r)
        return std::unexpected(r.error().with_context(cat("flush ", what_)));
    file_.reset();
    if (auto r = env_->rename(written_, destination_); !r)
        return std::unexpected(r.error().with_context(cat("replace ", what_)));
    pending_ = false;  // the hidden file is the destination now
    if (auto r = env_->sync_folder(folder_of(destination_)); !r)
        return std::unexpected(r.error().with_context(cat("flush folder of ", what_)));
    remove_kept_copies(*env_, destination_);
    return {};
}

}  // namespace fennu::base
