/*
 * Reads a file into an ImportedDocument and stores that as a memory in the library. read_document
 * decides by extension, size and content what the file is and yields either the document or an
 * ImportSkip, which is a normal result and not an error. store_document then looks up the content
 * hash: known bytes only update the existing memory, while new ones get a memory row, an encrypted
 * original or a bookmark, photo facts and text passages in one transaction. Reading takes no
 * library, so the two steps can run apart.
 */
#include "fennu/core/document_import.hpp"

#include <algorithm>
#include <array>

#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/byte_reader.hpp"
#include "fennu/core/image_sniff.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/stored_file.hpp"
#include "ingest/chunking.hpp"
#include "ingest/html_text.hpp"
#include "ingest/import_common.hpp"
#include "ingest/text_decoding.hpp"
#include "store/transaction.hpp"

namespace fennu::core {

using base::Clock;
using base::new_uuid;
using base::RandomSource;
using base::SecretBuffer;
using base::sha256_hex;
using base::wipe_text;
namespace log = base::log;
namespace utf8 = base::utf8;

namespace fs = std::filesystem;
using platform::DocumentKind;

namespace {

constexpr std::string_view kLogTarget = "fennu_core::ingest";

// Entries are lower case and without the dot, because is_one_of compares exactly and
// import_kind_for_path lower-cases the extension first. The size must match the list, as a larger
// one would add empty entries.
constexpr std::array<std::string_view, 50> kPlainTextExtensions = {
    "txt", "md",    "markdown", "rst",  "csv", "tsv", "json", "yaml", "yml", "toml",
    "xml", "log",   "rs",       "py",   "js",  "jsx", "ts",   "tsx",  "go",  "java",
    "kt",  "swift", "c",        "h",    "cc",  "cpp", "hpp",  "cs",   "rb",  "php",
    "sh",  "bash",  "zsh",      "sql",  "tf",  "hcl", "css",  "scss", "vue", "svelte",
    "lua", "r",     "scala",    "dart", "ex",  "exs", "erl",  "hs",   "ml",  "clj"};

constexpr std::array<std::string_view, 8> kImageExtensions = {"png",  "jpg",  "gif",  "bmp",
                                                              "jpeg", "webp", "heic", "heif"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_blank(std::string_view text) {
    return utf8::trim(text).empty();
}

// The whole file, never more than `limit` + 1 bytes however much it grows while being read.
Result<SecretBuffer> read_capped(base::Env& env, int file, uint64_t size, uint64_t limit) {
    // One byte more than the reported size lets a short read show that the end was reached. With
    // size 100 and limit 1000 the buffer has 101 bytes; if a growing file fills it, it goes to
    // 202, 404, 808 and then 1001.
    SecretBuffer bytes(static_cast<std::size_t>(std::min(size, limit) + 1));
    PositionedReader reader(file, 0, env);
    std::size_t filled = 0;
    while (true) {
        auto n = reader.read_full(bytes.span().subspan(filled));
        if (!n) return fail(n.error());
        filled += *n;
        // Stops at a short read, taken as the end of the file, or once the limit is exceeded. In
        // the second case the extra byte stays in the result, and read_document tells from the
        // size that the file is too large.
        if (filled < bytes.size() || filled > limit) break;
        bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(bytes.size() * 2, limit + 1)));
    }
    bytes.resize(filled);
    return bytes;
}

// The body of a plain-text or HTML file, or why there is none.
std::variant<SecretBuffer, ImportSkip> text_body(ImportKind kind, const SecretBuffer& bytes) {
    auto text = decode_text_bytes(bytes.span());
    if (!text) return ImportSkip::NotText;
    if (kind == ImportKind::Html) *text = html_to_text(text->view());
    // Checked after the HTML conversion, so a page made only of markup counts as empty too.
    if (is_blank(text->view())) return ImportSkip::Empty;
    return std::move(*text);
}

// A document's body (absent when blank), or why the file is skipped.
std::variant<std::optional<SecretBuffer>, ImportSkip> document_body(
    DocumentKind kind, const SecretBuffer& bytes, const DocumentExtractor& extractor) {
    // The extension only suggested the kind; the content must agree before the extractor gets to
    // see the file.
    if (!platform::has_document_magic(kind, bytes.view())) return ImportSkip::WrongContent;
    auto text = extractor.extract_document_text(kind, bytes.span());
    if (text) {
        SecretBuffer body;
        body.append(*text);
        wipe_text(*text);
        // Blank text is no reason to skip here, unlike in text_body: the document is still
        // imported, with its title but without body passages.
        if (is_blank(body.view())) return std::optional<SecretBuffer>();
        return std::optional<SecretBuffer>(std::move(body));
    }
    switch (text.error().kind) {
        case DocumentError::Kind::Unsupported:
            return ImportSkip::Unsupported;
        case DocumentError::Kind::TooLarge:
            return ImportSkip::TooLarge;
        case DocumentError::Kind::Damaged:
        case DocumentError::Kind::TimedOut:
        case DocumentError::Kind::Failed:
        case DocumentError::Kind::DiskFull:  // the file is not to blame
            break;
    }
    log::warn(kLogTarget, "could not read a document", {{"error", text.error().message()}});
    // Only damage is reported as ExtractionFailed. A timeout, a full disk or another failure gives
    // ExtractionInterrupted, so the caller can tell the two apart.
    return text.error().kind == DocumentError::Kind::Damaged ? ImportSkip::ExtractionFailed
                                                             : ImportSkip::ExtractionInterrupted;
}

// Reads the first column of the first row as a yes or no. No matching row gives false, so
// is_in_place can't tell an unknown memory from one that has its copy.
Result<bool> query_flag(Library& library, std::string_view sql, std::string_view memory_id) {
    auto stmt = library.conn().prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return *row && stmt->column_int64(0) != 0;
}

}  // namespace

