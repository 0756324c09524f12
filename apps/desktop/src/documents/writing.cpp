// The writer thread: the prompt fitted to the model's budget, the streamed draft, the file in the
// chosen format put at the chosen place once whole, and the job's phase.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "documents/documents.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/user_file.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/docs/docx.hpp"
#include "fennu/docs/pptx.hpp"
#include "fennu/docs/print_page.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::documents {

namespace {

using inference::chat::StreamOutcome;

// Carries the model's outcome from the locked part of write_document to the part that saves the
// file. It starts as Failed, so an outcome nobody set is not taken for a draft.
struct Drafted {
    enum class Kind { Draft, Cancelled, NoServer, Failed } kind = Kind::Failed;
    std::string text;  // the draft, or the failure
};

// The error kind in words, without the path: "permission denied".
std::string error_words(const base::IoError& error) {
    if (error.kind != base::IoKind::Os || error.os_error == 0) return error.message;
    std::string words = base::os_error_text(error.os_error);
    // Only ASCII letters change; bytes of other characters pass through as they are.
    for (char& c : words)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return words;
}

// The printed file's bytes; an unreadable one reads as an error.
std::expected<std::vector<uint8_t>, base::IoError> read_whole(const std::filesystem::path& path) {
    base::Env& env = base::Env::real();
    auto fd = env.open_read(path);
    if (!fd) return std::unexpected(fd.error());
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(1 << 16);
    for (;;) {
        // Reads on from the bytes gathered so far, so a short read does no harm, and a read of
        // zero bytes is the end. With full reads, 150,000 bytes arrive as 65,536, 65,536 and
        // 18,928.
        auto got = env.read_at(fd->get(), piece, out.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

}  // namespace

// Works in two parts: the draft is made while the generation lock is held, and the file is built
// and saved after its release, so slow printing or disk work does not hold the model. Each way out
// goes through `finish`, which wipes the texts and sets the job's last phase.
void DocumentService::write_document(Job job) {
    DocMaterial& material = job.material;
    Drafted drafted;
    {
        auto generation = model_->lock_generation();
        if (!generation) {
            drafted = {Drafted::Kind::Failed, "answer lock poisoned"};
        } else if (job.cancel->load()) {
            // Cancelled while waiting for the lock, so the server is not started for it.
            drafted.kind = Drafted::Kind::Cancelled;
        } else if (auto server = model_->ensure_running()) {
            const std::string system = document_system_text(job.kind);
            std::size_t start = 0, sources = material.sources.size();
            std::vector<inference::chat::ChatMessage> messages;
            // Each round builds the prompt and counts its tokens, then streams the draft or leaves
            // one thing out: the oldest turn while more than one is left, then the last source
            // while more than one is left. With 3 turns and 2 sources, (start, sources) goes (0,
            // 2), (1, 2), (2, 2), (2, 1), and then the job fails.
            for (;;) {
                for (auto& m : messages) base::wipe_text(m.text);
                messages = {{document_user_text(material, job.kind, start, sources), false}};
                auto counted = server->count_prompt_tokens(system, messages, job.cancel);
                if (!counted) {
                    // A cancel also makes the count fail, so the flag is asked first; otherwise
                    // the user's own cancel would be reported as an error.
                    if (job.cancel->load())
                        drafted.kind = Drafted::Kind::Cancelled;  // the count was cut short
                    else
                        drafted = {Drafted::Kind::Failed, counted.error().message()};
                    break;
                }
                // The prompt alone is measured here; the length of the reply is limited apart, by
                // document_max_tokens. A prompt of exactly the budget is still shortened.
                if (*counted < kDocPromptBudget) {
                    std::string draft;
                    auto on_piece = inference::answer_piece_callback(
                        job.cancel, [&draft](std::string_view piece) { draft.append(piece); });
                    const StreamOutcome streamed = server->stream_chat(
                        system, messages, document_max_tokens(job.kind), job.cancel, on_piece);
                    // A stream that broke off may have left part of a draft; it is wiped and never
                    // saved.
                    if (streamed.kind == StreamOutcome::Kind::Failed) {
                        base::wipe_text(draft);
                        drafted = {Drafted::Kind::Failed, streamed.failure_text()};
                    } else if (streamed.kind == StreamOutcome::Kind::Cancelled) {
                        base::wipe_text(draft);
                        drafted.kind = Drafted::Kind::Cancelled;
                    } else {
                        drafted = {Drafted::Kind::Draft, std::move(draft)};
                    }
                    break;
                }
                if (material.turns.size() - start > 1) {
                    ++start;
                } else if (sources > 1) {
                    --sources;
                } else {
                    drafted = {Drafted::Kind::Failed, "document prompt does not fit"};
                    break;
                }
            }
            for (auto& m : messages) base::wipe_text(m.text);
            model_->mark_used();
        } else {
            drafted.kind = Drafted::Kind::NoServer;
        }
    }

    std::vector<std::string> titles;
    std::string fallback;
    // Declared after the titles and the fallback so that early exits can use it while both are
    // still empty. The phase is set last, once the texts are wiped.
    auto finish = [&](DocPhase phase) {
        base::wipe_text(drafted.text);
        for (auto& title : titles) base::wipe_text(title);
        base::wipe_text(fallback);
        made_.set_phase(job.id, phase);
    };
    // Asked before the outcome is looked at: a cancel wins over a finished draft, and over a
    // failure, which is then not logged.
    if (job.cancel->load()) return finish(DocPhase::Cancelled);
    switch (drafted.kind) {
        case Drafted::Kind::Draft:
            break;
        case Drafted::Kind::Cancelled:
            return finish(DocPhase::Cancelled);
        case Drafted::Kind::NoServer:
            return finish(DocPhase::Failed);
        case Drafted::Kind::Failed:
            log::error(kDocsTarget, "document draft failed", {{"error", drafted.text}});
            return finish(DocPhase::Failed);
    }

    // Reserved so that adding a title never moves the earlier ones and leaves copies unwiped. All
    // sources are listed, even those the prompt left out: they were dropped from the end, so
    // number n in the draft is still the title at n - 1.
    titles.reserve(material.sources.size());
    for (const auto& s : material.sources) titles.push_back(s.title);
    fallback = document_file_stem(material.turns);
    // Where the file went: the chosen name, or its first free variant when a file took that name
    // meanwhile. After a write in place that failed part-way, the whole copy kept.
    std::filesystem::path saved_path = job.path;
    std::optional<std::filesystem::path> kept_copy;
    // The whole file at the chosen place; false when cancelled before it took the name.
    auto put_in_place = [&](std::expected<std::vector<uint8_t>, base::IoError> bytes)
        -> std::expected<bool, std::string> {
        if (!bytes) return std::unexpected(error_words(bytes.error()));
        const auto target = job.replaces_existing ? base::UserFileTarget::MayReplace
                                                  : base::UserFileTarget::MustBeNew;
        auto file = base::UserFile::replace(*seams_.env, job.path, base::UserFileAccess::Shared,
                                            "document", target);
        auto put = file ? file->write(*bytes) : std::unexpected(file.error());
        // Wiped whether or not the write succeeded, before any return below.
        base::wipe(bytes->data(), bytes->size());
        if (!put) return std::unexpected(error_words(put.error()));
        if (seams_.before_rename) seams_.before_rename();
        // A cancelled job drops its file before it takes the name, leaving what was there.
        if (job.cancel->load()) return false;
        if (auto committed = file->commit(); !committed) {
            kept_copy = file->kept_copy();
            return std::unexpected(error_words(committed.error()));
        }
        saved_path = file->destination();
        return true;
    };
    // An error text means the save failed, false that it was cancelled, and true that the file is
    // in place.
    auto save = [&]() -> std::expected<bool, std::string> {
        auto draft =
            docs::parse_draft(job.kind.tag, job.kind.count, drafted.text, titles, fallback);
        if (!draft) return std::unexpected(draft.error().message());
        std::vector<uint8_t> bytes;
        if (job.format == DocFormat::Pdf) {
            std::string html = docs::write_print_html(*draft, job.sources_label);
            if (!seams_.print_to_pdf) {
                base::wipe_text(html);
                return std::unexpected(std::string("printing to PDF is not available"));
            }
            // Printed in a private work folder, then written at the chosen place as the office
            // files are.
            auto folder = base::make_work_folder("print");
            if (!folder) {
                base::wipe_text(html);
                return std::unexpected(error_words(folder.error()));
            }
            // Removes the folder on every way out from here, a failed print included. On success
            // it runs only after put_in_place has returned, so the printed file is read before it
            // goes.
            struct RemoveFolder {
                std::filesystem::path path;
                ~RemoveFolder() {
                    std::error_code ignored;
                    std::filesystem::remove_all(path, ignored);
                }
            } remove_folder{*folder};
            const std::filesystem::path printed_path = *folder / "document.pdf";
            auto printed = seams_.print_to_pdf(html, paper_layout(job.kind), printed_path);
            base::wipe_text(html);
            if (!printed) return std::unexpected(printed.error());
            return put_in_place(read_whole(printed_path));
        }
        // The remaining formats follow the kind: a brief becomes a Word file, both slide kinds a
        // PowerPoint file.
        auto written = job.kind.tag == DocKindTag::Brief
                           ? docs::write_docx(*draft, job.sources_label)
                           : docs::write_pptx(*draft, job.sources_label);
        if (!written)
            return std::unexpected("could not write the file: " + written.error().message());
        return put_in_place(std::move(*written));
    };
    auto saved = save();
    if (!saved) {
        log::error(kDocsTarget, "could not save the document", {{"error", saved.error()}});
        // Told before `finish` sets the phase, so whoever sees the failure can already find the
        // copy.
        if (kept_copy) made_.set_kept_copy(job.id, *kept_copy);
        return finish(DocPhase::Failed);
    }
    if (!*saved) return finish(DocPhase::Cancelled);
    // Stays empty when no bookmark can be made; the document still counts as done.
    std::optional<platform::Bookmark> bookmark;
    if (seams_.files)
        if (auto made = seams_.files->make_bookmark(saved_path.string()))
            bookmark = std::move(*made);
    // Comes before the Done phase, so that a job seen as done already has its path.
    made_.set_saved_file(job.id, std::move(saved_path), std::move(bookmark));
    finish(DocPhase::Done);
}

}  // namespace fennu::desktop::documents
