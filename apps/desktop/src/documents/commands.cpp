/*
 * Ties the document service to the running application. One function fills the seams with the save
 * dialog and worker threads, the other builds the service and registers command bodies that pass
 * their arguments on to it. Those bodies share ownership of the service, so it lives as long as
 * they do.
 */
#include "documents/commands.hpp"

namespace fennu::desktop::documents {

DocumentSeams application_seams(app::AppContext& app, runtime::Runtime& runtime) {
    DocumentSeams seams;
    seams.choose_save_path = [&app](std::string_view name, std::string_view filter,
                                    std::string_view extension) {
        // Looked up at each call, so a UI set after the seams were made is still used.
        if (!app.ui) return app::SaveChoice{};
        return app.ui->choose_save_path(name, filter, extension);
    };
    seams.start_thread = [&runtime](std::string name, std::function<void()> work) {
        // The stop token is not passed on; a job is cancelled through the flag in its record.
        runtime.start_worker(std::move(name),
                             [work = std::move(work)](std::stop_token) { work(); });
    };
    return seams;
}

void register_document_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                                DocumentSeams seams) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;
    // Must be held by a `shared_ptr`, because starting a job calls `shared_from_this`.
    auto service = std::make_shared<DocumentService>(app.chats, app.answer_model, std::move(seams));

    registry.add<Command::document_offers>(
        [service](const Caller&, args::DocumentOffers a) -> Reply {
            return service->offers(a.chat, a.answer);
        });
    registry.add<Command::make_document>(
        [service](const Caller&, args::MakeDocument a) -> Reply { return service->make(a); });
    registry.add<Command::document_state>(
        [service](const Caller&, args::DocumentState a) -> Reply { return service->state(a.id); });
    registry.add<Command::cancel_document>([service](const Caller&, args::CancelDocument) -> Reply {
        service->cancel();
        return nullptr;
    });
    registry.add<Command::open_document>(
        [service](const Caller&, args::OpenDocument a) -> Reply { return service->open(a.id); });
    registry.add<Command::show_document>(
        [service](const Caller&, args::ShowDocument a) -> Reply { return service->show(a.id); });
}

}  // namespace fennu::desktop::documents
