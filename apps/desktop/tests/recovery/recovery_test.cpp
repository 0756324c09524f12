// The recovery file's status, saving and restoring, on a temporary encrypted library: a wrong or
// damaged secret never loses the old key, and a restore stores exactly the sealed key.
#include <gtest/gtest.h>

#include <fstream>

#include "fennu/core/rck1_format.hpp"
#include "fennu/core/recovery.hpp"
#include "library/lifecycle_fixture.hpp"

namespace fennu::desktop::recovery {
namespace {

using testing::json;
namespace fs = std::filesystem;

// A passphrase of that many characters that the policy accepts: letters with no pattern.
std::string strong_passphrase(std::size_t chars) {
    // The fixed seed makes this repeatable: the same length gives the same text on every run.
    // Unsigned arithmetic wraps at 2^32, so the multiplication cannot overflow into undefined
    // behaviour. A count of 0 gives an empty string.
    std::string out;
    uint32_t x = 12345;
    while (out.size() < chars) {
        x = x * 1103515245u + 12345u;
        // Takes the upper half of the state because the low bits of such a generator repeat after
        // a few steps. The first step gives x = 3554416254, whose upper 16 bits are 54236, a
        // multiple of 26, so the text starts with 'a'.
        out += static_cast<char>('a' + (x >> 16) % 26);
    }
    return out;
}

// Tests call commands by name through run, so arguments and answers cross the same JSON boundary
// as real calls, while file_bytes and write_file look at the disk behind the commands' back.
struct RecoveryTest : ::testing::Test, testing::LifecycleFixture {
    fs::path file() const { return folder() / core::rck1::kFileName; }
    // A file that cannot be opened reads as an empty vector, so tests check the size, or that a
    // save succeeded, before they index into the result.
    std::vector<uint8_t> file_bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Overwrites in place. The temporary stream is flushed and closed at the end of the statement,
    // so the next command sees the complete bytes, and trunc keeps no tail of a longer earlier
    // file.
    void write_file(const std::vector<uint8_t>& bytes) {
        std::ofstream(file(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    std::string new_key() { return run("new_recovery_key").get<std::string>(); }
    json save_key(const std::string& key) { return run("save_recovery_key", {{"key", key}}); }
    json save_passphrase(const std::string& p) {
        return run("save_recovery_passphrase", {{"passphrase", p}});
    }
    json restore(const char* kind, const std::string& secret) {
        return run("restore_library", {{"kind", kind}, {"secret", secret}});
    }
    // Copies the key out while the access still holds the library. The library must be open: the
    // access is dereferenced without a check, so call this before close_library.
    std::vector<uint8_t> master_key() {
        auto access = app.state->lock_library();
        auto key = (**access)->master_key();
        return {key.begin(), key.end()};
    }
    // Opens its own connection with a database key derived from master_key_copy, so it can count
    // the rows while the app's library is closed. The copy must have been filled first, or the
    // derived key would not fit the database.
    int64_t restored_rows() {
        auto key = master_key_copy;
        auto conn = core::open_connection(
            folder() / "fennu.db",
            core::derive_library_key(key, core::KeyPurpose::DatabaseKey).span());
        return *conn->query_int64(
            "SELECT count(*) FROM audit_events WHERE event = 'library_restored'");
    }
    // Empty until a test fills it from master_key while the library is open. It is both the
    // expected value of a restored key and the source of the database key in restored_rows.
    std::vector<uint8_t> master_key_copy;
};

TEST_F(RecoveryTest, NewKeysAndPassphraseStrength) {
    const std::string a = new_key(), b = new_key();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 34u);
    // Seven groups of four symbols with six dashes between them: 28 + 6 = 34. The dashes sit at
    // indexes 4, 9, 14, 19, 24 and 29, which are those with i % 5 == 4, and none trails at the
    // end.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 5 == 4)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_NE(core::kCrockfordAlphabet.find(a[i]), std::string_view::npos);
    }
    EXPECT_TRUE(core::parse_recovery_key(a));
    // Making a key has no effect on disk; a key that is shown but not saved leaves the library
    // without a recovery file.
    EXPECT_FALSE(fs::exists(file()));

    // Comparing the dumped text pins the names, the order and the absence of further fields as
    // well as the values.
    EXPECT_EQ(run("passphrase_strength", {{"passphrase", ""}}).dump(),
              R"({"score":0,"acceptable":false,"problem":"too_short"})");
    EXPECT_EQ(run("passphrase_strength", {{"passphrase", std::string(2000, 'a')}}).dump(),
              R"({"score":0,"acceptable":false,"problem":"too_long"})");
    EXPECT_EQ(run("passphrase_strength", {{"passphrase", strong_passphrase(20)}})["acceptable"],
              true);
}

TEST_F(RecoveryTest, CopyAndPrint) {
    const std::string key = new_key();
    EXPECT_EQ(run("copy_recovery_key", {{"key", key}}), true);
    // Its last character changed to another (a new key ends in "0" one time in 32).
    const char other = key.back() == '0' ? '1' : '0';
    // The first 33 characters stay and one differs, so the text keeps its length and shape, and
    // the refusal has to come from the content of the key.
    EXPECT_EQ(run("copy_recovery_key", {{"key", key.substr(0, 33) + other}}), false);
    // One entry after two calls: the refused key did not reach the clipboard.
    EXPECT_EQ(ui->copied, std::vector<std::string>{key});
    EXPECT_EQ(run("print_recovery_kit"), true);
    EXPECT_EQ(windows.prints, 1);
}

TEST_F(RecoveryTest, StatusReadsTheFileOnDisk) {
    EXPECT_EQ(run("recovery_status").dump(), R"({"state":"none"})");
    const json saved = save_key(new_key());
    ASSERT_EQ(saved["state"], "saved");
    EXPECT_EQ(run("recovery_status").dump(),
              json({{"state", "set"}, {"kind", "key"}, {"createdAt", saved["createdAt"]}}).dump());

    // The variants below each break one thing in this good file, so a "damaged" answer can be put
    // down to that one change.
    const std::vector<uint8_t> good = file_bytes();
    ASSERT_EQ(good.size(), 113u);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] = 'X';
    std::vector<uint8_t> bad_kind = good;
    // Byte 4, right after the four magic bytes, is the kind: 1 for a key and 2 for a passphrase. 3
    // is neither.
    bad_kind[4] = 3;
    // The four variants are 112, 114, 113 and 113 bytes long: one byte short, one byte over, a
    // wrong magic and an unknown kind. The length in the failure message tells the first two
    // apart.
    for (const auto& bytes : {std::vector<uint8_t>(good.begin(), good.end() - 1),
                              [&] {
                                  auto longer = good;
                                  longer.push_back(0);
                                  return longer;
                              }(),
                              bad_magic, bad_kind}) {
        write_file(bytes);
        EXPECT_EQ(run("recovery_status").dump(), R"({"state":"damaged"})") << bytes.size();
    }
    // Links are never followed, and only a regular file is read.
    fs::remove(file());
    // The link's target is the good file, byte for byte, so being a link is the one thing that can
    // make the status "damaged".
    std::ofstream(dir / "elsewhere.rck", std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), 113);
    fs::create_symlink(dir / "elsewhere.rck", file());
    EXPECT_EQ(run("recovery_status").dump(), R"({"state":"damaged"})");
    // Removes the link itself and not its target, which frees the name for the directory.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(run("recovery_status").dump(), R"({"state":"damaged"})");
    fs::remove(file());

