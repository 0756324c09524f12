// The document commands' bodies and the job record: offers, starting a job with the save dialog,
// polling, cancelling, and opening or showing the saved file.
#include <algorithm>

#include "chat/chat.hpp"
#include "documents/documents.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/answer_cleanup.hpp"
#include "fennu/core/export_names.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::documents {

namespace {

Json state_only(std::string_view state) {
    Json out = Json::object();
    out["state"] = state;
    return out;
}

// Anything that is neither of the two slide kinds becomes a brief.
DocKind kind_of(const bridge::DocKind& kind) {
    if (auto* slides = std::get_if<bridge::DocKind::Slides>(&kind.value))
        return DocKind::slides(slides->count);
    if (std::holds_alternative<bridge::DocKind::ShortSlides>(kind.value))
        return DocKind::short_slides();
    return DocKind::brief();
}

DocFormat format_of(const std::optional<bridge::DocFormat>& format) {
    return format && *format == bridge::DocFormat::pdf ? DocFormat::Pdf : DocFormat::Office;
}

Json kind_json(DocKind kind) {
    Json out = Json::object();
    switch (kind.tag) {
        case DocKindTag::Brief:
            out["kind"] = "brief";
            break;
        case DocKindTag::Slides:
            out["kind"] = "slides";
            out["count"] = kind.count;
            break;
        case DocKindTag::ShortSlides:
            out["kind"] = "shortSlides";
            break;
    }
    return out;
}

}  // namespace

// The pointer is good only while the caller holds the record's lock, since starting a job moves
// the current record and may drop the oldest.
DocRecord* MadeDocs::Records::find(uint64_t id) {
    if (current.id == id) return &current;
    for (auto& e : earlier)
        if (e.id == id) return &e;
    return nullptr;
}

void MadeDocs::set_phase(uint64_t id, DocPhase phase) {
    auto r = record.lock();
    if (!r) return;
    if (DocRecord* d = (*r)->find(id)) d->phase = phase;
}

void MadeDocs::set_saved_file(uint64_t id, std::filesystem::path path,
                              std::optional<platform::Bookmark> bookmark) {
    auto r = record.lock();
    if (!r) return;
    DocRecord* d = (*r)->find(id);
    if (!d) return;
    // Read from `path` before it is moved away on the next line. Decoding replaces invalid bytes,
    // because the name goes into JSON, which has to be UTF-8.
    d->name = base::utf8::decode_lossy(path.filename().string());
    d->saved_path = std::move(path);
    d->bookmark = std::move(bookmark);
}

void MadeDocs::set_kept_copy(uint64_t id, std::filesystem::path copy) {
    auto r = record.lock();
    if (!r) return;
    if (DocRecord* d = (*r)->find(id)) d->kept_copy = std::move(copy);
}

// Hands out a copy, so the file can be opened after the lock is released. A job that is not done,
// or has no saved path, gives nothing.
std::optional<FinishedFile> MadeDocs::finished_file(uint64_t id) {
    auto r = record.lock();
    if (!r) return std::nullopt;
    const DocRecord* d = (*r)->find(id);
    if (!d || d->phase != DocPhase::Done || !d->saved_path) return std::nullopt;
    return FinishedFile{*d->saved_path, d->bookmark};
}

DocumentService::DocumentService(std::shared_ptr<chat::ChatService> chats,
                                 std::shared_ptr<inference::AnswerModel> model, DocumentSeams seams)
    : chats_(std::move(chats)), model_(std::move(model)), seams_(std::move(seams)) {}

