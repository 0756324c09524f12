// Build step: refuses an approved model list that the application would refuse, and otherwise
// writes it as a C++ string for approved_manifest.cpp.
//
//   fennu-check-manifest <approved-models.json> <out.inc>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fennu/models/manifest.hpp"

namespace fennu::models {
// Only the checks are linked here; the compiled-in list is what this tool makes.
std::string_view approved_manifest_text() {
    return {};
}
}  // namespace fennu::models

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fennu-check-manifest <list.json> <out.inc>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (auto parsed = fennu::models::parse_approved_manifest(text); !parsed) {
        std::fprintf(stderr, "%s: the approved model list is refused: %s\n", argv[1],
                     parsed.error().message().c_str());
        return 1;
    }
    constexpr std::string_view kEnd = ")fennu_list\"";
    if (text.find(kEnd) != std::string::npos) {
        std::fprintf(stderr, "%s: holds the text that ends the embedded string\n", argv[1]);
        return 1;
    }
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << "constexpr std::string_view kApprovedManifest = R\"fennu_list(" << text << kEnd
            << ";\n";
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot write\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
