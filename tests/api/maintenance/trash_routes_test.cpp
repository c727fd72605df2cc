// The trash, permanent deletion, entry removal and emptying over a real socket.
#include <filesystem>
#include <sys/stat.h>

#include "api/maintenance_fixture.h"
#include "library/trash.h"
#include "scanner/scanner.h"
#include "taskprogress/registry.h"
#include "support/media_fixtures.h"

namespace mavlet::api::test {
namespace {

namespace fs = std::filesystem;

// Drives the trash, restore and deletion routes over HTTP and checks each result where it shows:
// in the reply, in the database rows and in the files on disk. An item counts as trashed in two
// places, media.deleted_at and a row in trash, so the checks often read both. Items are usually
// trashed through the route, but some tests write rows directly to get fixed times, large numbers
// or stray rows. A derived fixture adds a second media root that can vanish and come back. Two
// tests end with a real scan, because the rows a removal leaves behind decide whether a file is
// imported again.
class TrashRoutesTest : public MaintenanceTest {
protected:
    // The base settings go in first, so the retention set here is the one that stays. Seven
    // differs from the 30 days the first test expects, so a purge time taken from this setting
    // would show there as a mismatch.
    void configure(config::Config& c) override {
        MaintenanceTest::configure(c);
        c.Retain.trash_days = 7;  // the purge time must not follow it
    }
    Response trash(int64_t id) { return call("POST", "/api/media/" + std::to_string(id) + "/trash"); }
    // The id lands at the very end, so the SQL has to stop where the number belongs. Callers that
    // need more, such as a closing parenthesis or further values, append it to the returned
    // string.
    std::string idSQL(const char* sql, int64_t id) { return std::string(sql) + std::to_string(id); }
};

TEST_F(TrashRoutesTest, TrashingTwiceKeepsOneRowAndJournalsBothAndPurgesThirtyDaysLater) {
    const int64_t id = addMedia("videos/a.mp4");
    ASSERT_EQ(trash(id).body, "{\"status\":\"trashed\"}\n");
    Response again = trash(id);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM trash WHERE media_id = ", id)), 1);
    // Unlike the trash table, the journal grows with each call: two requests give one trash row
    // but two action_log rows. new_value has to be tested with IS NULL, as a comparison with =
    // does not match a NULL.
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM action_log WHERE action = 'trash' AND object_type = 'media' "
                             "AND old_value = 'videos/a.mp4' AND new_value IS NULL AND object_id = ",
                             id)),
              2);
    EXPECT_EQ(queryText(idSQL("SELECT original_path FROM trash WHERE media_id = ", id)), "videos/a.mp4");
    // Exactly 30 days after the trash time, in the stored UTC form.
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media m JOIN trash t ON t.media_id = m.id WHERE "
                             "t.auto_purge_at = strftime('%Y-%m-%dT%H:%M:%SZ', m.deleted_at, '+30 days') AND "
                             "m.deleted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*Z' AND m.id = ",
                             id)),
              1);

    // Two kinds of bad id are told apart: 999 is a valid number without a media row and gives 404,
    // while abc is not a number and is answered as an invalid id.
    EXPECT_EQ(trash(999).status, 404);
    EXPECT_EQ(trash(999).body, "not found\n");
    EXPECT_EQ(call("POST", "/api/media/abc/trash").body, "invalid id\n");
}

