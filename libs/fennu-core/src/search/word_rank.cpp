/*
 * Ranks matches of the word index by bm25, using FTS5 auxiliary functions that write into C++
 * structs passed as bound pointers. totals runs first and collects the figures of the whole index
 * for one match expression; best_rows or best_rows_of_phrase then scores rows with them and
 * returns the best, best first. Because the totals cover the whole index, scores from separate
 * rowid ranges can be compared. Passage lengths read ahead for a range are kept on the connection
 * and reused by later calls for the same range.
 */
#include "word_rank.hpp"

#include "fennu/core/readers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

namespace fennu::core::word_rank {

namespace {

constexpr const char* kTotalsFunction = "fennu_word_totals";
constexpr const char* kRankFunction = "fennu_word_rank";
constexpr const char* kWalkFunction = "fennu_word_walk";
// sqlite3_value_pointer gives null unless the tag matches the one used in binding, so a Totals
// cannot be taken for a RangeState. The rank and walk functions share a tag because both take a
// RangeState.
constexpr const char* kTotalsPointer = "fennu_word_totals";
constexpr const char* kRankPointer = "fennu_word_rank";
constexpr uint32_t kNoLength = std::numeric_limits<uint32_t>::max();

// What one range's statement fills as the index hands it matching rows.
struct RangeState {
    // Borrowed from the caller; it has to outlive the statement that fills this state.
    const Totals* totals = nullptr;
    std::size_t keep = 0;
    std::vector<RankedRow> best;  // a max-heap: the worst kept row first
    // Scratch space with one slot per phrase, sized before the first row and overwritten for each
    // row, which saves an allocation per match.
    std::vector<double> freq;
    // Passage lengths by id - first, when read ahead; kNoLength where the table has none.
    std::span<const uint32_t> lengths;
    int64_t first = 0;
};

// An FTS5 varint (SQLite's): the first of a length record's per-column counts.
std::optional<uint64_t> first_varint(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    // Each byte gives seven bits and its high bit says that more follow; a ninth byte gives all
    // eight. 0x81 0x05 is (1 << 7) | 5 = 133. An empty or truncated record gives no value. Only
    // the first column's count is read, while score_row's fallback asks for the sum over all
    // columns; the two agree for an index of one column.
    for (std::size_t i = 0; i < bytes.size() && i < 9; ++i) {
        if (i == 8) return (value << 8) | bytes[i];
        value = (value << 7) | (bytes[i] & 0x7f);
        if ((bytes[i] & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// A connection's passage lengths of its last dense range, kept while the library is unchanged: a
// search typed letter by letter reads them once.
struct KeptLengths {
    int64_t version = -1;  // the connection's data_version when read
    int64_t first = 0;
    int64_t last = -1;
    std::vector<uint32_t> lengths;
};

constexpr const char* kKeptLengths = "fennu_word_lengths";

// Returns a vector owned by the connection's entry. It is overwritten by the next call for another
// range, so a caller must be done with it by then. The range has to satisfy first <= last, and it
// costs four bytes for each id, present or not.
Result<const std::vector<uint32_t>*> lengths_of(db::Connection& conn, int64_t first, int64_t last) {
    // SQLite changes data_version when another connection commits, not for changes made through
    // this one.
    auto version = conn.query_int64("PRAGMA data_version");
    if (!version) return fail(version.error());
    sqlite3* db = conn.raw();
    auto* kept = static_cast<KeptLengths*>(sqlite3_get_clientdata(db, kKeptLengths));
    if (kept != nullptr && kept->version == *version && kept->first == first && kept->last == last)
        return &kept->lengths;
    if (kept == nullptr) {
        kept = new KeptLengths;
        // SQLite takes ownership and runs the deleter when the connection closes.
        sqlite3_set_clientdata(db, kKeptLengths, kept,
                               [](void* p) { delete static_cast<KeptLengths*>(p); });
    }
    // Marks the entry stale before it is refilled, so lengths left by a failed read are not
    // returned by a later call. The real version and range are stored only after every row has
    // been read.
    kept->version = -1;
    auto sizes =
        conn.prepare_cached("SELECT id, sz FROM chunks_fts_docsize WHERE id BETWEEN ?1 AND ?2");
    if (!sizes) return fail(sizes.error());
    // One slot per id: with first 100 and last 104 there are five, and id 102 goes to index 2. Ids
    // without a row keep kNoLength.
    kept->lengths.assign(static_cast<std::size_t>(last - first + 1), kNoLength);
    sizes->bind(1, first).bind(2, last);
    auto read = sizes->each_row([&] {
        const auto length = first_varint(sizes->column_blob(1));
        // The bound keeps a real length from equalling the marker and makes the cast to 32 bits
        // exact. A record that fails it is left to score_row's fallback.
        if (length && *length < kNoLength)
            kept->lengths[static_cast<std::size_t>(sizes->column_int64(0) - first)] =
                static_cast<uint32_t>(*length);
    });
    if (!read) return fail(read.error());
    kept->version = *version;
    kept->first = first;
    kept->last = last;
    return &kept->lengths;
}

// xQueryPhrase calls this once per row that holds the phrase, so it counts rows, not occurrences.
int count_hit(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<int64_t*>(count);
    return SQLITE_OK;
}

// The index's bm25 totals, by the calls its own bm25 makes.
void totals_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                     sqlite3_value** args) {
    auto* out =
        n > 0 ? static_cast<Totals*>(sqlite3_value_pointer(args[0], kTotalsPointer)) : nullptr;
    if (out == nullptr) {
        sqlite3_result_error(ctx, "fennu_word_totals: no totals to fill", -1);
        return;
    }
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    // FTS5 calls the function on a matching row, so the index has at least one row to divide by.
    if (rc == SQLITE_OK) out->average_length = (double)tokens / (double)rows;
    const int phrases = api->xPhraseCount(fts);
    out->idf.assign(static_cast<std::size_t>(phrases), 0.0);
    out->hits.assign(static_cast<std::size_t>(phrases), 0);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        int64_t hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_hit);
        if (rc == SQLITE_OK) {
            // With 1000 rows and 10 hits this is log(990.5 / 10.5), about 4.55. With 600 hits the
            // quotient is below 1 and the log negative; the floor of 1e-6 keeps a phrase found in
            // over half the rows from lowering a score.
            double idf = log(((double)rows - (double)hits + 0.5) / ((double)hits + 0.5));
            if (idf <= 0.0) idf = 1e-6;
            out->idf[static_cast<std::size_t>(i)] = idf;
            out->hits[static_cast<std::size_t>(i)] = hits;
        }
    }
    // The error makes the statement's step fail, so totals does not hand out a partly filled
    // struct.
    if (rc != SQLITE_OK) sqlite3_result_error_code(ctx, rc);
}

// Scores the row `fts` stands on into the state's best rows.
int score_row(const Fts5ExtensionApi* api, Fts5Context* fts, RangeState& state) {
    const Totals& totals = *state.totals;
    const std::size_t phrases = totals.idf.size();
    // Each phrase's instances in the row, as the index's bm25 counts them through its instance
    // list, read from the phrase's own positions: the list would be built, merged, for each row.
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < phrases; ++i) {
        double freq = 0.0;
        Fts5PhraseIter iter;
        int column = 0, offset = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(i), &iter, &column, &offset);
        if (rc != SQLITE_OK) return rc;
        // The column turns negative after the last instance. A phrase missing from the row, as an
        // OR query allows, starts negative, counts 0 and adds nothing to the score.
        for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) freq += 1.0;
        state.freq[i] = freq;
    }
    const int64_t id = api->xRowid(fts);
    double D = 0.0;
    // The difference is used only once id >= first is known. Ids outside the span, ids marked
    // kNoLength and an empty span all take the length from the index instead.
    const uint64_t at = static_cast<uint64_t>(id - state.first);
    if (id >= state.first && at < state.lengths.size() && state.lengths[at] != kNoLength) {
        D = (double)state.lengths[at];
    } else {
        int tokens = 0;
        rc = api->xColumnSize(fts, -1, &tokens);
        if (rc != SQLITE_OK) return rc;
        D = (double)tokens;
    }
    // The index's bm25, written as it writes it: the same operations in the same order give the
    // same doubles.
    const double k1 = 1.2;
    const double b = 0.75;
    double score = 0.0;
    // With f = 1 and a row of average length the factor is 2.2 / 2.2, so the phrase adds exactly
    // its idf. At twice the average length it is 2.2 / 3.1, about 0.71; at average length with f =
    // 3 it is 6.6 / 4.2, about 1.57.
    for (std::size_t i = 0; i < phrases; ++i) {
        const double f = state.freq[i];
        score +=
            totals.idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / totals.average_length)));
    }
    // Negated as in FTS5's own bm25, so a smaller value is a better match.
    const RankedRow row{-1.0 * score, id};
    auto& best = state.best;
    // The heap never holds more than `keep` rows. With keep = 2 and scores -5 and -3, a row of -4
    // beats the front, -3, and replaces it. A keep of 0 stores nothing, and the second test avoids
    // reading the front of an empty heap.
    if (best.size() < state.keep) {
        best.push_back(row);
        std::push_heap(best.begin(), best.end());
    } else if (state.keep > 0 && row < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = row;
        std::push_heap(best.begin(), best.end());
    }
    return SQLITE_OK;
}

