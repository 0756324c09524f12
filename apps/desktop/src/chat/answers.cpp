// Single answers: the readiness check, `ask` with its thread, polling and cancelling.
#include "chat/chat.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/answer_cleanup.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/inference/query_embedding.hpp"
#include "search/records.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::chat {

namespace {

std::size_t char_count(std::string_view text) {
    return base::utf8::count_chars(text);
}

}  // namespace

// The return after the switch serves a value outside the enum, which then reads as "failed", a
// phase that is_running() does not count as running.
std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Starting:
            return "starting";
        case Phase::Writing:
            return "writing";
        case Phase::Done:
            return "done";
        case Phase::Failed:
            return "failed";
        case Phase::Cancelled:
            return "cancelled";
    }
    return "failed";
}

// Both texts are overwritten when the answer is released, so the question and reply do not linger
// in freed memory.
CurrentAnswer::~CurrentAnswer() {
    base::wipe_text(question);
    base::wipe_text(answer);
}

FinishedAnswer::~FinishedAnswer() {
    base::wipe_text(question);
    base::wipe_text(answer);
}

ChatService::ChatService(app::AppState& state, std::shared_ptr<inference::AnswerModel> model,
                         ChatSeams seams)
    : state_(state), model_(std::move(model)), seams_(std::move(seams)) {}

// The checks run from the model to its program to the user's switch, and the first that fails
// names the reason. A library that cannot be locked, is closed or whose switches cannot be read
// still gives Ready; ask() then starts a job that fails in answer_sources() if the library is
// still unusable.
Readiness ChatService::readiness() {
    if (!model_ || !model_->installed()) return Readiness::NeedsModel;
    if (!model_->program_found()) return Readiness::Unavailable;
    auto access = state_.lock_library();
    if (access && **access) {
        auto switches = core::load_feature_switches(***access);
        if (switches && switches->is_off(core::Feature::Answers)) return Readiness::Off;
    }
    return Readiness::Ready;
}

// No vector means the search goes on without one: when there is no status seam, when the embedding
// model is not ready, or when the lookup says none is wanted. A vector found by the lookup is used
// as it is, and the text is embedded only when the lookup gives neither result.
std::optional<core::QueryVector> ChatService::query_vector(const std::string& text) {
    if (!seams_.embedding_status) return std::nullopt;
    auto status = seams_.embedding_status();
    if (status.kind != inference::EmbeddingStatus::Kind::Ready || !status.runtime)
        return std::nullopt;
    auto& slot = state_.library_slot();
    auto lookup = inference::lookup_query_vector(slot, *status.runtime, text);
    if (auto* found = std::get_if<inference::QueryFound>(&lookup)) return std::move(found->vector);
    if (std::holds_alternative<inference::QueryNotWanted>(lookup)) return std::nullopt;
    return inference::embed_search_query(slot, *status.runtime, text, std::nullopt);
}

std::string SourcesError::text() const {
    switch (kind) {
        case Kind::LockPoisoned:
            return "library lock poisoned";
        case Kind::Closed:
            return "library unavailable";
        case Kind::Library:
            break;
    }
    return library_error;
}

// Runs in three steps: begin under the library lock, search words without it, then load passages
// under it again. The caller must not hold the library lock.
std::expected<std::vector<core::Passage>, SourcesError> ChatService::answer_sources(
    const std::optional<core::QueryVector>& vector, std::string_view text,
    const std::optional<core::SearchQuery>& scope) {
    auto failed = [](SourcesError::Kind kind, std::string error = {}) {
        return std::unexpected(SourcesError{kind, std::move(error)});
    };
    // Declared outside the block because it must outlive the lock taken there; the word search
    // reads it after the lock is let go.
    std::optional<core::AnswerSearch> search;
    {
        auto access = state_.lock_library();
        if (!access) return failed(SourcesError::Kind::LockPoisoned);
        if (!**access) return failed(SourcesError::Kind::Closed);
        auto begun = core::begin_answer_search(***access, vector, text, scope.has_value());
        if (!begun) return failed(SourcesError::Kind::Library, begun.error().message());
        search.emplace(std::move(*begun));
    }
    if (seams_.words_unlocked) seams_.words_unlocked();
    auto hits = core::answer_word_hits(*search, text, scope);
    if (!hits) return failed(SourcesError::Kind::Library, hits.error().message());
    // The library may have been closed or its lock poisoned during the word search, so both checks
    // are made afresh before the hits are turned into passages.
    auto access = state_.lock_library();
    if (!access) return failed(SourcesError::Kind::LockPoisoned);
    if (!**access) return failed(SourcesError::Kind::Closed);
    auto passages = core::answer_passages_of(***access, *hits);
    if (!passages) return failed(SourcesError::Kind::Library, passages.error().message());
    return std::move(*passages);
}

