#pragma once
// Files written at a place the user chose (documents, exported memories, the recovery kit): the
// content goes to a hidden file of a random name, made new for this write, and reaches the
// chosen name only once whole and flushed. The user's folder is treated as theirs: no name but
// the one made here is ever removed, a symbolic link is written through to the file it names,
// and a file that is replaced keeps its permissions, access list, owner and group where the user
// may set them, extended attributes and other hard links.
//
// A file that cannot be replaced by a rename (other hard links, or a folder the user cannot write)
// is written in place, and only once room for the whole content is reserved; should that write
// still fail part-way, the complete copy is kept and the error names it, until a later save of
// the same file succeeds.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/env.hpp"
#include "fennu/base/error.hpp"
#include "fennu/base/unique_fd.hpp"

namespace fennu::base {

enum class UserFileAccess {
    // Made as any program makes a file (0666 less the umask); a replaced file keeps its mode
    // and access list.
    Shared,
    // Holds a secret: always 0600, never given a replaced file's access list, and never
    // written into an inode that other names share.
    Private,
};

enum class UserFileTarget {
    // What is at the name is replaced (the user agreed to it, or there is nothing).
    MayReplace,
    // The name was free when the user chose it: a file that appears there meanwhile is never
    // replaced, and the content takes the first free variant of the name ("Brief (2).docx"),
    // which destination() gives once committed.
    MustBeNew,
};

class UserFile {
  public:
    // Follows `target` through symbolic links, then creates the hidden file beside the file it
    // names (or, in a folder the user cannot write, a private copy to write in place from). A
    // folder (or anything but a regular file) at that place is refused.
    [[nodiscard]] static std::expected<UserFile, IoError> replace(
        Env& env, const std::filesystem::path& target, UserFileAccess access, std::string_view what,
        UserFileTarget existing = UserFileTarget::MayReplace);

    UserFile(UserFile&& other) noexcept;
    UserFile& operator=(UserFile&& other) noexcept;
    UserFile(const UserFile&) = delete;
    UserFile& operator=(const UserFile&) = delete;
    // Before commit: removes the hidden file, and nothing else.
    ~UserFile();

    int fd() const { return file_.get(); }
    // The hidden file being written, and the file it will become.
    const std::filesystem::path& path() const { return written_; }
    const std::filesystem::path& destination() const { return destination_; }
    // After a commit that failed part-way through writing in place: the complete copy kept. The
    // destination may then hold part of each version.
    const std::optional<std::filesystem::path>& kept_copy() const { return kept_copy_; }

    [[nodiscard]] std::expected<void, IoError> write(std::span<const uint8_t> bytes);
    // Flushes the file and puts it in place: renamed over the destination, or, when the
    // destination has other hard links or its folder cannot be written, copied into it so that
    // every name sees the new content.
    [[nodiscard]] std::expected<void, IoError> commit();

  private:
    UserFile(Env& env, UniqueFd file, std::filesystem::path written,
             std::filesystem::path destination, UserFileAccess access, std::string what,
             UserFileTarget existing, std::filesystem::path work_folder);
    void discard();
    std::expected<void, IoError> copy_into_destination();
    std::expected<void, IoError> keep_owner_and_attributes(const struct stat& existing);

    Env* env_;
    UniqueFd file_;
    std::filesystem::path written_;
    std::filesystem::path destination_;
    UserFileAccess access_;
    std::string what_;
    UserFileTarget existing_ = UserFileTarget::MayReplace;
    // Set when the copy lives in a private work folder (the destination's folder being closed
    // to the user); the folder goes with the copy.
    std::filesystem::path work_folder_;
    std::optional<std::filesystem::path> kept_copy_;
    bool pending_ = true;
};

// The file `target` names once symbolic links are followed (at most 40 of them); a name that
// does not exist (a dangling link's target included) is returned as it is.
[[nodiscard]] std::expected<std::filesystem::path, IoError> follow_links(
    Env& env, const std::filesystem::path& target);

// "Brief (2).docx" for number 2 of "Brief.docx"; number 1 is the name itself. A stem that would
// make the name longer than a file name may be is shortened, on a character boundary.
[[nodiscard]] std::filesystem::path numbered_name(const std::filesystem::path& name, int number);

// A new hidden file in `folder` under a name no user file has (".fennu-", 16 random hexadecimal
// digits, ".part"), created exclusively, so that it is this run's to remove.
struct HiddenFile {
    std::filesystem::path path;
    UniqueFd fd;
};
[[nodiscard]] std::expected<HiddenFile, IoError> create_hidden_file(
    Env& env, const std::filesystem::path& folder, mode_t mode);

// Gives a whole, new file (`from`) the name `to` in the same folder, failing with EEXIST rather
// than replacing anything already there.
[[nodiscard]] std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

}  // namespace fennu::base
