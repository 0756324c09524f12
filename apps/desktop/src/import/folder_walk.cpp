/*
 * Walks a folder tree through open descriptors and can later reopen one of the files it listed.
 * Folder listings are filtered by name, type and extension into file records, which hold the path
 * along with the device and inode seen at that moment. Reopening starts from the root again and
 * compares those two numbers, so a record works as a claim to be checked, not as a handle. No
 * state is kept between calls, and the caller keeps ownership of the root descriptor.
 */
#include "import/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "fennu/base/utf8.hpp"

namespace fennu::desktop::import {

namespace {

using base::UniqueFd;

// Entries must be lower-case and without a dot, because they are compared exactly with what
// name_extension returns. The count must match the list: a larger one would leave empty entries at
// the end, and a name such as "notes." would then match.
constexpr std::array<std::string_view, 83> kImportable = {
    // plain text
    "txt", "md", "markdown", "rst", "csv", "tsv", "json", "yaml", "yml", "toml", "xml", "log", "rs",
    "py", "js", "jsx", "ts", "tsx", "go", "java", "kt", "swift", "c", "h", "cc", "cpp", "hpp", "cs",
    "rb", "php", "sh", "bash", "zsh", "sql", "tf", "hcl", "css", "scss", "vue", "svelte", "lua",
    "r", "scala", "dart", "ex", "exs", "erl", "hs", "ml", "clj",
    // web pages
    "html", "htm", "xhtml",
    // pictures
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "heic", "heif",
    // documents
    "pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "rtf", "pages", "numbers", "key",
    // audio
    "m4a", "mp3", "wav", "aac", "aiff", "aif", "flac", "caf",
    // video
    "mp4", "mov", "m4v"};

constexpr std::array<std::string_view, 9> kPackageFolders = {
    "app",       "bundle",       "logicx",        "framework",    "tvlibrary",
    "fcpbundle", "musiclibrary", "photoslibrary", "imovielibrary"};

// O_NOFOLLOW guards only the last component of a path, which is why folders below the root are
// opened one name at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking so that a FIFO put in a file's place cannot hang the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// For example, 5 s and 250,000,000 ns give 5250.
int64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The root is the empty string, so its entries get no leading slash; open_folder_below would
// refuse the empty component that a slash creates.
std::string join(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    out += '/';
    out += name;
    return out;
}

// The names of a folder's entries with the type its listing gives (DT_UNKNOWN when it gives
// none); false when the listing itself failed part-way.
struct Entry {
    std::string name;
    unsigned char type;
};
bool list_folder(int folder, std::vector<Entry>& out) {
    // The directory stream takes over the descriptor it is given and closedir closes it, so it
    // gets a duplicate and the caller can go on using `folder`. If fdopendir fails, the duplicate
    // is still ours to close.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    bool ok = true;
    while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        out.push_back(Entry{entry->d_name, entry->d_type});
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

std::span<const std::string_view> importable_extensions() {
    return kImportable;
}

bool is_valid_utf8(std::string_view text) {
    return base::utf8::decode_lossy(text) == text;
}

// "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", ".bashrc" gives nothing, and "notes." gives an
// empty extension.
std::optional<std::string> name_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    if (!is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_importable_name(std::string_view name) {
    auto ext = name_extension(name);
    return ext && std::ranges::find(kImportable, *ext) != kImportable.end();
}

bool is_package_folder_name(std::string_view name) {
    auto ext = name_extension(name);
    return ext && std::ranges::find(kPackageFolders, *ext) != kPackageFolders.end();
}

UniqueFd open_root_folder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), kFolderFlags));
}

