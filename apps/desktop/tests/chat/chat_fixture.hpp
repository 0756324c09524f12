/*
 * Lets a test drive a ChatService from a question to a stored chat, with real threads and a
 * scripted model. The constructor builds the library state, the model and the service in that
 * order, each resting on the ones before. Its seams read the fixture's members when called, so a
 * test can change the helper, the clock or a failure flag between questions. The service's work
 * runs on threads collected here; a test polls for the final state or joins them, then compares
 * the reply with what the fake wrote to its files.
 */
#pragma once
// A generated library behind an AppState, the answer model on the fake llama-server (its script,
// request log and chat bodies beside it), threads the test joins, and a scripted dialog.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "answer_fake.hpp"
#include "app/state.hpp"
#include "chat/chat.hpp"
#include "fennu/base/log.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/models/manifest.hpp"
#include "test_support.hpp"

namespace fennu::desktop::chat::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string memory_id(int n) {
    // The buffer holds the 36 characters of a UUID and the closing zero. The number fills the last
    // twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007. It must not be negative, or
    // a minus sign would break the form.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A sparse file of the approved size: in place for the quick check, without using the space.
inline void install_answer_model(const std::filesystem::path& dir) {
    static const models::ApprovedManifest manifest = models::load_approved_manifest().value();
    for (const auto& m : manifest.models) {
        if (m.role != "answers") continue;
        // Writing one byte creates the file, which resize_file needs to exist. The temporary
        // stream is closed at the end of this statement, before the size is set.
        std::ofstream(dir / m.file).put('\0');
        std::filesystem::resize_file(dir / m.file, m.size);
    }
}

// The seams capture `this`, so the object has to stay where it was built; the mutex member already
// rules out copying and moving it.
class ChatFixture {
  public:
    core::testing::TestLibrary files;
    base::testing::TempDir dir;
    std::filesystem::path models = dir / "models";
    std::filesystem::path script_path = dir / "answer.json";
    // Handed to the fake when the model server starts. A test sets it before its first question,
    // because a server already running isn't given the new text.
    std::string script = "{}";
    std::unique_ptr<app::AppState> state;
    std::shared_ptr<inference::AnswerModel> model;
    // The model program as the answer model finds it, and whether its start fails.
    std::optional<std::filesystem::path> helper = inference::testing::fake_program();
    bool start_fails = false;
    // How far the answer model's clock runs ahead, for its idle watch.
    std::chrono::seconds clock_ahead{0};
    std::shared_ptr<ChatService> chats;
    std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope{sink};
    std::vector<bridge::Confirm> dialogs;
    bool dialog_answer = true;
    // Called where an answer's word search starts with the library lock let go.
    std::function<void()> words_unlocked;
    // Guards `threads`, which the service's seam adds to while a test may be taking them out in
    // `join`.
    std::mutex threads_mutex;
    std::vector<std::thread> threads;

    ChatFixture() {
        std::filesystem::create_directory(models);
        install_answer_model(models);
        state = std::make_unique<app::AppState>(files.open(), std::nullopt, std::nullopt);
        inference::AnswerModel::Seams seams;
        // A fixed 8 GiB, so that the result doesn't depend on the memory of the machine running
        // the tests.
        seams.physical_memory = [] { return uint64_t{8} << 30; };
        seams.find_helper = [this] { return helper; };
        seams.start = [this](const std::filesystem::path&, const models::ModelFile&,
                             const std::filesystem::path&)
            -> std::expected<std::shared_ptr<inference::ModelServer>, inference::InferenceError> {
            // Fails before the fake is started, so the request log stays as it was.
            if (start_fails)
                return std::unexpected(inference::InferenceError(
                    inference::InferenceError::Kind::ExitedDuringStartup, "exit status 1"));
            return inference::testing::start_fake_answer(script_path, script);
        };
        // The real clock still runs underneath; raising `clock_ahead` makes the model seem idle
        // for minutes without a wait.
        seams.now = [this] { return std::chrono::steady_clock::now() + clock_ahead; };
        model = std::make_shared<inference::AnswerModel>(models, seams);
        ChatSeams chat_seams;
        chat_seams.embedding_status = [] { return inference::EmbeddingStatus{}; };
        chat_seams.start_thread = [this](std::string, std::function<void()> work) {
            std::lock_guard lock(threads_mutex);
            threads.emplace_back(std::move(work));
        };
        chat_seams.confirm = [this](const bridge::Confirm& texts) {
            dialogs.push_back(texts);
            return dialog_answer;
        };
        chat_seams.words_unlocked = [this] {
            // Looks at the member on each call, so a test can set or clear it after the service is
            // built.
            if (words_unlocked) words_unlocked();
        };
        chats = std::make_shared<ChatService>(*state, model, chat_seams);
    }
    // Joining comes before the members are destroyed: running work uses them, and destroying a
    // thread that is still joinable ends the program.
    ~ChatFixture() { join(); }

