// Writes the fixture documents (brief.docx, slides.pptx) into the folder given, for the checks with
// outside readers (python-docx, LibreOffice).

#include <cstdio>
#include <fstream>
#include <string>

#include "fennu/docs/docx.hpp"
#include "fennu/docs/pptx.hpp"
#include "fixtures.hpp"

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Truncating matters when the folder already holds a longer file from an earlier run, whose
    // tail would otherwise stay behind the new bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

// Exits with 2 for a wrong argument count and 1 when a document cannot be written or saved. The
// folder must exist, since opening a stream does not create it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    using namespace fennu::docs;
    const std::string dir = argv[1];
    // Both packages are built in memory before either is saved, so a failed build leaves the
    // folder untouched.
    auto docx = write_docx(testing::brief_fixture(), testing::kSourcesHeading);
    auto pptx = write_pptx(testing::slides_fixture(), testing::kSourcesHeading);
    if (!docx || !pptx) {
        std::fprintf(stderr, "could not write the fixtures\n");
        return 1;
    }
    if (!save(dir + "/brief.docx", *docx) || !save(dir + "/slides.pptx", *pptx)) {
        std::fprintf(stderr, "could not save the fixtures\n");
        return 1;
    }
    return 0;
}