// An empty id list gives an empty result without touching the lock. No value means the lock, the
// library or the load failed, which is different from finding no memories.
std::optional<std::vector<core::MemorySummary>> ChatService::summaries(
    std::span<const std::string> ids) {
    if (ids.empty()) return std::vector<core::MemorySummary>{};
    auto access = state_.lock_library();
    if (!access || !**access) return std::nullopt;
    auto found = core::load_memory_summaries(***access, ids);
    if (!found) return std::nullopt;
    return std::move(*found);
}

// `ids[i]` is the memory of cited number `cited[i]`; gone memories are left out.
Json ChatService::sources_json(std::span<const uint32_t> cited, std::span<const std::string> ids) {
    Json out = Json::array();
    auto found = summaries(ids);
    if (!found) return out;
    // The outer loop follows the cited numbers, so the output keeps their order whatever order the
    // summaries came in. With cited {1, 3} and ids {a, b}, if only b still exists the result is
    // one element with n = 3. The break ends the inner loop alone, so two numbers citing the same
    // memory get an element each. ids must be at least as long as cited.
    for (std::size_t i = 0; i < cited.size(); ++i) {
        for (const auto& summary : *found) {
            if (summary.id != ids[i]) continue;
            const Json fields = search::summary_json(summary);
            Json element = Json::object();
            element["n"] = cited[i];
            for (auto it = fields.begin(); it != fields.end(); ++it) element[it.key()] = *it;
            out.push_back(std::move(element));
            break;
        }
    }
    return out;
}

// The job travels in a lambda stored in a std::function, which demands a copyable callable, so the
// copy constructor stays beside the move. The destructor wipes the question of whichever copy is
// released.
struct ChatService::AnswerJob {
    std::string question;
    std::optional<core::SearchQuery> scope;
    inference::chat::CancelFlag cancel;
    uint64_t id = 0;
    AnswerJob() = default;
    AnswerJob(const AnswerJob&) = default;
    AnswerJob(AnswerJob&&) noexcept = default;
    ~AnswerJob() { base::wipe_text(question); }
};

// Validates, checks readiness, then replaces the current answer and returns at once with the new
// id; the page follows progress through answer_state(). A refusal before clear() changes nothing
// in the current answer.
Json ChatService::ask(const bridge::args::Ask& args) {
    std::string question(base::utf8::trim(args.question));
    // The limit counts characters after trimming: 1 to 500 pass, while a question of blanks trims
    // to 0 and is invalid.
    const std::size_t chars = char_count(question);
    if (chars == 0 || chars > kMaxQuestionChars) return state_only("invalid");
    const std::string search_text = args.search ? *args.search : question;
    if (char_count(search_text) > kMaxQuestionChars) return state_only("invalid");
    const bool match_case = args.match_case.value_or(false);
    std::optional<core::SearchQuery> scope;
    // A notice from the parser refuses the question. A parsed query becomes the scope, and any
    // other result leaves the scope empty, so the question is searched without one.
    auto parsed = core::parse_search_query(search_text, match_case);
    if (std::holds_alternative<core::SearchNotice>(parsed)) return state_only("invalid");
    if (auto* query = std::get_if<core::SearchQuery>(&parsed)) scope = std::move(*query);

    switch (readiness()) {
        case Readiness::NeedsModel:
            return state_only("needsModel");
        case Readiness::Unavailable:
            return state_only("unavailable");
        case Readiness::Off:
            return state_only("off");
        case Readiness::Ready:
            break;
    }
    clear();

    AnswerJob job;
    {
        // The new answer and its id are set under one lock, so a poll sees either the old answer
        // or the whole new one. Ids count up from the current one: after id 4 comes 5, and a job
        // still running for 4 no longer matches and cannot write into 5. The job shares the
        // answer's cancel flag, which is how cancel_answer() reaches it.
        auto current = answers_.lock();
        if (!current) return state_only("invalid");
        CurrentAnswer next;
        next.question = question;
        next.scope = scope;
        if (scope) next.search = core::ChatScope{search_text, match_case};
        next.cancel_flag = model_->renew_cancel_flag();
        next.id = (*current)->id + 1;
        next.phase = Phase::Starting;
        **current = std::move(next);
        job.question = std::move(question);
        job.scope = std::move(scope);
        job.cancel = (*current)->cancel_flag;
        job.id = (*current)->id;
    }
    const uint64_t id = job.id;
    // Capturing self keeps the service alive until the thread is done, which requires that a
    // shared_ptr owns it. The lambda is mutable so that the job can be moved out of it.
    seams_.start_thread("answer", [self = shared_from_this(), job = std::move(job)]() mutable {
        self->answer_question(std::move(job));
    });
    Json out = state_only("started");
    out["id"] = id;
    return out;
}