    void join() {
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(threads_mutex);
                // The threads are taken out under the lock and joined outside it. Work that starts
                // another thread needs the same lock and would otherwise wait for ever. The outer
                // loop repeats until a round finds none, so threads started meanwhile are joined
                // too.
                running.swap(threads);
            }
            if (running.empty()) return;
            for (auto& t : running) t.join();
        }
    }

    void with_library(const std::function<void(core::Library&)>& f) {
        // The library stays locked while `f` runs, so `f` must not call anything that takes the
        // lock again. A library has to be open.
        auto access = state->lock_library().value();
        f(***&access);
    }
    void exec(const std::string& sql) {
        with_library([&](core::Library& lib) {
            if (!lib.conn().execute_batch(sql)) throw std::runtime_error(sql);
        });
    }
    int64_t count(const std::string& sql) {
        // Stays -1 when the query fails or gives no row, so a broken query can't pass for a count
        // of zero.
        int64_t n = -1;
        with_library([&](core::Library& lib) {
            auto stmt = lib.conn().prepare(sql);
            if (stmt && stmt->step().value_or(false)) n = stmt->column_int64(0);
        });
        return n;
    }
    // A document titled `title` with one passage.
    void add_memory(int n, const std::string& title, const std::string& text) {
        // The id doubles as the content hash, which keeps the hashes of different numbers apart.
        // Title and text are pasted into the SQL and must hold no single quote.
        const std::string id = memory_id(n);
        exec(
            "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
            "updated_at, title) VALUES ('" +
            id + "', 'document', '" + id + "', 0, 1000, 0, '" + title + "')");
        exec("INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('" + id +
             "', 'body', 0, '" + text + "')");
    }
    // Deletes the row directly without telling the service, which has to notice on its next read.
    void forget(int n) { exec("DELETE FROM memories WHERE id = '" + memory_id(n) + "'"); }
    void set(std::string_view key, std::string_view value) {
        with_library([&](core::Library& lib) { (void)core::set_setting(lib, key, value); });
    }

    // The fake's files.
    std::vector<std::string> request_log() {
        // A file that doesn't exist yet reads as an empty log, which is how a test sees that no
        // request was made.
        std::ifstream in(script_path.string() + ".log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<json> chat_bodies() {
        std::ifstream in(script_path.string() + ".chats");
        std::vector<json> out;
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // The source lines of an answer request's last message: "[n] label: text".
    static std::vector<std::string> source_lines(const json& body) {
        const std::string text = body["messages"].back()["content"].get<std::string>();
        std::vector<std::string> out;
        // Skips the heading line, then takes lines up to the first empty one. From "Sources:",
        // "[1] A: x", "[2] B: y", an empty line and the question, it returns the two numbered
        // lines.
        std::size_t pos = text.find('\n') + 1;
        for (;;) {
            const std::size_t end = text.find('\n', pos);
            const std::string line = text.substr(pos, end - pos);
            if (line.empty() || end == std::string::npos) break;
            out.push_back(line);
            pos = end + 1;
        }
        return out;
    }

    json ask(const std::string& question, std::optional<std::string> search = std::nullopt,
             std::optional<bool> match_case = std::nullopt) {
        return chats->ask({question, std::move(search), match_case});
    }
    // Polls until the answer is final; every reply seen on the way.
    std::vector<json> await_answer(uint64_t id) {
        std::vector<json> seen;
        // A thousand polls 10 ms apart allow about ten seconds. The first comes at once, so it can
        // still catch "starting". The last element is the final state, or null if the answer is
        // gone.
        for (int i = 0; i < 1000; ++i) {
            json s = chats->answer_state(id);
            seen.push_back(s);
            if (s.is_null() || !is_running_name(s["phase"])) return seen;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the answer never ended");
    }
    json await_turn(uint64_t chat, std::size_t turn) {
        for (int i = 0; i < 1000; ++i) {
            json s = chats->chat_state(chat, turn);
            if (s.is_null() || !is_running_name(s["phase"])) return s;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the turn never ended");
    }
    static bool is_running_name(const json& phase) {
        // Whatever phase isn't one of these two ends the polling, whether it is done, failed or
        // cancelled.
        return phase == "starting" || phase == "writing";
    }
    // A finished answer to `question`; its id.
    uint64_t answered(const std::string& question, std::optional<std::string> search = std::nullopt,
                      std::optional<bool> match_case = std::nullopt) {
        json started = ask(question, std::move(search), match_case);
        // Throws where a test body would use ASSERT, which can't be used in a function that
        // returns a value.
        if (started["state"] != "started") throw std::runtime_error(started.dump());
        const uint64_t id = started["id"];
        if (await_answer(id).back()["phase"] != "done") throw std::runtime_error("not done");
        return id;
    }
    json send(std::optional<uint64_t> chat, std::optional<uint64_t> answer,
              const std::string& text) {
        return chats->chat_send({chat, answer, text});
    }
};

}  // namespace fennu::desktop::chat::testing
