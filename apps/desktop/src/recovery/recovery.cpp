/*
 * Reads, writes and applies the recovery file, which holds the library's master key sealed under a
 * passphrase or a recovery key. Status and restore share one guarded read and the same parser, so
 * they agree on what counts as damaged. Saving works on the open library under its lock; restoring
 * works on the folder alone and touches the key store only after the unsealed key has opened the
 * database. Failures before a replacement or key store write leave the old file or key as it was.
 */
#include "recovery/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fennu/base/unique_fd.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::recovery {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::recovery";

// The same two words that the save commands put in their replies, so status and save agree.
std::string_view kind_word(core::RecoveryKind kind) {
    return kind == core::RecoveryKind::Key ? "key" : "passphrase";
}

}  // namespace

core::Result<std::optional<std::vector<uint8_t>>> read_recovery_bytes(
    const std::filesystem::path& library_folder) {
    const auto path = library_folder / core::rck1::kFileName;
    // O_NOFOLLOW makes a link fail with ELOOP, handled below. O_NONBLOCK keeps the open from
    // hanging on a named pipe without a writer; the type check then refuses it.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return core::fail(core::LibraryError::Kind::RecoveryCorrupt);
        return core::fail(base::IoError::from_errno(errno, "read recovery file"));
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the type checked belongs to the very file that is
    // read.
    if (::fstat(fd.get(), &st) != 0)
        return core::fail(base::IoError::from_errno(errno, "read recovery file"));
    if (!S_ISREG(st.st_mode)) return core::fail(core::LibraryError::Kind::RecoveryCorrupt);
    std::vector<uint8_t> bytes(kReadCap);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the end of the file or a
    // full buffer. A full buffer means the file is longer than the format, which the parser can
    // tell from the size.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(base::IoError::from_errno(errno, "read recovery file"));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

nlohmann::ordered_json recovery_status(const app::AppState& state) {
    nlohmann::ordered_json out;
    const auto& folder = state.library_folder();
    if (!folder) {
        out["state"] = "unavailable";
        return out;
    }
    auto bytes = read_recovery_bytes(*folder);
    if (!bytes) {
        const bool damaged = bytes.error().kind() == core::LibraryError::Kind::RecoveryCorrupt;
        // Damage is an answer for the user and is not logged; only a real read failure is.
        if (!damaged)
            log::error(kLogTarget, "could not read recovery status",
                       {{"error", bytes.error().message()}});
        out["state"] = damaged ? "damaged" : "unavailable";
        return out;
    }
    if (!*bytes) {
        out["state"] = "none";
        return out;
    }
    // Parsing needs no secret, so "set" says that the file is well formed, not that a given
    // passphrase or key opens it.
    auto file = core::parse_recovery_file(**bytes);
    if (!file) {
        out["state"] = "damaged";
        return out;
    }
    out["state"] = "set";
    out["kind"] = kind_word(file->kind);
    out["createdAt"] = file->created;
    return out;
}

SaveOutcome write_recovery_file(app::AppState& state, const core::RecoverySecret& secret,
                                const Seams& seams) {
    auto access = state.lock_library();
    // A failed lock or no open library gives the default outcome, Failed with time 0. The lock is
    // held by access until the function returns.
    if (!access || !**access) return {};
    core::Library& library = ***access;
    // A clock before 1970 counts as 0, so the time is not negative.
    const int64_t created = std::max<int64_t>(seams.clock->now_ms(), 0);
    auto failed = [](const core::LibraryError& error) {
        log::error(kLogTarget, "could not save recovery", {{"error", error.message()}});
        return SaveOutcome{};
    };
    auto bytes = core::seal_recovery_file(library.master_key(), secret, created,
                                          base::system_random(), seams.cost);
    if (!bytes) {
        // Weakness is found while sealing, before the replacement, so an earlier recovery file
        // stays as it was.
        if (bytes.error().kind() == core::LibraryError::Kind::PassphraseWeak)
            return {SaveOutcome::Kind::Weak, 0};
        return failed(bytes.error());
    }
    auto replaced = core::replace_recovery_file(library.root(), *bytes, *seams.env);
    // Wiped before the result is looked at, so a failed replacement also leaves no sealed bytes in
    // this buffer.
    base::wipe(bytes->data(), bytes->size());
    if (!replaced) return failed(replaced.error());
    // The new file is in place whatever the audit log says: the save stands.
    if (auto audit = core::insert_audit_event(library, core::AuditEvent::RecoverySet); !audit)
        log::warn(kLogTarget, "could not record the recovery save",
                  {{"error", audit.error().message()}});
    return {SaveOutcome::Kind::Saved, created};
}

core::Result<void> restore_from_recovery(const core::RecoverySecret& secret,
                                         const std::filesystem::path& library_folder,
                                         base::KeyStore& key_store, const Seams& seams) {
    auto bytes = read_recovery_bytes(library_folder);
    if (!bytes) return core::fail(bytes.error());
    if (!*bytes) return core::fail(core::LibraryError::Kind::RecoveryMissing);
    auto file = core::parse_recovery_file(**bytes);
    if (!file) return core::fail(file.error());
    auto master = core::open_recovery_file(*file, secret);
    if (!master) return core::fail(master.error());
    // Checked before a database key is derived from it or it reaches the key store.
    if (master->size() != core::kKeySize) return core::fail(core::LibraryError::Kind::InvalidKey);

    // Never make an empty database where the library's should be.
    const auto db_path = library_folder / core::kDatabaseFileName;
    struct stat st {};
    // lstat does not follow links, so a linked database is refused too. Any failure here is
    // reported as ENOENT, whatever the actual cause.
    if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return core::fail(base::IoError::from_errno(ENOENT, "open library database"));
    {
        // The block closes the connection and releases the database key before the key store is
        // written.
        const base::SecretBuffer db_key =
            core::derive_library_key(master->span(), core::KeyPurpose::DatabaseKey);
        auto conn = core::open_connection(db_path, db_key.span());
        if (!conn) {
            // The secret opened the recovery file, but the key inside does not fit this database,
            // as with a file copied from another library. The user sees it as a wrong secret.
            if (conn.error().kind() == core::LibraryError::Kind::WrongKey)
                return core::fail(core::LibraryError::Kind::RecoveryWrong);
            return core::fail(conn.error());
        }
        auto insert = conn->prepare("INSERT INTO audit_events (at, event) VALUES (?1, ?2)");
        if (!insert) return core::fail(insert.error());
        insert->bind(1, std::max<int64_t>(seams.clock->now_ms(), 0))
            .bind(2, core::audit_event_name(core::AuditEvent::LibraryRestored));
        // Recorded before the key is stored: if the database cannot be written, the key store is
        // left untouched.
        if (auto ran = insert->run(); !ran) return core::fail(ran.error());
    }
    if (auto put = key_store.put(base::kMasterKeyAccount, master->span()); !put)
        return core::fail(put.error());
    // Read back because success is claimed only for a key that is really there: an absent or
    // different value becomes KeyMissing.
    auto stored = key_store.get(base::kMasterKeyAccount);
    if (!stored) return core::fail(stored.error());
    if (!*stored || !(*stored)->equals(master->span()))
        return core::fail(core::LibraryError::Kind::KeyMissing);
    return {};
}

}  // namespace fennu::desktop::recovery
