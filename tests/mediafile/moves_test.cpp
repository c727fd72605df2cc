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

// Gives each test a migrated database in one temporary directory and a media root in another, so
// the database's own files never turn up among the media. GoogleTest builds a new fixture for each
// test, so rows, records and files do not carry over.
class MovesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(data.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
    }
    void TearDown() override { database->Close(); }

    // Inserts a photo row and returns its id. The original name is fixed to 'old', which the tests
    // count on when they check that a name changed or stayed. A failed insert is reported with
    // EXPECT and gives 0, since ASSERT cannot be used in a function that returns a value.
    int64_t addItem(const std::string& chiffre, const std::string& path) {
        auto r = database->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, 'old', 'photo', ?)", chiffre,
            path);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    // Writes by hand the record a crash in mid-move would leave. It touches neither the files nor
    // the media row, so the caller sets those up to match the moment of the crash.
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
    // An answer without a value becomes -1, which no COUNT can yield, so it cannot pass for an
    // expected 0.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    std::vector<std::string> roots() const { return {media.path()}; }

    test::TempDir data, media;
    db::DB database;
};

TEST_F(MovesTest, AMoveStoresTheRowAndLeavesNoRecord) {
    const int64_t id = addItem("MOVE0001", "a.jpg");
    test::writeFile(media.file("a.jpg"), "x");
    // The move is given only the photo's names; the subtitle shares the stem "a" and has to be
    // found and renamed along with it.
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
    // The trigger aborts each update of media.path while other tables stay writable, so the move
    // gets as far as storing the row and fails there.
    ASSERT_TRUE(database
                    ->ExecScript("CREATE TRIGGER refuse BEFORE UPDATE OF path ON media "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
    const auto failed = MoveMediaFile(*database, {.mediaId = id, .oldStored = "a.jpg", .newStored = "b.jpg"},
                                      media.file("a.jpg"), media.file("b.jpg"));
    ASSERT_TRUE(failed);
    // atStore tells a refused row from a move stopped earlier; the test of the taken sidecar name
    // expects it to be false.
    EXPECT_TRUE(failed->atStore);
    EXPECT_TRUE(test::exists(media.file("a.jpg")));
    EXPECT_TRUE(test::exists(media.file("a.srt")));
    EXPECT_FALSE(test::exists(media.file("b.jpg")));
    EXPECT_EQ(text("SELECT path FROM media WHERE id = ?", id), "a.jpg");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
}

// A sidecar whose new name another file holds cannot follow: the move stops
// before anything moves, so the item keeps its own subtitles and metadata and
// never takes the other file's under its new name.
TEST_F(MovesTest, AMoveWhoseSidecarsNewNameIsTakenMovesNothing) {
    int n = 0;
    for (const char* ext : {".srt", ".vtt", ".nfo", ".xmp"}) {
        SCOPED_TRACE(ext);
        // A folder for each round, such as taken1/ for .srt and taken2/ for .vtt, keeps the files
        // of one round from blocking the next.
        const std::string dir = "taken" + std::to_string(++n) + "/";
        const int64_t id = addItem("TAKE000" + std::to_string(n), dir + "a.jpg");
        test::writeFile(media.file(dir + "a.jpg"), "x");
        test::writeFile(media.file(dir + "a.srt"), "own subtitles");
        // In the .srt round this replaces the subtitles just written, so the item has one sidecar
        // there and two in the other rounds.
        test::writeFile(media.file(dir + "a" + ext), "own sidecar");
        test::writeFile(media.file(dir + "b" + ext), "the other file's");
        const auto failed = MoveMediaFile(
            *database, {.mediaId = id, .oldStored = dir + "a.jpg", .newStored = dir + "b.jpg", .newOriginalName = "b"},
            media.file(dir + "a.jpg"), media.file(dir + "b.jpg"));
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->sidecarStuck);
        EXPECT_FALSE(failed->atStore);
        EXPECT_EQ(failed->error.message, std::string("sidecar target exists: b") + ext);
        EXPECT_TRUE(test::exists(media.file(dir + "a.jpg")));
        EXPECT_FALSE(test::exists(media.file(dir + "b.jpg")));
        EXPECT_EQ(test::readFile(media.file(dir + "a" + ext)), "own sidecar");
        EXPECT_EQ(test::readFile(media.file(dir + "b" + ext)), "the other file's");
        // In the .vtt, .nfo and .xmp rounds b.srt is free and a.srt could have moved; finding it
        // still in place shows that one stuck sidecar holds up the others too.
        if (std::string(ext) != ".srt") {
            EXPECT_TRUE(test::exists(media.file(dir + "a.srt"))) << "no sidecar moved";
            EXPECT_FALSE(test::exists(media.file(dir + "b.srt")));
        }
        EXPECT_EQ(text("SELECT path || '|' || original_name FROM media WHERE id = ?", id), dir + "a.jpg|old");
        EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
    }
}

// The file had moved when the crash came; before the start, another file's
// subtitle took the name the item's own was to move to. The file goes back
// to the name its row still has, with its own subtitle.
TEST_F(MovesTest, TheStartSendsAFileBackWhenItsSidecarCannotFollow) {
    const int64_t id = addItem("BACK0001", "old.jpg");
    test::writeFile(media.file("new.jpg"), "x");
    test::writeFile(media.file("old.srt"), "own subtitles");
    test::writeFile(media.file("new.srt"), "the other file's");
    recordMove({.mediaId = id, .oldStored = "old.jpg", .newStored = "new.jpg", .newOriginalName = "new"});

    testing::internal::CaptureStderr();
    // A move sent back is not counted, so the result is 0 although the record was settled.
    EXPECT_EQ(FinishInterruptedMoves(*database, roots()), 0);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(test::exists(media.file("old.jpg")));
    EXPECT_FALSE(test::exists(media.file("new.jpg")));
    EXPECT_EQ(test::readFile(media.file("old.srt")), "own subtitles");
    EXPECT_EQ(test::readFile(media.file("new.srt")), "the other file's");
    EXPECT_EQ(text("SELECT path || '|' || original_name FROM media WHERE id = ?", id), "old.jpg|old");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
    // The log gives the item's own sidecar with its full path, but the taken name without its
    // folder.
    EXPECT_NE(log.find("interrupted rename of media " + std::to_string(id) + " undone: its sidecar " +
                       media.file("old.srt") + " cannot follow (sidecar target exists: new.srt)"),
              std::string::npos)
        << log;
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
    // The row changes only when the file is found under the new name alone and the row still has
    // the old path. With neither name on disk nothing can be decided, so that record is kept for a
    // later start; in the other cases it is dropped.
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
        // Only the first case ends at new.jpg. There the original name and the subtitle must
        // follow; in the other four both stay as they were.
        const bool finished = std::string(c.wantPath) == "new.jpg";
        EXPECT_EQ(text("SELECT original_name FROM media WHERE id = ?", id), finished ? "new" : "old");
        EXPECT_EQ(test::exists(media.file(dir + "new.srt")), finished);
        // The offline case's record is still in the shared database while the last case runs, so
        // the count has to be limited to this item's id.
        EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames WHERE media_id = " + std::to_string(id)),
                  c.recordKept ? 1 : 0);
    }
}

}  // namespace
}  // namespace mavlet::mediafile
