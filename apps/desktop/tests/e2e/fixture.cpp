// Makes the library an end-to-end test starts from, through the library's own opening and import:
//   fennu-e2e-fixture <library folder> [--recovery-key] [--forget-key] <file>...
// The master key goes to the session's key store, where the application looks for it. Prints
// one imported memory id a line; with --recovery-key, then the recovery key it saved for the
// library. --forget-key empties the key store afterwards, as on a new computer.
//
// A .wav file becomes a voice note; other media a recording; everything else a document.

#include <cstdio>
#include <filesystem>
#include <string>

#include "fennu/base/clock.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/media_import.hpp"
#include "fennu/core/recovery_file.hpp"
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
    if (argc < 2)
        return fail(
            "usage: fennu-e2e-fixture <library folder> [--recovery-key] [--forget-key] "
            "<file>...");
    bool recovery_key = false;
    bool forget_key = false;
    int first_file = 2;
    for (; first_file < argc; ++first_file) {
        const std::string_view arg = argv[first_file];
        if (arg == "--recovery-key")
            recovery_key = true;
        else if (arg == "--forget-key")
            forget_key = true;
        else
            break;
    }
    auto keys = platform::make_key_store();
    auto library = core::open_library(argv[1], *keys);
    if (!library) return fail("open library: " + library.error().message());
    auto documents = extract::document_extractor();
    auto prober = extract::media_prober();
    for (int i = first_file; i < argc; ++i) {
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
    if (recovery_key) {
        auto key = core::new_recovery_key();
        if (!key) return fail("could not make a recovery key");
        auto sealed =
            core::seal_recovery_file(library->master_key(), core::RecoverySecret::key(key->view()),
                                     base::system_clock().now_ms());
        if (!sealed || !core::replace_recovery_file(argv[1], *sealed))
            return fail("could not save the recovery file");
        std::printf("%.*s\n", static_cast<int>(key->size()),
                    reinterpret_cast<const char*>(key->data()));
    }
    if (forget_key && !keys->remove(base::kMasterKeyAccount))
        return fail("could not empty the key store");
    return 0;
}
