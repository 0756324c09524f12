/*
 * Lets import tests decide what extraction and media probing return, then look at what the import
 * wrote. A test sets the public result fields before the import runs and reads the call counters
 * afterwards. The row helpers query the library's own connection, and the trigger helper makes
 * chosen inserts fail so that error paths can be reached.
 */
#pragma once
// Stand-ins for the extraction helper's operation sets, and small helpers of the import tests.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fennu/core/db.hpp"
#include "fennu/core/extractor.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core::testing {

class FakeExtractor final : public DocumentExtractor {
  public:
    std::expected<std::string, DocumentError> text = std::string("extracted words");
    std::optional<PhotoInfo> photo;
    // Mutable because the overridden methods are const, and atomic so that counting from another
    // thread is no data race. The text and photo fields have no such protection and should be set
    // before work starts.
    mutable std::atomic<int> text_calls{0};

    // The kind and the bytes are ignored. Putting an error in `text` makes every call fail with
    // it.
    std::expected<std::string, DocumentError> extract_document_text(
        platform::DocumentKind, std::span<const uint8_t>) const override {
        ++text_calls;
        return text;
    }
    std::optional<PhotoInfo> read_photo_info(std::span<const uint8_t>) const override {
        return photo;
    }
};

class FakeProber final : public MediaProber {
  public:
    std::expected<MediaInfo, DocumentError> result = MediaInfo{};
    mutable std::atomic<int> calls{0};
    // Holds the size of the last stream read to its end, not a sum over calls. A probe that stops
    // on a read error leaves the earlier value in place.
    mutable std::atomic<uint64_t> bytes_seen{0};

    // Reads the whole stream, as the helper does, so that the reader's limit is exercised.
    std::expected<MediaInfo, DocumentError> probe_media(ByteReader& reader,
                                                        uint64_t) const override {
        ++calls;
        std::vector<uint8_t> buffer(1 << 16);
        uint64_t total = 0;
        while (true) {
            auto n = reader.read(buffer);
            // A read error takes precedence over the prepared result, and the reader's message is
            // carried into the DocumentError.
            if (!n) return std::unexpected(DocumentError::failed(n.error().message));
            if (*n == 0) break;
            total += *n;
        }
        bytes_seen = total;
        return result;
    }
};

inline std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

inline int64_t count_rows(Library& lib, const std::string& sql) {
    // A failed query gives -1, which no row count can equal, so a test expecting 0 does not pass
    // on broken SQL.
    auto n = lib.conn().query_int64(sql);
    return n ? *n : -1;
}

struct ChunkRow {
    std::string kind;
    int64_t ordinal = 0;
    std::string text;
    std::optional<int64_t> start_ms;
    std::optional<int64_t> end_ms;
    // The optional times take part in the comparison, so a missing time differs from 0.
    bool operator==(const ChunkRow&) const = default;
};

// Rows come in id order, not by ordinal, so an expected list must follow the ids.
inline std::vector<ChunkRow> chunk_rows(Library& lib, const std::string& memory_id) {
    std::vector<ChunkRow> rows;
    auto stmt = lib.conn().prepare(
        "SELECT kind, ordinal, text, start_ms, end_ms FROM chunks WHERE memory_id = ?1 ORDER BY "
        "id");
    stmt->bind(1, memory_id);
    while (*stmt->step()) {
        rows.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_text(2),
                        stmt->column_optional_int64(3), stmt->column_optional_int64(4)});
    }
    return rows;
}

// Makes every insert of a chunk of this kind fail, as a full disk would.
inline void fail_chunks_of_kind(Library& lib, const std::string& kind) {
    // A TEMP trigger belongs to this connection and goes away with it. A second call on the same
    // connection throws, because the trigger name is taken. ABORT undoes the failing statement but
    // leaves an open transaction open, so rolling back is up to the code under test. The kind is
    // pasted into the SQL, since a trigger cannot hold bound parameters, and so must contain no
    // single quote.
    auto r = lib.conn().execute_batch(
        "CREATE TEMP TRIGGER fail_chunk BEFORE INSERT ON chunks WHEN NEW.kind = '" + kind +
        "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    if (!r) throw std::runtime_error(r.error().message);
}

}  // namespace fennu::core::testing
