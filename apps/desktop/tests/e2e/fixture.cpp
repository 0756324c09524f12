// Makes the library an end-to-end test starts from, through the library's own opening and import:
//   fennu-e2e-fixture <library folder> <file>...
// The master key goes to the session's key store, where the application looks for it. Prints
// one imported memory id a line.
#include <cstdio>
#include <variant>

#include "fennu/core/document_import.hpp"
#include "fennu/core/library.hpp"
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
        std::fputs("usage: fennu-e2e-fixture <library folder> <file>...\n", stderr);
        return 2;
    }
    auto keys = fennu::platform::make_key_store();
    auto library = fennu::core::open_library(argv[1], *keys);
    if (!library) {
        std::fprintf(stderr, "open: %s\n", library.error().message().c_str());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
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
    return 0;
}