std::string DocumentError::message() const {
    switch (kind) {
        case Kind::Unsupported:
            return "this document format is not supported here";
        case Kind::Damaged:
            return "the document is damaged or not what its name says";
        case Kind::TooLarge:
            return "the document is too large or expands too much";
        case Kind::TimedOut:
            return "extraction took too long";
        case Kind::DiskFull:
            return "the disk is full";
        case Kind::Failed:
            break;
    }
    return "extraction failed: " + detail;
}

std::optional<DocumentKind> ImportKind::document_kind() const {
    return platform::document_kind_from_value(value_);
}

uint64_t ImportKind::size_limit() const {
    switch (value_) {
        case PlainText:
        case Html:
            return kTextSizeLimit;
        case Image:
            return kImageSizeLimit;
        default:
            return kDocumentSizeLimit;
    }
}

std::optional<std::string> file_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    // The name ".." has its last dot at index 1, so the test for a leading dot below would miss it
    // and give an empty extension.
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A dot at the very start marks a hidden name and not an extension: ".profile" has none, while
    // "a.tar.gz" gives "gz" and "notes." gives an empty string.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<ImportKind> import_kind_for_extension(std::string_view extension) {
    if (extension == "htm" || extension == "html" || extension == "xhtml") return ImportKind::Html;
    if (is_one_of(extension, kPlainTextExtensions)) return ImportKind::PlainText;
    if (is_one_of(extension, kImageExtensions)) return ImportKind::Image;
    if (auto kind = platform::document_kind_from_extension(extension)) return ImportKind(*kind);
    return std::nullopt;
}

std::optional<ImportKind> import_kind_for_path(const fs::path& path) {
    const auto extension = file_extension(path);
    if (!extension || extension->empty()) return std::nullopt;
    return import_kind_for_extension(import_common::ascii_lower(*extension));
}

// Drops times before 1970 and cuts to whole milliseconds: 12 seconds and 345678901 nanoseconds
// give 12345.
std::optional<int64_t> modification_ms(int64_t seconds, int64_t nanoseconds) {
    if (seconds < 0) return std::nullopt;
    return seconds * 1000 + nanoseconds / 1'000'000;
}

// Opens the path once and hands the open file on, so that the checks and the read work on one
// descriptor and not on a path that may come to mean another file.
Result<DocumentRead> read_document(const fs::path& path, const DocumentExtractor& extractor,
                                   base::Env& env) {
    auto opened = import_common::open_regular_file(env, path);
    if (!opened) return fail(opened.error());
    if (!*opened) return ImportSkip::NotAFile;
    return read_document(std::move((*opened)->file), path, extractor, env);
}

