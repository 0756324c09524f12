/*
 * The SQL here grows one SQLite schema in steps, and each step builds on the tables, columns and
 * triggers left by those before it, so the order of the array is the order in which they work.
 * Most tables hang off memories through foreign keys, whose cascades act only on a connection with
 * foreign key enforcement on. Triggers on chunks carry each text change into the full-text
 * indexes, and a trigger on embeddings counts and lists removed vectors. What ALTER TABLE cannot
 * express, a longer CHECK list, sits in a second table of text edits tied to a script by its
 * number.
 */
#pragma once
// The migration scripts of the library database. Script N takes a database from version N-1 to
// N. Released scripts never change: libraries in the field have already run them.

#include <array>
#include <cstdint>
#include <string_view>

namespace fennu::core::schema {

// Script N is at index N - 1, and the size must grow with each new one: too small a size fails to
// compile, too large a one leaves an empty script at the end. Script 3 carries over only image
// vectors, as its CHECK demands a chunk for text ones. Unique indexes use ifnull(chunk_id, -1)
// because SQLite treats NULLs as distinct. In script 10, chunk ids 1 to 100 give next_id 1 and
// end_id 101: the triggers skip that range until next_id passes a row, since deleting an entry the
// index never had would damage it, while chunk 101 is indexed at once.
inline constexpr std::array<std::string_view, 17> kScripts = {
    // 1
    R"sql(
CREATE TABLE memories (
    id TEXT PRIMARY KEY NOT NULL,
    source_type TEXT NOT NULL CHECK (source_type IN ('document', 'image', 'audio', 'screenshot', 'voice_note')),
    title TEXT,
    source_path TEXT,
    application TEXT,
    mime_type TEXT,
    content_hash TEXT NOT NULL,
    byte_size INTEGER,
    sensitivity TEXT NOT NULL DEFAULT 'normal' CHECK (sensitivity IN ('normal', 'sensitive')),
    note TEXT,
    created_at INTEGER NOT NULL,
    captured_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX memories_captured_at ON memories (captured_at);
CREATE INDEX memories_content_hash ON memories (content_hash);
CREATE TABLE memory_texts (
    id INTEGER PRIMARY KEY,
    memory_id TEXT NOT NULL REFERENCES memories (id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('body', 'ocr', 'transcript', 'note')),
    text TEXT NOT NULL
);
CREATE INDEX memory_texts_memory ON memory_texts (memory_id);
CREATE TABLE assets (
    id TEXT PRIMARY KEY NOT NULL,
    memory_id TEXT NOT NULL REFERENCES memories (id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('original', 'thumbnail')),
    relative_path TEXT NOT NULL,
    wrapped_key BLOB NOT NULL,
    byte_size INTEGER NOT NULL
);
CREATE INDEX assets_memory ON assets (memory_id);
CREATE TABLE jobs (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('extract', 'ocr', 'transcribe', 'embed', 'thumbnail', 'cleanup')),
    memory_id TEXT REFERENCES memories (id) ON DELETE CASCADE,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX jobs_state ON jobs (state, created_at);
CREATE TABLE audit_events (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    event TEXT NOT NULL,
    memory_id TEXT
);
CREATE INDEX audit_events_at ON audit_events (at);
CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);
)sql",
    // 2
    R"sql(
CREATE TABLE embeddings (
    memory_id TEXT NOT NULL REFERENCES memories (id) ON DELETE CASCADE,
    part TEXT NOT NULL CHECK (part IN ('text', 'image')),
    model TEXT NOT NULL,
    dim INTEGER NOT NULL CHECK (dim > 0),
    vector BLOB NOT NULL CHECK (length(vector) = dim * 4),
    PRIMARY KEY (memory_id, part, model)
);
CREATE INDEX embeddings_model ON embeddings (model, dim);
)sql",
    // 3
    R"sql(
