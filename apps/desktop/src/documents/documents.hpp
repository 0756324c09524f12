#pragma once
// Documents made from a finished answer or the open chat: the material they are made from, the
// one current job and its record, and the writer thread that drafts the document with the answer
// model and saves it as DOCX, PPTX or PDF. Files are written beside the chosen path under a
// temporary name and renamed over it only once whole, so a failed or cancelled job leaves any
// existing file as it was.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/native_ui.hpp"
#include "bridge/command_args.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/docs/doc_kind.hpp"
#include "fennu/inference/answer_model.hpp"
#include "fennu/platform/file_access.hpp"

namespace fennu::desktop::chat {
class ChatService;
}

namespace fennu::desktop::documents {

using Json = nlohmann::ordered_json;
using docs::DocFormat;
using docs::DocKind;
using docs::DocKindTag;
using docs::DocPhase;
using inference::chat::CancelFlag;

inline constexpr std::string_view kDocsTarget = "fennu_desktop_lib::made_docs";
inline constexpr std::size_t kMaxDocSources = 8;
// The prompt must count fewer tokens than this.
inline constexpr uint64_t kDocPromptBudget = 6761;
inline constexpr std::size_t kSourceTextChars = 900;
inline constexpr std::size_t kAnswerTextChars = 1500;
inline constexpr std::size_t kFileStemChars = 80;

extern const std::string_view kDocumentInstructions;

// One turn of the material; its texts are wiped when released.
struct DocTurn {
    std::string question;
    std::string answer;
    // The memory of marker [n] is at n - 1.
    std::vector<std::string> memory_ids;

    DocTurn() = default;
    DocTurn(DocTurn&&) noexcept = default;
    DocTurn& operator=(DocTurn&&) noexcept = default;
    ~DocTurn();
};

struct DocSource {
    std::string memory_id;
    std::string title;
    std::string text;

    DocSource() = default;
    DocSource(DocSource&&) noexcept = default;
    DocSource& operator=(DocSource&&) noexcept = default;
    ~DocSource();
};

// The private copy a document is made from: turns oldest first, at most 8 sources.
struct DocMaterial {
    std::vector<DocTurn> turns;
    std::vector<DocSource> sources;
};

// "{first n characters}…" when longer than n characters.
std::string truncate_chars(std::string_view text, std::size_t n);
// The first turn's question, trimmed, without trailing "?", cut to 80 characters.
std::string document_file_stem(std::span<const DocTurn> turns);
// The answer's markers in the document's numbering over the first `kept` sources.
std::string renumber_citations(std::string_view answer, std::span<const std::string> memory_ids,
                               std::span<const DocSource> kept);

// The system text of a document prompt and the most tokens it may write.
std::string document_system_text(DocKind kind);
uint64_t document_max_tokens(DocKind kind);
// The user message from turn `start` on over the first `sources` sources.
std::string document_user_text(const DocMaterial& material, DocKind kind, std::size_t start,
                               std::size_t sources);

// The printed page's paper and margins, in points.
struct PaperLayout {
    double width = 0;
    double height = 0;
    double margin_top_bottom = 0;
    double margin_left_right = 0;
    bool operator==(const PaperLayout&) const = default;
};
PaperLayout paper_layout(DocKind kind);

// Prints the self-contained HTML page to a PDF file at `target`; the error's text on failure.
using PrintToPdf = std::function<std::expected<void, std::string>(
    std::string_view html, const PaperLayout& layout, const std::filesystem::path& target)>;

// What document jobs reach outside themselves; tests give fakes.
struct DocumentSeams {
    // The save dialog with one filter; none shown when empty (reads as dismissed).
    std::function<app::SaveChoice(std::string_view suggested_name, std::string_view filter_name,
                                  std::string_view extension)>
        choose_save_path;
    // Bookmarks, opening and revealing the saved file.
    std::shared_ptr<platform::FileAccess> files;
    // Printing to PDF; PDF jobs fail while there is none.
    PrintToPdf print_to_pdf;
    // Starts the writer thread, which the application joins at quit.
    std::function<void(std::string name, std::function<void()> work)> start_thread;
    // Tests: runs after the file is written and before it takes its final name.
    std::function<void()> before_rename;
    // The saved file is written through it; tests give one that fails.
    base::Env* env = &base::Env::real();
};

// The record of a job.
struct DocRecord {
    std::string name;
    std::optional<std::filesystem::path> saved_path;
    std::optional<platform::Bookmark> bookmark;
    // A write in place that failed part-way: where the whole document is kept.
    std::optional<std::filesystem::path> kept_copy;
    CancelFlag cancel_flag = inference::chat::new_cancel_flag();
    uint64_t id = 0;
    std::optional<DocKind> kind;
    std::optional<DocPhase> phase;
};

struct FinishedFile {
    std::filesystem::path path;
    std::optional<platform::Bookmark> bookmark;
};

class MadeDocs {
  public:
    void set_phase(uint64_t id, DocPhase phase);
    // The file as saved; its name is the one shown, which may be a variant of the chosen one.
    void set_saved_file(uint64_t id, std::filesystem::path path,
                        std::optional<platform::Bookmark> bookmark);
    void set_kept_copy(uint64_t id, std::filesystem::path copy);
    std::optional<FinishedFile> finished_file(uint64_t id);

    // The current (latest started) job's record, and the outcomes of a few finished ones before
    // it: a conversation left while its document was written may come back after another one.
    struct Records {
        DocRecord current;
        std::deque<DocRecord> earlier;  // oldest first
        DocRecord* find(uint64_t id);
    };
    static constexpr std::size_t kKeptOutcomes = 4;
    base::PoisonableMutex<Records> record;
    std::atomic<uint64_t> job_counter{0};
};

class DocumentService : public std::enable_shared_from_this<DocumentService> {
  public:
    DocumentService(std::shared_ptr<chat::ChatService> chats,
                    std::shared_ptr<inference::AnswerModel> model, DocumentSeams seams);

    Json offers(std::optional<uint64_t> chat, std::optional<uint64_t> answer);
    Json make(const bridge::args::MakeDocument& args);
    Json state(uint64_t id);
    void cancel();
    bool open(uint64_t id);
    bool show(uint64_t id);

    std::optional<DocMaterial> gather(std::optional<uint64_t> chat, std::optional<uint64_t> answer);
    MadeDocs& made() { return made_; }

  private:
    struct Job;
    Json start_job(DocKind kind, DocFormat format, std::optional<uint64_t> chat,
                   std::optional<uint64_t> answer, const bridge::DocLabels& labels);
    void write_document(Job job);

    std::shared_ptr<chat::ChatService> chats_;
    std::shared_ptr<inference::AnswerModel> model_;
    DocumentSeams seams_;
    MadeDocs made_;
};

// What the writer thread gets.
struct DocumentService::Job {
    uint64_t id = 0;
    DocKind kind;  // count clamped
    DocFormat format = DocFormat::Office;
    DocMaterial material;
    std::string sources_label;
    std::filesystem::path path;
    // A file was at the path when it was chosen, so the user agreed to replace it; otherwise a
    // file that appears there while the document is written is kept and the document takes the
    // first free variant of the name.
    bool replaces_existing = false;
    CancelFlag cancel;
};

}  // namespace fennu::desktop::documents
