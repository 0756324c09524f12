/*
 * Holds the voice notes that wait to be saved, as a list in memory backed by files in each note's
 * folder. The title file makes a folder a kept note: `keep` writes it, empty when there is no
 * title, and `adopt` takes in only folders that have it beside the audio. Pauses, stops and the
 * mark for another library live in memory alone, so a restart begins them afresh. `begin_saving`
 * and `end_saving` enclose a save, and `discard` refuses the note between them. The mutex guards
 * the list; files are read, written and removed outside it.
 */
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
// A library mark is a time in milliseconds: a few digits.
constexpr std::size_t kLibraryFileBytes = 64;

// The first `limit` bytes of a file, and whether it held more; none when it cannot be read.
std::optional<std::pair<std::string, bool>> read_head(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is asked for, to tell a full file from a longer one: with a
    // limit of 64, a 65-byte file reads 65 bytes, is cut to 64 and reported as holding more.
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer puts the stream in a failed state, yet `gcount` still gives
    // the bytes that were read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    const bool more = text.size() > limit;
    if (more) text.resize(limit);
    return std::pair{std::move(text), more};
}

std::optional<std::string> read_library_mark(const fs::path& folder) {
    std::error_code kind;
    const fs::path file = folder / std::string(kKeptNoteLibrary);
    if (!fs::is_regular_file(file, kind)) return std::nullopt;
    auto head = read_head(file, kLibraryFileBytes);
    // A mark that is unreadable, empty or over 64 bytes counts as no mark, rather than as a cut
    // one that could name the wrong library.
    if (!head || head->second || head->first.empty()) return std::nullopt;
    return head->first;
}

// The title written into its reserved room and named: no byte of new room is needed.
bool write_into_reserved_room(const fs::path& folder, std::string_view text) {
    const fs::path room = folder / std::string(kTitleRoom);
    if (text.size() > kTitleFileBytes) return false;
    // Opened without O_CREAT, so a missing reservation fails here and the caller writes the title
    // the ordinary way. O_NOFOLLOW refuses a link under that name.
    base::UniqueFd fd(::open(room.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    // The text overwrites the start of the reserved bytes and the rest is cut off: a 12-byte title
    // leaves a 12-byte file. The sync comes before the rename, so the title's name does not appear
    // over contents not yet on the disk.
    if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0 || ::fsync(fd.get()) != 0)
        return false;
    fd.reset();
    // The rename uses the reservation up: keeping the same folder again takes the ordinary write.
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
    // Allocates real blocks, where merely setting the size could leave a hole that needs room
    // later. It returns the error number itself, so any value but 0 is a failure.
    if (::posix_fallocate(fd->get(), 0, kTitleFileBytes) != 0) {
        fd->reset();
        std::error_code ignored;
        // A reservation without its room is removed, so that a later keep does not rely on it.
        fs::remove(room, ignored);
    }
}

bool mark_library(const fs::path& folder, std::string_view library) {
    // A mark already in place is not written again, so a note marked at its start needs no new
    // room when it is kept on a full disk.
    if (read_library_mark(folder) == library) return true;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(library.data()), library.size());
    if (auto written = base::write_file_durably(
            base::Env::real(), folder / std::string(kKeptNoteLibrary), bytes, "note library");
        !written) {
        log::warn(kLogTarget, "a voice note's library could not be written beside it",
                  {{"error", written.error().message}});
        return false;
    }
    return true;
}

void KeptNotes::hold(KeptNote note) {
    std::lock_guard lock(mutex_);
    // The folder is the note's identity. A note held already stays as it is, with its count of
    // failures and its next try.
    if (std::ranges::any_of(notes_, [&](const KeptNote& n) { return n.folder == note.folder; }))
        return;
    notes_.push_back(std::move(note));
}

bool KeptNotes::keep(const fs::path& folder, const std::optional<std::string>& title,
                     const std::optional<std::string>& library) {
    const std::string text = title.value_or("");
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    bool lasting = true;
    // The reserved room is tried first because it works on a full disk; the durable write needs
    // new room and serves when there is no reservation or the title does not fit it.
    if (!write_into_reserved_room(folder, text)) {
        if (auto written = base::write_file_durably(base::Env::real(),
                                                    folder / std::string(extract::kKeptNoteTitle),
                                                    bytes, "note title");
            !written) {
            log::warn(kLogTarget, "a kept voice note is kept only until quit",
                      {{"error", written.error().message}});
            // The note is still held below: false tells the caller only that a restart may not
            // find it whole.
            lasting = false;
        }
    }
    // Without its library beside it, a later run could not tell where the note belongs.
    if (library && !mark_library(folder, *library)) lasting = false;
    KeptNote note;
    note.folder = folder;
    note.title = title;
    note.library = library;
    hold(std::move(note));
    return lasting;
}