// Takes over a file that is already open. The path isn't opened here; it only supplies the
// extension that picks the kind and the name that becomes the title.
Result<DocumentRead> read_document(base::UniqueFd file, const fs::path& path,
                                   const DocumentExtractor& extractor, base::Env& env) {
    auto opened = import_common::regular_file(env, std::move(file));
    if (!opened) return fail(opened.error());
    if (!*opened) return ImportSkip::NotAFile;
    const base::FileStat& st = (*opened)->status;

    const auto kind = import_kind_for_path(path);
    if (!kind) return ImportSkip::Unsupported;

    const uint64_t size = st.size;
    if (size == 0) return ImportSkip::Empty;
    if (size > kind->size_limit()) return ImportSkip::TooLarge;

    auto bytes = read_capped(env, (*opened)->file.get(), size, kind->size_limit());
    if (!bytes) return fail(bytes.error());
    // The file may have grown since its size was taken, so the limit is tested again on the bytes
    // actually read.
    if (bytes->size() > kind->size_limit()) return ImportSkip::TooLarge;

    ImportedDocument doc;
    doc.kind = *kind;
    if (*kind == ImportKind::PlainText || *kind == ImportKind::Html) {
        auto body = text_body(*kind, *bytes);
        if (auto* skip = std::get_if<ImportSkip>(&body)) return *skip;
        doc.body = std::move(std::get<SecretBuffer>(body));
        doc.mime_type = *kind == ImportKind::Html ? "text/html" : "text/plain";
    } else if (*kind == ImportKind::Image) {
        // The MIME type comes from the bytes and not from the extension, which did no more than
        // choose this branch. Missing photo facts don't stop the import.
        const auto mime = sniff_image_mime(bytes->span());
        if (!mime) return ImportSkip::WrongContent;
        doc.mime_type = std::string(*mime);
        if (auto photo = extractor.read_photo_info(bytes->span())) doc.photo = *photo;
    } else {
        // Only kinds that import_kind_for_extension built from a DocumentKind get here, which is
        // why the optional is read without a check.
        const DocumentKind document = *kind->document_kind();
        auto body = document_body(document, *bytes, extractor);
        if (auto* skip = std::get_if<ImportSkip>(&body)) return *skip;
        doc.body = std::move(std::get<std::optional<SecretBuffer>>(body));
        doc.mime_type = std::string(document.mime_type());
    }

    // Hashes the raw file and not the extracted text, so the same words in a different file make a
    // separate memory. It must come before the next line moves the bytes away.
    doc.content_hash = sha256_hex(bytes->span());
    doc.bytes = std::move(*bytes);
    doc.title = utf8::decode_lossy(path.filename().string());
    doc.modified = import_common::modified_ms(st);
    return doc;
}

