#pragma once
// Registers the document commands.

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "documents/documents.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::documents {

// The seams of the running application: its save dialog and writer threads; the file access and
// the PDF printer come from the desktop.
DocumentSeams application_seams(app::AppContext& app, runtime::Runtime& runtime);

// Makes the document service over `app.chats` and `app.answer_model` and registers its commands;
// `app` must outlive the registry's bodies.
void register_document_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                                DocumentSeams seams);

}  // namespace fennu::desktop::documents
