/*
 * Runs a search from the typed text to the JSON answer. `search_memories` checks and parses the
 * text and passes a `Job` to `run_search`, which finds candidates by pattern, or by words and
 * meaning fused together, then loads their details. `query_vector` and `second_look` hand slow
 * model work to threads and report it as pending, so an answer can go out without it and a repeat
 * of the search can pick up the result. The library lock is held for the meaning step and for the
 * details, but not while waiting for the query vector or searching words.
 */
#include "search/search.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <variant>

#include "fennu/base/utf8.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/meaning_search.hpp"
#include "fennu/core/pattern_search.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/inference/query_embedding.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::search {

namespace {

namespace utf8 = base::utf8;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ms_of(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Not printf: the log's numbers keep their point under any process locale.
std::string ms_text(double ms) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 3);
    // A number too long for the buffer is logged as "?" rather than cut short.
    return ec == std::errc{} ? std::string(text, end) : std::string("?");
}

// The time taken is compared with the range's wall-clock bounds; only without it is the time
// captured compared with the other pair. Both ranges include their start and exclude their end:
// from 1000 to 2000 holds 1000 and 1999 but not 2000.
bool in_range(const bridge::DateRange& range, const core::MemorySummary& s) {
    if (s.taken_at) return range.from_wall <= *s.taken_at && *s.taken_at < range.to_wall;
    return range.from <= s.captured_at && s.captured_at < range.to;
}

bool holds(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The key under which a hit's second-look score is filed and looked up; `to_second_look_scores`
// turns such keys back into core's form.
inference::RerankKey rerank_key(const core::MeaningHit& hit) {
    return {hit.chunk_id, hit.memory_id, static_cast<uint8_t>(hit.part)};
}

// A score filed as missing stays in the map as an empty value, which differs from a key that is
// not there: the first was looked at without a score, the second was not looked at yet.
core::SecondLookScores to_second_look_scores(
    const std::map<inference::RerankKey, inference::RerankScore>& filed) {
    core::SecondLookScores out;
    for (const auto& [key, score] : filed) {
        core::SecondLookKey k{key.text, static_cast<core::VectorPart>(key.tag), key.number};
        if (score.missing)
            out.emplace(std::move(k), std::nullopt);
        else
            out.emplace(std::move(k), core::SecondLookScore{score.score, score.tag});
    }
    return out;
}

// The meaning hits offered to the second look and to fusion: the first ten whatever their score,
// then those within reach of the best, at most twenty; with a range only those in it.
core::Result<std::vector<core::MeaningHit>> choose_meaning_hits(
    core::Library& library, const std::vector<core::MeaningHit>& hits,
    const std::optional<bridge::DateRange>& range) {
    // NaN scores are passed over, as one taken as the best would make every later comparison
    // false.
    std::optional<float> best;
    for (const auto& h : hits)
        if (!std::isnan(h.score) && (!best || h.score > *best)) best = h.score;
    // With no usable best score the first term is minus infinity and the floor decides. Were the
    // margin 0.1 and the floor 0.3, a best of 0.8 would give 0.7, and a best of 0.35 the floor.
    const float threshold =
        std::max(best ? *best - core::kMeaningMargin : -std::numeric_limits<float>::infinity(),
                 core::kMeaningFloor);
    std::unordered_set<std::string> allowed;
    if (range) {
        std::vector<std::string> ids;
        for (const auto& h : hits) ids.push_back(h.memory_id);
        auto summaries = core::load_memory_summaries(library, ids);
        if (!summaries) return std::unexpected(summaries.error());
        for (const auto& s : *summaries)
            if (in_range(*range, s)) allowed.insert(s.id);
    }
    std::vector<core::MeaningHit> kept;
    for (const auto& h : hits) {
        // Tested before the counts, so hits outside the range use up none of the places.
        if (range && !allowed.contains(h.memory_id)) continue;
        if (kept.size() >= kMeaningMaxKept) break;
        // The negated comparison also stops at a NaN score. Stopping instead of skipping relies on
        // the hits coming best first.
        if (kept.size() >= kMeaningFirstKept && !(h.score >= threshold)) break;
        kept.push_back(h);
    }
    return kept;
}

}  // namespace

// Three outcomes: a vector, none yet but pending, or neither, in which case the search goes on
// with words alone.
struct SearchCommands::VectorStep {
    std::optional<core::QueryVector> vector;
    bool pending = false;
};

// Same three outcomes as `VectorStep`, for the second look's scores.
struct SearchCommands::LookStep {
    std::optional<core::SecondLookScores> scores;
    bool pending = false;
};

