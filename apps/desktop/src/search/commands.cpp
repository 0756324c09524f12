/*
 * Connects `SearchCommands` to the running application. `application_seams` fills in the functions
 * through which the search reaches the embedding server, clock, threads and model files.
 * `register_search_commands` then builds one `SearchCommands` and adds a handler per command that
 * unpacks the arguments and passes them on.
 */
#include "search/commands.hpp"

#include <chrono>

#include "fennu/models/model_files.hpp"

namespace fennu::desktop::search {

SearchSeams application_seams(app::AppContext& app, runtime::Runtime& runtime) {
    SearchSeams seams;
    // `app.search` is copied now, so a later change to that field is not seen here. Without one,
    // the default status is reported.
    seams.embedding_status = [search = app.search] {
        return search ? search->status() : inference::EmbeddingStatus{};
    };
    seams.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The worker's stop token is not passed on, so `work` gets no stop signal through it.
    seams.start_thread = [&runtime](std::string name, std::function<void()> work) {
        runtime.start_worker(std::move(name),
                             [work = std::move(work)](std::stop_token) { work(); });
    };
    // Checked anew on each call. Without a downloads object, only the model folder is filled in
    // and the rest of the setup keeps its defaults.
    seams.second_look_models_ready = [&app] {
        models::ModelSetup setup;
        if (app.downloads)
            setup = app.downloads->setup;
        else
            setup.models_dir = app.state->models_folder();
        return models::models_ready(setup, models::ModelFeature::rerank);
    };
    return seams;
}

void register_search_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                              SearchSeams seams) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    // Every handler holds a share of this one object, so it lives as long as the last of them.
    auto commands = std::make_shared<SearchCommands>(*app.state, app.reranking, app.last_search,
                                                     std::move(seams));

    registry.add<Command::search_memories>(
        [commands](const Caller&, args::SearchMemories a) -> Reply {
            return commands->search_memories(a);
        });
    registry.add<Command::find_similar>([commands](const Caller&, args::FindSimilar a) -> Reply {
        return commands->find_similar(a.id);
    });
    registry.add<Command::related_memories>(
        [commands](const Caller&, args::RelatedMemories a) -> Reply {
            return commands->related_memories(a.id);
        });
    registry.add<Command::timeline>([commands](const Caller&, args::Timeline a) -> Reply {
        return commands->timeline(a.filter, a.after);
    });
    registry.add<Command::recent_memories>(
        [commands](const Caller&, args::RecentMemories a) -> Reply {
            return commands->recent_memories(a.ids);
        });
}

}  // namespace fennu::desktop::search