CREATE TABLE chunks (
    id INTEGER PRIMARY KEY,
    memory_id TEXT NOT NULL REFERENCES memories (id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('title', 'body', 'ocr', 'transcript', 'note')),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    text TEXT NOT NULL,
    UNIQUE (memory_id, kind, ordinal)
);
CREATE INDEX chunks_memory ON chunks (memory_id);
CREATE VIRTUAL TABLE chunks_fts USING fts5 (
    text,
    content = 'chunks',
    content_rowid = 'id',
    tokenize = 'unicode61 remove_diacritics 2'
);
INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('secure-delete', 1);
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER chunks_au AFTER UPDATE OF text ON chunks BEGIN
    INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
    INSERT INTO chunks_fts (rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE embeddings_v3 (
    id INTEGER PRIMARY KEY,
    memory_id TEXT NOT NULL REFERENCES memories (id) ON DELETE CASCADE,
    part TEXT NOT NULL CHECK (part IN ('text', 'image')),
    chunk_id INTEGER REFERENCES chunks (id) ON DELETE CASCADE,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL CHECK (dim > 0),
    vector BLOB NOT NULL CHECK (length(vector) = dim * 4),
    CHECK ((part = 'text') = (chunk_id IS NOT NULL))
);
CREATE UNIQUE INDEX embeddings_v3_unique ON embeddings_v3 (memory_id, part, ifnull(chunk_id, -1), model);
CREATE INDEX embeddings_v3_model ON embeddings_v3 (model, dim);
INSERT INTO embeddings_v3 (memory_id, part, chunk_id, model, dim, vector) SELECT memory_id, part, NULL, model, dim, vector FROM embeddings WHERE part = 'image';
DROP TABLE embeddings;
ALTER TABLE embeddings_v3 RENAME TO embeddings;
DROP TABLE memory_texts;
)sql",
    // 4
    R"sql(
ALTER TABLE memories ADD COLUMN source_bookmark BLOB;
)sql",
    // 5 (the widened CHECK lists follow in the same transaction)
    R"sql(
ALTER TABLE chunks ADD COLUMN start_ms INTEGER CHECK (start_ms IS NULL OR start_ms >= 0);
ALTER TABLE chunks ADD COLUMN end_ms INTEGER CHECK (end_ms IS NULL OR end_ms >= start_ms);
ALTER TABLE embeddings ADD COLUMN start_ms INTEGER CHECK (start_ms IS NULL OR start_ms >= 0);
DROP INDEX embeddings_v3_unique;
CREATE UNIQUE INDEX embeddings_v3_unique ON embeddings (memory_id, part, ifnull(chunk_id, -1), ifnull(start_ms, -1), model);
ALTER TABLE memories ADD COLUMN stored_copy INTEGER NOT NULL DEFAULT 1 CHECK (stored_copy IN (0, 1));
ALTER TABLE memories ADD COLUMN duration_ms INTEGER CHECK (duration_ms IS NULL OR duration_ms >= 0);
)sql",
    // 6
    R"sql(
CREATE TABLE watched_folders (
    id TEXT PRIMARY KEY NOT NULL,
    bookmark BLOB NOT NULL,
    name TEXT NOT NULL,
    added_at INTEGER NOT NULL
);
CREATE TABLE watched_files (
    folder_id TEXT NOT NULL REFERENCES watched_folders (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    memory_id TEXT REFERENCES memories (id) ON DELETE SET NULL,
    PRIMARY KEY (folder_id, path)
);
CREATE INDEX watched_files_memory ON watched_files (memory_id);
)sql",
    // 7
    R"sql(
ALTER TABLE memories ADD COLUMN taken_at INTEGER;
ALTER TABLE memories ADD COLUMN latitude REAL;
ALTER TABLE memories ADD COLUMN longitude REAL;
)sql",
    // 8
    R"sql(
ALTER TABLE memories ADD COLUMN place TEXT;
)sql",
    // 9
    R"sql(
CREATE INDEX memories_timeline ON memories (COALESCE(taken_at, captured_at) DESC, id DESC);
)sql",
    // 10
    R"sql(