RangeState* state_of(sqlite3_context* ctx, int n, sqlite3_value** args) {
    auto* state =
        n > 0 ? static_cast<RangeState*>(sqlite3_value_pointer(args[0], kRankPointer)) : nullptr;
    if (state == nullptr || state->totals == nullptr)
        sqlite3_result_error(ctx, "fennu_word_rank: no range to fill", -1);
    return state;
}

// The SQL result is null on success, because the score has already gone into the state.
void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                   sqlite3_value** args) {
    RangeState* state = state_of(ctx, n, args);
    if (state == nullptr) return;
    if (const int rc = score_row(api, fts, *state); rc != SQLITE_OK)
        sqlite3_result_error_code(ctx, rc);
    else
        sqlite3_result_null(ctx);
}

// xQueryPhrase passes a context of its own, standing on the current hit, with the walked phrase as
// its only phrase. score_row can therefore read it as phrase 0. A result other than SQLITE_OK ends
// the walk.
int walk_hit(const Fts5ExtensionApi* api, Fts5Context* fts, void* state) {
    return score_row(api, fts, *static_cast<RangeState*>(state));
}

// Called on the first match of a one-phrase query: the index walks the phrase's passages and
// scores each here, without a statement step per passage.
void walk_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
                   sqlite3_value** args) {
    RangeState* state = state_of(ctx, n, args);
    if (state == nullptr) return;
    // The walk visits the rows of one phrase, and its context has no other phrase for score_row to
    // count.
    if (api->xPhraseCount(fts) != 1) {
        sqlite3_result_error(ctx, "fennu_word_walk: more than one phrase", -1);
        return;
    }
    if (const int rc = api->xQueryPhrase(fts, 0, state, walk_hit); rc != SQLITE_OK)
        sqlite3_result_error_code(ctx, rc);
    else
        sqlite3_result_null(ctx);
}

