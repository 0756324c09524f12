/*
 * Serves a recording to the page one slice at a time. read_source looks up the row under the
 * library lock and either opens the encrypted copy there or carries the bookmark out;
 * open_recording then opens a bookmarked file with the lock released, and serve_media turns the
 * asked range into a 206 answer. Failures travel as HTTP status numbers in the error side of
 * std::expected, so serve_media can pass them straight on.
 */
#include "schemes/media.hpp"

#include "bridge/page_assets.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fennu/core/stored_file.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::schemes {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::media_protocol";

void log_failure(const core::LibraryError& error) {
    log::error(kLogTarget, "could not open a recording for playback", {{"error", error.message()}});
}

// A missing file and a damaged copy are what a user meets after removing files: no log.
bool is_quiet(const core::LibraryError& error) {
    if (error.kind() == core::LibraryError::Kind::AssetCorrupt) return true;
    const base::IoError* io = error.io_cause();
    return io && io->kind == base::IoKind::Os && io->os_error == ENOENT;
}

// What the row says about a recording's source, read under the library lock.
struct Source {
    std::string mime_type;
    std::optional<int64_t> duration_ms;
    std::optional<core::StoredFile> stored;  // an encrypted copy, opened under the lock
    std::vector<uint8_t> bookmark;           // else the user's own file, opened after it
    std::shared_ptr<base::BookmarkOpener> opener;
    base::Env* env = nullptr;
};

std::expected<Source, int> read_source(app::AppState& state, std::string_view id) {
    auto access = state.lock_library();
    if (!access) return std::unexpected(500);
    // Two layers: the outer one fails when the lock cannot be taken (500), the inner one is empty
    // when no library is open (503).
    if (!**access) return std::unexpected(503);
    core::Library& library = ***access;
    auto stmt = library.conn().prepare_cached(
        "SELECT source_type, mime_type, stored_copy, source_bookmark, duration_ms FROM memories "
        "WHERE id = ?1");
    if (!stmt) {
        log_failure(stmt.error());
        return std::unexpected(500);
    }
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) {
        log_failure(row.error());
        return std::unexpected(500);
    }
    if (!*row) return std::unexpected(404);
    const std::string type = stmt->column_text(0);
    const bool has_mime = !stmt->is_null(1);
    Source source;
    if (has_mime) source.mime_type = stmt->column_text(1);
    const bool stored_copy = stmt->column_int64(2) != 0;
    if (!stored_copy && !stmt->is_null(3)) {
        // Copied out, because a SQLite column's bytes last only until the statement is stepped or
        // reset.
        const auto bookmark = stmt->column_blob(3);
        source.bookmark.assign(bookmark.begin(), bookmark.end());
    }
    if (!stmt->is_null(4)) source.duration_ms = stmt->column_int64(4);
    // Ends the read before open_memory_original is called on the same library; the needed columns
    // have been copied by now.
    stmt->reset();
    if (type != "voice_note" && type != "audio" && type != "video") return std::unexpected(404);
    if (!has_mime) return std::unexpected(404);
    // A type that cannot stand in a header gives no playable answer; never an empty success.
    if (!is_header_value(source.mime_type)) return std::unexpected(500);
    if (!stored_copy) {
        if (source.bookmark.empty()) return std::unexpected(404);
        // The opener is shared so that it lives on after the lock is released; env is a plain
        // pointer and has to outlive its use in open_recording.
        source.opener = library.shared_bookmark_opener();
        source.env = &library.env();
        return source;
    }
    auto opened = core::open_memory_original(library, id);
    if (!opened) {
        if (is_quiet(opened.error())) return std::unexpected(404);
        log_failure(opened.error());
        return std::unexpected(500);
    }
    if (!*opened) return std::unexpected(404);
    source.stored = std::move(**opened);
    return source;
}

}  // namespace

std::expected<Recording, int> open_recording(app::AppState& state, std::string_view id) {
    auto source = read_source(state, id);  // the library lock is released past this line
    if (!source) return std::unexpected(source.error());
    if (source->stored)
        return Recording{std::move(*source->stored), std::move(source->mime_type),
                         source->duration_ms};
    if (!source->opener) return std::unexpected(404);
    auto fd = source->opener->open(source->bookmark);
    if (!fd) return std::unexpected(404);
    base::UniqueFd file(*fd);
    // The size is taken from the open descriptor, so it belongs to the very file that will be
    // read.
    auto status = source->env->fstat(file.get());
    if (!status) return std::unexpected(500);
    return Recording{
        core::StoredFile(core::StoredFile::Plain{std::move(file), status->size}, *source->env),
        std::move(source->mime_type), source->duration_ms};
}

Response serve_media(app::AppState& state, const Request& request) {
    // Checked before the path is looked at, so a window that is not let in gets 403 whatever id it
    // names.
    if (!trusted_for_media(request.window)) return Response::empty(403);
    const auto id = memory_id_of(request.path);
    if (!id) return Response::empty(404);
    auto playable = open_recording(state, *id);
    if (!playable) return Response::empty(playable.error());

    const uint64_t size = playable->file.length();
    const RangeRequest range = parse_range(request.range);
    const auto* asked = std::get_if<ByteRange>(&range);
    // A range this side cannot read is refused bare; only one past the end names the size.
    if (!asked) return Response::empty(416);
    // An empty recording always ends here, since any first is at least 0; that also keeps size - 1
    // below from wrapping.
    if (asked->first >= size) {
        Response response = Response::empty(416);
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return response;
    }
    // The slice ends at the earliest of the file's end, the slice limit and the asked last byte.
    // For a size of 5,000,000 and an open range from 4,000,000, the limit would allow 6,097,151,
    // so last is 4,999,999 and the slice holds 1,000,000 bytes.
    uint64_t last = std::min(size - 1, asked->first + (kMediaSlice - 1));
    if (asked->last) last = std::min(last, *asked->last);
    base::SecretBuffer slice(static_cast<std::size_t>(last - asked->first + 1));
    auto read = playable->file.read_at(asked->first, slice.span());
    if (!read) return Response::empty(500);
    if (*read == 0) return Response::empty(416);
    // A read may come back short; the headers below are built from the count read, so the body
    // must be cut to match.
    slice.resize(*read);

    const uint64_t first = asked->first;
    return Response{
        206,
        {{"Content-Type", playable->mime_type},
         {"Accept-Ranges", "bytes"},
         {"Content-Range", "bytes " + std::to_string(first) + "-" +
                               std::to_string(first + *read - 1) + "/" + std::to_string(size)},
         {"Content-Length", std::to_string(*read)},
         {"Cache-Control", "no-store"},
         // The page reads the bytes with fetch to play them from a blob.
         {"Access-Control-Allow-Origin", std::string(bridge::kPageOrigin)},
         {"Access-Control-Expose-Headers", "Content-Range"}},
        std::move(slice)};
}

}  // namespace fennu::desktop::schemes
