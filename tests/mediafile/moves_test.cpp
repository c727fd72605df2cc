// Moves of media files under a record in the database, and the start-up's
// settling of the records a crash left.
#include <gtest/gtest.h>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "mediafile/moves.h"
#include "support/testsupport.h"

namespace mavlet::mediafile {
namespace {

class MovesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(data.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
    }
    void TearDown() override { database->Close(); }

    int64_t addItem(const std::string& chiffre, const std::string& path) {
        auto r = database->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, 'old', 'photo', ?)", chiffre,
            path);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    void recordMove(const PlannedMove& m) {
        auto r = database->Writer().Exec(
            "INSERT INTO pending_renames (media_id, old_path, new_path, new_original_name) VALUES (?, ?, ?, ?)",
            m.mediaId, m.oldStored, m.newStored, m.newOriginalName);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    std::string text(const std::string& sql, int64_t id) {
        auto v = database->QueryText(sql, id);
        return v.ok() && *v ? **v : "<none>";
    }
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    std::vector<std::string> roots() const { return {media.path()}; }

    test::TempDir data, media;
    db::DB database;
};

TEST_F(MovesTest, AMoveStoresTheRowAndLeavesNoRecord) {
    const int64_t id = addItem("MOVE0001", "a.jpg");
    test::writeFile(media.file("a.jpg"), "x");
    test::writeFile(media.file("a.srt"), "1");
    const auto failed =
        MoveMediaFile(*database, {.mediaId = id, .oldStored = "a.jpg", .newStored = "b.jpg", .newOriginalName = "b"},
                      media.file("a.jpg"), media.file("b.jpg"));
    ASSERT_FALSE(failed) << failed->error.message;
    EXPECT_EQ(text("SELECT path FROM media WHERE id = ?", id), "b.jpg");
    EXPECT_EQ(text("SELECT original_name FROM media WHERE id = ?", id), "b");
    EXPECT_EQ(text("SELECT old_value || '>' || new_value FROM metadata_changelog WHERE media_id = ?", id), "old>b");
    EXPECT_TRUE(test::exists(media.file("b.srt")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
}

TEST_F(MovesTest, AMoveWhoseRowCannotBeStoredPutsTheFilesBack) {
    const int64_t id = addItem("MOVE0002", "a.jpg");
    test::writeFile(media.file("a.jpg"), "x");
    test::writeFile(media.file("a.srt"), "1");
    ASSERT_TRUE(database
                    ->ExecScript("CREATE TRIGGER refuse BEFORE UPDATE OF path ON media "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
    const auto failed = MoveMediaFile(*database, {.mediaId = id, .oldStored = "a.jpg", .newStored = "b.jpg"},
                                      media.file("a.jpg"), media.file("b.jpg"));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->atStore);
    EXPECT_TRUE(test::exists(media.file("a.jpg")));
    EXPECT_TRUE(test::exists(media.file("a.srt")));
    EXPECT_FALSE(test::exists(media.file("b.jpg")));
    EXPECT_EQ(text("SELECT path FROM media WHERE id = ?", id), "a.jpg");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
}

// What a crash left, and what the next start makes of it.
TEST_F(MovesTest, TheStartFinishesOnlyMovesWhoseFileHasTheNewName) {
    struct Case {
        const char* name;
        bool fileAtOld, fileAtNew;
        const char* rowPath;   // the row's path when the crash came
        const char* wantPath;  // the row's path after the start
        bool recordKept;
    };
    const Case cases[] = {
        {"moved, row not yet stored", false, true, "old.jpg", "new.jpg", false},
        {"crash before the rename", true, false, "old.jpg", "old.jpg", false},
        {"both names taken", true, true, "old.jpg", "old.jpg", false},
        {"root offline: neither name", false, false, "old.jpg", "old.jpg", true},
        {"row moved on since", false, true, "elsewhere.jpg", "elsewhere.jpg", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "case" + std::to_string(++n) + "/";
        const int64_t id = addItem("CASE000" + std::to_string(n), dir + c.rowPath);
        if (c.fileAtOld) test::writeFile(media.file(dir + "old.jpg"), "x");
        if (c.fileAtNew) test::writeFile(media.file(dir + "new.jpg"), "x");
        // The subtitle had not followed yet.
        test::writeFile(media.file(dir + "old.srt"), "1");
        recordMove(
            {.mediaId = id, .oldStored = dir + "old.jpg", .newStored = dir + "new.jpg", .newOriginalName = "new"});

        FinishInterruptedMoves(*database, roots());

        EXPECT_EQ(text("SELECT path FROM media WHERE id = ?", id), dir + c.wantPath);
        const bool finished = std::string(c.wantPath) == "new.jpg";
        EXPECT_EQ(text("SELECT original_name FROM media WHERE id = ?", id), finished ? "new" : "old");
        EXPECT_EQ(test::exists(media.file(dir + "new.srt")), finished);
        EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames WHERE media_id = " + std::to_string(id)),
                  c.recordKept ? 1 : 0);
    }
}

}  // namespace
}  // namespace mavlet::mediafile