TEST_F(TrashRoutesTest, RestoreBringsTheItemBackAndAnswersAnyId) {
    const int64_t id = addMedia("videos/a.mp4");
    trash(id);
    EXPECT_EQ(call("POST", "/api/media/" + std::to_string(id) + "/restore").body, "{\"status\":\"restored\"}\n");
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND id = ", id)), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
    // An id without a media row gets the same reply as a real restore. The count after it shows
    // that the request did not create a row for 4242.
    EXPECT_EQ(call("POST", "/api/media/4242/restore").body, "{\"status\":\"restored\"}\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 1);
}

// An entry whose file is gone, or whose file an emptying is removing, stays
// in the trash: its restore names the file and changes nothing, one by one
// and in bulk.
TEST_F(TrashRoutesTest, AnEntryWhoseFileIsMissingIsNotRestored) {
    const int64_t kept = addMedia("videos/kept.mp4"), gone = addMedia("videos/gone.mp4");
    const int64_t goneToo = addMedia("videos/gone too.mp4"), emptied = addMedia("videos/emptied.mp4");
    for (int64_t id : {kept, gone, goneToo, emptied}) ASSERT_EQ(trash(id).status, 200);
    // The files go only after the trashing, so the four items start out alike and differ only in
    // what happened to them since.
    fs::remove(media.file("videos/gone.mp4"));
    fs::remove(media.file("videos/gone too.mp4"));
    // A row in trash_emptying marks an item as taken by an emptying. The file of this item is
    // still on disk, so a refusal to restore it can come only from this row.
    exec(idSQL("INSERT INTO trash_emptying (media_id) VALUES (", emptied) + ")");
    // Gives one line per media row with both halves of the trash state. COALESCE is needed because
    // joining text with a NULL gives NULL. An item with id 1 whose deleted_at was cleared while
    // its trash row stayed would read "1 live videos/kept.mp4".
    auto state = [&] {
        return queryTexts(
            "SELECT m.id || ' ' || COALESCE(m.deleted_at, 'live') || ' ' || COALESCE(t.original_path, '-') "
            "FROM media m LEFT JOIN trash t ON t.media_id = m.id ORDER BY m.id");
    };
    const auto before = state();
    auto one = [](int64_t id) { return "/api/media/" + std::to_string(id) + "/restore"; };
    auto many = [](std::initializer_list<int64_t> ids) {
        return json{{"media_ids", std::vector<int64_t>(ids)}}.dump();
    };
    struct Case {
        std::string target, body, reply;
    };
    const std::string missing = "file missing: " + media.file("videos/gone.mp4");
    const std::string emptying = "file is being removed for good: videos/emptied.mp4";
    // A bulk reply names one missing file and counts the others: of kept, gone and goneToo two are
    // missing, so the text for gone is followed by "(and 1 more)". One refused id holds back the
    // whole request, so kept stays in the trash in both bulk cases.
    const Case cases[] = {
        {one(gone), "", missing},
        {"/api/bulk/restore", many({kept, gone, goneToo}), missing + " (and 1 more)"},
        {one(emptied), "", emptying},
        {"/api/bulk/restore", many({kept, emptied}), emptying},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        Response r = call("POST", c.target, c.body);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, c.reply + "\n");
        // The cases share the same four items, so a change made by one would also distort the
        // cases after it.
        EXPECT_EQ(state(), before);
    }

    // The unknown id 4242 is counted as restored, so the reply says 2 although only kept comes
    // back. Of the four trash rows three remain.
    Response r = call("POST", "/api/bulk/restore", many({kept, 4242}));
    EXPECT_EQ(r.body, "{\"restored\":2}\n");
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND id = ", kept)), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 3);
}

