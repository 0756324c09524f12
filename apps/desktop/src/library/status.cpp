/*
 * Builds the page's status answer, and every form of it starts with the same head. A recorded open
 * failure is told first, without the lock. Otherwise the count, the switches and the disk's room
 * are read under the lock, then the search state and the shortcut after its release. Library
 * errors go through one table of codes and fixed messages, so the page never gets an error's inner
 * details.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/version.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "library/lifecycle.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::library {

namespace {

constexpr std::string_view kInternalMessage =
    "Your library couldn't be opened. Check the logs for details.";

// One flag for the whole process, so the marker does not depend on which context or seams the
// first call brings.
std::once_flag smoke_once;

// Only the exact value "1" turns this on. The marker is written and flushed before the self-test
// starts, so it is out even if the test stalls. If the test throws, call_once leaves the flag
// unset and the next status call tries again.
void smoke_marker(const Seams& seams) {
    const char* value = std::getenv("FENNU_SMOKE_TEST");
    if (value == nullptr || std::string_view(value) != "1") return;
    std::call_once(smoke_once, [&seams] {
        std::fputs("FENNU_SMOKE_OK\n", stderr);
        std::fflush(stderr);
        if (seams.smoke_self_test) seams.smoke_self_test();
    });
}

nlohmann::ordered_json head(std::string_view state) {
    nlohmann::ordered_json out;
    out["state"] = state;
    out["appName"] = app::kAppName;
    out["version"] = app::app_version();
    return out;
}

nlohmann::ordered_json error_form(std::string_view code, std::string_view message) {
    nlohmann::ordered_json out = head("error");
    out["code"] = code;
    out["message"] = message;
    return out;
}

nlohmann::ordered_json error_form(const core::LibraryError& error) {
    auto [code, message] = status_failure(error);
    return error_form(code, message);
}

}  // namespace

// The views point at string constants, so they stay valid after `error` is gone.
std::pair<std::string_view, std::string_view> status_failure(const core::LibraryError& error) {
    using K = core::LibraryError::Kind;
    switch (error.kind()) {
        case K::KeyMissing:
            return {"key_missing",
                    "The encryption key is missing from your Keychain, so your library can't be "
                    "opened. Nothing has been deleted."};
        case K::WrongKey:
            return {"wrong_key",
                    "The key in your Keychain doesn't match this library. Nothing has been "
                    "deleted."};
        case K::Credential:
            if (const auto* cause = error.credential()) {
                if (cause->kind == base::CredentialError::Kind::Unsupported)
                    return {"unsupported_platform", "This platform isn't supported yet."};
                if (cause->kind == base::CredentialError::Kind::AccessDenied)
                    return {"credential_access_denied",
                            "Keychain access is needed to unlock your library. Relaunch the app "
                            "and choose Allow."};
            }
            // Reached for a credential error without a cause, or with a kind not named above.
            return {"internal", kInternalMessage};
        case K::LibraryDamaged:
            return {"library_damaged",
                    "Your library file is damaged, so it can't be opened. A backup is next to "
                    "it. Nothing has been deleted."};
        case K::SchemaTooNew:
            return {"schema_too_new",
                    "This library was created by a newer version of the app. Please update it."};
        // A kind added later lands here until it gets a case of its own.
        default:
            return {"internal", kInternalMessage};
    }
}

nlohmann::ordered_json app_status(app::AppContext& app, const Seams& seams) {
    smoke_marker(seams);
    if (const auto& failure = app.state->open_error()) return error_form(*failure);

    int64_t count = 0;
    std::optional<core::FeatureSwitches> switches;
    bool disk_full = false;
    {
        // The results leave this block through the locals above, so the lock is free again before
        // the search and the shortcut seam are asked.
        auto access = app.state->lock_library();
        if (!access) return error_form("internal", kInternalMessage);
        // No open library and no recorded failure is told as a missing key.
        if (!**access) return error_form(core::LibraryError(core::LibraryError::Kind::KeyMissing));
        auto status = core::count_memories(***access);
        if (!status) return error_form(status.error());
        count = status->memory_count;
        // A failed read only leaves `switches` empty, and the search can then not be told as
        // "off"; a failed count, by contrast, ends in the error form.
        if (auto read = core::load_feature_switches(***access)) switches = *read;
        // The room kept for forgetting is gone when the disk had none to give: made again once
        // there is, so the note goes when the user has freed space.
        disk_full = !core::room_for_new_content(***access);
    }

    std::string_view search = "unavailable";
    const auto embedding =
        app.search ? app.search->status()
                   : inference::EmbeddingStatus{inference::EmbeddingStatus::Kind::Unavailable, {}};
    using EK = inference::EmbeddingStatus::Kind;
    // The order decides: missing models win over switches, and switches win over starting or
    // ready. "off" needs both features off, so with Meaning off, Visual on and a ready engine the
    // answer is "ready". Other kinds keep "unavailable".
    if (embedding.kind == EK::NeedsModels)
        search = "models_missing";
    else if (switches && switches->is_off(core::Feature::Meaning) &&
             switches->is_off(core::Feature::Visual))
        search = "off";
    else if (embedding.kind == EK::Starting)
        search = "starting";
    else if (embedding.kind == EK::Ready)
        search = "ready";

    nlohmann::ordered_json out = head("ready");
    out["memoryCount"] = count;
    out["search"] = search;
    out["diskFull"] = disk_full;
    std::optional<std::string> shortcut =
        seams.quick_search_shortcut ? seams.quick_search_shortcut()
                                    : std::optional<std::string>(kDefaultQuickSearchShortcut);
    // The key is present either way: null means cleared, which the page can tell from the default
    // used when the seam is unset.
    if (shortcut)
        out["quickSearchShortcut"] = *shortcut;
    else
        out["quickSearchShortcut"] = nullptr;
    return out;
}

}  // namespace fennu::desktop::library
