// Nothing lost, nothing leaked: a file import killed outright at random moments leaves a library
// that opens, whose committed files read back byte-equal and whose other files come in on the next
// pass; and the words of imported documents are found nowhere on disk but in the originals.
//
// Under CI the kill runs 5 rounds over 150 files; FENNU_FULL_DURABILITY=1 runs 20 rounds over
// 1,000 files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "fennu/base/key_store.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/stored_file.hpp"
#include "import/import_file.hpp"
#include "import/import_fixture.hpp"

namespace fennu::desktop::import {
namespace {

namespace fs = std::filesystem;
using testing::ImportFixture;

bool full_run() {
    const char* v = std::getenv("FENNU_FULL_DURABILITY");
    return v && std::string_view(v) == "1";
}

class DurabilityTest : public ::testing::Test, public ImportFixture {
  protected:
    // Each file's text is its own, so no two are one memory.
    std::vector<std::string> make_files(int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back(write("picked/note-" + std::to_string(i) + ".txt",
                                  "note " + std::to_string(i) + " of the harbour log\n" +
                                      std::string(i % 97, 'x'))
                                .string());
        return paths;
    }

    // Opens the library of `folder` (made on first use) with the one key this test keeps.
    void open(const fs::path& folder) {
        auto library = core::open_library(folder, keys);
        ASSERT_TRUE(library) << library.error().debug();
        app.state = std::make_unique<app::AppState>(std::move(*library), std::nullopt, folder);
    }

    base::MemoryKeyStore keys;

    // path -> whether its memory reads back exactly as the file; a file with two memories fails.
    std::map<std::string, bool> stored_files() {
        std::map<std::string, bool> out;
        auto access = app.state->lock_library();
        core::Library& library = ***access;
        auto rows = library.conn().prepare("SELECT id, source_bookmark FROM memories");
        std::vector<std::pair<std::string, std::string>> memories;
        while (rows->step().value()) {
            const auto bookmark = rows->column_blob(1);
            memories.emplace_back(rows->column_text(0),
                                  std::string(bookmark.begin(), bookmark.end()));
        }
        for (const auto& [id, path] : memories) {
            auto file = core::open_memory_original(library, id);
            bool same = false;
            if (file && *file) {
                auto bytes = std::move(**file).read_all();
                std::ifstream in(path, std::ios::binary);
                const std::string original{std::istreambuf_iterator<char>(in), {}};
                same = bytes && bytes->view() == original;
            }
            EXPECT_FALSE(out.contains(path)) << path;
            out[path] = same;
        }
        return out;
    }
};

TEST_F(DurabilityTest, AnImportKilledAtRandomLosesNothingAndFinishesOnTheNextPass) {
    const int file_count = full_run() ? 1000 : 150;
    const int rounds = full_run() ? 20 : 5;
    const auto paths = make_files(file_count);
    const fs::path library_folder = dir / "durable";
    std::mt19937 random(std::random_device{}());
    int stopped_midway = 0;

    for (int round = 0; round < rounds; ++round) {
        // A new library each round, made here; the child opens it again and imports into it.
        app.state.reset();
        fs::remove_all(library_folder);
        open(library_folder);
        app.state.reset();

        int ticks[2];
        ASSERT_EQ(::pipe(ticks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ticks[0]);
            open(library_folder);
            // One byte per file as it is about to be stored.
            files->on_bookmark = [fd = ticks[1]](std::string_view) { (void)!::write(fd, "x", 1); };
            pickers->files = paths;
            (void)import_picked_files(*app.state, seams);
            ::_exit(0);
        }
        ::close(ticks[1]);
        // Killed once a random number of files were under way, a random moment later.
        const int target = std::uniform_int_distribution<int>(0, file_count - 1)(random);
        char buffer[64];
        int seen = 0;
        while (seen < target) {
            const ssize_t n = ::read(ticks[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen += static_cast<int>(n);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ticks[0]);
        if (WIFSIGNALED(status)) ++stopped_midway;

        // The library opens, and what it holds reads back as the files did.
        open(library_folder);
        const auto kept = stored_files();
        for (const auto& [path, same] : kept) EXPECT_TRUE(same) << "round " << round << " " << path;

        // The next pass brings in the rest.
        files->on_bookmark = {};
        pickers->files = paths;
        const ImportSummary next = import_picked_files(*app.state, seams);
        EXPECT_EQ(next.created, static_cast<uint32_t>(file_count) - kept.size())
            << "round " << round;
        EXPECT_EQ(next.duplicates, kept.size()) << "round " << round;
        EXPECT_EQ(next.failed + next.skipped, 0u) << "round " << round;
        const auto all = stored_files();
        EXPECT_EQ(all.size(), static_cast<std::size_t>(file_count)) << "round " << round;
        for (const auto& [path, same] : all) EXPECT_TRUE(same) << "round " << round << " " << path;
    }
    EXPECT_GT(stopped_midway, 0);
}

// Bytes of `word` anywhere in a file below `root`, other than the files in `originals`.
std::vector<std::string> files_holding(const fs::path& root, const fs::path& originals,
                                       std::string_view word) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        const fs::path path = it->path();
        if (path.string().starts_with(originals.string())) continue;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(word) != std::string::npos) found.push_back(path.string());
    }
    return found;
}

std::string pdf_with(const std::string& text) {
    const std::string stream = "BT /F1 18 Tf 20 60 Td (" + text + ") Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << "
        "/Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        std::string n = std::to_string(o);
        out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

TEST_F(DurabilityTest, TheWordsOfImportedDocumentsStayInTheOriginals) {
    constexpr std::string_view kMarker = "quokkamarmalade";
    const std::string word(kMarker);
    pickers->files = {
        write("picked/note.txt", "a note about " + word + " at the harbour\n").string(),
        write("picked/page.html", "<html><body><p>the " + word + " page</p></body></html>")
            .string(),
        write("picked/report.pdf", pdf_with("a report on " + word)).string(),
    };
    const ImportSummary summary = import_picked_files(*app.state, seams);
    EXPECT_EQ(summary.created, 3u);
    // The words were read: word search finds each document.
    EXPECT_EQ(
        count("SELECT count(DISTINCT memory_id) FROM chunks WHERE text LIKE '%" + word + "%'"), 3);
    // Searchable, yet on disk nowhere outside the originals: data, logs, work and temporary files.
    app.state.reset();
    EXPECT_EQ(files_holding(dir.path(), root() / "picked", kMarker), std::vector<std::string>{});
}

}  // namespace
}  // namespace fennu::desktop::import
