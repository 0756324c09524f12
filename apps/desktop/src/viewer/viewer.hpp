#pragma once
// One memory seen from the main window: what the item viewer shows of it, a plain copy of its
// original saved where the user chooses, the original opened or revealed (a private decrypted
// copy when its own file is gone), and the preview window.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/native_ui.hpp"
#include "app/state.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/error.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/core/extractor.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/stored_file.hpp"
#include "fennu/platform/file_access.hpp"
#include "viewer/open_copies.hpp"

namespace fennu::desktop::viewer {

using Json = nlohmann::ordered_json;

// What the preview shows: the user's own file through its bookmark, or a path of ours.
using PreviewItem = std::variant<platform::Bookmark, std::string>;

// The platform's preview window as a worker sees it.
class PreviewWindow {
  public:
    virtual ~PreviewWindow() = default;
    // Shows the item on the main thread, replacing the one shown before, and waits: true once it
    // shows. `on_close` runs once, on the main thread, when this item's preview ends (at once
    // when it cannot be shown).
    virtual bool show(const PreviewItem& item, std::function<void()> on_close) = 0;
    // Posts the closing of the preview; not awaited.
    virtual void close() = 0;
};

struct ViewerSeams {
    std::shared_ptr<platform::FileAccess> files;
    std::shared_ptr<app::NativeUi> ui;
    std::function<std::unique_ptr<core::DocumentExtractor>()> document_extractor;
    std::function<bool()> heic_decoding_available = [] { return false; };
    // The speech model files are in place.
    std::function<bool()> speech_ready = [] { return false; };
    // The speech program is in place (asked only when the models are).
    std::function<bool()> speech_program_found = [] { return true; };
    // The private per-user base the decrypted copies live under: the runtime folder, held in
    // memory and often small.
    std::function<std::expected<std::filesystem::path, base::IoError>()> temp_base;
    // The private cache folder on disk, for a copy the runtime folder has no room for.
    std::function<std::expected<std::filesystem::path, base::IoError>()> cache_base;
    std::shared_ptr<PreviewWindow> preview;
    // The owner of the opened copies; one of its own when none is given.
    std::shared_ptr<OpenCopies> open_copies;
    // The files an export writes go through it; tests give one that fails or races.
    base::Env* env = &base::Env::real();
};

inline constexpr std::string_view kOpenCopies = "Fennu open copies";
inline constexpr std::string_view kPreviewCopies = "Fennu Quick Look";
// Left free beyond a decrypted copy: it can be made again, so it never takes the room the
// library holds back for forgetting, nor the headroom new content needs beyond it.
inline constexpr uint64_t kCopyHeadroomBytes =
    core::kSpaceReserveBytes + core::kNewContentHeadroomBytes;

class Viewer {
  public:
    Viewer(app::AppState& state, ViewerSeams seams) : state_(state), seams_(std::move(seams)) {
        if (!seams_.open_copies) seams_.open_copies = std::make_shared<OpenCopies>();
    }

    Json memory_view(std::string_view id);
    // {"state": "saved", "cancelled", "unavailable" or "failed"}; a failure for want of room adds
    // "reason": "diskFull", and one that left the file part-written its "name" and where the
    // whole copy is "kept".
    Json export_memory(std::string_view id);
    // "done", "openedCopy", "missing", "noRoom" (neither private folder has room for a copy) or
    // "failed".
    std::string_view open_original(std::string_view id);
    std::string_view open_original_file(std::string_view id);
    std::string_view show_original(std::string_view id);
    // "shown", "closed", "missing", "noRoom" or "failed".
    std::string_view quick_look(std::string_view id);

    // Whether a preview is recorded as showing; false when that record is poisoned.
    bool quick_look_showing();
    void close_quick_look();

    std::optional<platform::Bookmark> source_bookmark(std::string_view id);

  private:
    // The memory's original under a name safe to open, written into a new private folder under
    // `group`, in the runtime folder or else the cache folder: the folder and the file, or why
    // not ("missing", "noRoom" or "failed").
    struct Copy {
        std::filesystem::path folder;
        std::filesystem::path file;
    };
    std::variant<Copy, std::string_view> decrypted_copy(std::string_view id, std::string_view group,
                                                        std::string_view log_target,
                                                        std::string_view decrypt_message,
                                                        std::string_view write_message);
    void preview_ended(const std::string& id, const std::optional<std::filesystem::path>& folder);

    app::AppState& state_;
    ViewerSeams seams_;
    base::PoisonableMutex<std::optional<std::string>> previewing_;
};

// Creates the file new (0600, never over an existing one) and streams the plaintext into it. A
// partly written file stays.
[[nodiscard]] std::expected<void, base::IoError> write_temporary_copy(
    const std::filesystem::path& path, core::StoredFile& original);

// A file name whose final extension is the one of its type, so that the desktop opens it as
// data: `stem` keeps its own extension only when that is the type's.
std::string safe_copy_name(const std::string& stem, std::optional<std::string_view> mime_type,
                           std::string_view source_type);

}  // namespace fennu::desktop::viewer