// Worker body: gathers sources, builds the prompt, streams the reply and sets the final phase. The
// answers lock is taken briefly for each write and never held during the search or the generation,
// so polls and Stop get through.
void ChatService::answer_question(AnswerJob job) {
    // Does nothing once another answer has taken the place of this job's. cut_short and the phase
    // change under one lock, so a poll that sees Done also sees the right cut_short.
    auto set_phase = [&](Phase phase, std::optional<bool> cut_short = std::nullopt) {
        auto current = answers_.lock();
        if (!current || (*current)->id != job.id) return;
        if (cut_short) (*current)->cut_short = *cut_short;
        (*current)->phase = phase;
    };
    if (job.cancel->load()) return set_phase(Phase::Cancelled);

    std::optional<core::QueryVector> vector;
    // The vector is made only for a question without a scope; a scoped one is searched with no
    // vector.
    if (!job.scope) vector = query_vector(job.question);

    std::vector<core::Passage> passages;
    {
        // The passages are out of the answer from their search until the answer takes them.
        SourceRelinks::Hold copies_out(relinks_);
        auto found = answer_sources(vector, job.question, job.scope);
        if (!found) {
            // Without a usable library the answer just fails; only the library's own errors
            // are worth a line in the log.
            if (found.error().kind == SourcesError::Kind::Library)
                log::error(kAnswersTarget, "answer sources failed",
                           {{"error", found.error().text()}});
            return set_phase(Phase::Failed);
        }
        passages = std::move(*found);
        auto current = answers_.lock();
        if (current && (*current)->id == job.id) {
            (*current)->sources = passages;
            // A memory may have been relinked while the search ran, so the noted relinks are
            // applied to the stored copy before the hold ends.
            relinks_.apply((*current)->sources);
        }
    }
    std::string message = core::numbered_sources_block(job.question, passages);

    // NoServer is the starting value because it is the one outcome no branch below sets: it
    // remains when ensure_running() gives no server.
    enum class Outcome { Streamed, Cancelled, NoServer, Failed } outcome = Outcome::NoServer;
    inference::chat::StreamOutcome streamed;
    std::string error;
    {
        // Waits for any other generation to end and is held until this one's stream is over. The
        // cancel flag is read again afterwards, since Stop may have come during the wait.
        auto generation = model_->lock_generation();
        if (!generation) {
            outcome = Outcome::Failed;
            error = "answer lock poisoned";
        } else if (job.cancel->load()) {
            outcome = Outcome::Cancelled;
        } else if (auto server = model_->ensure_running()) {
            const std::vector<inference::chat::ChatMessage> messages{{message, false}};
            auto on_piece = inference::answer_piece_callback(
                job.cancel, [this, id = job.id](std::string_view piece) {
                    // Each piece takes the lock anew and is dropped if the answer has been
                    // replaced. The phase stays Starting until the first piece arrives.
                    auto current = answers_.lock();
                    if (!current || (*current)->id != id) return;
                    (*current)->phase = Phase::Writing;
                    (*current)->answer.append(piece);
                });
            streamed = server->stream_chat(core::kAnswerSystemText, messages, kAnswerTokens,
                                           job.cancel, on_piece);
            model_->mark_used();
            switch (streamed.kind) {
                case inference::chat::StreamOutcome::Kind::Finished:
                    outcome = Outcome::Streamed;
                    break;
                case inference::chat::StreamOutcome::Kind::Cancelled:
                    outcome = Outcome::Cancelled;
                    break;
                case inference::chat::StreamOutcome::Kind::Failed:
                    outcome = Outcome::Failed;
                    error = streamed.failure_text();
                    break;
            }
        }
    }
    base::wipe_text(message);

    // Cancelling wins over the outcome: a reply that streamed to its end still becomes Cancelled
    // if the flag was set before this check. The text received so far stays in the answer.
    if (job.cancel->load()) return set_phase(Phase::Cancelled);
    switch (outcome) {
        case Outcome::Streamed:
            return set_phase(Phase::Done, streamed.cut_short);
        case Outcome::Cancelled:
            return set_phase(Phase::Cancelled);
        case Outcome::NoServer: {
            // The model is in place but its server would not start: trying again will not help.
            {
                // Set before the phase becomes Failed, because answer_state() reports the code
                // only when both hold; the other order could show a poll a failure without its
                // code.
                auto current = answers_.lock();
                if (current && (*current)->id == job.id) (*current)->unavailable = true;
            }
            return set_phase(Phase::Failed);
        }
        case Outcome::Failed:
            log::error(kAnswersTarget, "answer failed", {{"error", error}});
            return set_phase(Phase::Failed);
    }
}

