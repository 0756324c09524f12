#pragma once
// A test application with the lifecycle and recovery commands registered over a new library,
// a scripted stand-in for the desktop's dialogs and a key store the test can read.

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app_fixture.hpp"
#include "bridge/support.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/library.hpp"
#include "library/lifecycle.hpp"
#include "recovery/commands.hpp"
#include "start/inline_services.hpp"

namespace fennu::desktop::testing {

namespace fs = std::filesystem;
// Answers keep their fields in the order they were written.
using json = nlohmann::ordered_json;

// Answers dialogs as the test scripts them, and records what was asked.
struct ScriptedUi final : app::NativeUi {
    std::function<bool()> answer = [] { return true; };
    app::SaveChoice save;
    std::vector<std::string> asked;  // the titles of alerts, "save <name>" for save panels
    std::vector<std::string> copied;

    bool confirm(const bridge::Confirm& texts) override {
        asked.push_back(texts.title);
        return answer();
    }
    app::SaveChoice choose_save_path(std::string_view name, std::string_view,
                                     std::string_view) override {
        asked.push_back("save " + std::string(name));
        return save;
    }
    bool copy_secret(std::string_view text, std::chrono::seconds) override {
        copied.emplace_back(text);
        return true;
    }
};

struct NoWindows final : app::Windows {
    int prints = 0;
    void open(bridge::Window) override {}
    void hide(bridge::Window) override {}
    bool is_visible(bridge::Window) const override { return false; }
    void emit(bridge::Window, std::string_view) override {}
    std::expected<void, std::string> set_zoom(bridge::Window, double) override { return {}; }
    bool print(bridge::Window) override { return ++prints > 0; }
};

// A key store handle over one store that outlives it.
struct SharedKeyStore final : base::KeyStore {
    explicit SharedKeyStore(base::KeyStore& store) : store(store) {}
    std::expected<std::optional<base::SecretBuffer>, base::CredentialError> get(
        std::string_view account) override {
        return store.get(account);
    }
    std::expected<void, base::CredentialError> put(std::string_view account,
                                                   std::span<const uint8_t> bytes) override {
        return store.put(account, bytes);
    }
    std::expected<void, base::CredentialError> remove(std::string_view account) override {
        return store.remove(account);
    }
    base::KeyStore& store;
};

struct PlainTextOnly final : core::DocumentExtractor {
    std::expected<std::string, core::DocumentError> extract_document_text(
        platform::DocumentKind, std::span<const uint8_t>) const override {
        return std::string();
    }
    std::optional<core::PhotoInfo> read_photo_info(std::span<const uint8_t>) const override {
        return std::nullopt;
    }
};

class LifecycleFixture : public app::testing::AppFixture {
  public:
    // `adjust` changes the set-up's options first (where the library is, its key store).
    explicit LifecycleFixture(library::Seams library_seams = {},
                              const std::function<void(app::SetupOptions&)>& adjust = {}) {
        app::SetupOptions options = app::testing::test_options(dir.path());
        if (adjust) adjust(options);
        EXPECT_EQ(app::set_up(app, runtime, std::move(options)), app::SetupOutcome::Ready);
        app.key_store = [this] { return std::make_unique<SharedKeyStore>(keys); };
        app.ui = ui;
        app.relaunch_after_library_change = [this] { ++relaunches; };
        recovery::Seams recovery_seams;
        recovery_seams.cost = {8, 1, 1};  // the file records its costs; tests keep them small
        recovery_seams.env = &recovery_env;
        recovery::register_recovery_commands(registry, app, windows, recovery_seams);
        library::register_library_commands(registry, app, std::move(library_seams));
    }

    fs::path folder() const { return *app.state->library_folder(); }

    json run(std::string_view name, const json& args = json::object()) {
        const std::string text =
            bridge::testing::call(dispatcher, "main", name, nlohmann::json::parse(args.dump()));
        if (text.starts_with("error: ")) return json{{"rejected", text.substr(7)}};
        return json::parse(text);
    }

    // Imports a text file through the library's own import path; gives the memory's id.
    std::string import_text(std::string_view name, std::string_view text) {
        const fs::path file = dir / "import" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        auto read = core::read_document(file, PlainTextOnly{});
        EXPECT_TRUE(read.has_value());
        auto access = app.state->lock_library();
        auto stored =
            core::store_document(***access, std::move(std::get<core::ImportedDocument>(*read)));
        EXPECT_TRUE(stored.has_value());
        return stored->memory_id;
    }

    int64_t query_int(std::string_view sql) {
        auto access = app.state->lock_library();
        return *(**access)->conn().query_int64(sql);
    }

    // A search runtime whose start gives `kind` at once.
    void use_search(inference::EmbeddingStatus::Kind kind) {
        inference::SearchRuntimeSeams seams;
        seams.start = [kind](const std::optional<fs::path>&) {
            return inference::EmbeddingStatus{kind, nullptr};
        };
        seams.spawn_thread = [](std::function<void()> start) { start(); };
        seams.sleep = [](std::chrono::seconds) {};
        app.search = std::make_shared<inference::SearchRuntime>(std::nullopt, std::move(seams));
        app.search->start_after(0);
    }

    // Closes the library as a start whose key was missing would have left it.
    void close_library(core::LibraryError why = core::LibraryError::Kind::KeyMissing) {
        const auto folder = app.state->library_folder();
        app.state = std::make_unique<app::AppState>(std::nullopt, std::move(why), folder);
    }

    base::MemoryKeyStore keys;
    // What the recovery commands write goes through it.
    base::testing::FaultEnv recovery_env;
    std::shared_ptr<ScriptedUi> ui = std::make_shared<ScriptedUi>();
    NoWindows windows;
    int relaunches = 0;
    bridge::CommandRegistry registry;
    bridge::testing::InlineRunner runner;
    bridge::Dispatcher dispatcher{registry, runner};
};

inline json confirm_texts(std::string title = "Forget this?") {
    return json{{"title", std::move(title)},
                {"message", "It goes for good."},
                {"confirm", "Forget"},
                {"cancel", "Cancel"}};
}

}  // namespace fennu::desktop::testing