CREATE VIRTUAL TABLE chunks_tri USING fts5 (
    text,
    content = 'chunks',
    content_rowid = 'id',
    tokenize = 'trigram case_sensitive 0 remove_diacritics 1'
);
INSERT INTO chunks_tri (chunks_tri, rank) VALUES ('secure-delete', 1);
CREATE TABLE partial_index_backfill (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    first_id INTEGER NOT NULL,
    next_id INTEGER NOT NULL,
    end_id INTEGER NOT NULL
);
INSERT INTO partial_index_backfill (id, first_id, next_id, end_id)
    SELECT 1, ifnull(min(id), 0), ifnull(min(id), 0), ifnull(max(id) + 1, 0) FROM chunks;
CREATE TRIGGER chunks_tri_ai AFTER INSERT ON chunks
WHEN new.id < (SELECT next_id FROM partial_index_backfill) OR new.id >= (SELECT end_id FROM partial_index_backfill)
BEGIN
    INSERT INTO chunks_tri (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER chunks_tri_ad AFTER DELETE ON chunks
WHEN old.id < (SELECT next_id FROM partial_index_backfill) OR old.id >= (SELECT end_id FROM partial_index_backfill)
BEGIN
    INSERT INTO chunks_tri (chunks_tri, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER chunks_tri_au AFTER UPDATE OF text ON chunks
WHEN old.id < (SELECT next_id FROM partial_index_backfill) OR old.id >= (SELECT end_id FROM partial_index_backfill)
BEGIN
    INSERT INTO chunks_tri (chunks_tri, rowid, text) VALUES ('delete', old.id, old.text);
    INSERT INTO chunks_tri (rowid, text) VALUES (new.id, new.text);
END;
)sql",
    // 11
    R"sql(
ALTER TABLE watched_folders ADD COLUMN keep_copy INTEGER NOT NULL DEFAULT 0;
ALTER TABLE watched_files ADD COLUMN owns_copy INTEGER NOT NULL DEFAULT 0;
)sql",
    // 12
    R"sql(
CREATE TABLE vector_removals (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    count INTEGER NOT NULL
);
INSERT INTO vector_removals (id, count) VALUES (1, 0);
CREATE TRIGGER embeddings_removed AFTER DELETE ON embeddings BEGIN
    UPDATE vector_removals SET count = count + 1 WHERE id = 1;
END;
)sql",
    // 13
    R"sql(
CREATE TABLE removed_vectors (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id INTEGER NOT NULL
);
DROP TRIGGER embeddings_removed;
CREATE TRIGGER embeddings_removed AFTER DELETE ON embeddings BEGIN
    UPDATE vector_removals SET count = count + 1 WHERE id = 1;
    INSERT INTO removed_vectors (id) VALUES (OLD.id);
END;
)sql",
    // 14
    R"sql(
ALTER TABLE chunks ADD COLUMN marks BLOB;
)sql",
    // 15
    R"sql(
CREATE INDEX embeddings_chunk ON embeddings (chunk_id, model);
CREATE INDEX jobs_memory ON jobs (memory_id, kind);
)sql",
    // 16
    R"sql(