TEST_F(TrashRoutesTest, PermanentDeletionRemovesFileUnlessKeptAndAlwaysTheThumbnail) {
    struct Case {
        const char* query;
        bool fileStays;
    };
    // Of these queries only the value 1 keeps the file. The value true is treated as if the
    // parameter were absent, so the file goes.
    const Case cases[] = {{"?keep_file=1", true}, {"?keep_file=true", false}, {"", false}};
    const int64_t tagID = addTag("Strand");
    const int64_t personID = addPerson("Anna");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The query becomes part of the file name, as in "videos/perm?keep_file=1.mp4", which
        // gives each case a path of its own even while the file kept by the first case is still
        // there.
        const int64_t id = addMedia(std::string("videos/perm") + c.query + ".mp4");
        const std::string file = media.file(std::string("videos/perm") + c.query + ".mp4");
        // Taken before the deletion, because the media row it belongs to is gone afterwards.
        const std::string chiffre = chiffreOf(id);
        trash(id);
        // The tag, person and marker rows give the deletion something to clear. Without them the
        // zero counts below would hold even if those tables were never touched.
        exec(idSQL("INSERT INTO media_tags (media_id, tag_id) VALUES (", id) + ", " + std::to_string(tagID) + ")");
        exec(idSQL("INSERT INTO media_persons (media_id, person_id) VALUES (", id) + ", " + std::to_string(personID) +
             ")");
        exec(idSQL("INSERT INTO markers (media_id, timestamp_start) VALUES (", id) + ", 1.5)");

        Response r = call("DELETE", "/api/media/" + std::to_string(id) + "/permanent" + c.query);
        EXPECT_EQ(r.body, "{\"status\":\"permanently_deleted\"}\n");
        EXPECT_EQ(mavlet::test::exists(file), c.fileStays);
        EXPECT_FALSE(mavlet::test::exists(thumbOf(id)));
        EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE id = ", id)), 0);
        for (const char* table : {"media_tags", "media_persons", "markers", "trash"}) {
            EXPECT_EQ(
                queryInt(idSQL((std::string("SELECT COUNT(*) FROM ") + table + " WHERE media_id = ").c_str(), id)), 0)
                << table;
        }
        // The chiffre outlives its item: the registry row stays and gets a released_at, whether or
        // not the file was kept.
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry WHERE released_at IS NOT NULL AND chiffre = '" +
                           chiffre + "'"),
                  1);
    }
}

TEST_F(TrashRoutesTest, PermanentDeletionOfAMissingFileSucceedsAndAnUnremovableOneKeepsTheRow) {
    // This item has a media row but no file on disk. A file that is already absent does not stop
    // the deletion, so the row goes as usual.
    const int64_t missing = addMedia("videos/gone.mp4", false);
    EXPECT_EQ(call("DELETE", "/api/media/" + std::to_string(missing) + "/permanent").status, 200);
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE id = ", missing)), 0);

    // A folder under the stored path: neither an overwrite nor an unlink removes it, not even for root.
    const int64_t folder = addMedia("videos/folder.mp4", false);
    // Creating inner also creates folder.mp4 as a directory, and one that is not empty, so a
    // directory removal that is not recursive would fail on it as well.
    fs::create_directories(media.file("videos/folder.mp4/inner"));
    Response r = call("DELETE", "/api/media/" + std::to_string(folder) + "/permanent");
    EXPECT_EQ(r.status, 500);
    // rfind with position 0 is a test for the beginning of the text. What follows the path and
    // colon is left open, and the body is printed if the beginning differs.
    EXPECT_EQ(r.body.rfind("remove " + media.file("videos/folder.mp4") + ": ", 0), 0u) << r.body;
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE id = ", folder)), 1);
    EXPECT_TRUE(mavlet::test::exists(media.file("videos/folder.mp4/inner")));

    EXPECT_EQ(call("DELETE", "/api/media/777/permanent").body, "media not found\n");
    // An empty path gets a reply of its own, distinct from the one for an id without a media row.
    const int64_t noPath = addMedia("", false);
    EXPECT_EQ(call("DELETE", "/api/media/" + std::to_string(noPath) + "/permanent").body, "media has no path\n");
}

