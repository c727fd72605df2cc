/*
 * Runs the application's start-up routines in-process against a freshly migrated database in a
 * temporary folder and checks what they leave behind. The routines seed default tags and country
 * flags, purge expired trash, revoke old consents, convert stored paths, backfill audit hashes and
 * find media folders. A test plants rows or files, starts a capture of the console output, calls
 * the routine, then compares the rows, the configuration or the log text. The exact wording of the
 * log lines is therefore part of what is tested. Captures of one stream cannot nest, so each must
 * be fetched before the next begins.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "app/seed.h"
#include "app/services.h"
#include "app/startup.h"
#include "db/writer.h"
#include "platform/text.h"
#include "support/testsupport.h"

using namespace mavlet;

namespace {

// Gives every test its own folder, configuration and empty but migrated database, so no test sees
// rows or settings of another.
class StartupTest : public ::testing::Test {
protected:
    // The data folder must exist before the database is opened in it. A failed assertion here
    // keeps the test body from running, so the bodies may use the database unchecked.
    void SetUp() override {
        cfg.DataDir = dir.file("data");
        cfg.AppDir = dir.path();
        std::filesystem::create_directories(cfg.DataDir);
        auto opened = db::OpenTuned(cfg.DataDir, {});
        ASSERT_TRUE(opened.ok());
        database = *opened;
        // What the migration logs is captured and dropped, so it cannot show up in the output a
        // test looks at.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(db::Migrate(*database).ok());
        testing::internal::GetCapturedStderr();
    }
    // Yields -1 when the query gives no value, so a missing row is never mistaken for a count or
    // sort order of 0. The statement itself must succeed, as the outer result is dereferenced
    // unchecked.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    // Runs the start-up seeding (both routines, or the flags alone) and
    // returns what it logged.
    std::string seedLog(bool defaultsToo) {
        // Opens and closes its own capture, so it must not be called while a test is already
        // capturing stderr.
        testing::internal::CaptureStderr();
        if (defaultsToo) app::seedDefaults(*database);
        app::seedCountryFlags(*database);
        return testing::internal::GetCapturedStderr();
    }

    // Declared before the database because members are destroyed in reverse order: the database
    // handle goes first, the folder its file lies in last.
    test::TempDir dir;
    config::Config cfg;
    db::DB database;
};

}  // namespace

// Both routines can lay out the flags. On an empty database seedDefaults already does it, so the
// following seedCountryFlags must find nothing to add.
TEST_F(StartupTest, SeedingOnAnEmptyDatabaseAndAgain) {
    testing::internal::CaptureStderr();
    app::seedDefaults(*database);
    app::seedCountryFlags(*database);
    std::string log = testing::internal::GetCapturedStderr();
    // First and last position agree when the text occurs once, but also when it is absent. This
    // check alone only rules out a second message; the rows counted below show that the seeding
    // took place.
    EXPECT_EQ(log.find("Default categories, groups, and tags created"),
              log.rfind("Default categories, groups, and tags created"));
    EXPECT_NE(log.find("Seeded 194 country flag tags in 6 continents"), std::string::npos);
    EXPECT_EQ(log.find("Seeded"), log.rfind("Seeded")) << "the second call finds the layout complete";

    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_categories"), 2);
    // 194 flag tags plus the 2 tags of the default layout. A library that gets only the flags ends
    // with 194.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 196);
    EXPECT_EQ(count("SELECT number FROM tag_groups WHERE name = 'Ungrouped' AND category_id IS NULL"), 2);
    // The sort order is part of the condition, so a category at another position gives no row at
    // all instead of a colour.
    EXPECT_EQ(*database->QueryText("SELECT color FROM tag_categories WHERE name = 'Flaggen' AND sort_order = 100"),
              "#000000");
    // DE is U+1F1E9 U+1F1EA, a space and the code.
    EXPECT_EQ(count("SELECT sort_order FROM tags WHERE name = '\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA DE'"), 11);
    // Flag tags are named flag, space, code, so a pattern ending in the code finds one without
    // spelling out its emoji. The join pins the tag to its continent's group.
    EXPECT_EQ(count("SELECT t.sort_order FROM tags t JOIN tag_groups g ON g.id = t.tag_group_id "
                    "WHERE g.name = 'Nordamerika' AND t.name LIKE '% US'"),
              21);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE solid = 1 AND text_color = '#FFFFFF'"), 194);

    testing::internal::CaptureStderr();
    app::seedDefaults(*database);
    app::seedCountryFlags(*database);
    // An empty log means the repeated pass changed nothing worth reporting, and the unchanged
    // total of 196 shows that no tag was added twice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 196);
}

// Two repairs on one database: first flags whose colours were changed are painted back, then the
// flags are cut down to a single group and the continents have to be rebuilt.
TEST_F(StartupTest, FlagColoursAreRestoredAndOldLayoutMigrated) {
    testing::internal::CaptureStderr();
    app::seedDefaults(*database);
    // The flags already exist here because seedDefaults created them. Both a category colour and a
    // tag colour are spoilt, and the tag's is read back below.
    ASSERT_TRUE(database->Writer().Exec("UPDATE tag_categories SET color = '#ff0000' WHERE name = 'Flaggen'").ok());
    ASSERT_TRUE(database->Writer().Exec("UPDATE tags SET color = '#123456' WHERE name LIKE '% FR'").ok());
    app::seedCountryFlags(*database);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("updated existing flag tag colors"), std::string::npos);
    EXPECT_EQ(*database->QueryText("SELECT color FROM tags WHERE name LIKE '% FR'"), "#000000");

    // An older layout: the category with one group of flags.
    ASSERT_TRUE(database
                    ->ExecScript("DELETE FROM tags WHERE tag_group_id IN (SELECT g.id FROM tag_groups g JOIN "
                                 "tag_categories c ON c.id = g.category_id WHERE c.name = 'Flaggen');"
                                 "DELETE FROM tag_groups WHERE category_id = (SELECT id FROM tag_categories "
                                 "WHERE name = 'Flaggen'); INSERT INTO tag_groups (name, number, category_id) SELECT "
                                 "'Alle', 1, id FROM tag_categories WHERE name = 'Flaggen';")
                    .ok());
    // The script above deletes the tags before their groups, since the tags are found through
    // those groups. The category row stays, so what is left is a flag category with one empty
    // group, which must still be recognised as the old layout.
    testing::internal::CaptureStderr();
    app::seedCountryFlags(*database);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("migrating old single-group structure"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_groups WHERE name = 'Alle'"), 0);
    // All 194 flags are back although the old group held none: the migration builds the full set
    // and does not merely move what it finds.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE solid = 1"), 194);
}

// The ids are fixed by hand so that the old tags (31 to 33), the old group (9) and the category
// (5) can be told apart from whatever the migration creates.
TEST_F(StartupTest, OldFlagLayoutMovesItsMediaLinksToTheContinentTags) {
    ASSERT_TRUE(
        database
            ->ExecScript("INSERT INTO tag_categories (id, name, color, sort_order) VALUES (1, 'Standard', NULL, 1), "
                         "(5, 'Flaggen', '#444444', 7);"
                         "INSERT INTO tag_groups (id, name, number, category_id) VALUES (9, 'Alle', 1, 5);"
                         "INSERT INTO media (id, path, chiffre, original_name, media_type) VALUES "
                         "(1, 'a.mp4', 'AAAAAAA1', 'a', 'video'), (2, 'b.mp4', 'AAAAAAA2', 'b', 'video');")
            .ok());
    // The first pair sets the element type, which lets the others be bare braces. The names are
    // built with flagOf in the seeded form, flag, space, code, so that they count as country
    // flags.
    for (const auto& [id, code] : {std::pair{31, "DE"}, {32, "US"}, {33, "FR"}}) {
        ASSERT_TRUE(
            database->Writer()
                .Exec("INSERT INTO tags (id, name, tag_group_id) VALUES (?, ?, 9)", id, app::flagOf(code) + " " + code)
                .ok());
    }
    // DE hangs on two media, US on one and FR on none, which covers a shared tag, a second tag on
    // the same medium and a tag without links. The differing sort orders 3, 0 and 1 would reveal a
    // renumbering.
    ASSERT_TRUE(database
                    ->ExecScript("INSERT INTO media_tags (media_id, tag_id, sort_order) VALUES "
                                 "(1, 31, 3), (2, 31, 0), (2, 32, 1);")
                    .ok());
    const std::string log = seedLog(false);
    EXPECT_NE(log.find("migrating old single-group structure to continents"), std::string::npos) << log;
    EXPECT_NE(log.find("Seeded 194 country flag tags in 6 continents"), std::string::npos) << log;

    // Six means the continents alone: had the old group survived beside them, the count would be
    // 7.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_groups WHERE category_id = 5"), 6);
    // The old tags are replaced, not moved to new groups. Their links therefore have to be carried
    // over to the new tags, or they would be lost or point at ids that no longer exist.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id IN (31, 32, 33) OR tag_group_id = 9"), 0);
    // The category keeps its id 5 and only its colour is reset.
    EXPECT_EQ(*database->QueryText("SELECT color FROM tag_categories WHERE id = 5"), "#000000");
    // Each link now names the continent tag of its country, its order kept.
    const std::string linked =
        "SELECT COUNT(*) FROM media_tags mt JOIN tags t ON t.id = mt.tag_id JOIN tag_groups g ON "
        "g.id = t.tag_group_id WHERE g.category_id = 5 AND ";
    // The prefix ends in AND, so each use has to add a condition. It follows a link through tag
    // and group to the category, and a link still naming an old tag would drop out of the joins.
    EXPECT_EQ(count(linked + "g.name = 'Europa' AND t.name LIKE '% DE' AND mt.media_id = 1 AND mt.sort_order = 3"), 1);
    EXPECT_EQ(count(linked + "g.name = 'Europa' AND t.name LIKE '% DE' AND mt.media_id = 2"), 1);
    EXPECT_EQ(count(linked + "g.name = 'Nordamerika' AND t.name LIKE '% US' AND mt.media_id = 2 AND mt.sort_order = 1"),
              1);
    // Three links went in and the three checks above found one each, so a total of 3 means none
    // was lost or doubled.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 3);
}

// One tag that is no country flag is enough to protect the whole category. A single group, as
// here, would otherwise look like the old layout and be replaced, taking the user's own tag and
// its link with it.
TEST_F(StartupTest, FlagCategoryHoldingOtherTagsIsLeftAlone) {
    ASSERT_TRUE(
        database
            ->ExecScript("INSERT INTO tag_categories (id, name, color, sort_order) VALUES (5, 'Flaggen', '#444444', 7);"
                         "INSERT INTO tag_groups (id, name, number, category_id) VALUES (9, 'Meine', 1, 5);"
                         "INSERT INTO tags (id, name, tag_group_id) VALUES (31, 'Piratenflagge', 9);"
                         "INSERT INTO media (id, path, chiffre, original_name, media_type) VALUES "
                         "(1, 'a.mp4', 'AAAAAAA1', 'a', 'video');"
                         "INSERT INTO media_tags (media_id, tag_id) VALUES (1, 31);")
            .ok());
    // A genuine flag beside the foreign tag makes the category a mixture, so the decision cannot
    // rest on finding some flag in it.
    ASSERT_TRUE(database->Writer()
                    .Exec("INSERT INTO tags (id, name, tag_group_id) VALUES (32, ?, 9)", app::flagOf("DE") + " DE")
                    .ok());
    const std::string log = seedLog(false);
    EXPECT_NE(log.find("holds tags other than country flags; left unchanged"), std::string::npos) << log;
    EXPECT_EQ(log.find("migrating"), std::string::npos) << log;
    // Still the two planted tags: besides not migrating, the routine also adds no continent flags
    // next to them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_groups"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = 31"), 1);
}

// A single category of any name marks the library as in use, so the default layout is skipped even
// though both routines run. The flags do not depend on that and are still added.
TEST_F(StartupTest, ALibraryWithCategoriesGetsOnlyTheFlagLayout) {
    ASSERT_TRUE(database->Writer().Exec("INSERT INTO tag_categories (name, sort_order) VALUES ('Eigene', 1)").ok());
    const std::string log = seedLog(true);
    EXPECT_EQ(log.find("Default categories"), std::string::npos) << log;
    EXPECT_NE(log.find("Seeded 194 country flag tags in 6 continents"), std::string::npos) << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_categories WHERE name = 'Standard'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 194);
    EXPECT_EQ(count("SELECT t.sort_order FROM tags t JOIN tag_groups g ON g.id = t.tag_group_id "
                    "WHERE g.name = 'Europa' AND t.name LIKE '% VA'"),
              47);
}

// Compared as plain text, the two forms mislead on the cut-off day, because T sorts after a space:
// 09:00 written with T would count as later than 10:00 written with a space. Grant 1 could then be
// kept too long, or grant 4 revoked too early, depending on the form of the cut-off.
TEST_F(StartupTest, ConsentAndTrashExpiryCompareInstantsWhateverTheTextForm) {
    // Grants a year old by a few seconds expire on the day, in either text
    // form; grants a minute short of a year stay. The trash purge alike.
    ASSERT_TRUE(
        database
            ->ExecScript(
                "INSERT INTO consent_log (id, consent_type, granted, granted_at) VALUES "
                "(1, 'ai_analysis', 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-365 days', '-5 seconds')),"
                "(2, 'face_recognition', 1, datetime('now', '-365 days', '-5 seconds')),"
                "(3, 'usage_stats', 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-365 days', '+60 seconds')),"
                "(4, 'usage_stats', 1, datetime('now', '-365 days', '+60 seconds')),"
                "(5, 'ai_analysis', 1, strftime('%Y-%m-%dT%H:%M:%S.123+00:00', 'now', '-366 days')),"
                "(6, 'ai_analysis', 1, NULL);"
                "INSERT INTO media (path, chiffre, original_name, media_type, deleted_at) VALUES "
                "('/t/old.mp4', 'TTTTTTT1', 'o', 'video', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-7 days', '-5 seconds')),"
                "('/t/new.mp4', 'TTTTTTT2', 'n', 'video', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-7 days', '+60 seconds'));")
            .ok());
    // Puts the limit between the two trashed rows, one 5 seconds past 7 days and one 60 seconds
    // short of it. With the default of 30 days neither would be purged.
    cfg.Retain.trash_days = 7;
    testing::internal::CaptureStderr();
    app::runStartupTasks(*database, cfg);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Auto-revoke: 3 expired consents (older than 365 days)"), std::string::npos) << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE chiffre = 'TTTTTTT1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE chiffre = 'TTTTTTT2'"), 1);
    // Past the limit in three spellings: T with Z, a space without zone, and fractional seconds
    // with an offset.
    for (int id : {1, 2, 5}) {
        EXPECT_EQ(count(strprintf("SELECT COUNT(*) FROM consent_log WHERE id = %d AND revoked_at IS NOT NULL", id)), 1)
            << id;
    }
    // Grants 3 and 4 have a minute left, which gives the test time to run. Grant 6 has no date at
    // all, and without one a grant is not treated as expired.
    for (int id : {3, 4, 6}) {
        EXPECT_EQ(count(strprintf("SELECT COUNT(*) FROM consent_log WHERE id = %d AND revoked_at IS NULL", id)), 1)
            << id;
    }
}

// One pass over a library where each task has a row to act on and one to leave: trash 8 and 6 days
// old around a limit of 7, a file that exists and one that is gone, and grants 400 and 10 days
// old.
TEST_F(StartupTest, StartupTasksPurgeExpireAndConvert) {
    const std::string root = dir.file("media");
    std::filesystem::create_directories(root + "/film");
    test::writeFile(root + "/film/a.mp4", "x");
    cfg.MediaPaths.set({root});
    cfg.Retain.trash_days = 7;
    ASSERT_TRUE(
        database
            ->ExecScript(
                "INSERT INTO media (path, chiffre, original_name, media_type, deleted_at) VALUES "
                "('/old/x.mp4', 'AAAAAAA1', 'x', 'video', datetime('now', '-8 days')),"
                "('/old/y.mp4', 'AAAAAAA2', 'y', 'video', datetime('now', '-6 days'));"
                "INSERT INTO media (path, chiffre, original_name, media_type, thumb_path) VALUES "
                "('" +
                root +
                "/film/a.mp4', 'AAAAAAA3', 'a', 'video', '3.jpg'), "
                "('" +
                root +
                "/film/gone.mp4', 'AAAAAAA4', 'g', 'video', '4.jpg');"
                "INSERT INTO consent_log (consent_type, granted, granted_at) VALUES "
                "('ai_analysis', 1, datetime('now', '-400 days')), ('usage_stats', 1, datetime('now', '-10 days'));")
            .ok());
    testing::internal::CaptureStderr();
    app::runStartupTasks(*database, cfg);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Auto-purge: 1 trash items older than 7 days permanently deleted"), std::string::npos);
    EXPECT_NE(log.find("Auto-revoke: 1 expired consents (older than 365 days)"), std::string::npos);
    EXPECT_NE(log.find("Found 1 orphaned media entries"), std::string::npos);
    // The two entries are those under the media root, including the one whose file is gone. The
    // remaining trashed row lies under /old, outside the root, and has nothing to convert.
    EXPECT_NE(log.find("Path migration: converted 2 entries to relative paths"), std::string::npos);
    // Of four rows only the expired one is deleted; the orphaned entry keeps its row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 3);
    // The purged row's file stays on disk: the scanner must skip it from now on.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE path = '/old/x.mp4'"), 1);
    EXPECT_EQ(*database->QueryText("SELECT path FROM media WHERE chiffre = 'AAAAAAA3'"), "film/a.mp4");
    EXPECT_EQ(*database->QueryText("SELECT thumb_path FROM media WHERE chiffre = 'AAAAAAA3'"), "3.jpg");
    // The orphan merely loses its thumbnail reference. The query succeeds and its inner value is
    // empty because the column is now NULL.
    EXPECT_FALSE(database->QueryText("SELECT thumb_path FROM media WHERE chiffre = 'AAAAAAA4'")->has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM consent_log WHERE revoked_at IS NOT NULL"), 1);

    // The conversion runs once per database.
    ASSERT_TRUE(
        database->Writer().Exec("UPDATE media SET path = ? WHERE chiffre = 'AAAAAAA3'", root + "/film/a.mp4").ok());
    testing::internal::CaptureStderr();
    app::runStartupTasks(*database, cfg);
    testing::internal::GetCapturedStderr();
    // The row was set back to its absolute path, which a second conversion would have shortened to
    // film/a.mp4 again.
    EXPECT_EQ(*database->QueryText("SELECT path FROM media WHERE chiffre = 'AAAAAAA3'"), root + "/film/a.mp4");
}

// The recursive query numbers the rows so that each has its own path and chiffre: i = 7 gives
// old/0007.mp4 and P0000007.
TEST_F(StartupTest, AStartPurgeOfManyBatchesRemovesEveryExpiredRowAndIgnoresEachPath) {
    // 1,201 expired rows: more than two of the purge's transactions; one live
    // and one freshly trashed row stay.
    ASSERT_TRUE(
        database
            ->ExecScript(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
                "INSERT INTO media (path, chiffre, original_name, media_type, deleted_at) "
                "SELECT printf('old/%04d.mp4', i), printf('P%07d', i), 'o', 'video', '2020-01-01T00:00:00Z' FROM n;"
                "INSERT INTO media (path, chiffre, original_name, media_type, deleted_at) VALUES "
                "('live.mp4', 'LLLLLLL1', 'l', 'video', NULL), "
                "('fresh.mp4', 'LLLLLLL2', 'f', 'video', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 days'));")
            .ok());
    testing::internal::CaptureStderr();
    // The retention is not set here, so the default of 30 days applies, as the log line below
    // confirms; the row trashed a day ago is well inside it.
    app::runDeferredStartupTasks(*database, cfg);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Auto-purge: 1201 trash items older than 30 days permanently deleted"), std::string::npos)
        << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'trash_purged' AND path LIKE 'old/%'"), 1201);
}

TEST_F(StartupTest, AStopBeforeTheDeferredTasksLeavesTheExpiredRowsForTheNextStart) {
    ASSERT_TRUE(
        database
            ->ExecScript(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
                "INSERT INTO media (path, chiffre, original_name, media_type, deleted_at) "
                "SELECT printf('old/%04d.mp4', i), printf('P%07d', i), 'o', 'video', '2020-01-01T00:00:00Z' FROM n;")
            .ok());
    std::stop_source stopped;
    // The stop is requested before the call, not during it, so the outcome does not depend on
    // timing.
    stopped.request_stop();
    app::runDeferredStartupTasks(*database, cfg, stopped.get_token());
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 700);
    // Deleting a row and ignoring its path belong together: a stopped run must have done neither.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);

    app::runDeferredStartupTasks(*database, cfg);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'trash_purged'"), 700);
}

// Here the date in the trash entry decides, not the time of deletion, which is the same for all
// three rows. Row 1 is due tomorrow, row 2 has no due date and row 3 has no trash entry.
TEST_F(StartupTest, HourlyPurgeRemovesExpiredTrashAndKeepsItsFilesFromTheScanner) {
    ASSERT_TRUE(database
                    ->ExecScript("INSERT INTO media (id, path, chiffre, original_name, media_type, deleted_at) VALUES "
                                 "(1, 'film/old.mp4', 'BBBBBBB1', 'old', 'video', '2026-01-01T00:00:00Z'),"
                                 "(2, 'film/kept.mp4', 'BBBBBBB2', 'kept', 'video', '2026-01-01T00:00:00Z'),"
                                 "(3, 'film/orphan.mp4', 'BBBBBBB3', 'orphan', 'video', '2026-01-01T00:00:00Z');"
                                 "INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES "
                                 "(1, 'film/old.mp4', strftime('%Y-%m-%dT%H:%M:%SZ','now','+1 day')),"
                                 "(2, 'film/kept.mp4', NULL);")
                    .ok());
    testing::internal::CaptureStderr();
    // Nothing expired: media is not touched, not even the trashed row without a trash entry.
    EXPECT_EQ(app::purgeExpiredTrash(*database), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);

    ASSERT_TRUE(
        database->Writer().Exec("UPDATE trash SET auto_purge_at = '2000-01-01T00:00:00Z' WHERE media_id = 1").ok());
    // The return value counts expired trash entries, not deleted media rows: it is 1 although rows
    // 1 and 3 both go.
    EXPECT_EQ(app::purgeExpiredTrash(*database), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Auto-purge: 1 expired trash items permanently deleted"), std::string::npos) << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 1);
    // The expired row and the trashed row without a trash entry go; their
    // files stay on disk, so the scanner must pass their paths by.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id IN (1, 3)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = 2"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE path IN ('film/old.mp4', 'film/orphan.mp4')"), 2);
    // Together with the check above, this shows that the kept row's path was not put on the ignore
    // list.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 2);
}

// Candidates share the missing root's last folder name, Urlaub. A matching name is not enough: the
// folder must also hold a file that the media table knows, or another library would be adopted.
TEST_F(StartupTest, MissingRootIsRelocatedOnlyToAFolderHoldingTheLibrarysFiles) {
    const std::string base = dir.file("Media");
    // Two folders of the root's name: another library's (first in name
    // order) and the one the library's files went to.
    test::writeFile(base + "/Archiv/Urlaub/ZZZZ9999.jpg", "another library");
    test::writeFile(base + "/Zeta/Urlaub/sub/ABCD1234.mp4", "ours");
    ASSERT_TRUE(database
                    ->ExecScript("INSERT INTO media (path, chiffre, original_name, media_type) VALUES "
                                 "('sub/ABCD1234.mp4', 'ABCD1234', 'a', 'video')")
                    .ok());
    // The first root does not exist, the second does. Only the first may be replaced, and the
    // order of the list has to stay.
    cfg.MediaPaths.set({base + "/Fotos/Urlaub", dir.path()});
    testing::internal::CaptureStdout();
    EXPECT_TRUE(app::autoDetectMediaPaths(cfg, *database));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.MediaPaths.get(), (std::vector<std::string>{base + "/Zeta/Urlaub", dir.path()}));
    EXPECT_NE(out.find("[WARN] startup: media path 1 not found, searching alternatives"), std::string::npos);
    EXPECT_NE(out.find("Archiv/Urlaub holds none of the library's files, not adopted"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] startup: media path 1 relocated to alternative"), std::string::npos);
    testing::internal::CaptureStdout();
    // The adopted root exists now, so there is nothing left to search for and the routine reports
    // no change.
    EXPECT_FALSE(app::autoDetectMediaPaths(cfg, *database));
    testing::internal::GetCapturedStdout();

    // A root whose only namesake is a foreign folder stays as it is.
    std::filesystem::remove_all(base + "/Zeta");
    // Back to the missing root, this time with only the foreign Archiv folder left to find.
    cfg.MediaPaths.set({base + "/Fotos/Urlaub"});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(app::autoDetectMediaPaths(cfg, *database));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.MediaPaths.get(), std::vector<std::string>{base + "/Fotos/Urlaub"});
    EXPECT_EQ(out.find("relocated to alternative"), std::string::npos) << out;

    // A path stored absolute under the old root counts as well.
    test::writeFile(base + "/Zeta/Urlaub/abs.jpg", "ours too");
    // The stored path begins with the old root. Its remainder, abs.jpg, is what has to be found in
    // the candidate, and Zeta/Urlaub has it while Archiv/Urlaub does not.
    ASSERT_TRUE(database
                    ->ExecScript("DELETE FROM media; INSERT INTO media (path, chiffre, original_name, media_type) "
                                 "VALUES ('" +
                                 base + "/Fotos/Urlaub/abs.jpg', 'ABCD1235', 'b', 'photo')")
                    .ok());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(app::autoDetectMediaPaths(cfg, *database));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.MediaPaths.get(), std::vector<std::string>{base + "/Zeta/Urlaub"});
}

TEST_F(StartupTest, PortableDetection) {
    cfg.ConfigPath = dir.file("config.json");
    struct Case {
        const char* file;
        bool detected;
    };
    // A file three folders below the application folder still counts, one four folders down does
    // not. Pictures inside the data folder are passed over, and so is the name with its extension
    // in capitals.
    for (const Case& c : {Case{"clip.MP4", false}, Case{"data/thumbs/1.jpg", false}, Case{"a/b/c/deep.jpg", true},
                          Case{"a/b/c/d/deeper.jpg", false}, Case{"x.mkv", true}}) {
        // A new folder per case keeps earlier files and configurations out. The variable does not
        // hide the namespace app in the call below, since lookup of a name before :: ignores
        // variables.
        test::TempDir app;
        cfg.AppDir = app.path();
        cfg.DataDir = app.file("data");
        cfg.ConfigPath = app.file("config.json");
        // The configuration object is shared by all cases, so a path detected in the previous one
        // has to be cleared or it would pass for a detection here.
        cfg.MediaPaths.set({});
        test::writeFile(app.file(c.file), "x");
        testing::internal::CaptureStderr();
        app::autoDetectPortableMedia(cfg, *database);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(!cfg.MediaPaths.get().empty(), c.detected) << c.file;
        // The configuration file is written exactly when a folder was detected; a fruitless search
        // leaves no file behind.
        EXPECT_EQ(test::exists(app.file("config.json")), c.detected) << c.file;
    }
}

// The grants lie an hour past and a day short of the 365-day limit. The audit rows are inserted
// without a hash, as entries from before hashing would be, one of them with NULL details.
TEST_F(StartupTest, GrantsExpireAfter365DaysInTheirStoredFormAndAuditRowsAreChained) {
    ASSERT_TRUE(
        database
            ->ExecScript(
                "INSERT INTO consent_log (consent_type, granted, granted_at) VALUES "
                "('ai_analysis', 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-365 days', '-1 hours')), "
                "('usage_stats', 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-364 days'));"
                "INSERT INTO audit_log (action, object_type, details) VALUES ('consent_granted', 'consent', 'ai_analysis'), "
                "('fixity_check', 'media', NULL);")
            .ok());
    testing::internal::CaptureStderr();
    app::runStartupTasks(*database, cfg);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count("SELECT COUNT(*) FROM consent_log WHERE revoked_at IS NOT NULL AND consent_type = 'ai_analysis'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM consent_log WHERE revoked_at IS NULL AND consent_type = 'usage_stats'"), 1);
    EXPECT_NE(log.find("Audit log: backfilled 2 legacy entries with SHA-256 hashes (ISO 27037)"), std::string::npos)
        << log;
    // A SHA-256 hash is 32 bytes, hence 64 hex digits. The row with NULL details must get one too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE length(hash) = 64"), 2);
}
