/*
 * Answers the bridge's recovery calls: each registered body hands its arguments to the recovery or
 * core functions and turns the outcome into a small JSON reply. Limits and key syntax are checked
 * before a file is replaced, a dialog opens or the clipboard is touched. Replies carry short state
 * words, true or false, or the requested value, while error details go to the log. The bodies
 * share the application state by reference, and saving and restoring depend in opposite ways on
 * it: a save needs an open library, a restore needs none open.
 */
#include "recovery/commands.hpp"

#include "fennu/base/user_file.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/export_names.hpp"
#include "fennu/core/recovery.hpp"
#include "recovery/kit_pdf.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::recovery {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::recovery";

using bridge::Caller;
using bridge::Command;
using bridge::Reply;
namespace args = bridge::args;

nlohmann::ordered_json state_only(std::string_view state) {
    nlohmann::ordered_json out;
    out["state"] = state;
    return out;
}

// The argument's secret as the library takes it; both buffers are wiped when released.
core::RecoverySecret take_secret(core::RecoveryKind kind, const base::SecretBuffer& text) {
    return kind == core::RecoveryKind::Key ? core::RecoverySecret::key(text.view())
                                           : core::RecoverySecret::passphrase(text.view());
}

// Only a save that took place carries kind and createdAt. Weak has a word of its own so that the
// user can choose another passphrase; the other failures fold into "failed".
nlohmann::ordered_json save_answer(const SaveOutcome& outcome, std::string_view kind) {
    switch (outcome.kind) {
        case SaveOutcome::Kind::Saved: {
            nlohmann::ordered_json out = state_only("saved");
            out["kind"] = kind;
            out["createdAt"] = outcome.created;
            return out;
        }
        case SaveOutcome::Kind::Weak:
            return state_only("weak");
        case SaveOutcome::Kind::Failed:
            break;
    }
    return state_only("failed");
}

// Gives the four outcomes a user can act on their own words and leaves them out of the log. Any
// other error, such as a missing database or a key store failure, is logged with its message and
// answered as "failed".
std::string_view restore_state(const core::LibraryError& error) {
    using K = core::LibraryError::Kind;
    switch (error.kind()) {
        case K::RecoveryMissing:
            return "missing";
        case K::RecoveryTypo:
            return "typo";
        case K::RecoveryWrong:
            return "wrong";
        case K::RecoveryCorrupt:
            return "damaged";
        default:
            log::error(kLogTarget, "restore failed", {{"error", error.message()}});
            return "failed";
    }
}

// The kit holds the key in the clear: 0600 whatever was there, put in place only once whole.
std::string_view write_kit(app::AppContext& app, base::Env& env, const bridge::KitText& text,
                           std::string_view key) {
    // Without a user interface there is no way to ask for a path, so the kit is refused before the
    // key is rendered anywhere.
    if (!app.ui) return "failed";
    const std::string name = core::export_file_stem(text.file_name) + ".pdf";
    const app::SaveChoice choice = app.ui->choose_save_path(name, "PDF", "pdf");
    if (choice.kind == app::SaveChoice::Kind::Cancelled) return "cancelled";
    if (choice.kind == app::SaveChoice::Kind::NotAPath) return "failed";
    // The dialog asked before replacing a file that was there; a name it found free was not
    // asked about, and a file that takes it meanwhile stays.
    std::error_code unknown;
    // With the error code overload a lookup that fails gives false instead of throwing, so an
    // unclear answer selects the stricter MustBeNew.
    const auto target = std::filesystem::exists(choice.path, unknown)
                            ? base::UserFileTarget::MayReplace
                            : base::UserFileTarget::MustBeNew;
    // Rendered only after a path is chosen: a cancelled dialog leaves no further copy of the key
    // in memory.
    const base::SecretBuffer pdf = recovery_kit_pdf(text, key);
    auto file = base::UserFile::replace(env, choice.path, base::UserFileAccess::Private,
                                        "recovery kit", target);
    // A failed open is carried into written, so the single check below reports a failed open,
    // write or commit alike. The commit runs only after the whole write succeeded.
    auto written = file ? file->write(pdf.span()) : std::unexpected(file.error());
    if (written) written = file->commit();
    if (!written) {
        log::error(kLogTarget, "could not write the recovery kit",
                   {{"error", written.error().message}});
        return "failed";
    }
    return "saved";
}

}  // namespace

