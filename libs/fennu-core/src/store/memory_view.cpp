/*
 * Builds what is shown for one memory and hands out its original for copying. memory_detail
 * gathers the summary, the stored facts and any transcript or recognised text from the database,
 * and opens the original of a non-media memory without reading it. check_original_type then takes
 * that content, needs no library, reads the file whole and decides by its bytes whether it is an
 * image, a document or text. An original that is gone or damaged ends as UnavailableContent, while
 * other failures are returned as errors. original_copy_with_name and stream_stored_file serve
 * copying: the first opens, audits and names the file, the second passes its bytes on in pieces.
 */
#include "fennu/core/memory_view.hpp"

#include <cerrno>
#include <cstring>

#include "fennu/base/secret.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/export_names.hpp"
#include "fennu/core/image_sniff.hpp"
#include "ingest/text_decoding.hpp"

namespace fennu::core {

using base::IoError;
using base::IoKind;
using base::SecretBuffer;
using base::wipe_text;
namespace utf8 = base::utf8;

namespace {

// A gone or unreadable original shows as unavailable instead of failing the view.
bool original_unavailable(const LibraryError& error) {
    if (error.kind() == LibraryError::Kind::AssetCorrupt ||
        error.kind() == LibraryError::Kind::AssetTooLarge)
        return true;
    // Of the system errors only ENOENT counts: a refused permission (EACCES), for example, still
    // fails the view.
    const IoError* io = error.io_cause();
    return io && io->kind == IoKind::Os && io->os_error == ENOENT;
}

// For these types memory_detail returns a transcript and a MediaContent, and never opens the
// original itself.
bool is_media(SourceType type) {
    return type == SourceType::Audio || type == SourceType::VoiceNote || type == SourceType::Video;
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The declared type picks the kind and the leading bytes must confirm it. A file declared as PDF
// that starts with "PK" gives nullopt, and classify then tries it as text.
std::optional<platform::DocumentKind> document_kind(std::span<const uint8_t> bytes,
                                                    std::string_view mime) {
    for (platform::DocumentKind kind : platform::kDocumentKinds) {
        if (kind.mime_type() != mime) continue;
        if (kind == platform::DocumentKind::Pdf)
            return bytes.size() > 4 && starts_with(bytes, "%PDF-") ? std::optional(kind)
                                                                   : std::nullopt;
        if (kind == platform::DocumentKind::Rtf)
            return bytes.size() > 4 && starts_with(bytes, "{\\rtf") ? std::optional(kind)
                                                                    : std::nullopt;
        // Every kind without a branch above is taken to be a ZIP container, so a new kind with
        // another format needs its own test before this line.
        return bytes.size() > 3 && starts_with(bytes, std::string_view("PK\x03\x04", 4))
                   ? std::optional(kind)
                   : std::nullopt;
    }
    return std::nullopt;
}

// Chunks without a start time are left out, and a missing end time is kept as empty. No rows give
// an empty list, not an error.
Result<std::vector<TranscriptSegment>> transcript_segments(db::Connection& conn,
                                                           std::string_view memory_id) {
    auto stmt = conn.prepare_cached(
        "SELECT start_ms, end_ms, text FROM chunks\n"
        " WHERE memory_id = ?1 AND kind = 'transcript' AND start_ms IS NOT NULL\n"
        " ORDER BY ordinal");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    std::vector<TranscriptSegment> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(
            {stmt->column_int64(0), stmt->column_optional_int64(1), stmt->column_text(2)});
    }
    return out;
}

// The most recently updated job that was not cancelled decides. A job completed at 100 and another
// cancelled at 200 give Completed; one still running at 200 gives Other, which covers every state
// but "completed".
Result<TranscriptState> transcript_state(db::Connection& conn, std::string_view memory_id) {
    auto stmt = conn.prepare_cached(
        "SELECT state FROM jobs WHERE memory_id = ?1 AND kind = 'transcribe'\n"
        "   AND state != 'cancelled'\n"
        " ORDER BY updated_at DESC LIMIT 1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return TranscriptState::NoJob;
    return stmt->column_text(0) == "completed" ? TranscriptState::Completed
                                               : TranscriptState::Other;
}

// No value means there are no OCR chunks; a chunk with empty text still gives an empty string.
Result<std::optional<std::string>> image_text(db::Connection& conn, std::string_view memory_id) {
    auto stmt = conn.prepare_cached(
        "SELECT text FROM chunks WHERE memory_id = ?1 AND kind = 'ocr' ORDER BY ordinal");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    std::optional<std::string> text;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The separator goes only between chunks: "a" and "b" become "a", a line with an ellipsis,
        // then "b".
        if (text)
            *text += "\n\u2026\n";
        else
            text.emplace();
        *text += stmt->column_text(0);
    }
    return text;
}

// The order decides: image bytes win over the declared type, a confirmed document comes next, and
// text is the last resort. The bytes are cloned because the caller keeps its own buffer.
ViewContent classify(const SecretBuffer& bytes, const std::optional<std::string>& mime) {
    if (auto image = sniff_image_mime(bytes.span()))
        return ViewImage{bytes.clone(), std::string(*image)};
    if (mime) {
        if (auto kind = document_kind(bytes.span(), *mime))
            return ViewDocument{bytes.clone(), *kind};
    }
    auto decoded = decode_text_bytes(bytes.span());
    if (!decoded) return UnavailableContent{};
    const SecretBuffer plain = plain_text_for_mime(mime, std::move(*decoded));
    const std::string_view text = plain.view();
    ViewText out;
    std::size_t pos = 0;
    std::size_t chars = 0;
    // The limit counts code points, not bytes, and pos moves past a whole one at a time, so the
    // cut does not split a character. With a limit of 3, "abcd" stops at pos 3 of 4 and is
    // truncated, while "abc" ends at 3 of 3 and is not.
    while (pos < text.size() && chars < kViewTextChars) {
        utf8::next(text, pos);
        ++chars;
    }
    out.truncated = pos < text.size();
    out.text.append(text.substr(0, pos));
    return out;
}

}  // namespace

// An empty optional means that no such memory was found; an error means that it could not be
// loaded.
Result<std::optional<MemoryDetail>> memory_detail(Library& library, std::string_view memory_id) {
    db::Connection& conn = library.conn();
    std::string id(memory_id);
    auto summaries = load_memory_summaries(library, std::span<const std::string>(&id, 1));
    if (!summaries) return fail(summaries.error());
    if (summaries->empty()) return std::optional<MemoryDetail>();

    // The content starts as unavailable and is replaced only for media or once an original was
    // opened.
    MemoryDetail detail{
        std::move(summaries->front()), {}, {}, {}, false, UnavailableContent{}, {}, {},
        TranscriptState::NotApplicable};
    auto facts = conn.prepare_cached(
        "SELECT byte_size, mime_type, duration_ms,\n"
        "       stored_copy = 1 OR source_bookmark IS NOT NULL\n"
        "  FROM memories WHERE id = ?1");
    if (!facts) return fail(facts.error());
    facts->bind(1, memory_id);
    auto row = facts->step();
    if (!row) return fail(row.error());
    if (*row) {
        detail.byte_size = facts->column_optional_int64(0);
        detail.mime_type = facts->column_optional_text(1);
        detail.duration_ms = facts->column_optional_int64(2);
        detail.openable = facts->column_int64(3) != 0;
    }
    // The statement was stepped once and not to its end; left like that it would stay active on
    // the connection during the queries below.
    facts->reset();

    const SourceType type = detail.summary.source_type;
    if (is_media(type)) {
        auto segments = transcript_segments(conn, memory_id);
        if (!segments) return fail(segments.error());
        detail.transcript = std::move(*segments);
        auto state = transcript_state(conn, memory_id);
        if (!state) return fail(state.error());
        detail.transcript_state = *state;
        detail.content =
            MediaContent{type == SourceType::Video, detail.duration_ms, detail.openable};
        return std::optional<MemoryDetail>(std::move(detail));
    }

    // Three outcomes: an opened file becomes the content, no original or an unavailable one leaves
    // it as it is, and any other error fails the call.
    auto original = open_memory_original(library, memory_id);
    if (!original) {
        if (!original_unavailable(original.error())) return fail(original.error());
    } else if (*original) {
        detail.content = OriginalContent{std::move(**original), detail.mime_type};
    }
    // Read whether or not the original opened, so the recognised text still shows when the picture
    // is gone.
    if (type == SourceType::Image || type == SourceType::Screenshot) {
        auto text = image_text(conn, memory_id);
        if (!text) return fail(text.error());
        detail.image_text = std::move(*text);
    }
    return std::optional<MemoryDetail>(std::move(detail));
}

// Takes the content by value because reading consumes the file. Media passes through unchanged,
// and content already unavailable stays so.
Result<ViewContent> check_original_type(DetailContent content) {
    ViewContent out{UnavailableContent{}};
    if (auto* media = std::get_if<MediaContent>(&content)) {
        out.emplace<MediaContent>(*media);
        return out;
    }
    auto* original = std::get_if<OriginalContent>(&content);
    if (!original) return out;
    auto bytes = std::move(original->file).read_all();
    if (!bytes) {
        // A file that opened can still prove damaged or too large when read, so the same test
        // applies here as on opening.
        if (original_unavailable(bytes.error())) return out;
        return fail(bytes.error());
    }
    // The SecretBuffer wipes the plaintext when it goes out of scope, whatever the outcome.
    out = classify(*bytes, original->mime_type);
    return out;
}

// One buffer is reused for the whole file, and the offset moves by what was really read, so a
// short read loses nothing. A read of zero bytes is the end; an empty file never reaches the
// writer. The first writer error stops the copy.
Result<void> stream_stored_file(StoredFile& file, const ByteWriter& writer) {
    SecretBuffer buffer(kStreamBufferBytes);
    uint64_t offset = 0;
    while (true) {
        auto n = file.read_at(offset, buffer.span());
        if (!n) return fail(n.error());
        if (*n == 0) return {};
        if (auto w = writer(buffer.span().first(*n)); !w) return fail(w.error());
        offset += *n;
    }
}

Result<std::optional<NamedOriginal>> original_copy_with_name(Library& library,
                                                             std::string_view memory_id,
                                                             AuditEvent event) {
    auto original = open_memory_original(library, memory_id);
    if (!original) {
        const IoError* io = original.error().io_cause();
        // Narrower than original_unavailable: AssetTooLarge is returned as an error here, not as a
        // missing original.
        if (original.error().kind() == LibraryError::Kind::AssetCorrupt ||
            (io && io->kind == IoKind::Os && io->os_error == ENOENT))
            return std::optional<NamedOriginal>();
        return fail(original.error());
    }
    if (!*original) return std::optional<NamedOriginal>();
    std::string id(memory_id);
    auto summaries = load_memory_summaries(library, std::span<const std::string>(&id, 1));
    if (!summaries) return fail(summaries.error());
    // The audit row comes after the original has opened and before it is handed out: a missing
    // original leaves no row, and a failed insert withholds the file.
    if (auto r = insert_memory_audit_event(library, event, memory_id); !r) return fail(r.error());
    std::optional<std::string_view> title;
    // The title is a view into summaries, which must outlive the call to export_file_stem below.
    if (!summaries->empty() && summaries->front().title) title = *summaries->front().title;
    return std::optional<NamedOriginal>(
        NamedOriginal{std::move(**original), export_file_stem(title)});
}

}  // namespace fennu::core