Result<std::optional<std::string>> find_memory_by_hash(Library& library,
                                                       std::string_view content_hash) {
    auto stmt =
        library.conn().prepare_cached("SELECT id FROM memories WHERE content_hash = ?1 LIMIT 1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, content_hash);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
}

Result<void> set_source_bookmark(Library& library, std::string_view memory_id,
                                 std::span<const uint8_t> bookmark) {
    auto stmt =
        library.conn().prepare_cached("UPDATE memories SET source_bookmark = ?2 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id).bind_blob(2, bookmark);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// Writes the memory row and its audit event as two statements and opens no transaction itself. A
// caller that wants both or neither must have one open, as store_new_document does.
Result<std::string> create_memory(Library& library, const NewMemory& memory, RandomSource& random,
                                  const Clock& clock) {
    auto id = new_uuid(random);
    if (!id) return fail(LibraryError::Kind::Random);
    const int64_t now = std::max<int64_t>(clock.now_ms(), 0);
    if (auto r = room_for_new_content(library); !r) return fail(r.error());

    // Parameter 10 serves both captured_at and updated_at, so they start equal. created_at keeps
    // the time the caller gave, here the file's modification time, and falls back to now.
    auto insert = library.conn().prepare_cached(
        "INSERT INTO memories (id, source_type, title, source_path, application, mime_type,\n"
        "                      content_hash, byte_size, created_at, captured_at, updated_at)\n"
        "     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)");
    if (!insert) return fail(insert.error());
    insert->bind(1, *id)
        .bind(2, to_text(memory.source_type))
        .bind(3, memory.title)
        .bind(4, memory.source_path)
        .bind(5, memory.application)
        .bind(6, memory.mime_type)
        .bind(7, memory.content_hash)
        .bind(8, memory.byte_size)
        .bind(9, memory.created_at.value_or(now))
        .bind(10, now);
    if (auto r = insert->run(); !r) return fail(r.error());

    auto audit = library.conn().prepare_cached(
        "INSERT INTO audit_events (at, event, memory_id) VALUES (?1, ?2, ?3)");
    if (!audit) return fail(audit.error());
    audit->bind(1, now).bind(2, audit_event_name(AuditEvent::MemoryCreated)).bind(3, *id);
    if (auto r = audit->run(); !r) return fail(r.error());
    return std::move(*id);
}

Result<bool> is_in_place(Library& library, std::string_view memory_id) {
    return query_flag(library, "SELECT stored_copy = 0 FROM memories WHERE id = ?1", memory_id);
}

namespace {

// Records the document's original for the memory: `sealed` when given, else a new copy.
Result<PendingAssetFile> insert_original(Library& library, std::string_view memory_id,
                                         const ImportedDocument& doc,
                                         std::optional<SealedAsset> sealed, RandomSource& random) {
    if (!sealed)
        return store_asset(library, memory_id, AssetRole::Original, doc.bytes.span(), random);
    // A sealed asset already has its id, wrapped key and path, so only its row is added and no
    // second copy is made. Its pending file goes to the caller.
    if (auto r = insert_asset_row(library, sealed->asset_id, memory_id, AssetRole::Original,
                                  sealed->relative_path, sealed->wrapped_key, sealed->byte_size);
        !r)
        return fail(r.error());
    return std::move(sealed->pending);
}

Result<std::string> store_new_document(Library& library, const ImportedDocument& doc,
                                       std::optional<SealedAsset> sealed, RandomSource& random,
                                       const Clock& clock) {
    auto tx = Transaction::begin(library.conn());
    if (!tx) return fail(tx.error());

    NewMemory memory;
    memory.byte_size = static_cast<int64_t>(doc.bytes.size());
    memory.created_at = doc.modified;
    memory.content_hash = doc.content_hash;
    memory.title = doc.title;
    memory.mime_type = doc.mime_type;
    memory.source_type = doc.kind == ImportKind::Image ? SourceType::Image : SourceType::Document;
    auto id = create_memory(library, memory, random, clock);
    if (!id) return fail(id.error());

    PendingAssetFile original;
    // Going without a copy takes both the in-place wish and a bookmark to find the file by. With
    // no bookmark the document gets an encrypted copy after all.
    if (doc.in_place && doc.source_bookmark) {
        if (auto r = import_common::mark_stored_copy(library, *id, false); !r)
            return fail(r.error());
    } else {
        auto pending = insert_original(library, *id, doc, std::move(sealed), random);
        if (!pending) return fail(pending.error());
        original = std::move(*pending);
    }
    if (doc.source_bookmark) {
        if (auto r = set_source_bookmark(library, *id, *doc.source_bookmark); !r)
            return fail(r.error());
    }

    if (auto r = record_photo_facts(library, *id, doc.photo); !r) return fail(r.error());

    if (doc.title) {
        if (auto r = insert_chunk(library, *id, "title", 0, *doc.title); !r) return fail(r.error());
    }
    if (doc.body) {
        const auto passages = chunk_text(doc.body->view());
        // insert_chunk checks for room on each call, so a long text can fail midway. The return
        // then comes before the commit, and the memory row isn't committed either.
        for (std::size_t i = 0; i < passages.size(); ++i) {
            if (auto r =
                    insert_chunk(library, *id, "body", static_cast<int64_t>(i), passages[i].view());
                !r)
                return fail(r.error());
        }
    }

    if (auto r = tx->commit(); !r) return fail(r.error());
    // Comes after the commit, so that the file is kept only once the row that names it is in the
    // database.
    original.keep();
    return std::move(*id);
}

// Another import of a memory's bytes: refreshes its bookmark, fills in missing photo facts and
// gives it the copy it lacks.
Result<void> update_duplicate_document(Library& library, const std::string& id,
                                       const ImportedDocument& doc,
                                       std::optional<SealedAsset> sealed, RandomSource& random) {
    if (doc.source_bookmark) {
        if (auto r = set_source_bookmark(library, id, *doc.source_bookmark); !r)
            return fail(r.error());
    }
    auto no_facts = query_flag(
        library, "SELECT taken_at IS NULL AND latitude IS NULL FROM memories WHERE id = ?1", id);
    if (!no_facts) return fail(no_facts.error());
    // Facts already there win: a memory with either a capture time or a latitude is left alone.
    if (*no_facts) {
        if (auto r = record_photo_facts(library, id, doc.photo); !r) return fail(r.error());
    }
    if (doc.in_place) return {};
    // insert_original moves `sealed` out, so the callback is good for a single call. It is needed
    // only if the memory has no copy yet.
    return import_common::add_missing_copy(
        library, id, [&] { return insert_original(library, id, doc, std::move(sealed), random); });
}

}  // namespace

Result<StoreOutcome> store_document(Library& library, ImportedDocument document,
                                    RandomSource& random, const Clock& clock) {
    return store_document(library, std::move(document), std::nullopt, random, clock);
}

Result<StoreOutcome> store_document(Library& library, ImportedDocument document,
                                    std::optional<SealedAsset> sealed, RandomSource& random,
                                    const Clock& clock) {
    // read_document has already filled in the hash, but a document built elsewhere may come
    // without one. It must be set before the lookup, which decides between an update and a new
    // memory.
    if (document.content_hash.empty()) document.content_hash = sha256_hex(document.bytes.span());
    auto existing = find_memory_by_hash(library, document.content_hash);
    if (!existing) return fail(existing.error());
    if (*existing) {
        if (auto r =
                update_duplicate_document(library, **existing, document, std::move(sealed), random);
            !r)
            return fail(r.error());
        // The existing memory keeps its title and passages, even if this file has another name.
        return StoreOutcome::duplicate(std::move(**existing));
    }
    auto id = store_new_document(library, document, std::move(sealed), random, clock);
    if (!id) return fail(id.error());
    return StoreOutcome::created(std::move(*id));
}

}  // namespace fennu::core