// Deletion overwrites and removes files only under the media roots: a file
// reached through a linked folder, or stored under a path outside the roots,
// stays as it was and its row stays too; a planted link goes as a link.
TEST_F(TrashRoutesTest, PermanentDeletionLeavesFilesOutsideTheRootsAlone) {
    mavlet::test::TempDir elsewhere;
    mavlet::test::writeFile(elsewhere.file("private.mp4"), "private");
    mavlet::test::writeFile(elsewhere.file("linked.mp4"), "linked target");
    // The two links sit at different places in a path: away is a folder in the middle of it,
    // link.mp4 is its last part. The first leads the deletion out of the root and is refused; the
    // second is itself the entry to remove, so the link goes and its target stays.
    fs::create_symlink(elsewhere.path(), media.file("away"));
    fs::create_symlink(elsewhere.file("linked.mp4"), media.file("link.mp4"));
    const int64_t throughFolder = addMedia("away/private.mp4", false);
    const int64_t absolute = addMedia(elsewhere.file("private.mp4"), false);
    const int64_t link = addMedia("link.mp4", false);
    for (int64_t id : {throughFolder, absolute}) {
        Response r = call("DELETE", "/api/media/" + std::to_string(id) + "/permanent");
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE id = ", id)), 1);
    }
    // Both refused rows lead to this one file, so a single read covers both attempts. The content
    // is compared because an overwrite would leave the file in place with other bytes.
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("private.mp4")), "private");

    Response r = call("DELETE", "/api/media/" + std::to_string(link) + "/permanent");
    EXPECT_EQ(r.status, 200) << r.body;
    // symlink_status looks at the link itself. A plain exists follows it, so a link left dangling
    // by the loss of its target would wrongly pass as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(media.file("link.mp4"))));
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("linked.mp4")), "linked target");
}

TEST_F(TrashRoutesTest, RemovedEntriesAreNotImportedAgainUnderEitherPathForm) {
    mavlet::test::makeImage(media.file("fotos/relativ.png"));
    mavlet::test::makeImage(media.file("fotos/absolut.png"));
    // This file never gets a media row through addMedia. It is the control for the scan: its
    // import proves that the folder was searched, so the absence of the other two means they were
    // skipped.
    mavlet::test::makeImage(media.file("fotos/neu.png"));
    const int64_t rel = addMedia("fotos/relativ.png", false);
    const int64_t abs = addMedia(media.file("fotos/absolut.png"), false);
    for (int64_t id : {rel, abs}) {
        Response r = call("DELETE", "/api/media/" + std::to_string(id) + "/entry");
        EXPECT_EQ(r.body, "{\"status\":\"entry_removed\"}\n");
        EXPECT_FALSE(mavlet::test::exists(thumbOf(id)));
    }
    // Each path is recorded in the form its media row had, one relative and one absolute. The
    // files are still on disk, so these rows are what the scan has to match, in either form, to
    // leave them out.
    EXPECT_EQ(queryTexts("SELECT path || ' ' || reason FROM ignored_paths ORDER BY id"),
              (std::vector<std::string>{"fotos/relativ.png user_removed",
                                        media.file("fotos/absolut.png") + " user_removed"}));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry WHERE released_at IS NOT NULL"), 2);
    EXPECT_EQ(call("DELETE", "/api/media/999/entry").body, "not found\n");

    // The files are complete already: no waiting for them to settle.
    auto scanned = scanner::New(taskRuns.tasks, db, cfg, std::make_shared<scanner::ScanSlot>(), {},
                                {.settleGap = std::chrono::milliseconds(0), .minAge = std::chrono::milliseconds(0)})
                       ->ScanAll();
    ASSERT_TRUE(scanned.ok()) << scanned.error().message;
    EXPECT_EQ(*scanned, 1);  // only the file that was never removed
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 1);
    // The name is stored without its extension, neu for neu.png, and shows which of the three
    // files was imported.
    EXPECT_EQ(queryText("SELECT original_name FROM media"), "neu");
}

