/*
 * Checks the settings stored in a library and what is built on them: feature switches, the list of
 * excluded apps, audit rows, source type counts and folder sizes. The fixture opens a new library
 * for each test, and many tests write a raw setting and load it through the typed function, or
 * save through the typed function and read the raw text back. That pins the stored format as well
 * as the behaviour. The folder size tests need no library and build their own folder trees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fennu/core/settings.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

class Settings : public ::testing::Test {
  protected:
    // The library is opened from t, so t has to be declared first; members are destroyed in
    // reverse order, which closes the library before t goes.
    testing::TestLibrary t;
    Library lib = t.open();
};

TEST_F(Settings, GetAndSet) {
    // A key that was never set is a successful result holding nothing, not an error.
    EXPECT_EQ(*get_setting(lib, "chats.keep"), std::nullopt);
    ASSERT_TRUE(set_setting(lib, "chats.keep", "on"));
    ASSERT_TRUE(set_setting(lib, "chats.keep", "off"));
    EXPECT_EQ(*get_setting(lib, "chats.keep"), "off");
    // A key full of SQL reads back like any other, which holds only if keys are bound as values
    // and not pasted into the statement.
    ASSERT_TRUE(set_setting(lib, "x'; DROP TABLE settings; --", "v"));
    EXPECT_EQ(*get_setting(lib, "x'; DROP TABLE settings; --"), "v");
}

TEST_F(Settings, FeatureSwitchesAreOffOnlyForExactlyOff) {
    EXPECT_EQ(*load_feature_switches(lib), FeatureSwitches{});
    struct Case {
        const char* value;
        bool off;
    };
    // Each pass overwrites the same key, so at most one switch is off at a time and the others can
    // be checked to be on.
    for (const Case c : {Case{"off", true},
                         {"Off", false},
                         {"OFF", false},
                         {"off ", false},
                         {"0", false},
                         {"on", false}}) {
        ASSERT_TRUE(set_setting(lib, "feature.meaning", c.value));
        auto s = load_feature_switches(lib);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->is_off(Feature::Meaning), c.off) << c.value;
        for (Feature f : kFeatures) {
            if (f != Feature::Meaning) {
                EXPECT_TRUE(s->is_on(f));
            }
        }
    }
    // The last case left feature.meaning at "on", so image_text is the only switch that counts as
    // off; the unknown name is ignored without an error.
    ASSERT_TRUE(set_setting(lib, "feature.image_text", "off"));
    ASSERT_TRUE(set_setting(lib, "feature.unknown", "off"));
    auto s = load_feature_switches(lib);
    EXPECT_TRUE(s->is_off(Feature::ImageText));
    EXPECT_EQ(s->off.count(), 1u);
}

TEST_F(Settings, ExcludedAppsDefaultAndEmpty) {
    auto apps = load_excluded_apps(lib);
    ASSERT_TRUE(apps);
    EXPECT_EQ(*apps, default_excluded_apps());
    EXPECT_EQ(apps->size(), 2u);
    // Saving an empty list leaves the key present with no text. Loading must tell this from an
    // absent key, which gives the two defaults; otherwise a user who cleared the list would get
    // them back.
    ASSERT_TRUE(save_excluded_apps(lib, {}));
    EXPECT_EQ(*get_setting(lib, kExcludedAppsKey), "");
    EXPECT_TRUE(load_excluded_apps(lib)->empty());
}

TEST_F(Settings, ExcludedAppsSkipBadLines) {
    // Two of the five lines survive. The carriage return is stripped from the first, and an empty
    // name is accepted for org.a; a line without a tab, an id with a slash and an empty id are
    // dropped. Loading keeps the stored order and does not sort.
    ASSERT_TRUE(set_setting(lib, kExcludedAppsKey,
                            "org.b.App\tB app\r\nno tab here\nbad/id\tX\norg.a\t\n\tno id"));
    auto apps = load_excluded_apps(lib);
    ASSERT_TRUE(apps);
    EXPECT_EQ(*apps, (std::vector<ExcludedApp>{{"org.b.App", "B app"}, {"org.a", ""}}));
}

// The names of the picked launchers' windows are kept apart, so the list's own lines stay as
// earlier versions wrote them; lines they left behind read as before.
TEST_F(Settings, ExcludedAppsKeepTheWindowNamesApart) {
    ASSERT_TRUE(set_setting(lib, kExcludedAppsKey, "org.old\tOld"));
    EXPECT_EQ(*load_excluded_apps(lib), (std::vector<ExcludedApp>{{"org.old", "Old"}}));
    ASSERT_EQ(*exclude_app(lib, {"vault-keeper", "Vault", "vault.exe", "wine"}),
              ExcludeOutcome::Added);
    ASSERT_EQ(*exclude_app(lib, {"diary", "Diary", "", "secret-diary"}), ExcludeOutcome::Added);
    // A window name with a tab, or one of 256 characters, is dropped while the app itself is still
    // added, so org.bad gets no line under the windows key.
    ASSERT_EQ(*exclude_app(lib, {"org.bad", "Bad", "a\tb", std::string(256, 'x')}),
              ExcludeOutcome::Added);
    const std::vector<ExcludedApp> want{{"org.bad", "Bad"},
                                        {"diary", "Diary", "", "secret-diary"},
                                        {"org.old", "Old"},
                                        {"vault-keeper", "Vault", "vault.exe", "wine"}};
    EXPECT_EQ(*load_excluded_apps(lib), want);
    EXPECT_EQ(*get_setting(lib, kExcludedAppsKey),
              "org.bad\tBad\ndiary\tDiary\norg.old\tOld\nvault-keeper\tVault");
    // An empty first window name still takes up its field, hence the two tabs in a row after
    // diary.
    EXPECT_EQ(*get_setting(lib, kExcludedAppWindowsKey),
              "diary\t\tsecret-diary\nvault-keeper\tvault.exe\twine");

    // An app an earlier version removed leaves its line here, which names nothing any more.
    ASSERT_TRUE(set_setting(lib, kExcludedAppsKey, "org.old\tOld\nvault-keeper\tVault"));
    // The org.old line has one field after the id where two are expected, so it is ignored and Old
    // loads without window names.
    ASSERT_TRUE(set_setting(lib, kExcludedAppWindowsKey,
                            "diary\t\tsecret-diary\nvault-keeper\tvault.exe\twine\n"
                            "org.old\tonly-one-field"));
    EXPECT_EQ(*load_excluded_apps(lib),
              (std::vector<ExcludedApp>{{"org.old", "Old"},
                                        {"vault-keeper", "Vault", "vault.exe", "wine"}}));
}

// A launcher's file name is its id, whatever the menu entry it was named after; only what the
// stored lines or a file name cannot hold is refused, and each refusal says why.
TEST_F(Settings, ExcludeAppRefusals) {
    // Starting from a saved empty list keeps the default apps out of the ids compared below.
    ASSERT_TRUE(save_excluded_apps(lib, {}));
    struct Case {
        std::string id;
        ExcludeOutcome want;
    };
    // The cases run in order against one list, so a repeated id tests the duplicate check. An id
    // may have 255 bytes but not 256, and valid UTF-8 beyond ASCII is accepted.
    const Case cases[] = {
        {"org/evil", ExcludeOutcome::BadId},
        {std::string(256, 'a'), ExcludeOutcome::BadId},
        {"", ExcludeOutcome::BadId},
        {"tab\there", ExcludeOutcome::BadId},
        {"two\nlines", ExcludeOutcome::BadId},
        {"line\rend", ExcludeOutcome::BadId},
        {"bell\x07", ExcludeOutcome::BadId},
        {"del\x7f", ExcludeOutcome::BadId},
        {"Latin\xe9", ExcludeOutcome::BadId},        // not UTF-8
        {"firefox_firefox", ExcludeOutcome::Added},  // a snap launcher
        {"firefox_firefox", ExcludeOutcome::AlreadyListed},
        {"KeePass 2", ExcludeOutcome::Added},  // Steam and Wine name launchers after the entry
        {"Notepad++", ExcludeOutcome::Added},
        {"Caf\u00e9 (Beta) #1", ExcludeOutcome::Added},
        {"Notepad++", ExcludeOutcome::AlreadyListed},
        {std::string(255, 'a'), ExcludeOutcome::Added},
        {std::string(255, 'a'), ExcludeOutcome::AlreadyListed},
    };
    for (const Case& c : cases) EXPECT_EQ(*exclude_app(lib, c.id, "x"), c.want) << c.id;
    // What was added reads back as it was stored.
    std::vector<std::string> listed;
    const auto apps = load_excluded_apps(lib);
    ASSERT_TRUE(apps);
    for (const ExcludedApp& app : *apps) listed.push_back(app.bundle_id);
    // The apps all have the name "x", so the ids are sorted here to keep the check free of how
    // ties are ordered. Byte order puts capitals before small letters.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Caf\u00e9 (Beta) #1", "KeePass 2", "Notepad++",
                                                std::string(255, 'a'), "firefox_firefox"}));

    // The limit is 100 entries in the list, so the count has to start from nothing.
    ASSERT_TRUE(save_excluded_apps(lib, {}));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(*exclude_app(lib, "app" + std::to_string(i), "n"), ExcludeOutcome::Added);
    EXPECT_EQ(load_excluded_apps(lib)->size(), 100u);
    EXPECT_EQ(*exclude_app(lib, "app.one.more", "n"), ExcludeOutcome::ListFull);
    // The duplicate check comes before the limit: an id already in a full list is reported as
    // listed, not as refused for lack of room.
    EXPECT_EQ(*exclude_app(lib, "app7", "n"), ExcludeOutcome::AlreadyListed);
    EXPECT_EQ(load_excluded_apps(lib)->size(), 100u);
}

TEST_F(Settings, ExcludeAppCleansNamesAndSortsByLowerCaseName) {
    ASSERT_TRUE(save_excluded_apps(lib, {}));
    ASSERT_EQ(*exclude_app(lib, "org.z", "zeta"), ExcludeOutcome::Added);
    // This name consists of control characters only, so nothing is left after cleaning and the id
    // is stored in its place. The sort uses that replacement, which puts org.ctrl between the L's
    // and zeta.
    ASSERT_EQ(*exclude_app(lib, "org.ctrl", "\x01\x02\x7f\u0085"), ExcludeOutcome::Added);
    ASSERT_EQ(*exclude_app(lib, "org.long", std::string(150, 'L')), ExcludeOutcome::Added);
    // The tab is removed, not replaced by a space, so the two words join.
    ASSERT_EQ(*exclude_app(lib, "org.a", "  Alpha\tBeta  "), ExcludeOutcome::Added);
    auto apps = *load_excluded_apps(lib);
    ASSERT_EQ(apps.size(), 4u);
    EXPECT_EQ(apps[0], (ExcludedApp{"org.a", "AlphaBeta"}));
    EXPECT_EQ(apps[1], (ExcludedApp{"org.long", std::string(100, 'L')}));
    EXPECT_EQ(apps[2], (ExcludedApp{"org.ctrl", "org.ctrl"}));
    EXPECT_EQ(apps[3], (ExcludedApp{"org.z", "zeta"}));
    EXPECT_EQ(*get_setting(lib, kExcludedAppsKey), "org.a\tAlphaBeta\norg.long\t" +
                                                       std::string(100, 'L') +
                                                       "\norg.ctrl\torg.ctrl\norg.z\tzeta");
}

TEST(CleanAppName, DropsControlsKeepsHundredCharactersAndTrims) {
    EXPECT_EQ(clean_app_name(" Caf\u00e9\u0090 "), "Caf\u00e9");
    // The cut to 100 characters comes before the last trim: 99 x's and the space are kept, then
    // the space goes, leaving 99. Trimming first would leave the space at the end.
    EXPECT_EQ(clean_app_name(std::string(99, 'x') + " \u00e9\u00e9"), std::string(99, 'x'));
    EXPECT_EQ(clean_app_name("\n\t"), "");
}

TEST_F(Settings, AuditRows) {
    ASSERT_TRUE(insert_audit_event(lib, AuditEvent::PrivacyOn));
    ASSERT_TRUE(insert_memory_audit_event(lib, AuditEvent::MemoryExported, "m-1"));
    auto stmt = lib.conn().prepare("SELECT event, memory_id, at FROM audit_events ORDER BY id");
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    while (*stmt->step()) {
        rows.emplace_back(stmt->column_text(0), stmt->column_optional_text(1));
        EXPECT_GT(stmt->column_int64(2), 1'600'000'000'000);
    }
    // The first row was written when the library was created, not by this test. Events that
    // concern no memory have a null memory_id.
    EXPECT_EQ(rows, (decltype(rows){{"library_created", std::nullopt},
                                    {"privacy_on", std::nullopt},
                                    {"memory_exported", "m-1"}}));
    EXPECT_EQ(audit_event_name(AuditEvent::AllChatsDeleted), "all_chats_deleted");
    EXPECT_TRUE(checkpoint_wal(lib.conn()));
}

TEST_F(Settings, SourceTypeCountsSkipUnknownTypes) {
    // The table's check constraint would refuse an unknown source type, so checks are off for the
    // second insert and on again after it.
    ASSERT_TRUE(lib.conn().execute_batch(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES"
        " ('a', 'image', 'h', 1, 1, 1), ('b', 'image', 'h', 1, 1, 1), ('c', 'video', 'h', 1, 1, 1);"
        "PRAGMA ignore_check_constraints = ON;"
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES"
        " ('d', 'hologram', 'h', 1, 1, 1), ('e', 'hologram', 'h', 1, 1, 1), ('f', 'hologram', 'h', "
        "1, 1, 1);"
        "PRAGMA ignore_check_constraints = OFF;"));
    auto rows = lib.conn().prepare(
        "SELECT source_type, count(*) FROM memories GROUP BY source_type ORDER BY count(*) DESC");
    ASSERT_TRUE(rows);
    // The unknown type has three rows and so comes first in the descending order. The reader has
    // to step over it; stopping there would give an empty list.
    std::vector<std::pair<SourceType, int64_t>> got;
    while (auto next = next_source_type_count(*rows)) got.push_back(*next);
    EXPECT_EQ(got, (std::vector<std::pair<SourceType, int64_t>>{{SourceType::Image, 2},
                                                                {SourceType::Video, 1}}));
}

TEST(FolderSize, CountsRegularFilesNineLevelsDeep) {
    base::testing::TempDir dir;
    auto path = dir.path();
    std::ofstream(path / "top") << "12345";
    for (int level = 1; level <= 10; ++level) {
        path /= "d";
        std::filesystem::create_directory(path);
        // Each level's file has its own size, so a level missed or added changes the total: 5 +
        // 100 + 200 and so on up to 800 makes 3605.
        std::ofstream(path / "f") << std::string(static_cast<std::size_t>(level) * 100, 'x');
    }
    // A link that was followed would add the five bytes of top a second time.
    std::filesystem::create_symlink(dir / "top", dir / "link");
    // Levels 1 to 8 below the top are counted; the files at depth 9 and 10 are not.
    uint64_t expected = 5;
    for (int level = 1; level <= 8; ++level) expected += static_cast<uint64_t>(level) * 100;
    EXPECT_EQ(folder_size(dir.path()), expected);
    EXPECT_EQ(folder_size(dir / "missing"), 0u);
}

// Listing the folder opens a descriptor of its own, which is counted too. It is the same in both
// calls, so comparing two counts still works.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd")));
}

TEST(FolderSize, ClosesTheFoldersBeyondTheDepthLimit) {
    base::testing::TempDir dir;
    auto path = dir.path();
    // Three sibling folders lie just past the eighth level, each with a subfolder, so a descriptor
    // left open for each would raise the count by three.
    for (int level = 1; level <= 8; ++level) path /= "d";
    for (const char* name : {"a", "b", "c"})
        std::filesystem::create_directories(path / name / "deeper");
    auto before = open_descriptors();
    EXPECT_EQ(folder_size(dir.path()), 0u);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace fennu::core
