/*
 * Turns the bytes of a PNG into a stored memory with its original asset and up to two text chunks.
 * The bytes are hashed first, and a memory that already has the hash is handed back before
 * anything is written. Otherwise the title and application are cleaned, and the memory, asset and
 * chunks are written under one transaction. The asset's file is outside the database, so it is
 * held by its own handle until the commit has succeeded.
 */
#include "fennu/core/screenshot_import.hpp"

#include "fennu/base/sha256.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/asset_store.hpp"
#include "ingest/chunking.hpp"
#include "store/transaction.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

// Trims first, so leading white space does not use up the character limit, and steps with
// utf8::next so the cut does not split a multi-byte character. Missing and blank text both give
// nullopt, so a caller never gets an empty string.
std::optional<std::string> clean_screenshot_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = utf8::trim(*text);
    std::size_t end = 0;
    for (std::size_t n = 0; n < kScreenshotTextChars && end < trimmed.size(); ++n)
        utf8::next(trimmed, end);
    // Cutting may leave white space at the new end.
    const std::string_view cut = utf8::trim(trimmed.substr(0, end));
    if (cut.empty()) return std::nullopt;
    return std::string(cut);
}

Result<StoreOutcome> store_screenshot(Library& library, std::span<const uint8_t> png,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& application,
                                      base::RandomSource& random, const base::Clock& clock) {
    const std::string hash = base::sha256_hex(png);
    auto existing = find_memory_by_hash(library, hash);
    if (!existing) return fail(existing.error());
    // The title and application of this call are not used here: the memory found keeps what it
    // has.
    if (*existing) return StoreOutcome::duplicate(std::move(**existing));

    const std::optional<std::string> app = clean_screenshot_text(application);
    std::optional<std::string> name = clean_screenshot_text(title);
    // With no title and the application "Editor", both become "Editor"; the comparison before the
    // "meta" chunk then keeps the word from being stored twice.
    if (!name) name = app;

    auto tx = Transaction::begin(library.conn());
    if (!tx) return fail(tx.error());
    NewMemory memory;
    memory.source_type = SourceType::Screenshot;
    memory.title = name;
    memory.application = app;
    memory.mime_type = "image/png";
    memory.content_hash = hash;
    memory.byte_size = static_cast<int64_t>(png.size());
    auto id = create_memory(library, memory, random, clock);
    if (!id) return fail(id.error());
    // Dropped on any failure below, which removes the file just written.
    auto original = store_asset(library, *id, AssetRole::Original, png, random);
    if (!original) return fail(original.error());
    if (name) {
        if (auto r = insert_chunk(library, *id, "title", 0, *name); !r) return fail(r.error());
    }
    if (app && app != name) {
        if (auto r = insert_chunk(library, *id, "meta", 0, *app); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    // This must follow the commit: a file kept earlier would stay behind without its row if the
    // commit failed.
    original->keep();
    return StoreOutcome::created(std::move(*id));
}

}  // namespace fennu::core