// Replies null for id 0, for an answer since replaced and for a poisoned lock.
Json ChatService::answer_state(uint64_t id) {
    std::vector<uint32_t> cited;
    std::vector<std::string> ids;
    Json out = Json::object();
    bool unavailable = false;
    {
        // The poll's copy is taken whole under the Answers lock; the library is read after it
        // is let go, so Stop never waits behind the library.
        auto current = answers_.lock();
        if (!current || id == 0 || (*current)->id != id) return nullptr;
        relinks_.apply((*current)->sources);
        const CurrentAnswer& answer = **current;
        // Cited numbers start at 1, so number 2 reads sources[1]. The source count is passed along
        // because a number above it would index past the end. ids is filled in step with cited,
        // the pairing sources_json() relies on.
        cited = core::cited_source_numbers(answer.answer, answer.sources.size());
        for (uint32_t n : cited) ids.push_back(answer.sources[n - 1].memory_id);
        out["id"] = answer.id;
        out["phase"] = phase_name(answer.phase);
        out["text"] = answer.answer;
        out["cutShort"] = answer.cut_short;
        unavailable = answer.phase == Phase::Failed && answer.unavailable;
    }
    out["sources"] = sources_json(cited, ids);
    if (unavailable) out["code"] = "unavailable";
    return out;
}

// Only raises the flag; the phase turns to Cancelled when the job next checks it, so a poll may
// still show Writing for a moment. The flag is null until the first question is asked.
void ChatService::cancel_answer() {
    auto current = answers_.lock();
    if (current && (*current)->cancel_flag) (*current)->cancel_flag->store(true);
}

// Gives a copy only of an answer that reached Done; a cancelled or failed one yields nothing even
// if it holds text.
std::optional<FinishedAnswer> ChatService::finished_answer(uint64_t id) {
    auto current = answers_.lock();
    if (!current || id == 0 || (*current)->id != id || (*current)->phase != Phase::Done)
        return std::nullopt;
    FinishedAnswer copy;
    copy.question = (*current)->question;
    copy.answer = (*current)->answer;
    copy.sources = (*current)->sources;
    // Relinks are applied to the copy, so its passages cite the present memories even if the
    // stored answer has not been updated yet.
    relinks_.apply(copy.sources);
    copy.search = (*current)->search;
    return copy;
}

}  // namespace fennu::desktop::chat
