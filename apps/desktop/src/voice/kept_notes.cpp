#include "voice/kept_notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <span>

#include "fennu/base/durable_file.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/extract/helper.hpp"
#include "toolkit.hpp"
#include "voice/dictation.hpp"

namespace fennu::desktop::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::voice";
// A title is at most 300 characters: more than this is no title of ours.
constexpr std::size_t kTitleFileBytes = 4096;
constexpr std::string_view kTitleRoom = "title-room";

// The title written into its reserved room and named: no byte of new room is needed.
bool write_into_reserved_room(const fs::path& folder, std::string_view text) {
    const fs::path room = folder / std::string(kTitleRoom);
    if (text.size() > kTitleFileBytes) return false;
    base::UniqueFd fd(::open(room.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0 || ::fsync(fd.get()) != 0)
        return false;
    fd.reset();
    if (!base::Env::real().rename(room, folder / std::string(extract::kKeptNoteTitle)))
        return false;
    (void)base::Env::real().sync_folder(folder);
    return true;
}

}  // namespace

void reserve_title_room(const fs::path& folder) {
    const fs::path room = folder / std::string(kTitleRoom);
    auto fd = base::Env::real().create_new(room, 0600);
    if (!fd) return;
    if (::posix_fallocate(fd->get(), 0, kTitleFileBytes) != 0) {
        fd->reset();
        std::error_code ignored;
        fs::remove(room, ignored);
    }
}

void KeptNotes::hold(KeptNote note) {
    std::lock_guard lock(mutex_);
    if (std::ranges::any_of(notes_, [&](const KeptNote& n) { return n.folder == note.folder; }))
        return;
    notes_.push_back(std::move(note));
}

bool KeptNotes::keep(const fs::path& folder, const std::optional<std::string>& title) {
    const std::string text = title.value_or("");
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    bool lasting = true;
    if (!write_into_reserved_room(folder, text)) {
        if (auto written = base::write_file_durably(base::Env::real(),
                                                    folder / std::string(extract::kKeptNoteTitle),
                                                    bytes, "note title");
            !written) {
            log::warn(kLogTarget, "a kept voice note is kept only until quit",
                      {{"error", written.error().message}});
            lasting = false;
        }
    }
    hold({folder, title});
    return lasting;
}

void KeptNotes::adopt(const fs::path& group) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(group, error)) {
        std::error_code kind;
        const fs::path title_file = entry.path() / std::string(extract::kKeptNoteTitle);
        if (entry.is_symlink(kind) || !fs::is_regular_file(title_file, kind) ||
            !fs::is_regular_file(entry.path() / kAudioFileName, kind))
            continue;
        std::ifstream in(title_file, std::ios::binary);
        std::string text(kTitleFileBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kTitleFileBytes) text.clear();
        hold({entry.path(), text.empty() ? std::nullopt : std::optional(text)});
    }
}

std::vector<KeptNote> KeptNotes::list() {
    std::lock_guard lock(mutex_);
    return notes_;
}

std::vector<KeptNote> KeptNotes::due(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<KeptNote> out;
    for (const KeptNote& n : notes_)
        if (n.next_try <= now) out.push_back(n);
    return out;
}

KeptNote KeptNotes::put_off(const fs::path& folder, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it =
        std::ranges::find_if(notes_, [&](const KeptNote& n) { return n.folder == folder; });
    if (it == notes_.end()) return {folder, std::nullopt};
    ++it->failed_tries;
    std::chrono::seconds pause = kKeptNoteFirstPause;
    for (int i = 1; i < it->failed_tries && pause < kKeptNoteLongestPause; ++i) pause *= 2;
    it->next_try = now + std::min(pause, kKeptNoteLongestPause);
    return *it;
}

bool KeptNotes::empty() {
    std::lock_guard lock(mutex_);
    return notes_.empty();
}

void KeptNotes::forget(const fs::path& folder) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(notes_, [&](const KeptNote& n) { return n.folder == folder; });
    }
    remove_folder(folder);
}

}  // namespace fennu::desktop::voice