Json DocumentService::offers(std::optional<uint64_t> chat, std::optional<uint64_t> answer) {
    Json out = Json::object();
    out["kinds"] = Json::array();
    // PDF is offered once a printer is attached.
    out["pdf"] = static_cast<bool>(seams_.print_to_pdf);
    // Until the chat is ready the reply still tells whether PDF is possible, but lists no kinds.
    if (!chats_ || chats_->readiness() != chat::Readiness::Ready) return out;
    std::vector<std::string> ids;
    auto cited = [&](const chat::FinishedAnswer& a) {
        // Markers count from 1, so marker [n] is the source at n - 1.
        for (uint32_t n : core::cited_source_numbers(a.answer, a.sources.size()))
            ids.push_back(a.sources[n - 1].memory_id);
    };
    if (chat) {
        chats_->forget_removed_sources();
        auto turns = chats_->open_chat_turns(*chat);
        if (!turns) return out;
        for (const auto& t : *turns) cited(t);
    } else if (answer) {
        auto finished = chats_->finished_answer(*answer);
        if (!finished) return out;
        cited(*finished);
    }
    // `unique` drops only neighbouring repeats, hence the sort: b, a, b becomes a, b, b and then
    // counts as 2. With no cited source at all, no kind is offered.
    std::sort(ids.begin(), ids.end());
    const auto n = static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    if (n == 1) {
        out["kinds"].push_back(kind_json(DocKind::brief()));
        out["kinds"].push_back(kind_json(DocKind::short_slides()));
    } else if (n >= 2) {
        out["kinds"].push_back(kind_json(DocKind::brief()));
        // Offers two slides per distinct source up to the limit. The cap is applied before the
        // narrowing to 8 bits; otherwise 200 sources would give 400 and wrap to 144.
        out["kinds"].push_back(kind_json(
            DocKind::slides(static_cast<uint8_t>(std::min<std::size_t>(2 * n, docs::kMaxSlides)))));
    }
    return out;
}

Json DocumentService::make(const bridge::args::MakeDocument& args) {
    if (!chats_) return state_only("invalid");
    switch (chats_->readiness()) {
        case chat::Readiness::NeedsModel:
            return state_only("needsModel");
        case chat::Readiness::Unavailable:
            return state_only("unavailable");
        case chat::Readiness::Off:
            return state_only("off");
        case chat::Readiness::Ready:
            break;
    }
    // The limit is in characters, not bytes, so labels in any script get the same room.
    if (base::utf8::count_chars(args.labels.sources) > docs::kMaxLabelChars ||
        base::utf8::count_chars(args.labels.name) > docs::kMaxLabelChars)
        return state_only("invalid");
    try {
        return start_job(kind_of(args.kind), format_of(args.format), args.chat, args.answer,
                         args.labels);
    } catch (const std::exception&) {
        return state_only("invalid");
    }
}