// A checked request. `pattern` is set only when the text used search syntax, and it decides which
// search runs.
struct SearchCommands::Job {
    std::optional<bridge::DateRange> range;
    std::string text;
    std::optional<core::SearchQuery> pattern;
    uint32_t limit = 0;
    uint64_t sequence = 0;
};

// A clock set before 1970 gives a negative time, which is stamped as 0.
void SearchCommands::stamp_search() {
    stamp_.stamp(std::max<int64_t>(seams_.now_ms(), 0));
}

Json SearchCommands::search_memories(const bridge::args::SearchMemories& args) {
    const std::string text(utf8::trim(args.query));
    if (text.empty()) return failed_json("invalid_input");
    if (args.limit < 1 || args.limit > kMaxLimit) return failed_json("invalid_input");
    // The limit counts characters, not bytes: "é" is two bytes in UTF-8 but one character.
    if (utf8::count_chars(text) > kMaxQueryChars) return failed_json("invalid_input");
    // Both pairs of bounds must be in order, since `in_range` may use either. Equal bounds are
    // refused too, as such a range could hold nothing.
    if (args.range &&
        (args.range->from >= args.range->to || args.range->from_wall >= args.range->to_wall))
        return failed_json("invalid_input");

    Job job{args.range, text, std::nullopt, args.limit, 0};
    core::ParsedQuery parsed = core::parse_search_query(text, args.match_case.value_or(false));
    // A notice or an empty query is answered here, before the stamp and the sequence number, so it
    // does not count as a search.
    if (auto* notice = std::get_if<core::SearchNotice>(&parsed)) {
        Results r;
        r.pattern = true;
        r.notice = *notice;
        return results_json(r);
    }
    if (std::holds_alternative<core::NothingToSearch>(parsed)) {
        Results r;
        r.pattern = true;
        return results_json(r);
    }
    // Any syntax (phrases, alternatives, exclusions, patterns, Match Case) goes to the pattern
    // search, the only one that honours it; plain text goes to words and meaning.
    if (auto* query = std::get_if<core::SearchQuery>(&parsed)) job.pattern = std::move(*query);

    stamp_search();
    if (reranking_) {
        if (auto current = reranking_->current_query.lock(); current && **current != text)
            **current = text;
    }
    // Goes with the query-vector job, so the worker knows which search asked.
    job.sequence = ++inference::search_sequence();
    return run_search(job);
}

// Looks for a known vector first, and otherwise starts a worker and waits for it a limited time.
SearchCommands::VectorStep SearchCommands::query_vector(
    const std::shared_ptr<inference::EmbeddingServer>& runtime, const std::string& text,
    uint64_t sequence) {
    auto& slot = state_.library_slot();
    auto lookup = inference::lookup_query_vector(slot, *runtime, text);
    if (auto* found = std::get_if<inference::QueryFound>(&lookup))
        return {std::move(found->vector), false};
    if (std::holds_alternative<inference::QueryNotWanted>(lookup)) return {};
    {
        // The check and the insertion share one lock, so two searches for the same text cannot
        // both start a worker.
        auto pending = inference::pending_query_embeddings().lock();
        if (!pending) return {};
        if (holds(**pending, text)) return {std::nullopt, true};
        (*pending)->push_back(text);
    }
    // Shared with the worker, which may still be running when the wait below has ended and this
    // function has returned.
    auto reply = std::make_shared<inference::QueryReply>();
    // Holds a bare pointer to the library slot, so `state_` must outlive the worker.
    inference::QueryEmbeddingJob job{&slot, runtime, text, sequence, reply};
    seams_.start_thread("query-vector", [job = std::move(job)]() mutable {
        inference::query_embedding_worker(job);
    });
    // A wait that runs out does not stop the worker; the search only goes on without the vector
    // and says it is pending.
    auto got = reply->wait_for(seams_.vector_wait);
    if (!got) return {std::nullopt, true};
    return {std::move(*got), false};
}

