#include "viewer/open_copies.hpp"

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
    // the memory, and stays until it is the oldest.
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
    std::vector<fs::path> gone;
    {
        // A poisoned record leaves the copy to the clean-up at quit.
        auto copies = copies_.lock();
        if (copies && lets_go_.load(std::memory_order_acquire) != made_at) {
            // Every copy went while this one was made: its memory may be forgotten.
            gone.push_back(std::move(folder));
        } else if (copies) {
            (*copies)->push_back(
                Copy{std::move(id), std::move(folder), std::move(file), std::move(written)});
            uint64_t bytes = 0;
            for (const Copy& copy : **copies) bytes += copy.written.size;
            while ((*copies)->size() > 1 &&
                   ((*copies)->size() > limits_.count || bytes > limits_.bytes)) {
                bytes -= (*copies)->front().written.size;
                gone.push_back(std::move((*copies)->front().folder));
                (*copies)->pop_front();
            }
        }
    }
    remove_folders(gone);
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
