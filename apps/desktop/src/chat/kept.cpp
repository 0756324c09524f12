// The kept-chat setting and deleting kept chats, each destructive step after the native dialog.
#include "app/confirm.hpp"
#include "chat/chat.hpp"
#include "fennu/core/settings.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::chat {

namespace {

constexpr std::string_view kKeepKey = "chats.keep";

struct KeptStatus {
    bool keep = false;
    std::size_t saved = 0;
};

// A failed lock, a library that is not open and a failed read give the same nullopt, so callers
// need a single check.
std::optional<KeptStatus> kept_chats_status(app::AppState& state) {
    auto access = state.lock_library();
    if (!access || !**access) return std::nullopt;
    auto keep = core::keep_chats_enabled(***access);
    auto listed = core::list_conversations(***access);
    if (!keep || !listed) return std::nullopt;
    return KeptStatus{*keep, listed->size()};
}

}  // namespace

Json ChatService::chats_setting() {
    auto status = kept_chats_status(state_);
    if (!status) return nullptr;
    Json out = Json::object();
    out["keep"] = status->keep;
    out["saved"] = status->saved;
    return out;
}

// Works in three steps: read the status, ask, then write, with the library lock released while the
// dialog is up. The dialog comes up only when turning off with chats saved. Declining it still
// turns keeping off: with 3 saved chats the answer is "off", the 3 stay stored and an open kept
// chat becomes read-only.
Json ChatService::set_keep_chats(bool on, const std::optional<bridge::Confirm>& confirm) {
    std::optional<bridge::Confirm> texts;
    if (confirm) {
        // Bad texts fail the call before anything is read or changed, even when no dialog would be
        // shown.
        texts = app::validated(*confirm);
        if (!texts) return state_only("failed");
    }
    auto status = kept_chats_status(state_);
    if (!status) return state_only("failed");
    bool delete_them = false;
    if (!on && status->saved > 0) {
        // Saved chats would be affected and there are no texts to ask with, so nothing is changed.
        if (!texts) return state_only("failed");
        delete_them = seams_.confirm && seams_.confirm(*texts);
    }
    {
        auto access = state_.lock_library();
        if (!access || !**access) return state_only("failed");
        auto fail = [](const core::LibraryError& error) {
            log::error(kChatTarget, "could not change keeping chats", {{"error", error.message()}});
            return state_only("failed");
        };
        if (auto stored = core::set_setting(***access, kKeepKey, on ? "on" : "off"); !stored)
            return fail(stored.error());
        if (delete_them) {
            if (auto deleted = core::delete_all_conversations(***access); !deleted)
                return fail(deleted.error());
        }
    }
    if (delete_them) {
        // Runs after the library lock is released; nullopt closes the open chat if it has a kept
        // id, whichever one.
        clear_if_kept(std::nullopt);
    } else {
        auto open = chats_.lock();
        // Turning keeping back on lifts the read-only mark again; a chat without a kept id stays
        // as it was.
        if (open && **open && (**open)->kept_id) (**open)->read_only = !on;
    }
    if (on) return state_only("on");
    return state_only(delete_them ? "deleted" : "off");
}

Json ChatService::chat_delete(const std::string& given, const bridge::Confirm& confirm) {
    auto texts = app::validated(confirm);
    if (!texts) return state_only("failed");
    if (!is_uuid_any_case(given)) return state_only("notFound");
    if (!seams_.confirm || !seams_.confirm(*texts)) return state_only("cancelled");
    // chat_open stores the lower-case id as kept_id, and clear_if_kept compares exactly, so both
    // sides need this form.
    const std::string id = lower_id(given);
    std::string_view outcome = "failed";
    {
        auto access = state_.lock_library();
        if (access && **access) {
            auto deleted = core::delete_conversation(***access, id);
            if (!deleted)
                log::error(kChatTarget, "could not delete kept chats",
                           {{"error", deleted.error().message()}});
            else
                outcome = *deleted ? "deleted" : "notFound";
        }
    }
    // Also reached on notFound, so an open chat whose stored copy had already gone is closed too.
    clear_if_kept(id);
    return state_only(outcome);
}

Json ChatService::chat_delete_all(const bridge::Confirm& confirm) {
    auto texts = app::validated(confirm);
    if (!texts) return state_only("failed");
    if (!seams_.confirm || !seams_.confirm(*texts)) return state_only("cancelled");
    std::string_view outcome = "failed";
    {
        auto access = state_.lock_library();
        if (access && **access) {
            // Gives the number of deleted chats: 0 becomes notFound, 2 becomes deleted.
            auto deleted = core::delete_all_conversations(***access);
            if (!deleted)
                log::error(kChatTarget, "could not delete kept chats",
                           {{"error", deleted.error().message()}});
            else
                outcome = *deleted > 0 ? "deleted" : "notFound";
        }
    }
    clear_if_kept(std::nullopt);
    return state_only(outcome);
}

}  // namespace fennu::desktop::chat
