// fennu-e2e-fixture <library folder> <file>...: imports each file into the library through the
// library's own import functions (the key comes from the session's key store, as the
// application's does), then prints one line per file: its memory id.
//
// A .wav file becomes a voice note; other media a recording; everything else a document.

#include <cstdio>
#include <filesystem>
#include <string>

#include "fennu/core/document_import.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/media_import.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/platform/secret_key_store.hpp"

namespace {

using namespace fennu;

int fail(const std::string& what) {
    std::fprintf(stderr, "fennu-e2e-fixture: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: fennu-e2e-fixture <library folder> <file>...");
    auto keys = platform::make_key_store();
    auto library = core::open_library(argv[1], *keys);
    if (!library) return fail("open library: " + library.error().message());
    auto documents = extract::document_extractor();
    auto prober = extract::media_prober();
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path = std::filesystem::absolute(argv[i]);
        std::string id;
        if (core::media_kind_for_path(path) != core::MediaKind::Neither) {
            auto read = core::read_media(path, *prober);
            if (!read) return fail(path.string() + ": " + read.error().message());
            auto* media = std::get_if<core::ImportedMedia>(&*read);
            if (!media) return fail(path.string() + ": not imported");
            media->voice_note = path.extension() == ".wav";
            auto stored = core::store_recording(*library, std::move(*media), std::nullopt);
            if (!stored) return fail(path.string() + ": " + stored.error().message());
            auto* outcome = std::get_if<core::StoreOutcome>(&*stored);
            if (!outcome) return fail(path.string() + ": not stored");
            id = outcome->memory_id;
        } else {
            auto read = core::read_document(path, *documents);
            if (!read) return fail(path.string() + ": " + read.error().message());
            auto* document = std::get_if<core::ImportedDocument>(&*read);
            if (!document) return fail(path.string() + ": not imported");
            auto stored = core::store_document(*library, std::move(*document));
            if (!stored) return fail(path.string() + ": " + stored.error().message());
            id = stored->memory_id;
        }
        std::printf("%s\n", id.c_str());
    }
    return 0;
}