TEST_F(TrashRoutesTest, EmptyingDeletesOnlyTrashedItemsAndReportsWhatItCouldNotRemove) {
    // An empty trash is no error. The reply has no failed field here; it appears further down,
    // where an item could not be removed.
    EXPECT_EQ(call("POST", "/api/trash/empty").body, "{\"deleted\":0}\n");

    const int64_t trashed = addMedia("videos/trashed.mp4");
    const int64_t live = addMedia("videos/live.mp4");
    const int64_t stuck = addMedia("videos/stuck.mp4", false);
    // A directory stands where the file should be, so removing this item fails while the one
    // beside it goes through. One failure must not stop the rest of the run.
    fs::create_directories(media.file("videos/stuck.mp4"));
    for (int64_t id : {trashed, stuck}) trash(id);
    // A stray trash row of a live item, and one of an item purged already.
    exec(idSQL("INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (", live) +
         ", 'videos/live.mp4', '2099-01-01T00:00:00Z')");
    exec("INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (5000, 'x.mp4', '2099-01-01T00:00:00Z')");

    Response r = call("POST", "/api/trash/empty");
    // Four trash rows lead to these counts: trashed is deleted, stuck fails, and the stray rows of
    // live and 5000 are counted in neither number.
    EXPECT_EQ(r.body, "{\"deleted\":1,\"failed\":1}\n");
    EXPECT_FALSE(mavlet::test::exists(media.file("videos/trashed.mp4")));
    EXPECT_TRUE(mavlet::test::exists(media.file("videos/live.mp4")));
    EXPECT_EQ(queryTexts("SELECT id FROM media ORDER BY id"),
              (std::vector<std::string>{std::to_string(live), std::to_string(stuck)}));
    // The stray rows are cleared although they are not counted. The failed item keeps both its
    // media row and its trash row, so a later emptying can try it again.
    EXPECT_EQ(queryTexts("SELECT media_id FROM trash"), std::vector<std::string>{std::to_string(stuck)});

    // Kept files stay out of later scans.
    const int64_t kept = addMedia("videos/kept.mp4");
    trash(kept);
    fs::remove_all(media.file("videos/stuck.mp4"));
    // Two items are deleted: kept, and stuck, which was still in the trash from the run before.
    EXPECT_EQ(call("POST", "/api/trash/empty?keep_file=1").body, "{\"deleted\":2}\n");
    EXPECT_TRUE(mavlet::test::exists(media.file("videos/kept.mp4")));
    EXPECT_FALSE(mavlet::test::exists(thumbOf(kept)));
    // A kept file has no media row any more, so without this entry a scan would take it for a new
    // one.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ignored_paths WHERE path = 'videos/kept.mp4'"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
}

// Enough items for several of the emptying's transactions, each with its
// links, file and thumbnail, and a stray trash row of a live item among them.
TEST_F(TrashRoutesTest, EmptyingManyItemsRemovesEachWhollyAndReportsItsProgress) {
    // Two full batches and a partial one: with a batch size of 100 this would be 207 items. A run
    // that stopped after its first batch, or left out the remainder, would miss the expected
    // count.
    const int64_t count = static_cast<int64_t>(library::kEmptyBatch) * 2 + 7;
    const int64_t tagID = addTag("Strand");
    const int64_t personID = addPerson("Anna");
    std::vector<int64_t> ids;
    std::string links;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t id = addMedia("videos/many/" + std::to_string(i) + ".mp4");
        ids.push_back(id);
        const std::string m = std::to_string(id);
        // The trashed state is written as SQL and run in one go after the loop, which spares a
        // request per item. Each item gets a row in every table checked below, so a batch that
        // forgets one of them leaves a count above zero.
        links += "UPDATE media SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = " + m +
                 "; INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (" + m + ", 'videos/many/" +
                 std::to_string(i) +
                 ".mp4', '2099-01-01T00:00:00Z'); INSERT INTO media_tags (media_id, tag_id) VALUES (" + m + ", " +
                 std::to_string(tagID) + "); INSERT INTO media_persons (media_id, person_id) VALUES (" + m + ", " +
                 std::to_string(personID) + "); INSERT INTO markers (media_id, timestamp_start) VALUES (" + m +
                 ", 1.5);";
    }
    const int64_t live = addMedia("videos/live.mp4");
    // The media row of live has no deleted_at, only this trash row, so an emptying that went by
    // the trash table alone would delete a live item.
    links += "INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (" + std::to_string(live) +
             ", 'videos/live.mp4', '2099-01-01T00:00:00Z');";
    exec(links);

    EXPECT_EQ(call("POST", "/api/trash/empty").body, "{\"deleted\":" + std::to_string(count) + "}\n");
    EXPECT_EQ(queryTexts("SELECT id FROM media"), std::vector<std::string>{std::to_string(live)});
    EXPECT_TRUE(mavlet::test::exists(media.file("videos/live.mp4")));
    // The counts cover whole tables without a filter by id and still have to be 0: live has no
    // tag, person or marker, and its stray trash row is cleared too.
    for (const char* table : {"trash", "media_tags", "media_persons", "markers"}) {
        EXPECT_EQ(queryInt(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry WHERE released_at IS NOT NULL"), count);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ignored_paths"), 0);  // the files went too
    int64_t filesLeft = 0, thumbsLeft = 0;
    for (int64_t i = 0; i < count; ++i) {
        // exists adds 0 or 1, so a broad failure is reported as one number after the loop, not as
        // a message for each item.
        filesLeft += mavlet::test::exists(media.file("videos/many/" + std::to_string(i) + ".mp4"));
        thumbsLeft += mavlet::test::exists(thumbOf(ids[static_cast<size_t>(i)]));
    }
    EXPECT_EQ(filesLeft, 0);
    EXPECT_EQ(thumbsLeft, 0);

    // The run showed in the task list and ended complete.
    std::optional<taskprogress::Task> task;
    // The loop runs to the end, so if several tasks have this type the last one listed is
    // examined.
    for (const auto& t : taskRuns.tasks.All()) {
        if (t.Type == "trash") task = t;
    }
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Done);
    // The total follows the trash rows, not the deleted items: the stray row of live is the extra
    // one. It is worked through as a step but missing from the deleted number in the reply.
    EXPECT_EQ(task->Total, count + 1);
    EXPECT_EQ(task->Current, count + 1);
}

