#pragma once
// Everything the application keeps for its whole run, built once by set-up in order and passed
// by reference. Members of later features join here as they are built.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "app/lock_file.hpp"
#include "app/native_ui.hpp"
#include "app/paths.hpp"
#include "app/room_waits.hpp"
#include "app/search_stamp.hpp"
#include "app/state.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/inference/answer_model.hpp"
#include "fennu/inference/rerank_runtime.hpp"
#include "fennu/inference/search_runtime.hpp"
#include "fennu/models/model_downloads.hpp"
#include "privacy/privacy.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::import {
class Watcher;
}
namespace fennu::desktop::voice {
struct Voice;
}
namespace fennu::desktop::capture {
class Capture;
}
namespace fennu::desktop::chat {
class ChatService;
}
namespace fennu::desktop::exports {
class LibraryExport;
}
namespace fennu::desktop::viewer {
class Viewer;
}

namespace fennu::desktop::app {

class Lifecycle;
class ReopenListener;

struct AppContext {
    // The run's log file as the log sink; first, so it outlives every member that logs.
    std::unique_ptr<log::SinkScope> log_file;
    AppPaths paths;
    std::optional<LibraryLock> library_lock;  // none when it could not be taken
    std::unique_ptr<AppState> state;
    std::shared_ptr<models::ModelDownloadContext> downloads;
    std::shared_ptr<inference::AnswerModel> answer_model;
    std::shared_ptr<inference::Reranking> reranking;
    std::shared_ptr<inference::SearchRuntime> search;
    // Stamped by the search commands; background work yields to it.
    indexing::SearchStamp last_search;
    // The recordings and videos whose indexing waits for room; the indexer's, read by the status.
    indexing::RoomWaits room_waits;
    std::shared_ptr<import::Watcher> watcher;  // the folder watcher and its seams
    // The store of the library's master key, made anew for each use (restore writes it).
    std::function<std::unique_ptr<base::KeyStore>()> key_store;
    // The desktop's dialogs and clipboard; none where there is no display.
    std::shared_ptr<NativeUi> ui;
    // Starts the relaunch after the library was replaced or restored; empty where none can run.
    std::function<void()> relaunch_after_library_change;
    // Set by a relaunch: the process starts itself again after its exit clean-up.
    std::atomic<bool> relaunch{false};
    // Quit and relaunch for what ends the run; made with the windows, before the main loop.
    std::shared_ptr<Lifecycle> lifecycle;
    // Where a second start asks this copy to show itself; none when it could not be made.
    std::shared_ptr<ReopenListener> reopen;
    // The one microphone recording and what the voice commands reach.
    std::shared_ptr<voice::Voice> voice;
    // Privacy mode; set-up reads it from the library.
    std::shared_ptr<privacy::Privacy> privacy = std::make_shared<privacy::Privacy>();
    // The pending capture frame and the toast; made before the schemes that serve them.
    std::shared_ptr<capture::Capture> capture;
    // The current answer and the open chat; documents read finished answers and chats from it.
    std::shared_ptr<chat::ChatService> chats;
    // The one library export and its status.
    std::shared_ptr<exports::LibraryExport> library_export;
    // The item viewer's commands, the originals and the preview.
    std::shared_ptr<viewer::Viewer> viewer;
};

}  // namespace fennu::desktop::app
