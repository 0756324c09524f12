/*
 * Clears leftover work folders from the private temp bases and locates the helper program beside
 * the running executable. In each base the sweep removes the media and speech groups whole, then
 * voice entries without a kept note, then directories with the stale prefix. A failed removal is
 * counted and the sweep goes on. Nothing checks whether a folder is in use, so it has to run
 * before new work is placed there.
 */
#include "fennu/base/work_folders.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/extract/helper.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStalePrefix = "fennu-media-";

bool valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        // The decoder's U+FFFD can stand for a bad byte or be really written in the text; only the
        // latter has the bytes EF BF BD.
        if (base::utf8::next(text, pos) == U'\uFFFD' && text.substr(at, 3) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

// Counts a failed removal; a folder already gone is no failure.
void remove_counting(const fs::path& path, std::size_t& failures) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error && error != std::errc::no_such_file_or_directory) ++failures;
}

}  // namespace

std::size_t remove_stale_work_folders() {
    std::size_t failures = 0;
    for (const fs::path& base : fennu::base::private_temp_bases()) {
        for (std::string_view group : {kMediaGroup, kSpeechGroup})
            remove_counting(base / std::string(group), failures);
        std::error_code voice_error;
        for (const fs::directory_entry& note :
             fs::directory_iterator(base / std::string(kVoiceGroup), voice_error)) {
            std::error_code kept_error;
            // A link is never taken for a kept note, even if its target holds one; remove_all then
            // deletes the link and not the target.
            if (!note.is_symlink(kept_error) &&
                fs::is_regular_file(note.path() / std::string(kKeptNoteTitle), kept_error))
                continue;
            remove_counting(note.path(), failures);
        }
        std::error_code error;
        fs::directory_iterator entries(base, error);
        if (error) continue;  // no base, nothing left over
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 12 || !name.starts_with(kStalePrefix) || !valid_utf8(name)) continue;
            std::error_code kind_error;
            // Plain files and links with the prefix stay.
            if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
            remove_counting(entry.path(), failures);
        }
    }
    return failures;
}

std::optional<fs::path> existing_helper(fs::path path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::optional<fs::path> extract_helper_path() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) return std::nullopt;
    return existing_helper(self.parent_path() / "fennu-extract");
}

}  // namespace fennu::extract
