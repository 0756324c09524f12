#include "viewer/open_copies.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "fennu/base/os_error_text.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::originals";

bool same_file(const base::FileStat& a, const base::FileStat& b) {
    return a.type == base::FileStat::Type::Regular && a.type == b.type && a.device == b.device &&
           a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns;
}

// What a copy's folder holds now: whether only the copy as it was written (or nothing), which
// alone the bound may remove, and the bytes it takes.
struct Look {
    bool as_written = true;
    uint64_t bytes = 0;
};

Look look_at(const fs::path& folder, const fs::path& file, const base::FileStat& written) {
    Look look;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    // A folder already gone holds nothing to lose; one that cannot be read is kept.
    if (error == std::errc::no_such_file_or_directory) return look;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        auto now = base::Env::real().lstat(it->path());
        if (!now) {
            if (now.error().os_error != ENOENT) look.as_written = false;
            continue;
        }
        if (now->type == base::FileStat::Type::Regular) look.bytes += now->size;
        // A copy changed in its program, or anything saved beside it, is the user's work.
        if (it->path() != file || !same_file(*now, written)) look.as_written = false;
    }
    if (error) return {false, std::max(look.bytes, written.size)};
    return look;
}

void remove_folders(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::error_code error;
        fs::remove_all(folder, error);
        if (error)
            log::warn(kLogTarget, "could not remove temporary copies",
                      {{"error", base::os_error_text(error)}});
    }
}

}  // namespace

std::optional<fs::path> OpenCopies::reuse(std::string_view id) {
    std::optional<Copy> live;
    {
        auto copies = copies_.lock();
        if (!copies) return std::nullopt;
        for (auto it = (*copies)->rbegin(); it != (*copies)->rend(); ++it) {
            if (it->id == id) {
                live = *it;
                break;
            }
        }
    }
    if (!live) return std::nullopt;
    // Looked at outside the lock; a copy the user changed in its program is not handed out as
    // the memory.
    auto now = base::Env::real().lstat(live->file);
    if (!now || !same_file(*now, live->written)) return std::nullopt;
    auto copies = copies_.lock();
    if (!copies) return std::nullopt;
    for (auto it = (*copies)->begin(); it != (*copies)->end(); ++it) {
        if (it->folder == live->folder) {
            Copy moved = std::move(*it);
            (*copies)->erase(it);
            (*copies)->push_back(std::move(moved));
            return live->file;
        }
    }
    return std::nullopt;  // let go meanwhile
}

void OpenCopies::add(std::string id, fs::path folder, fs::path file, base::FileStat written,
                     uint64_t made_at) {
    std::vector<Copy> all;
    {
        // A poisoned record leaves the copy to the clean-up at quit.
        auto copies = copies_.lock();
        if (!copies) return;
        if (lets_go_.load(std::memory_order_acquire) == made_at) {
            (*copies)->push_back(
                Copy{std::move(id), std::move(folder), std::move(file), std::move(written)});
            all.assign((*copies)->begin(), (*copies)->end());
        }
    }
    // Every copy went while this one was made: its memory may be forgotten.
    if (all.empty()) {
        remove_folders({std::move(folder)});
        return;
    }

    // Looked at outside the lock, oldest first: what the bound may let go, the newest never.
    std::vector<const Copy*> going;
    uint64_t bytes = 0;
    std::vector<Look> looks;
    looks.reserve(all.size());
    for (const Copy& copy : all) {
        looks.push_back(look_at(copy.folder, copy.file, copy.written));
        bytes += looks.back().bytes;
    }
    std::size_t count = all.size();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (count <= limits_.count && bytes <= limits_.bytes) break;
        if (!looks[i].as_written) continue;
        going.push_back(&all[i]);
        bytes -= looks[i].bytes;
        --count;
    }

    for (const Copy* copy : going) {
        // Set aside, then looked at again: a program that saved after the first look keeps its
        // save, and one that saves from now on finds no folder and says so, rather than its save
        // being removed unseen.
        fs::path aside = copy->folder;
        aside += ".going";
        // A copy let go meanwhile is gone already; one that cannot be moved stays.
        bool set_aside = ::rename(copy->folder.c_str(), aside.c_str()) == 0;
        if (!set_aside && errno != ENOENT) continue;
        if (set_aside &&
            !look_at(aside, aside / copy->file.lexically_relative(copy->folder), copy->written)
                 .as_written) {
            if (::rename(aside.c_str(), copy->folder.c_str()) != 0)
                log::warn(kLogTarget, "could not put back a changed copy",
                          {{"error", base::os_error_text(errno)}});
            continue;
        }
        {
            auto copies = copies_.lock();
            if (copies)
                std::erase_if(**copies,
                              [&](const Copy& kept) { return kept.folder == copy->folder; });
        }
        if (set_aside) remove_folders({aside});
    }
}

void OpenCopies::remove_all() {
    std::vector<fs::path> gone;
    {
        auto copies = copies_.lock_for_rebuild();
        lets_go_.fetch_add(1, std::memory_order_acq_rel);
        for (Copy& copy : *copies) gone.push_back(std::move(copy.folder));
        copies->clear();
        copies.clear_poison();
    }
    if (remove_everywhere_)
        remove_everywhere_();
    else
        remove_folders(gone);
}

}  // namespace fennu::desktop::viewer