UniqueFd open_folder_below(int root, std::string_view relative_folder) {
    // Working on a duplicate leaves `root` open for the caller, and an empty relative path simply
    // returns that duplicate. For "a/b" the loop opens "a", then "b" inside it; a failed open ends
    // the loop and comes back as an empty descriptor.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::size_t at = 0;
    while (current && at < relative_folder.size()) {
        const auto slash = relative_folder.find('/', at);
        const std::string part(relative_folder.substr(
            at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        at = slash == std::string_view::npos ? relative_folder.size() : slash + 1;
        // ".." would climb out of the root, and an empty part comes from a leading or doubled
        // slash.
        if (part.empty() || part == "." || part == "..") return UniqueFd();
        current = UniqueFd(::openat(current.get(), part.c_str(), kFolderFlags));
    }
    return current;
}

UniqueFd open_seen_file(int root, const SeenFile& file) {
    const auto slash = file.relative_path.rfind('/');
    const std::string_view folder = slash == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(file.relative_path).substr(0, slash);
    const std::string name =
        slash == std::string::npos ? file.relative_path : file.relative_path.substr(slash + 1);
    UniqueFd parent = open_folder_below(root, folder);
    if (!parent) return UniqueFd();
    UniqueFd fd(::openat(parent.get(), name.c_str(), kFileFlags));
    if (!fd) return UniqueFd();
    struct stat st {};
    // Checked on the open descriptor, so the answer holds for the very file that will be read. A
    // file rewritten in place keeps its inode and still passes.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.device ||
        st.st_ino != file.inode)
        return UniqueFd();
    return fd;
}

// Uses a stack of relative paths instead of recursion, so only one folder is held open between
// steps. A folder's files are recorded before those of its subfolders, and the subfolder listed
// last is read first.
FolderWalk walk_folder(int root, std::string_view root_path) {
    FolderWalk walk;
    struct Pending {
        std::string relative;
        int level;
    };
    std::vector<Pending> stack{{"", 0}};
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        UniqueFd folder = current.relative.empty() ? UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0))
                                                   : open_folder_below(root, current.relative);
        if (!folder) continue;  // not complete
        std::vector<Entry> entries;
        bool complete = list_folder(folder.get(), entries);
        for (const Entry& entry : entries) {
            if (entry.name == "." || entry.name == "..") continue;
            if (!is_valid_utf8(entry.name) || entry.name.starts_with('.')) continue;
            unsigned char type = entry.type;
            struct stat st {};
            bool have_status = false;
            // Some file systems give no type in the listing, so the entry itself is asked.
            // Whatever is neither a file nor a folder is lumped under DT_LNK, which is dropped
            // below.
            if (type == DT_UNKNOWN) {
                if (::fstatat(folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    complete = false;
                    continue;
                }
                have_status = true;
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
            }
            if (type == DT_DIR) {
                if (is_package_folder_name(entry.name)) continue;
                // The root is level 0. A folder at level 12 still has its files taken, but its
                // subfolders are not queued and so never appear in `complete`.
                if (current.level < kScanDepthLimit)
                    stack.push_back({join(current.relative, entry.name), current.level + 1});
                continue;
            }
            if (type != DT_REG || !is_importable_name(entry.name)) continue;
            // Tested only when one more candidate turns up, so a tree with exactly kScanFileLimit
            // files is still read to the end.
            if (walk.files.size() >= kScanFileLimit) return walk;  // the rest stay incomplete
            if (!have_status &&
                ::fstatat(folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                complete = false;
                continue;
            }
            // Swapped since the listing: whatever it is now, it is not the file listed.
            if (!S_ISREG(st.st_mode)) {
                complete = false;
                continue;
            }
            std::string relative = join(current.relative, entry.name);
            std::string absolute = std::string(root_path) + "/" + relative;
            walk.files.push_back(SeenFile{std::move(relative), std::move(absolute),
                                          static_cast<uint64_t>(st.st_size), modified_ms(st),
                                          st.st_dev, st.st_ino});
        }
        // Speaks for this folder's own entries only, not its subfolders. Entries passed over by
        // rule, such as hidden names or links, do not clear it; a failed listing or status call
        // does.
        if (complete) walk.complete.insert(current.relative);
    }
    return walk;
}

}  // namespace fennu::desktop::import