// A second media root whose drive can be taken away and brought back.
class OfflineRootTest : public TrashRoutesTest {
protected:
    void configure(config::Config& c) override {
        TrashRoutesTest::configure(c);
        c.MediaPaths.set({media.path(), drive.path()});
    }
    // Renaming the folder takes the root away without touching its contents, so plugIn brings back
    // the same files. The calls have to alternate: fs::rename throws when its source does not
    // exist.
    void unplug() { fs::rename(drive.path(), drive.path() + ".away"); }
    void plugIn() { fs::rename(drive.path() + ".away", drive.path()); }

    // Built together with the fixture object, so its path is valid by the time configure reads it.
    mavlet::test::TempDir drive;
};

// Six trashed photos on the drive and one video on the root that stays: with
// the drive away, the emptying removes the video only; the photos stay in the
// trash, so the drive back brings no new items.
TEST_F(OfflineRootTest, AnEmptyingLeavesTheItemsOfAnOfflineRootInTheTrash) {
    std::vector<int64_t> photos;
    for (int i = 0; i < 6; ++i) {
        const std::string path = "fotos/p" + std::to_string(i) + ".png";
        // The stored path is relative and does not say which root holds the file, so the image is
        // placed on the drive separately.
        photos.push_back(addMedia(path, false));
        mavlet::test::makeImage(drive.file(path));
        ASSERT_EQ(trash(photos.back()).status, 200);
    }
    const int64_t here = addMedia("videos/here.mp4");
    ASSERT_EQ(trash(here).status, 200);

    unplug();
    // On a root that is present, a missing file counts as already removed. With the whole root
    // away its absence proves nothing, so the six photos count as failed and only the video is
    // deleted.
    EXPECT_EQ(call("POST", "/api/trash/empty").body, "{\"deleted\":1,\"failed\":6}\n");
    EXPECT_FALSE(mavlet::test::exists(media.file("videos/here.mp4")));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 6);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL"), 6);
    // The refused photos must leave no trace in either table: an ignored_paths row would hide the
    // file from scans, and a trash_emptying row would make its restore answer 409.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ignored_paths"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash_emptying"), 0);
    // Removing one for good is refused the same way.
    Response r = call("DELETE", "/api/media/" + std::to_string(photos[0]) + "/permanent");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "file not reached: its media root is offline: " + drive.path() + "\n");
    EXPECT_EQ(queryInt(idSQL("SELECT COUNT(*) FROM media WHERE id = ", photos[0])), 1);

    plugIn();
    auto scanned = scanner::New(taskRuns.tasks, db, cfg, std::make_shared<scanner::ScanSlot>(), {},
                                {.settleGap = std::chrono::milliseconds(0), .minAge = std::chrono::milliseconds(0)})
                       ->ScanAll();
    ASSERT_TRUE(scanned.ok()) << scanned.error().message;
    // The six media rows still stand for their files although they are trashed, so the scan finds
    // nothing new. Had the emptying dropped those rows without ignoring the paths, the photos
    // would come back as new items.
    EXPECT_EQ(*scanned, 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 6);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 6);
    // With the drive back, the emptying removes them.
    EXPECT_EQ(call("POST", "/api/trash/empty").body, "{\"deleted\":6}\n");
    EXPECT_FALSE(mavlet::test::exists(drive.file("fotos/p0.png")));
}