// Checks for a running job, proposes a name, asks for the path, gathers the material again and
// only then claims the record and starts the writer. The lock is not held while the dialog is
// open, so what was checked before it is checked again afterwards.
Json DocumentService::start_job(DocKind kind, DocFormat format, std::optional<uint64_t> chat,
                                std::optional<uint64_t> answer, const bridge::DocLabels& labels) {
    {
        // An early look that spares the user a save dialog when the answer would be busy anyway.
        auto r = made_.record.lock();
        if (!r || (*r)->current.phase == DocPhase::Writing) return state_only("busy");
    }
    // When both are given the chat wins, as in `offers`.
    if (chat) answer.reset();
    std::string proposed;
    {
        // This copy serves only to propose a name. The block ends its life, and so wipes its
        // turns, before the dialog waits on the user.
        auto material = gather(chat, answer);
        if (!material) return state_only("gone");
        proposed = document_file_stem(material->turns);
    }
    kind = kind.clamped();
    std::string_view filter = "PDF", extension = "pdf";
    if (format == DocFormat::Office) {
        if (kind.tag == DocKindTag::Brief)
            filter = "Word", extension = "docx";
        else
            filter = "PowerPoint", extension = "pptx";
    }
    // A question such as "?" leaves nothing for a stem, so the label's name is used instead.
    if (base::utf8::trim(proposed).empty()) proposed = labels.name;
    std::string stem = core::export_file_stem(proposed);
    std::string name;
    // Reserving the full length keeps the appends from reallocating, which would leave a piece of
    // the question in freed memory where `wipe_text` cannot reach it.
    name.reserve(stem.size() + 1 + extension.size());
    name.append(stem).append(".").append(extension);
    base::wipe_text(stem);
    base::wipe_text(proposed);

    if (!seams_.choose_save_path) return state_only("cancelled");
    const app::SaveChoice choice = seams_.choose_save_path(name, filter, extension);
    base::wipe_text(name);
    if (choice.kind == app::SaveChoice::Kind::Cancelled) return state_only("cancelled");
    if (choice.kind == app::SaveChoice::Kind::NotAPath || choice.path.empty() ||
        !choice.path.has_filename())
        return state_only("invalid");
    const std::filesystem::path path = app::save_path_with_extension(choice.path, extension);
    // The dialog asked before replacing a file that was there; a name it found free was not
    // asked about.
    std::error_code unknown;
    // With the error code the check does not throw. A path that cannot be examined counts as free,
    // so the job does not claim leave to replace a file there.
    const bool replaces_existing = std::filesystem::exists(path, unknown);

    // The chat or answer may have changed or gone while the dialog was open, so the document is
    // made from what is there now.
    auto material = gather(chat, answer);
    if (!material) return state_only("gone");

    Job job;
    {
        auto r = made_.record.lock();
        if (!r) return state_only("invalid");
        auto& records = **r;
        // Another request may have started a job during the dialog. Testing and claiming under one
        // lock lets only one of them become the current job.
        if (records.current.phase == DocPhase::Writing) return state_only("busy");
        // Id 0 marks the blank record from before the first job, which is not worth keeping. With
        // 4 outcomes kept, starting job 6 pushes job 5 and drops job 1.
        if (records.current.id != 0) {
            records.earlier.push_back(std::move(records.current));
            if (records.earlier.size() > MadeDocs::kKeptOutcomes) records.earlier.pop_front();
        }
        DocRecord next;
        next.name = base::utf8::decode_lossy(path.filename().string());
        next.cancel_flag = model_->renew_cancel_flag();
        // Incremented before use, so the first job gets 1 and 0 stays free for the blank record.
        next.id = ++made_.job_counter;
        next.kind = kind;
        next.phase = DocPhase::Writing;
        records.current = std::move(next);
        job.id = records.current.id;
        // The record and the job share this flag, which is how `cancel` reaches the writer thread.
        job.cancel = records.current.cancel_flag;
    }
    job.kind = kind;
    job.format = format;
    job.material = std::move(*material);
    job.sources_label = labels.sources;
    job.path = path;
    job.replaces_existing = replaces_existing;
    const uint64_t id = job.id;
    // `std::function` needs a callable that can be copied, and a job cannot be, as its turns only
    // move. The shared pointer stands in for it, and the thread moves the job out, so the work may
    // run only once.
    auto held = std::make_shared<Job>(std::move(job));
    seams_.start_thread(
        "document", [self = shared_from_this(), held] { self->write_document(std::move(*held)); });
    Json out = state_only("started");
    out["id"] = id;
    return out;
}

// Gives null for an id that was never started or has dropped out of the kept outcomes. A record
// without a phase is reported as failed.
Json DocumentService::state(uint64_t id) {
    auto r = made_.record.lock();
    if (!r) return nullptr;
    const DocRecord* d = (*r)->find(id);
    if (!d) return nullptr;
    Json out = Json::object();
    out["id"] = id;
    out["phase"] = docs::doc_phase_word(d->phase.value_or(DocPhase::Failed));
    out["kind"] = kind_json(d->kind.value_or(DocKind::brief()));
    out["name"] = d->name;
    if (d->kept_copy) out["kept"] = base::utf8::decode_lossy(d->kept_copy->string());
    return out;
}

// Only raises the current job's flag. The phase stays as it is until `set_phase` changes it, so a
// new job can still be told busy for a while.
void DocumentService::cancel() {
    auto r = made_.record.lock();
    if (r && (*r)->current.cancel_flag) (*r)->current.cancel_flag->store(true);
}

bool DocumentService::open(uint64_t id) {
    auto file = made_.finished_file(id);
    if (!file || !seams_.files) return false;
    // The bookmark is preferred when there is one; the plain path is used only without it.
    if (file->bookmark) return seams_.files->open_bookmarked(*file->bookmark).has_value();
    return seams_.files->open_path(file->path.string()).has_value();
}

bool DocumentService::show(uint64_t id) {
    auto file = made_.finished_file(id);
    // Unlike `open`, this has no fallback to the path: without a bookmark nothing is revealed.
    if (!file || !file->bookmark || !seams_.files) return false;
    return seams_.files->reveal(*file->bookmark).has_value();
}

}  // namespace fennu::desktop::documents