CREATE TABLE conversations (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    scope TEXT,
    match_case INTEGER NOT NULL DEFAULT 0 CHECK (match_case IN (0, 1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX conversations_updated ON conversations (updated_at);
CREATE TABLE turns (
    conversation_id TEXT NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    question TEXT NOT NULL,
    search TEXT,
    answer TEXT NOT NULL,
    cut_short INTEGER NOT NULL DEFAULT 0 CHECK (cut_short IN (0, 1)),
    older_left_out INTEGER NOT NULL DEFAULT 0 CHECK (older_left_out IN (0, 1)),
    forgotten INTEGER NOT NULL DEFAULT 0 CHECK (forgotten IN (0, 1)),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (conversation_id, ordinal)
);
CREATE TABLE turn_sources (
    conversation_id TEXT NOT NULL,
    ordinal INTEGER NOT NULL,
    position INTEGER NOT NULL,
    memory_id TEXT NOT NULL REFERENCES memories (id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    text TEXT NOT NULL,
    PRIMARY KEY (conversation_id, ordinal, position),
    FOREIGN KEY (conversation_id, ordinal) REFERENCES turns (conversation_id, ordinal) ON DELETE CASCADE
);
CREATE INDEX turn_sources_memory ON turn_sources (memory_id);
CREATE TRIGGER turns_forget_memory BEFORE DELETE ON memories BEGIN
    UPDATE turns SET answer = '', search = NULL, forgotten = 1
        WHERE (conversation_id, ordinal) IN (SELECT conversation_id, ordinal FROM turn_sources WHERE memory_id = OLD.id);
    DELETE FROM turn_sources
        WHERE (conversation_id, ordinal) IN (SELECT conversation_id, ordinal FROM turn_sources WHERE memory_id = OLD.id);
END;
)sql",
    // 17: the word index also keeps the short prefixes a search ends in, so a word being typed
    // reads one list instead of merging those of every word it begins. The triggers on chunks
    // name the table and write the new one unchanged.
    R"sql(
DROP TABLE chunks_fts;
CREATE VIRTUAL TABLE chunks_fts USING fts5 (
    text,
    content = 'chunks',
    content_rowid = 'id',
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3 4'
);
INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('secure-delete', 1);
INSERT INTO chunks_fts (chunks_fts) VALUES ('rebuild');
)sql",
};

// One replacement of text inside a table's stored CREATE statement. SQLite has no ALTER TABLE form
// that changes an existing CHECK, and a rebuild would have to copy the rows, recreate the indexes
// and triggers, and keep the drop of the old table from cascading into the tables that refer to
// it. The edit tests no stored rows, so it is sound only where the new list accepts all that the
// old one did. For memories it turns a source_type of 'video' from a constraint failure into an
// accepted value, and leaves existing rows untouched.
struct WidenedCheck {
    // The script the edit belongs to, counted from 1 as in the array above, so 5 goes with
    // kScripts[4] and not kScripts[5]. The table must exist with the expected wording by then:
    // chunks first appears in script 3, so an edit to it could not carry version 1 or 2. A list
    // widened again later needs a new entry with a higher version, whose old text is the wording
    // this one leaves behind.
    int64_t version;
    // The table whose definition is edited, by its exact name and not as a prefix: chunks_fts and
    // chunks_tri are tables of their own, with definitions that hold no such list. For embeddings
    // it is the name after the rename in script 3, which also updates the name in the stored
    // definition. The indexes made there keep embeddings_v3 in their own names, so those names say
    // nothing about the table's.
    std::string_view table;
    // The text to find, which must match the stored definition character for character, as SQLite
    // keeps the column definitions as they were typed. A changed space or quote in script 1 or 3
    // would therefore break the match. It need not hold the whole list: the entry for memories
    // starts at 'audio' and leaves out 'document' and 'image'. The closing parenthesis ties it to
    // the end of the list, so once 'video' follows 'voice_note' the old text no longer occurs and
    // cannot be matched a second time.
    std::string_view from;
    // The text put in its place, which repeats the old values and adds the new ones before the
    // closing parenthesis: chunks gains 'sound' and 'meta', embeddings gains 'frame'. Dropping a
    // value here would leave stored rows that break their own table's CHECK and fail when that
    // column is next updated. The result has to be valid SQL with balanced parentheses, because
    // SQLite parses the stored definition whenever it loads the schema, and a broken one makes the
    // database unusable.
    std::string_view to;
};

// CHECK lists widened in place by editing the stored table definition, not by rebuilding it.
inline constexpr std::array<WidenedCheck, 3> kWidenedChecks = {{
    {5, "memories", "'audio', 'screenshot', 'voice_note')",
     "'audio', 'screenshot', 'voice_note', 'video')"},
    {5, "chunks", "'title', 'body', 'ocr', 'transcript', 'note')",
     "'title', 'body', 'ocr', 'transcript', 'note', 'sound', 'meta')"},
    {5, "embeddings", "part IN ('text', 'image')", "part IN ('text', 'image', 'frame')"},
}};

}  // namespace fennu::core::schema