TEST_F(TrashRoutesTest, ListingShowsEachTrashedItemOnceNewestFirst) {
    EXPECT_EQ(get("/api/trash").body, "[]\n");
    const int64_t older = addMedia("videos/older.mp4");
    const int64_t newer = addMedia("videos/newer.mp4");
    const int64_t noSize = addMedia("videos/nosize.mp4");
    // Fixed times and two NULL columns make the JSON of this item predictable, so it can be
    // compared as text below, including how a NULL is written.
    exec(
        idSQL("UPDATE media SET deleted_at = '2026-01-01T00:00:00Z', display_title = NULL, thumb_path = NULL "
              "WHERE id = ",
              older));
    exec(idSQL("UPDATE media SET deleted_at = '2026-01-01T00:00:00Z', file_size = NULL WHERE id = ", noSize));
    exec(idSQL("INSERT INTO trash (media_id, original_path, deleted_at, auto_purge_at) VALUES (", older) +
         ", 'videos/older.mp4', '2026-01-01T00:00:00Z', '2026-01-31T00:00:00Z')");
    exec(idSQL("INSERT INTO trash (media_id, original_path, deleted_at, auto_purge_at) VALUES (", noSize) +
         ", 'videos/nosize.mp4', '2026-01-03T00:00:00Z', '2026-02-02T00:00:00Z')");
    // Trashed through the route and therefore stamped with the current time, which puts it ahead
    // of the fixed January dates as long as the clock is past them.
    trash(newer);
    // A trash row without its media row does not show.
    exec("INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (5000, 'x.mp4', '2099-01-01T00:00:00Z')");

    Response r = get("/api/trash");
    ASSERT_EQ(r.status, 200);
    json list = parse(r);
    // Two entries, not three: the item whose file_size is NULL is not listed, and neither is the
    // stray row 5000.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], newer);
    EXPECT_EQ(list[1]["id"], older);
    const std::string expected =
        "{\"id\":" + std::to_string(older) + ",\"chiffre\":\"" + chiffreOf(older) + "\",\"original_name\":\"" +
        chiffreOf(older) +
        ".mp4\",\"display_title\":null,\"media_type\":\"video\",\"path\":\"videos/older.mp4\",\"file_size\":1000,"
        "\"thumb_path\":null,\"deleted_at\":\"2026-01-01T00:00:00Z\",\"auto_purge_at\":\"2026-01-31T00:00:00Z\","
        "\"original_path\":\"videos/older.mp4\"}]\n";
    // Only the end of the body is compared. The entry before it carries the current time, which
    // the test cannot know. Comparing text and not parsed JSON also fixes the field order, the
    // closing bracket and the final newline.
    EXPECT_EQ(r.body.substr(r.body.size() - expected.size()), expected);
}

}  // namespace
}  // namespace mavlet::api::test
