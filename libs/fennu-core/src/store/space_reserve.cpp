#include "fennu/core/space_reserve.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "fennu/core/library.hpp"

namespace fennu::core {

namespace {

namespace fs = std::filesystem;

enum class Reserve { Kept, BeingMade, NoRoom };

// The one owner of the reserves of this process, by library folder: a reserve is made by one
// caller at a time, and not at all while a forget uses its room. Its lock guards these marks
// only; the making runs with it let go. A loan waits for a making under way: a reserve removed
// while its maker holds it open frees no room until it is let go.
class ReserveOwner {
  public:
    static ReserveOwner& get() {
        static ReserveOwner owner;
        return owner;
    }

    // Kept: the caller is the one maker now and must call `made`.
    Reserve begin_making(const fs::path& root) {
        std::lock_guard lock(mutex_);
        Marks& marks = marks_[key_of(root)];
        if (marks.lent > 0) return Reserve::NoRoom;
        if (marks.making) return Reserve::BeingMade;
        marks.making = true;
        return Reserve::Kept;
    }
    void made(const fs::path& root) {
        {
            std::lock_guard lock(mutex_);
            change(root, [](Marks& m) { m.making = false; });
        }
        done_.notify_all();
    }
    void lend(const fs::path& root) {
        std::unique_lock lock(mutex_);
        const fs::path key = key_of(root);
        ++marks_[key].lent;  // no making begins now
        done_.wait(lock, [&] { return !marks_[key].making; });
    }
    void take_back(const fs::path& root) {
        std::lock_guard lock(mutex_);
        change(root, [](Marks& m) { --m.lent; });
    }

  private:
    struct Marks {
        bool making = false;
        int lent = 0;
    };
    // "lib" and "lib/" are one folder.
    static fs::path key_of(const fs::path& root) {
        fs::path key = root.lexically_normal();
        if (!key.has_filename() && key.has_parent_path()) key = key.parent_path();
        return key;
    }
    template <typename F>
    void change(const fs::path& root, F&& f) {
        const auto it = marks_.find(key_of(root));
        if (it == marks_.end()) return;
        f(it->second);
        if (!it->second.making && it->second.lent == 0) marks_.erase(it);
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::map<fs::path, Marks> marks_;
};

// Called by the one maker only.
Reserve make_reserve(base::Env& env, const fs::path& root) {
    const auto path = root / kSpaceReserveFileName;
    if (auto held = env.stat(path); held) {
        if (held->type == base::FileStat::Type::Regular && held->size == kSpaceReserveBytes)
            return Reserve::Kept;
        // Cut short by a full disk or a crash: made again whole.
        if (!env.remove(path)) return Reserve::NoRoom;
    }
    // Not written only to be removed again: on a full disk this is tried at every status.
    if (auto free = free_disk_bytes(root); free && *free < kSpaceReserveBytes)
        return Reserve::NoRoom;
    auto fd = env.create_new(path, 0600);
    // Already there: made meanwhile by someone this process does not know of.
    if (!fd) return fd.error().os_error == EEXIST ? Reserve::BeingMade : Reserve::NoRoom;
    // Written, not only sized: a file with holes holds back nothing.
    const std::vector<uint8_t> zeros(1024 * 1024, 0);
    bool written = true;
    for (uint64_t left = kSpaceReserveBytes; written && left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, zeros.size()));
        written = env.write(fd->get(), {zeros.data(), n}).has_value();
        left -= n;
    }
    if (written) written = env.sync(fd->get()).has_value();
    fd->reset();
    if (!written) (void)env.remove(path);
    return written ? Reserve::Kept : Reserve::NoRoom;
}

Reserve keep_reserve(base::Env& env, const fs::path& root) {
    ReserveOwner& owner = ReserveOwner::get();
    if (const Reserve state = owner.begin_making(root); state != Reserve::Kept) return state;
    // Let go however the making ends: a loan waits for it.
    struct Made {
        ReserveOwner& owner;
        const fs::path& root;
        ~Made() { owner.made(root); }
    } made{owner, root};
    return make_reserve(env, root);
}

}  // namespace

bool keep_space_reserve(const Library& library) {
    return keep_reserve(library.env(), library.root()) == Reserve::Kept;
}

bool space_reserve_kept(const Library& library) {
    auto held = library.env().stat(library.root() / kSpaceReserveFileName);
    return held && held->type == base::FileStat::Type::Regular && held->size == kSpaceReserveBytes;
}

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    return base::free_room(path);
}

bool give_up_space_reserve(const Library& library) {
    return library.env().remove(library.root() / kSpaceReserveFileName).has_value();
}

SpaceReserveLoan::SpaceReserveLoan(const Library& library) : root_(library.root()) {
    ReserveOwner::get().lend(root_);
    freed_ = give_up_space_reserve(library);
}

SpaceReserveLoan::~SpaceReserveLoan() {
    ReserveOwner::get().take_back(root_);
}

Result<void> room_for_new_content(base::Env& env, const std::filesystem::path& root,
                                  uint64_t bytes) {
    // A store outside a library folder keeps no reserve.
    if (auto db = env.stat(root / kDatabaseFileName); !db && db.error().os_error == ENOENT)
        return {};
    const Reserve reserve = keep_reserve(env, root);
    if (reserve == Reserve::NoRoom)
        return fail(base::IoError::from_errno(ENOSPC, "store new content"));
    // A reserve still being made will take its room yet.
    const uint64_t reserve_to_come = reserve == Reserve::BeingMade ? kSpaceReserveBytes : 0;
    // A disk that cannot tell its free room is not called full on a guess.
    if (auto room = base::room_for(root, bytes + reserve_to_come, kNewContentHeadroomBytes); !room)
        return fail(base::IoError::from_errno(ENOSPC, "store new content"));
    return {};
}

Result<void> room_for_new_content(const Library& library, uint64_t bytes) {
    return room_for_new_content(library.env(), library.root(), bytes);
}

bool is_disk_full(const LibraryError& error) {
    if (const DbError* cause = error.database_cause()) return (cause->code & 0xff) == SQLITE_FULL;
    const base::IoError* cause = error.io_cause();
    return cause != nullptr && base::is_no_room(*cause);
}

}  // namespace fennu::core
