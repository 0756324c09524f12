/*
 * Serves a memory's thumbnail as a JPEG in two steps. serve_stored answers from the library, or
 * returns nothing when only the original is there; serve_made then reads the original, has the
 * maker shrink it, stores the result and sends it. Making lets one request at a time work on an
 * id, through a set of ids shared under a mutex. The library is locked for each lookup and again
 * for the store, not while the picture is made, so what was looked up may have changed by then.
 */
#include "schemes/thumbnails.hpp"

#include <variant>

#include "fennu/core/asset_store.hpp"
#include "fennu/core/image_sniff.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/stored_file.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::schemes {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::thumbnails";

class HelperThumbnailMaker final : public ThumbnailMaker {
  public:
    // A missing helper and a failed run both give none, which serve_made answers with 404.
    std::optional<base::SecretBuffer> make(std::span<const uint8_t> picture) override {
        auto path = extract::extract_helper_path();
        if (!path) return std::nullopt;
        auto jpeg = extract::run_image_mode(extract::ExtractHelper{*path, extract::kHelperTimeout},
                                            "image-thumbnail", picture, kThumbnailCap);
        if (!jpeg) return std::nullopt;
        return std::move(*jpeg);
    }
};

// No-store matters for refusals too: a 404 given while no library is open must not be reused once
// one is.
Response refused(int status) {
    return Response{status, {{"Cache-Control", "no-store"}}, {}};
}

Response served(base::SecretBuffer jpeg) {
    return Response{
        200, {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, std::move(jpeg)};
}

void log_failure(const core::LibraryError& error) {
    log::error(kLogTarget, "could not read a thumbnail", {{"error", error.message()}});
}

bool is_jpeg(std::span<const uint8_t> b) {
    return b.size() > 2 && b.size() <= kThumbnailCap && b[0] == 0xFF && b[1] == 0xD8 &&
           b[2] == 0xFF;
}

// Yes and Skipped let serve_made send the picture it made; Unavailable and Failed turn the answer
// into 404.
enum class Stored { Yes, Skipped, Unavailable, Failed };

// Keeps a made thumbnail, unless the memory went meanwhile or another request stored one.
Stored store_thumbnail(app::AppState& state, std::string_view id, std::span<const uint8_t> jpeg) {
    auto access = state.lock_library();
    if (!access || !**access) return Stored::Unavailable;
    if (!is_jpeg(jpeg)) return Stored::Skipped;
    core::Library& library = ***access;
    // Asked under the same library lock as the store below, so the answer still holds when the
    // asset is written.
    auto stmt = library.conn().prepare_cached(
        "SELECT EXISTS (SELECT 1 FROM memories WHERE id = ?1),"
        " EXISTS (SELECT 1 FROM assets WHERE memory_id = ?1 AND role = 'thumbnail')");
    if (!stmt) {
        log_failure(stmt.error());
        return Stored::Failed;
    }
    stmt->bind(1, id);
    auto row = stmt->step();
    // No value is an error and gets logged; a false value means the query gave no row.
    if (!row || !*row) {
        if (!row) log_failure(row.error());
        return Stored::Failed;
    }
    const bool memory = stmt->column_int64(0) != 0;
    const bool has_thumbnail = stmt->column_int64(1) != 0;
    // The columns are copied out first, since the row is gone after the reset; the read is over
    // before the store begins writing.
    stmt->reset();
    if (!memory || has_thumbnail) return Stored::Skipped;
    auto pending = core::store_asset(library, id, core::AssetRole::Thumbnail, jpeg);
    // On a full disk the thumbnail is shown without being kept.
    if (!pending && core::is_disk_full(pending.error())) return Stored::Skipped;
    if (!pending) {
        log_failure(pending.error());
        return Stored::Failed;
    }
    pending->keep();  // its row is in: no transaction was open
    return Stored::Yes;
}

using Lookup = std::expected<std::optional<core::Thumbnail>, Response>;

// Has three outcomes: a ready refusal as the error, an empty optional when there is nothing to
// show, or a value holding either the stored JPEG or the original's file.
Lookup look_up(app::AppState& state, std::string_view id) {
    auto access = state.lock_library();
    if (!access || !**access) return std::unexpected(refused(404));
    auto found = core::read_thumbnail(***access, id);
    if (!found) {
        log_failure(found.error());
        return std::unexpected(refused(404));
    }
    return std::move(*found);
}

}  // namespace

// Waits until no other request holds this id, then claims it. Different ids do not wait for each
// other.
Thumbnails::Making::Making(Thumbnails& owner, std::string id) : owner_(owner), id_(std::move(id)) {
    std::unique_lock lock(owner_.mutex_);
    owner_.done_.wait(lock, [&] { return !owner_.making_.contains(id_); });
    owner_.making_.insert(id_);
}

Thumbnails::Making::~Making() {
    {
        std::lock_guard lock(owner_.mutex_);
        owner_.making_.erase(id_);
    }
    // Wakes all waiters because they may wait for different ids; waking one could pick a thread
    // whose id is still taken and leave the right one asleep.
    owner_.done_.notify_all();
}

std::unique_ptr<ThumbnailMaker> helper_thumbnail_maker() {
    return std::make_unique<HelperThumbnailMaker>();
}

Response Thumbnails::serve(const Request& request) {
    if (auto answered = serve_stored(request)) return std::move(*answered);
    return serve_made(request);
}

std::optional<Response> Thumbnails::serve_stored(const Request& request) {
    const bool trusted = trusted_for_thumbnails(request.window);
    const auto id = memory_id_of(request.path);
    // A window that may not have thumbnails gets 403 whatever the path, so it can't tell a
    // malformed id from a good one.
    if (!id) return refused(trusted ? 404 : 403);
    if (!trusted) return refused(403);

    auto first = look_up(state_, *id);
    if (!first) return std::move(first.error());
    if (!*first) return refused(404);
    if (auto* stored = std::get_if<base::SecretBuffer>(&**first)) return served(std::move(*stored));
    return std::nullopt;  // the original is opened again under the making lock
}

Response Thumbnails::serve_made(const Request& request) {
    const auto id = memory_id_of(request.path);
    if (!id || !trusted_for_thumbnails(request.window)) return refused(403);
    const Making making(*this, std::string(*id));
    // Looked up again under the claim: of two requests for one new thumbnail, the second waits
    // above and then finds what the first stored.
    auto again = look_up(state_, *id);
    if (!again) return std::move(again.error());
    if (!*again) return refused(404);
    if (auto* stored = std::get_if<base::SecretBuffer>(&**again)) return served(std::move(*stored));
    // The stored case has returned, so the value here is the original's file.
    auto original = std::move(std::get<core::StoredFile>(**again)).read_all();
    again->reset();
    // An original that can't be read or isn't a known image type ends here, before the maker is
    // started.
    if (!original || !core::sniff_image_mime(original->span())) return refused(404);
    auto jpeg = maker_->make(original->span());
    // Frees the full-size picture before the wait for the library lock.
    original->clear();
    if (!jpeg) return refused(404);
    const Stored outcome = store_thumbnail(state_, *id, jpeg->span());
    // If the memory was deleted while the picture was made, the store is Skipped and this request
    // still gets its 200. After a full disk it does too, and the next request makes the thumbnail
    // again.
    if (outcome == Stored::Unavailable || outcome == Stored::Failed) return refused(404);
    return served(std::move(*jpeg));
}

}  // namespace fennu::desktop::schemes