// The functions live as long as the connection; registered once per connection.
Result<void> ensure_functions(db::Connection& conn) {
    sqlite3* db = conn.raw();
    // Only the address matters: found under the key, it says that this connection has its
    // functions. It is stored after all three registrations succeed, so a failed attempt is
    // repeated on the next call.
    static char marker;
    if (sqlite3_get_clientdata(db, kRankFunction) == &marker) return {};
    auto stmt = conn.prepare("SELECT fts5(?1)");
    if (!stmt) return fail(stmt.error());
    fts5_api* fts = nullptr;
    // FTS5 hands out its API by writing through a pointer bound with this tag while the statement
    // steps.
    sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (fts == nullptr || fts->iVersion < 2)
        return fail(DbError{SQLITE_ERROR, "the word index offers no functions"});
    int rc = fts->xCreateFunction(fts, kTotalsFunction, nullptr, totals_function, nullptr);
    if (rc == SQLITE_OK)
        rc = fts->xCreateFunction(fts, kRankFunction, nullptr, rank_function, nullptr);
    if (rc == SQLITE_OK)
        rc = fts->xCreateFunction(fts, kWalkFunction, nullptr, walk_function, nullptr);
    if (rc != SQLITE_OK) return fail(DbError{rc, "the word index refused a function"});
    sqlite3_set_clientdata(db, kRankFunction, &marker, nullptr);
    return {};
}

}  // namespace

