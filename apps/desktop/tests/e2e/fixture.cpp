// Makes the library an end-to-end test starts from, through the library's own opening and import:
//   fennu-e2e-fixture <library folder> [--recovery-key] [--forget-key] <file>...
// The master key goes to the session's key store, where the application looks for it. Prints
// one imported memory id a line; with --recovery-key, then the recovery key it saved for the
// library. --forget-key empties the key store afterwards, as on a new computer.
#include <cstdio>
#include <variant>

#include "fennu/base/clock.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/recovery_file.hpp"
#include "fennu/platform/secret_key_store.hpp"

namespace {

// The fixtures are plain text, which needs no extraction helper.
struct NoExtractor final : fennu::core::DocumentExtractor {
    std::expected<std::string, fennu::core::DocumentError> extract_document_text(
        fennu::platform::DocumentKind, std::span<const uint8_t>) const override {
        return std::string();
    }
    std::optional<fennu::core::PhotoInfo> read_photo_info(std::span<const uint8_t>) const override {
        return std::nullopt;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "usage: fennu-e2e-fixture <library folder> [--recovery-key] [--forget-key] "
            "<file>...\n",
            stderr);
        return 2;
    }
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
    auto keys = fennu::platform::make_key_store();
    auto library = fennu::core::open_library(argv[1], *keys);
    if (!library) {
        std::fprintf(stderr, "open: %s\n", library.error().message().c_str());
        return 1;
    }
    for (int i = first_file; i < argc; ++i) {
        auto read = fennu::core::read_document(argv[i], NoExtractor{});
        if (!read || !std::holds_alternative<fennu::core::ImportedDocument>(*read)) {
            std::fprintf(stderr, "could not read %s\n", argv[i]);
            return 1;
        }
        auto stored = fennu::core::store_document(
            *library, std::move(std::get<fennu::core::ImportedDocument>(*read)));
        if (!stored) {
            std::fprintf(stderr, "store: %s\n", stored.error().message().c_str());
            return 1;
        }
        std::printf("%s\n", stored->memory_id.c_str());
    }
    if (recovery_key) {
        auto key = fennu::core::new_recovery_key();
        if (!key) return 1;
        auto sealed = fennu::core::seal_recovery_file(library->master_key(),
                                                      fennu::core::RecoverySecret::key(key->view()),
                                                      fennu::base::system_clock().now_ms());
        if (!sealed || !fennu::core::replace_recovery_file(argv[1], *sealed)) {
            std::fputs("could not save the recovery file\n", stderr);
            return 1;
        }
        std::printf("%.*s\n", static_cast<int>(key->size()),
                    reinterpret_cast<const char*>(key->data()));
    }
    if (forget_key && !keys->remove(fennu::base::kMasterKeyAccount)) {
        std::fputs("could not empty the key store\n", stderr);
        return 1;
    }
    return 0;
}