    // An app state without a library answers "unavailable", which callers can tell from "none",
    // the answer for an open library that has no recovery file.
    app.state = std::make_unique<app::AppState>(std::nullopt, core::LibraryError::Kind::KeyMissing,
                                                std::nullopt);
    EXPECT_EQ(run("recovery_status").dump(), R"({"state":"unavailable"})");
}

TEST_F(RecoveryTest, AnAcceptedPassphraseWritesTheSpecifiedHeader) {
    // The real costs: the header records them.
    bridge::CommandRegistry real;
    // A second registry and dispatcher over the same app, windows and runner, so the command
    // writes to the same folder that file_bytes reads.
    register_recovery_commands(real, app, windows);
    bridge::Dispatcher dispatcher_real{real, runner};
    const std::string answer =
        bridge::testing::call(dispatcher_real, "main", "save_recovery_passphrase",
                              {{"passphrase", "maple river lantern quietly"}});
    const json saved = json::parse(answer);
    ASSERT_EQ(saved["state"], "saved") << answer;
    EXPECT_EQ(saved["kind"], "passphrase");
    const auto bytes = file_bytes();
    ASSERT_EQ(bytes.size(), 113u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RCK1");
    EXPECT_EQ(bytes[4], 2);
    // The twelve bytes after the kind, offsets 5 to 16, are compared one by one, so a change in
    // the costs or in how they are laid out fails here.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + 17),
              (std::vector<uint8_t>{0, 0, 2, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
    int64_t created = 0;
    // Offset 17 is not aligned for a 64-bit integer, so the eight bytes are copied out rather than
    // read through a cast pointer. The copy takes them in the host's byte order.
    std::memcpy(&created, bytes.data() + 17, 8);
    EXPECT_EQ(saved["createdAt"], created);
    // Masking with perms::all drops the special bits; what remains must be exactly read and write
    // for the owner, with nothing for group or others.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(query_int("SELECT count(*) FROM audit_events WHERE event = 'recovery_set'"), 1);
}

TEST_F(RecoveryTest, PassphraseLimitsAndReplacingTheSecret) {
    // 512 characters reach the policy; 513 are weak unjudged.
    EXPECT_EQ(save_passphrase(strong_passphrase(513))["state"], "weak");
    // A weak passphrase is turned away before anything is written, so no half-made recovery file
    // appears.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(save_passphrase("password1234")["state"], "weak");
    EXPECT_EQ(save_passphrase(strong_passphrase(512))["state"], "saved");
    EXPECT_EQ(file_bytes()[4], 2);

    // A key replaces the passphrase; a leftover temporary file is no obstacle.
    std::ofstream(folder() / "recovery-v1.rck.new") << "left over";
    const json saved = save_key(new_key());
    ASSERT_EQ(saved["state"], "saved");
    EXPECT_EQ(file_bytes()[4], 1);
    // A finished save leaves just the final file, even when the temporary name was taken
    // beforehand.
    EXPECT_FALSE(fs::exists(folder() / "recovery-v1.rck.new"));
    EXPECT_EQ(run("recovery_status")["createdAt"], saved["createdAt"]);

    // A mistyped key fails and leaves the saved one.
    const auto before = file_bytes();
    EXPECT_EQ(save_key("not-a-key")["state"], "failed");
    // The whole content is compared, not just the kind byte, so a rewrite with the same key and a
    // new time would fail too.
    EXPECT_EQ(file_bytes(), before);

    // Without an open library nothing is saved, and the status still reads the file.
    close_library();
    // new_key still works with the library closed, so the failure comes from the save and not from
    // making the key.
    EXPECT_EQ(save_key(new_key())["state"], "failed");
    EXPECT_EQ(save_passphrase(strong_passphrase(20))["state"], "failed");
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(run("recovery_status")["kind"], "key");
}

TEST_F(RecoveryTest, RestoreTable) {
    const std::string key = new_key();
    ASSERT_EQ(save_key(key)["state"], "saved");
    // Has to come before close_library, since the master key can be read only from an open
    // library.
    master_key_copy = master_key();

    // With the library open nothing happens.
    EXPECT_EQ(restore("key", key)["state"], "failed");
    close_library();

    std::string lower = key;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string typo = key;
    // Picks a letter that surely differs from the present one: 'A' becomes 'B' and anything else
    // becomes 'A'.
    typo[0] = typo[0] == 'A' ? 'B' : 'A';
    std::string other_library;
    {
        // A well-formed key that sealed nothing here.
        other_library = new_key();
    }
    const std::string too_long(513, 'a');
    // A key that fails its own check is a "typo"; a well-formed one that does not open this file
    // is "wrong". Passphrases have no such check, so an empty one is "wrong" where an empty key is
    // a "typo". The 513-character key is "wrong" and not a "typo", which shows that its length is
    // judged before its form.
    const std::vector<std::tuple<const char*, std::string, const char*>> refused = {
        {"key", typo, "typo"},        {"key", "", "typo"},         {"key", other_library, "wrong"},
        {"passphrase", key, "wrong"}, {"passphrase", "", "wrong"}, {"key", too_long, "wrong"},
    };
    for (const auto& [kind, secret, state] : refused)
        EXPECT_EQ(restore(kind, secret)["state"], state) << kind << " " << secret;
    // No refused attempt stores a key, relaunches the app or writes an audit row.
    EXPECT_FALSE(keys.contains(base::kMasterKeyAccount));
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(restored_rows(), 0);

    // Lower case, spaces for dashes and look-alike letters all restore.
    std::string spaced = lower;
    for (char& c : spaced)
        if (c == '-') c = ' ';
    std::string look_alike = key;
    // Crockford's alphabet leaves out L and O, so these can be read back as 1 and 0. A key that
    // happens to hold neither digit stays as it was.
    for (char& c : look_alike) {
        if (c == '1') c = 'l';
        if (c == '0') c = 'O';
    }
    for (const std::string& typed : {lower, spaced, look_alike}) {
        // Clears the key stored by the previous pass, so the one found below must come from this
        // restore. On the first pass there is nothing to remove, and that counts as success too.
        ASSERT_TRUE(keys.remove(base::kMasterKeyAccount));
        EXPECT_EQ(restore("key", typed)["state"], "restored") << typed;
        auto stored = keys.get(base::kMasterKeyAccount);
        // Two layers: the lookup itself succeeded, and it found a key.
        ASSERT_TRUE(stored && *stored);
        EXPECT_TRUE((*stored)->equals(master_key_copy));
    }
    // One relaunch and one audit row for each of the three restores, and none from the refusals
    // before them.
    EXPECT_EQ(relaunches, 3);
    EXPECT_EQ(restored_rows(), 3);
}

TEST_F(RecoveryTest, RestoreRefusesMissingDamagedAndAbsentFiles) {
    const std::string key = new_key();
    close_library();
    EXPECT_EQ(restore("key", key)["state"], "missing");
    // A damaged file, and a 513-character secret that is refused before any file is read.
    std::vector<uint8_t> bytes(113, 0);
    // Length and magic are right and the kind is 7, so this file gets as far as the kind check
    // before it is called damaged.
    std::memcpy(bytes.data(), "RCK1", 4);
    bytes[4] = 7;
    write_file(bytes);
    EXPECT_EQ(restore("key", key)["state"], "damaged");
    EXPECT_EQ(restore("passphrase", std::string(513, 'p'))["state"], "wrong");
    fs::remove(file());
    EXPECT_EQ(restore("passphrase", std::string(513, 'p'))["state"], "wrong");
}

TEST_F(RecoveryTest, RestoreNeverMakesAnEmptyDatabase) {
    const std::string key = new_key();
    ASSERT_EQ(save_key(key)["state"], "saved");
    close_library();
    // The library must be closed before its file is moved. The two side files go as well, if they
    // exist, so nothing of the database is left in the folder.
    fs::rename(folder() / "fennu.db", dir / "moved.db");
    fs::remove(folder() / "fennu.db-wal");
    fs::remove(folder() / "fennu.db-shm");
    // The key is right and the recovery file is intact, so the missing database alone causes the
    // failure. An ordinary SQLite open would create the file, and the app would then start on an
    // empty library.
    EXPECT_EQ(restore("key", key)["state"], "failed");
    EXPECT_FALSE(fs::exists(folder() / "fennu.db"));
    EXPECT_FALSE(keys.contains(base::kMasterKeyAccount));
    EXPECT_EQ(relaunches, 0);
}

TEST_F(RecoveryTest, SecretsOfDecodingErrorsAndLogsStayOut) {
    // Installed before the library is closed, so it gathers what is logged from there on, the two
    // restore calls included.
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);
    close_library();
    // The text is too short to be a key, yet the answer is "missing": the absent file is reported
    // before the key is judged.
    EXPECT_EQ(restore("key", "SECRET-TEXT")["state"], "missing");
    // The error names the unknown kind and the accepted ones but repeats nothing of the secret
    // that was sent with it.
    EXPECT_EQ(run("restore_library", {{"kind", "recovery"}, {"secret", "SECRET"}})["rejected"],
              "invalid args `kind` for command `restore_library`: unknown variant `recovery`, "
              "expected `key` or `passphrase`");
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("SECRET"), std::string::npos);
        for (const auto& field : line.fields)
            EXPECT_EQ(field.value.find("SECRET"), std::string::npos);
    }
}

}  // namespace
}  // namespace fennu::desktop::recovery