// Gives no value when nothing matches, since the function runs only on a matching row. One row is
// enough, because the function computes the figures for the whole index in a single call.
Result<std::optional<Totals>> totals(db::Connection& conn, std::string_view match) {
    if (auto r = ensure_functions(conn); !r) return fail(r.error());
    auto stmt = conn.prepare_cached(
        "SELECT fennu_word_totals(chunks_fts, ?2) FROM chunks_fts WHERE chunks_fts MATCH ?1 "
        "LIMIT 1");
    if (!stmt) return fail(stmt.error());
    Totals out;
    stmt->bind(1, match);
    // Bound anew on each call: the statement is cached, but the address is that of a local.
    sqlite3_bind_pointer(stmt->raw(), 2, &out, kTotalsPointer, nullptr);
    auto row = stmt->step();
    stmt->reset();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Totals>{};
    return std::optional<Totals>{std::move(out)};
}

// `totals` has to come from the same match expression, because its idf values are looked up by
// phrase number. `filter` is SQL text that continues the WHERE clause, so it has to begin with an
// operator such as AND; it may refer to the chunks table as `c`.
Result<std::vector<RankedRow>> best_rows(db::Connection& conn, std::string_view match,
                                         const std::string& filter, const Totals& totals,
                                         int64_t first, int64_t last, std::size_t count,
                                         bool dense) {
    if (auto r = ensure_functions(conn); !r) return fail(r.error());
    // The lengths and the matches from one snapshot.
    std::optional<ReadSnapshot> snapshot;
    // An open transaction already provides the single snapshot. One begun here is held in the
    // function's scope, so it outlasts both reads.
    if (dense && !conn.in_transaction()) {
        auto begun = ReadSnapshot::begin(conn);
        if (!begun) return fail(begun.error());
        snapshot.emplace(std::move(*begun));
    }
    RangeState state;
    state.totals = &totals;
    state.keep = count;
    state.freq.assign(totals.idf.size(), 0.0);
    state.first = first;
    if (dense) {
        auto lengths = lengths_of(conn, first, last);
        if (!lengths) return fail(lengths.error());
        // Only a view; the connection's entry keeps the lengths.
        state.lengths = **lengths;
    }
    const std::string sql =
        filter.empty()
            ? std::string(
                  "SELECT fennu_word_rank(chunks_fts, ?4) FROM chunks_fts WHERE "
                  "chunks_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3")
            : "SELECT fennu_word_rank(chunks_fts, ?4) FROM chunks_fts JOIN chunks c ON c.id = "
              "chunks_fts.rowid WHERE chunks_fts MATCH ?1 AND chunks_fts.rowid BETWEEN ?2 AND ?3" +
                  filter;
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, match).bind(2, first).bind(3, last);
    sqlite3_bind_pointer(stmt->raw(), 4, &state, kRankPointer, nullptr);
    // The rank function fills `state` as the rows go by.
    if (auto r = stmt->each_row([] {}); !r) return fail(r.error());
    // Turns the heap into ascending order, which puts the smallest and so best score first.
    std::sort_heap(state.best.begin(), state.best.end());
    return std::move(state.best);
}

// Scores every passage that holds the phrase, in or out of first to last. The range only says
// which lengths are read ahead; a hit outside it has its length asked of the index.
Result<std::vector<RankedRow>> best_rows_of_phrase(db::Connection& conn, std::string_view match,
                                                   const Totals& totals, int64_t first,
                                                   int64_t last, std::size_t count) {
    if (auto r = ensure_functions(conn); !r) return fail(r.error());
    if (totals.idf.size() != 1) return fail(DbError{SQLITE_MISUSE, "more than one phrase"});
    RangeState state;
    state.totals = &totals;
    state.keep = count;
    state.freq.assign(1, 0.0);
    state.first = first;
    auto lengths = lengths_of(conn, first, last);
    if (!lengths) return fail(lengths.error());
    state.lengths = **lengths;
    // The whole walk happens inside the function call for the first match. Without LIMIT 1 it
    // would run again for each further match and enter the same passages repeatedly. If nothing
    // matches, the function is not called and the result is empty.
    auto stmt = conn.prepare_cached(
        "SELECT fennu_word_walk(chunks_fts, ?2) FROM chunks_fts WHERE chunks_fts MATCH ?1 LIMIT 1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, match);
    sqlite3_bind_pointer(stmt->raw(), 2, &state, kRankPointer, nullptr);
    auto row = stmt->step();
    stmt->reset();
    if (!row) return fail(row.error());
    std::sort_heap(state.best.begin(), state.best.end());
    return std::move(state.best);
}

}  // namespace fennu::core::word_rank