void KeptNotes::adopt(const fs::path& group) {
    std::error_code error;
    // With the error code, a group folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(group, error)) {
        std::error_code kind;
        const fs::path title_file = entry.path() / std::string(extract::kKeptNoteTitle);
        // Links are passed over, and so is a recording never kept, which has no title file.
        if (entry.is_symlink(kind) || !fs::is_regular_file(title_file, kind) ||
            !fs::is_regular_file(entry.path() / kAudioFileName, kind))
            continue;
        auto head = read_head(title_file, kTitleFileBytes);
        // A title file that is too long or unreadable costs the note its title, not its place in
        // the list. An empty one also means no title.
        std::string text = head && !head->second ? std::move(head->first) : std::string();
        KeptNote note;
        note.folder = entry.path();
        if (!text.empty()) note.title = std::move(text);
        note.library = read_library_mark(entry.path());
        hold(std::move(note));
    }
}

std::vector<KeptNote> KeptNotes::list() {
    std::lock_guard lock(mutex_);
    return notes_;
}

// Gives copies in the order the notes were held, so the caller can save without the lock. A copy
// may be out of date by then, which is why `begin_saving` looks the note up again. A note that has
// not failed yet has the clock's epoch as its next try and is due at the first look.
std::vector<KeptNote> KeptNotes::due(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<KeptNote> out;
    for (const KeptNote& n : notes_)
        if (!n.stopped && !n.elsewhere && n.next_try <= now) out.push_back(n);
    return out;
}

KeptNote KeptNotes::put_off(const fs::path& folder, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it =
        std::ranges::find_if(notes_, [&](const KeptNote& n) { return n.folder == folder; });
    if (it == notes_.end()) {
        // The note was let go meanwhile: the answer carries its folder alone, and nothing is put
        // back in the list.
        KeptNote gone;
        gone.folder = folder;
        return gone;
    }
    // The first failure starts the day, so it can never be the one that stops the tries.
    if (++it->failed_tries == 1) it->first_failure = now;
    if (now - it->first_failure >= kKeptNoteTriesFor) {
        it->stopped = true;
        return *it;
    }
    std::chrono::seconds pause = kKeptNoteFirstPause;
    // Failures 1, 2 and 3 give 60, 120 and 240 seconds; the ninth would give 15,360 and is cut to
    // 14,400. The loop ends once the longest pause is reached, so the doubling cannot overflow. If
    // each try fails the moment it is due, the 14th failure comes 87,300 seconds after the first,
    // past the day's 86,400, and stops the tries.
    for (int i = 1; i < it->failed_tries && pause < kKeptNoteLongestPause; ++i) pause *= 2;
    it->next_try = now + std::min(pause, kKeptNoteLongestPause);
    return *it;
}

void KeptNotes::wait_elsewhere(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    for (KeptNote& n : notes_)
        if (n.folder == folder) n.elsewhere = true;
}

bool KeptNotes::empty() {
    std::lock_guard lock(mutex_);
    return notes_.empty();
}

void KeptNotes::forget(const fs::path& folder) {
    {
        // Off the list first, so that no new save or discard finds the note while its folder is
        // being removed.
        std::lock_guard lock(mutex_);
        std::erase_if(notes_, [&](const KeptNote& n) { return n.folder == folder; });
    }
    remove_folder(folder);
}

bool KeptNotes::begin_saving(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (std::ranges::none_of(notes_, [&](const KeptNote& n) { return n.folder == folder; }))
        return false;
    // There is place for one folder, so saves must not overlap: a second begin would leave the
    // first note open to discard. Each successful begin needs its `end_saving`, also when the save
    // fails.
    saving_ = folder;
    return true;
}

void KeptNotes::end_saving() {
    std::lock_guard lock(mutex_);
    saving_.reset();
}

Discarded KeptNotes::discard(std::string_view name) {
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        // The name is only compared with the last part of held folders and never made into a path,
        // so nothing outside the list can be removed.
        const auto it = std::ranges::find_if(
            notes_, [&](const KeptNote& n) { return n.folder.filename().string() == name; });
        if (name.empty() || it == notes_.end()) return Discarded::NotFound;
        if (saving_ == it->folder) return Discarded::Saving;
        folder = it->folder;
        // Erased under the same lock as the check for a save, so a `begin_saving` that comes later
        // no longer finds the note and the folder can go without the lock.
        notes_.erase(it);
    }
    remove_folder(folder);
    return Discarded::Yes;
}

}  // namespace fennu::desktop::voice