// Each body that needs seams keeps its own copy, but the copies point to the same clock, env and
// random source, so those must also outlive the bodies.
void register_recovery_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                                app::Windows& windows, Seams seams) {
    registry.add<Command::recovery_status>([&app](const Caller&, args::RecoveryStatus) -> Reply {
        return recovery_status(*app.state);
    });

    registry.add<Command::save_recovery_passphrase>(
        [&app, seams](const Caller&, args::SaveRecoveryPassphrase a) -> Reply {
            // The limit is in characters, not bytes: 512 pass, while 513 answer "weak" without
            // reaching write_recovery_file.
            const bool too_long = base::utf8::count_chars(a.passphrase.view()) > kMaxSecretChars;
            const auto secret = take_secret(core::RecoveryKind::Passphrase, a.passphrase);
            if (too_long) return state_only("weak");
            return save_answer(write_recovery_file(*app.state, secret, seams), "passphrase");
        });

    registry.add<Command::save_recovery_key>(
        [&app, seams](const Caller&, args::SaveRecoveryKey a) -> Reply {
            const auto secret = take_secret(core::RecoveryKind::Key, a.key);
            // Text that does not parse as a recovery key is refused here, before the recovery file
            // already in place could be replaced by one sealed under it.
            if (!core::parse_recovery_key(secret.text())) return state_only("failed");
            return save_answer(write_recovery_file(*app.state, secret, seams), "key");
        });

    registry.add<Command::restore_library>(
        [&app, seams](const Caller&, args::RestoreLibrary a) -> Reply {
            const bool too_long = base::utf8::count_chars(a.secret.view()) > kMaxSecretChars;
            const auto secret =
                take_secret(a.kind == bridge::RestoreKind::key ? core::RecoveryKind::Key
                                                               : core::RecoveryKind::Passphrase,
                            a.secret);
            // Saving refuses a passphrase this long, so none can match here; the reply is the same
            // as for a mismatch.
            if (too_long) return state_only("wrong");
            {
                // The reverse of the test in write_recovery_file: here an open library is the
                // reason to refuse. The lock is released at the end of the block, before the key
                // derivation and the database work start.
                auto access = app.state->lock_library();
                if (!access || **access) return state_only("failed");
            }
            const auto& folder = app.state->library_folder();
            if (!folder || !app.key_store) return state_only("failed");
            auto key_store = app.key_store();
            if (!key_store) return state_only("failed");
            auto restored = restore_from_recovery(secret, *folder, *key_store, seams);
            if (!restored) return state_only(restore_state(restored.error()));
            // The hook is optional; without it the key is still restored and the reply is the
            // same. It is called before the reply is returned.
            if (app.relaunch_after_library_change) app.relaunch_after_library_change();
            return state_only("restored");
        });

    registry.add<Command::new_recovery_key>([seams](const Caller&, args::NewRecoveryKey) -> Reply {
        auto key = core::new_recovery_key(*seams.random);
        // A failed draw of random bytes answers JSON null in place of the key text.
        if (!key) return nullptr;
        // Written into the reply in place: no temporary copy is freed unwiped. The dispatcher
        // wipes the reply once it is written out.
        nlohmann::ordered_json text = nlohmann::ordered_json::string_t();
        text.get_ref<std::string&>().assign(key->view());
        return text;
    });

    registry.add<Command::passphrase_strength>(
        [](const Caller&, args::PassphraseStrength a) -> Reply {
            const core::PassphraseAssessment verdict = core::assess_passphrase(a.passphrase.view());
            nlohmann::ordered_json out;
            out["score"] = verdict.score;
            out["acceptable"] = verdict.acceptable;
            // The problem field is present in both cases, null when there is nothing to report, so
            // a reader need not test for it.
            if (verdict.problem)
                out["problem"] = core::passphrase_problem_name(*verdict.problem);
            else
                out["problem"] = nullptr;
            return out;
        });

    registry.add<Command::copy_recovery_key>(
        [&app](const Caller&, args::CopyRecoveryKey a) -> Reply {
            // Only text that parses as a recovery key reaches the clipboard. False stands for a
            // malformed key, a missing user interface or a failed copy alike.
            if (!core::parse_recovery_key(a.key.view())) return false;
            return app.ui != nullptr && app.ui->copy_secret(a.key.view(), kClipboardClearDelay);
        });

    registry.add<Command::print_recovery_kit>(
        [&windows](const Caller& caller, args::PrintRecoveryKit) -> Reply {
            // Prints the window the call came from, not a fixed one.
            if (windows.print(caller.window)) return true;
            log::warn(kLogTarget, "print failed");
            return false;
        });

    registry.add<Command::save_recovery_kit>(
        [&app, seams](const Caller&, args::SaveRecoveryKit a) -> Reply {
            // Checked before the dialog opens, so the user is not asked for a path for a kit that
            // would be refused; the layout also relies on these limits.
            if (!kit_text_valid(a.text) || !core::parse_recovery_key(a.key.view()))
                return state_only("failed");
            return state_only(write_kit(app, *seams.env, a.text, a.key.view()));
        });
}

}  // namespace fennu::desktop::recovery