// Gives the scores already filed for this text, or starts a thread to make the missing ones.
// Called with the library lock held, as `second_look_material` reads from the library. With the
// feature off, the models absent or an error, it returns neither scores nor pending, and the order
// stays without a second look.
SearchCommands::LookStep SearchCommands::second_look(core::Library& library,
                                                     const core::FeatureSwitches* switches,
                                                     const std::string& text,
                                                     const std::vector<core::MeaningHit>& chosen) {
    if (!reranking_ || !switches || !switches->is_on(core::Feature::Rerank)) return {};
    if (!reranking_->may_start_second_look()) return {};
    if (!seams_.second_look_models_ready || !seams_.second_look_models_ready()) return {};

    std::vector<core::MeaningHit> taking_part;
    // A text hit needs its chunk to be read again, while an image hit stands for the memory itself
    // and needs none.
    for (const auto& h : chosen)
        if ((h.part == core::VectorPart::Text && h.chunk_id) || h.part == core::VectorPart::Image)
            taking_part.push_back(h);
    auto filed = reranking_->filed_scores(text).value_or(
        std::map<inference::RerankKey, inference::RerankScore>{});
    std::vector<core::MeaningHit> missing;
    for (const auto& h : taking_part)
        if (!filed.contains(rerank_key(h))) missing.push_back(h);
    // Scores are used only when they are complete. With eight of ten hits filed, the look is still
    // pending and none of the eight is used yet.
    if (missing.empty()) return {to_second_look_scores(filed), false};

    // Held until this function returns, so the check for the text and its insertion below cannot
    // be split by another search.
    auto waiting = reranking_->pending_queries.lock();
    if (!waiting) return {};
    if (holds(**waiting, text)) return {std::nullopt, true};
    auto material = core::second_look_material(library, missing);
    if (!material) {
        log::warn(kRerankTarget, "could not prepare the second look",
                  {{"error", material.error().message()}});
        return {};
    }
    auto work = inference::rerank_candidates(std::move(*material));
    // A candidate with nothing to read would be asked for on every repeat, and the look would
    // never finish: it is filed as missing now.
    reranking_->file_missing(text, work.unreadable);
    if (work.candidates.empty()) {
        // Read again because `file_missing` has just added to the scores read above.
        return {to_second_look_scores(reranking_->filed_scores(text).value_or(
                    std::map<inference::RerankKey, inference::RerankScore>{})),
                false};
    }
    // Shared so that the closure can be copied, as `std::function` requires, without copying the
    // candidates. The thread moves them out, so the work can run only once.
    auto candidates =
        std::make_shared<std::vector<inference::RerankCandidate>>(std::move(work.candidates));
    (*waiting)->push_back(text);
    seams_.start_thread("second-look", [reranking = reranking_, text, candidates] {
        reranking->run_second_look(text, std::move(*candidates));
    });
    return {std::nullopt, true};
}

