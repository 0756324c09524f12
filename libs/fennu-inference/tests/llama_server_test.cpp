/*
 * Runs start_model_server against the scripted fake and checks what is left on disk and in the
 * process table. A start makes a private folder under base for the key file and the socket, runs
 * the program with arguments built from those two paths, waits for it to become ready and takes
 * its media marker. A failed start, like the release of the last reference, has to leave base
 * empty. The argument lists for the other two kinds of server are also checked without starting
 * anything.
 */
#include "fennu/inference/llama_server.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace fennu::inference {
namespace {

using namespace std::chrono_literals;
using namespace testing;

bool lower_hex(std::string_view s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class ModelServerTest : public ::testing::Test {
  protected:
    base::testing::TempDir dir;
    // Kept apart from the model and argv files in dir, so that an empty base means no socket
    // folder was left. Declared after dir, which it is built from.
    std::filesystem::path base = dir / "base";
    void SetUp() override { std::filesystem::create_directory(base); }

    StartOptions options(std::chrono::steady_clock::duration deadline = 30s) {
        return {base, deadline, 10ms};
    }
    std::expected<std::shared_ptr<ModelServer>, InferenceError> start_embedding(
        const std::filesystem::path& model) {
        // The 280 comes back as both the smallest and the largest image token count on the command
        // line.
        models::EmbeddingSettings settings;
        settings.pooling = "mean";
        settings.image_tokens = 280;
        return start_model_server(
            ServerKind::Embedding, fake_program(),
            [&](const auto& socket, const auto& key) {
                return embedding_server_args(model, dir / "vision.gguf", settings, socket, key);
            },
            options());
    }
    bool base_is_empty() { return std::filesystem::is_empty(base); }
};

TEST_F(ModelServerTest, EmbeddingServerStartsWithItsExactCommandLineAndPrivateFolder) {
    auto model = write_script(dir / "text.gguf", R"({"marker":"<m>"})");
    auto server = start_embedding(model);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    auto& s = **server;
    const std::string name = s.folder().filename().string();
    EXPECT_TRUE(name.starts_with("fennu-") && lower_hex(std::string_view(name).substr(6), 12))
        << name;
    struct stat st {};
    ASSERT_EQ(::stat(s.folder().c_str(), &st), 0);
    // Only the owner may enter the folder and read the key file, since that file holds the bearer
    // token in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((s.folder() / "k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(s.folder() / "k"), std::string(s.token()));
    EXPECT_TRUE(lower_hex(s.token(), 64));
    EXPECT_EQ(s.media_marker(), "<m>");
    const std::string sock = (s.folder() / "e.sock").string(), key = (s.folder() / "k").string();
    // The fake writes its arguments beside its model, one a line. The thread count depends on the
    // machine, so the expected text asks the same function for it.
    EXPECT_EQ(read_file(dir / "text.gguf.argv"),
              "-m\n" + model.string() + "\n--mmproj\n" + (dir / "vision.gguf").string() +
                  "\n--embeddings\n--pooling\nmean\n--image-min-tokens\n280\n--image-max-"
                  "tokens\n280\n-c\n4096\n"
                  "-b\n4096\n-ub\n4096\n-np\n1\n-t\n" +
                  std::to_string(base::model_program_threads()) + "\n--poll\n0\n--host\n" + sock +
                  "\n--api-key-file\n" + key +
                  "\n--no-webui\n--offline\n--no-slots\n--log-disable\n");
    EXPECT_FALSE(s.has_exited());
    // Drops the last reference, after which s must not be used. Folder and process must both be
    // gone when this returns, since nothing waits before the checks. The model path lies in this
    // test's own temporary folder, so the search cannot hit a server of another test.
    server->reset();
    EXPECT_TRUE(base_is_empty());
    EXPECT_FALSE(process_running_with(model.string()));
}

TEST(ServerArgs, AnswerAndSecondLookCommandLines) {
    EXPECT_EQ(answer_server_args("/m", "/s", "/k", 3),
              (std::vector<std::string>{"-m", "/m", "-c", "8192", "-np", "1", "--jinja", "-t", "3",
                                        "--poll", "0", "--host", "/s", "--api-key-file", "/k",
                                        "--no-webui", "--offline", "--no-slots", "--log-disable"}));
    EXPECT_EQ(rerank_server_args("/m", "/v", "/s", "/k", 5),
              (std::vector<std::string>{"-m",
                                        "/m",
                                        "--mmproj",
                                        "/v",
                                        "-c",
                                        "6144",
                                        "-np",
                                        "4",
                                        "--image-max-tokens",
                                        "214",
                                        "-t",
                                        "5",
                                        "--poll",
                                        "0",
                                        "--host",
                                        "/s",
                                        "--api-key-file",
                                        "/k",
                                        "--no-webui",
                                        "--offline",
                                        "--no-slots",
                                        "--log-disable"}));
}

TEST_F(ModelServerTest, SocketPathLimitIsOneHundredBytes) {
    // The program exits at once with code 1. Seeing that code at 100 bytes shows that the length
    // check let the path through and the program ran.
    auto model = write_script(dir / "m.gguf", R"({"exit":1})");
    // socket = base + "/fennu-" + 12 hex + "/e.sock": the base's length plus 26.
    for (std::size_t len : {std::size_t{100}, std::size_t{101}}) {
        SCOPED_TRACE(len);
        base = dir.path();
        std::size_t pad = len - 26 - base.native().size() - 1;
        base /= std::string(pad, 'p') + std::to_string(len);
        // Makes the whole socket path come out at len: with a temporary folder of 20 bytes and len
        // 100 the name gets 53 letters, and 20 + 1 + 53 = 74 = 100 - 26. The temporary folder has
        // to stay shorter than 73 bytes, or no letters are left and the unsigned subtraction can
        // wrap.
        base = base.parent_path() /
               std::string(len - 26 - base.parent_path().native().size() - 1, 'q');
        std::filesystem::create_directory(base);
        ASSERT_EQ(base.native().size() + 26, len);
        auto r = start_embedding(model);
        ASSERT_FALSE(r.has_value());
        if (len == 101)
            EXPECT_EQ(r.error().message(), "socket path is too long");
        else
            EXPECT_EQ(r.error().message(), "helper exited during startup (exit code 1)");
        EXPECT_TRUE(base_is_empty());
    }
}

TEST_F(ModelServerTest, ServerThatExitsDuringStartFailsFastWithItsCode) {
    auto model = write_script(dir / "m.gguf", R"({"exit":3})");
    const auto began = std::chrono::steady_clock::now();
    auto r = start_embedding(model);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "helper exited during startup (exit code 3)");
    // Ten seconds is far below the 30 s deadline, so the exit was noticed and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(base_is_empty());
}

TEST_F(ModelServerTest, NeverHealthyFailsAtTheDeadlineAndLeavesNothing) {
    // The fake runs but never reports healthy, so the 300 ms deadline decides the result and the
    // start itself has to stop the program.
    auto model = write_script(dir / "m.gguf", R"({"never_healthy":true})");
    auto r = start_model_server(
        ServerKind::Answer, fake_program(),
        [&](const auto& socket, const auto& key) { return answer_server_args(model, socket, key); },
        options(300ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "helper did not become ready in time");
    EXPECT_TRUE(base_is_empty());
    EXPECT_FALSE(process_running_with(model.string()));
}

TEST_F(ModelServerTest, MediaMarkerIsRequiredExceptForTheAnswerServer) {
    auto model = write_script(dir / "m.gguf", R"({"marker":""})");
    auto r = start_embedding(model);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "helper does not support images");
    EXPECT_TRUE(base_is_empty());
    // With the same empty marker an answer server still starts, since its command line names no
    // picture model.
    auto answer = start_model_server(
        ServerKind::Answer, fake_program(),
        [&](const auto& socket, const auto& key) { return answer_server_args(model, socket, key); },
        options());
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
}

TEST_F(ModelServerTest, ReleaseOfAnEndedServerReapsItAndRemovesTheFolder) {
    auto model = write_script(dir / "m.gguf", "{}");
    auto server = start_embedding(model);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    (*server)->process().kill();
    // Waits up to about a second, 200 times 5 ms, until the killed process is seen as ended, so
    // that the release meets a dead process and not a living one.
    for (int i = 0; i < 200 && !(*server)->has_exited(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*server)->has_exited());
    server->reset();
    EXPECT_TRUE(base_is_empty());
}

TEST_F(ModelServerTest, StaleSocketFoldersAreSwept) {
    // Has the form of a real socket folder, the prefix and 12 hex digits. With an entry inside, it
    // can only go by a recursive remove.
    std::filesystem::create_directories(base / "fennu-0123456789ab" / "k");
    std::filesystem::create_directory(base / "Fennu media");
    std::filesystem::create_directory(base / "fennu-notours");
    // The 0 is not a count of removed folders, since one goes here. The other two stay: one
    // differs in its prefix, the other has no 12 hex digits after it.
    EXPECT_EQ(remove_stale_socket_folders(base), 0u);
    EXPECT_FALSE(std::filesystem::exists(base / "fennu-0123456789ab"));
    EXPECT_TRUE(std::filesystem::exists(base / "Fennu media"));
    EXPECT_TRUE(std::filesystem::exists(base / "fennu-notours"));
}

}  // namespace
}  // namespace fennu::inference