// The first error is kept in `failure`, the steps after it are skipped, and it is answered only at
// the end, after the timings are logged.
Json SearchCommands::run_search(const Job& job) {
    const auto start = Clock::now();
    const inference::EmbeddingStatus status =
        seams_.embedding_status ? seams_.embedding_status() : inference::EmbeddingStatus{};
    const auto after_status = Clock::now();
    // Null unless the server is ready, which leaves the search to words alone.
    const auto runtime =
        status.kind == inference::EmbeddingStatus::Kind::Ready ? status.runtime : nullptr;

    // Done before the library lock is taken below, so that waiting up to `vector_wait` holds up no
    // other command.
    VectorStep vector;
    if (runtime && !job.pattern) vector = query_vector(runtime, job.text, job.sequence);
    const double query_vector_ms = ms_since(after_status);

    // The word search reads on the library's read-only connections with the lock let go, so a
    // common word holds up no other command; the lock is taken for the meaning step before it
    // and for the details after it.
    std::optional<app::AppState::LibraryAccess> access;
    double lock_wait_ms = 0;
    // Used twice, so `lock_wait_ms` adds up both waits. The lock is kept in `access` and lasts
    // until that is reset or the function ends.
    auto lock = [&] {
        const auto before_lock = Clock::now();
        auto got = state_.lock_library();
        lock_wait_ms += ms_since(before_lock);
        if (got) access.emplace(std::move(*got));
        return got.has_value();
    };
    if (!lock()) return failed_json("internal");
    if (!**access) return failed_json("library_unavailable");
    core::Library* library = &***access;

    // Some candidates fall outside a range and are dropped later, so four times as many are
    // fetched. A limit of 10 with a range gives 40, and the meaning search is then asked for 120
    // hits; without a range it is 10 and 30.
    const std::size_t working = job.range ? std::size_t{job.limit} * 4 : job.limit;
    auto switches = core::load_feature_switches(*library);
    // If the switches cannot be loaded, meaning is left out but the search goes on.
    const bool meaning_allowed = switches && (switches->is_on(core::Feature::Meaning) ||
                                              switches->is_on(core::Feature::Visual));

    Results results;
    results.pattern = job.pattern.has_value();
    results.meaning_pending = vector.pending;
    core::SearchTimings timings;
    double words_ms = 0;
    double details_ms = 0;
    std::optional<core::LibraryError> failure;
    // Once the library was reached, every end of the body reports where its time went.
    auto emit_timings = [&] {
        log::debug(kCommandsTarget, "search timings",
                   {{"lock_wait_ms", ms_text(lock_wait_ms)},
                    {"words_ms", ms_text(words_ms)},
                    {"query_vector_ms", ms_text(query_vector_ms)},
                    {"vector_scan_ms", ms_text(ms_of(timings.vector_scan))},
                    {"vectors", std::to_string(timings.vectors)},
                    {"details_ms", ms_text(details_ms)},
                    {"total_ms", ms_text(ms_since(start))}});
    };

    std::optional<std::vector<core::MeaningHit>> chosen;
    LookStep look;
    if (!job.pattern && vector.vector && meaning_allowed) {
        results.semantic = true;
        auto hits = core::search_by_meaning(*library, *vector.vector, job.text,
                                            std::max<std::size_t>(20, 3 * working), timings);
        if (!hits) {
            failure = hits.error();
        } else if (auto kept = choose_meaning_hits(*library, *hits, job.range); !kept) {
            failure = kept.error();
        } else {
            chosen = std::move(*kept);
            look = second_look(*library, switches ? &*switches : nullptr, job.text, *chosen);
        }
    }
    results.refining = look.pending;

    // Taken while the lock is still held. The shared pointer keeps the read connections alive
    // after the lock is let go.
    const std::shared_ptr<core::Readers> readers = library->readers();
    base::Env& env = library->env();
    access.reset();
    // The library may be closed or replaced from here on, so the old pointer must not be used
    // again.
    library = nullptr;
    if (seams_.words_unlocked) seams_.words_unlocked();

    std::vector<core::FusedHit> candidates;
    if (!failure && job.pattern) {
        const auto words_start = Clock::now();
        auto found = core::find_pattern_matches(*readers, *job.pattern, working);
        words_ms = ms_since(words_start);
        if (!found) {
            failure = found.error();
        } else {
            // Pattern matches have no fused score, so their rank makes one: 1.0 for the first, 0.5
            // for the second, 0.33 for the third.
            for (std::size_t i = 0; i < found->hits.size(); ++i)
                candidates.push_back(core::FusedHit{found->hits[i].memory_id, found->hits[i],
                                                    std::nullopt,
                                                    1.0f / static_cast<float>(i + 1)});
            if (found->preparing)
                results.notice =
                    core::SearchNotice{core::SearchNotice::Kind::preparing, {}, *found->preparing};
        }
    } else if (!failure) {
        std::chrono::nanoseconds keyword_time{0};
        // An empty `chosen` means meaning took no part, which differs from a list with no hits in
        // it.
        auto fused = core::fuse_word_and_meaning_hits(
            [&](std::string_view text, std::span<const core::MeaningHit> kept, bool took_part,
                std::size_t n, std::chrono::nanoseconds& elapsed) {
                return core::keyword_search_on(*readers, env, text, kept, took_part, n, elapsed);
            },
            job.text, chosen, look.scores ? &*look.scores : nullptr, working, keyword_time);
        words_ms = ms_of(keyword_time);
        if (!fused)
            failure = fused.error();
        else
            candidates = std::move(*fused);
    }

    if (!failure) {
        // The library has to be checked again, as it may have been closed while the lock was free.
        if (!lock()) {
            emit_timings();
            return failed_json("internal");
        }
        if (!**access) {
            emit_timings();
            return failed_json("library_unavailable");
        }
        library = &***access;
        const auto details_start = Clock::now();
        std::vector<std::string> ids;
        for (const auto& c : candidates) ids.push_back(c.memory_id);
        auto summaries = core::load_memory_summaries(*library, ids);
        if (!summaries) {
            failure = summaries.error();
        } else {
            for (auto& s : *summaries) {
                // Only hits that passed the range count towards the limit.
                if (results.hits.size() >= job.limit) break;
                if (job.range && !in_range(*job.range, s)) continue;
                auto it = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const auto& c) { return c.memory_id == s.id; });
                if (it == candidates.end()) continue;
                // An error here fails the whole search, and the hits already gathered are not
                // sent.
                auto why = core::explain_hit(*library, *it);
                if (!why) {
                    failure = why.error();
                    break;
                }
                results.hits.push_back(Hit{std::move(s), it->score, std::move(why->reasons),
                                           std::move(why->snippet), why->moment_ms});
            }
        }
        details_ms = ms_since(details_start);
    }

    emit_timings();
    // The page gets one general code; the cause goes to the log only.
    if (failure) {
        log::error(kCommandsTarget, "search failed", {{"error", failure->message()}});
        return failed_json("search_failed");
    }
    return results_json(results);
}

}  // namespace fennu::desktop::search
