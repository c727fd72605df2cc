// Moving items to the trash and back, its listing, the removal of items for
// good (one and a whole emptying) and the two automatic purge rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/trash.h"

namespace mavlet::library::test {
namespace {

// A batch removal made of one removal per entry.
std::function<std::vector<Status>(const std::vector<TrashEntry>&)> eachFile(
    std::function<Status(const TrashEntry&)> one) {
    // The callback is copied into the returned function, so it may outlive the argument. Each
    // entry gets one status in the same position, and a failed entry does not stop the ones after
    // it.
    return [one](const std::vector<TrashEntry>& batch) {
        std::vector<Status> out;
        for (const auto& e : batch) out.push_back(one(e));
        return out;
    };
}

// Fixture that builds trashed items and then measures what is left of them. addTrashed gives an
// item one row in each table that rowsOf adds up, so 5 means wholly in the trash and 0 means
// wholly gone; a number between the two means a removal stopped halfway.
class TrashTest : public LibraryTest {
protected:
    // A failed query fails the test and yields -1, which no row count equals, so the comparison at
    // the caller fails too.
    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        EXPECT_TRUE(n.ok());
        return n.ok() ? n->value_or(-1) : -1;
    }
    // NULL and a failed query get texts of their own, so a test can expect "<null>" and not
    // confuse it with an empty string.
    std::string text(const std::string& sql) {
        auto t = database->QueryText(sql);
        EXPECT_TRUE(t.ok());
        return t.ok() ? t->value_or("<null>") : "<error>";
    }
    // The writer is fetched at the first use and kept, so the fixture needs no SetUp of its own.
    db::DBWriter& writer() {
        if (!writer_) writer_ = &database->Writer();
        return *writer_;
    }
    Status write(const std::function<Status(db::Connection&)>& fn) { return writer().WriteTx(fn); }

    // A trashed item with a tag, a person, a marker and its chiffre in the
    // registry, as the trash routes leave one.
    int64_t addTrashed(const std::string& title) {
        const int64_t id = addMedia(title);
        const std::string n = std::to_string(id);
        // Tag 1 and person 1 are shared by the items a test adds, hence OR IGNORE from the second
        // item on. The link rows, the marker and the registry row belong to this item alone.
        exec(
            "INSERT OR IGNORE INTO tags (id, name) VALUES (1, 't'); INSERT OR IGNORE INTO persons (id, name) "
            "VALUES (1, 'p');"
            "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
            n +
            ", 1);"
            "INSERT INTO media_persons (media_id, person_id) VALUES (" +
            n +
            ", 1);"
            "INSERT INTO markers (media_id, timestamp_start) VALUES (" +
            n +
            ", 1.5);"
            "INSERT INTO chiffre_registry (chiffre, media_id) SELECT chiffre, id FROM media WHERE id = " +
            n);
        // The trash row gets "v/" and the title as its original path, which need not equal the
        // path in the media row. Tests that look for files read media.path instead.
        EXPECT_TRUE(write([&](db::Connection& c) {
                        return MoveToTrash(c, id, "v/" + title, {"2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"});
                    }).ok());
        return id;
    }
    // Rows that still name the item, over every table a removal touches.
    int64_t rowsOf(int64_t id) {
        const std::string n = std::to_string(id);
        // One sum over five tables: media, trash, media_tags, media_persons and markers. The
        // registry is left out because its row outlives the item and is only marked as released.
        return count("SELECT (SELECT COUNT(*) FROM media WHERE id = " + n +
                     ") + (SELECT COUNT(*) FROM trash WHERE media_id = " + n +
                     ") + (SELECT COUNT(*) FROM media_tags WHERE media_id = " + n +
                     ") + (SELECT COUNT(*) FROM media_persons WHERE media_id = " + n +
                     ") + (SELECT COUNT(*) FROM markers WHERE media_id = " + n + ")");
    }
    // The join goes through the media row, so this can be true only while the item still exists.
    // For removed items the tests count released_at in the registry itself.
    bool released(int64_t id) {
        return count("SELECT COUNT(*) FROM chiffre_registry r JOIN media m ON m.chiffre = r.chiffre WHERE m.id = " +
                     std::to_string(id) + " AND r.released_at IS NOT NULL") == 1;
    }

private:
    db::DBWriter* writer_ = nullptr;
};

TEST_F(TrashTest, MoveToTrashAndBackKeepTheTimeTheRowAndTheUndoRecordTogether) {
    const int64_t id = addMedia("item");
    const std::string n = std::to_string(id);
    const TrashStamp first{"2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"};
    const TrashStamp again{"2026-02-01T00:00:00Z", "2026-03-03T00:00:00Z"};
    ASSERT_TRUE(write([&](db::Connection& c) { return MoveToTrash(c, id, "v/item.mp4", first); }).ok());
    // Trashing an item that is in the trash already is allowed: the later stamp wins in both the
    // media row and the trash row.
    ASSERT_TRUE(write([&](db::Connection& c) { return MoveToTrash(c, id, "v/item.mp4", again); }).ok());
    EXPECT_EQ(text("SELECT deleted_at FROM media WHERE id = " + n), again.TrashedAt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash WHERE media_id = " + n), 1);  // replaced, not added
    EXPECT_EQ(text("SELECT original_path || ' ' || auto_purge_at FROM trash WHERE media_id = " + n),
              "v/item.mp4 " + again.PurgeAt);
    // There is still one trash row, but each of the two moves wrote its own undo record, with the
    // old path in old_value and nothing in new_value.
    EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE action = 'trash' AND object_type = 'media' AND "
                    "object_id = " +
                    n + " AND old_value = 'v/item.mp4' AND new_value IS NULL"),
              2);

    ASSERT_TRUE(write([&](db::Connection& c) { return RestoreFromTrash(c, id); }).ok());
    EXPECT_EQ(text("SELECT deleted_at FROM media WHERE id = " + n), "<null>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM action_log"), 2);  // a restore writes no undo record
    // Restoring an id that no item has succeeds and does nothing.
    EXPECT_TRUE(write([&](db::Connection& c) { return RestoreFromTrash(c, id + 100); }).ok());
}

TEST_F(TrashTest, MoveManyToTrashSkipsUnknownIdsAndWritesNoUndoRecord) {
    const int64_t a = addMedia("a"), b = addMedia("b");
    const TrashStamp stamp{"2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"};
    // The sum a + b + 10 is larger than both ids, so no item has it. With ids 1 and 2 the call
    // gets 2, 13, 1 and must trash two items without failing on the one in the middle.
    ASSERT_TRUE(write([&](db::Connection& c) { return MoveManyToTrash(c, {b, a + b + 10, a}, stamp); }).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at = '2026-01-01T00:00:00Z'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 2);
    // Each row holds its own item's stored path; trash rows follow the order given.
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash t JOIN media m ON m.id = t.media_id WHERE t.original_path = m.path "
                    "AND t.auto_purge_at = '2026-01-31T00:00:00Z'"),
              2);
    // The lowest trash id belongs to b, which was named first although it was created after a.
    EXPECT_EQ(count("SELECT media_id FROM trash ORDER BY id LIMIT 1"), b);
    EXPECT_EQ(count("SELECT COUNT(*) FROM action_log"), 0);
}

TEST_F(TrashTest, TheListingShowsNewestTrashingFirstAndPassesIncompleteRowsOver) {
    const int64_t older = addMedia("older"), newer = addMedia("newer"), sizeless = addMedia("sizeless");
    const int64_t noPurge = addMedia("no purge time");
    // Four trash rows with different gaps: older is complete, newer lacks a thumbnail, sizeless
    // has no file size and the last has no purge time. The two with missing values carry the
    // latest dates, so they would head the list if they were not passed over.
    exec("UPDATE media SET deleted_at = 'x', thumb_path = 'thumbs/1.jpg' WHERE id = " + std::to_string(older) +
         ";"
         "UPDATE media SET file_size = NULL WHERE id = " +
         std::to_string(sizeless) +
         ";"
         "INSERT INTO trash (media_id, original_path, deleted_at, auto_purge_at) VALUES "
         "(" +
         std::to_string(older) +
         ", 'old/path', '2026-01-01T00:00:00Z', '2026-01-31T00:00:00Z'),"
         "(" +
         std::to_string(newer) +
         ", 'new/path', '2026-02-01T00:00:00Z', '2026-03-03T00:00:00Z'),"
         "(" +
         std::to_string(sizeless) +
         ", 's', '2026-02-02T00:00:00Z', '2026-03-04T00:00:00Z'),"
         "(" +
         std::to_string(noPurge) + ", 'n', '2026-02-03T00:00:00Z', NULL)");
    auto listed = ListTrashItems(*database);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    // The missing thumbnail does not make newer incomplete; only the missing size and the missing
    // purge time keep a row out here.
    ASSERT_EQ(listed->size(), 2u);
    const TrashListing& first = (*listed)[0];
    EXPECT_EQ(first.ID, newer);
    EXPECT_EQ(first.DisplayTitle, "newer");
    EXPECT_EQ(first.ThumbPath, std::nullopt);
    // The time comes from the trash row. The media row of older holds 'x' in deleted_at, which
    // would break the order if the listing used it.
    EXPECT_EQ(first.DeletedAt, "2026-02-01T00:00:00Z");
    EXPECT_EQ(first.OriginalPath, "new/path");
    const TrashListing& second = (*listed)[1];
    EXPECT_EQ(second.ID, older);
    EXPECT_EQ(second.OriginalName, "older.mp4");
    EXPECT_EQ(second.MediaType, "video");
    EXPECT_EQ(second.FileSize, 1);
    EXPECT_EQ(second.ThumbPath, "thumbs/1.jpg");
    EXPECT_EQ(second.AutoPurgeAt, "2026-01-31T00:00:00Z");

    auto ids = TrashedIDs(*database);
    ASSERT_TRUE(ids.ok());
    // The ids cover the two incomplete rows as well, so an emptying that starts from them reaches
    // items the listing does not show. They are compared as a set, because the order is not part
    // of this check.
    EXPECT_EQ(std::set<int64_t>(ids->begin(), ids->end()), (std::set<int64_t>{older, newer, sizeless, noPurge}));
}

TEST_F(TrashTest, EntriesFollowTheOrderAskedAndTellTrashedItemsFromTheRest) {
    const int64_t trashed = addTrashed("trashed"), live = addMedia("live");
    // The middle id is larger than both real ones, so it is unknown: with ids 1 and 2 it would be
    // 8.
    auto entries = ReadTrashEntries(*database, {live, trashed + live + 5, trashed});
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].ID, live);
    EXPECT_FALSE((*entries)[0].Trashed);
    EXPECT_FALSE((*entries)[0].Path.empty());
    // An unknown id keeps its place with an empty path, so positions in the answer match positions
    // in the request. A live item differs from it by having a path.
    EXPECT_EQ((*entries)[1].ID, trashed + live + 5);
    EXPECT_FALSE((*entries)[1].Trashed);
    EXPECT_TRUE((*entries)[1].Path.empty());
    EXPECT_EQ((*entries)[2].ID, trashed);
    EXPECT_TRUE((*entries)[2].Trashed);
    EXPECT_EQ((*entries)[2].Chiffre, text("SELECT chiffre FROM media WHERE id = " + std::to_string(trashed)));

    auto one = ReadTrashEntry(*database, trashed);
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ((*one)->Path, (*entries)[2].Path);
    EXPECT_TRUE((*one)->Trashed);
    // Read alone, an unknown id gives an empty optional, not an entry with an empty path as in the
    // list.
    EXPECT_FALSE(ReadTrashEntry(*database, trashed + live + 5)->has_value());
}

// More items than a batch holds; one item whose files cannot go and one
// stale trash row of a live item.
TEST_F(TrashTest, EmptyingRemovesEveryTrashedItemWholeAndKeepsTheOnesWhoseFilesStay) {
    for (bool keepFiles : {false, true}) {
        SCOPED_TRACE(keepFiles ? "files kept" : "files removed");
        // Both rounds share one database, so the second has to start without the stuck item and
        // the registry rows that the first left behind.
        exec("DELETE FROM media; DELETE FROM trash; DELETE FROM ignored_paths; DELETE FROM chiffre_registry");
        std::vector<int64_t> trashed;
        // Twenty items more than a batch, plus the stale row below, make two batches: one of
        // kEmptyBatch and one of 21.
        for (size_t i = 0; i < kEmptyBatch + 20; ++i) trashed.push_back(addTrashed("m" + std::to_string(i)));
        const int64_t stuck = trashed[7];
        // Read now, because the media row is gone by the time the path is compared.
        const std::string firstPath = text("SELECT path FROM media WHERE id = " + std::to_string(trashed[0]));
        const int64_t live = addMedia("live");
        // A trash row whose media row has no deleted_at. TrashedIDs still returns its id, so the
        // emptying itself has to notice that the item is live.
        exec("INSERT INTO trash (media_id, original_path) VALUES (" + std::to_string(live) + ", 'x')");
        auto ids = TrashedIDs(*database);
        ASSERT_TRUE(ids.ok());

        std::mutex mu;
        std::set<int64_t> asked;
        std::vector<int64_t> progress;
        const EmptyOutcome out = EmptyTrash(writer(), *ids,
                                            {.KeepFiles = keepFiles,
                                             .RemoveFiles = eachFile([&](const TrashEntry& e) -> Status {
                                                 // The lock keeps the set whole whichever threads the
                                                 // removals run on.
                                                 std::lock_guard lock(mu);
                                                 asked.insert(e.ID);
                                                 return e.ID == stuck ? Status(Error("file busy")) : OkStatus();
                                             }),
                                             .Progress = [&](int64_t done) { progress.push_back(done); }});

        // The live item counts neither as deleted nor as failed: the two numbers add up to the
        // trashed items, one less than the ids passed in.
        EXPECT_EQ(out.Deleted, static_cast<int64_t>(trashed.size()) - 1);
        EXPECT_EQ(out.Failed, 1);
        // Progress is told once per batch, as a running total of the ids handled. It includes the
        // stuck and the live item, so it ends at the number of ids and not at the number deleted.
        EXPECT_EQ(progress,
                  (std::vector<int64_t>{static_cast<int64_t>(kEmptyBatch), static_cast<int64_t>(ids->size())}));
        EXPECT_EQ(asked, std::set<int64_t>(trashed.begin(), trashed.end()));  // never the live item's files
        for (int64_t id : trashed) {
            if (id == stuck) continue;
            ASSERT_EQ(rowsOf(id), 0) << id;
        }
        // The registry rows stay after their items are gone and are marked as released; the one
        // missing from the count is the stuck item's.
        EXPECT_EQ(count("SELECT COUNT(*) FROM chiffre_registry WHERE released_at IS NOT NULL"),
                  static_cast<int64_t>(trashed.size()) - 1);
        // The item whose file stayed is still wholly in the trash.
        EXPECT_EQ(rowsOf(stuck), 5);
        EXPECT_FALSE(released(stuck));
        EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(live) + " AND deleted_at IS NULL"),
                  1);
        // Only the stuck item's row is left, so the stale row of the live item was cleared as
        // well.
        EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 1);
        // Kept files' paths are ignored by later scans, in the items' order.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'user_removed'"),
                  keepFiles ? static_cast<int64_t>(trashed.size()) - 1 : 0);
        // The lowest id in ignored_paths belongs to the first trashed item, which shows that the
        // order of the items was kept.
        if (keepFiles) {
            EXPECT_EQ(text("SELECT path FROM ignored_paths ORDER BY id LIMIT 1"), firstPath);
        }
    }
}

// A row the database refuses to delete fails the batch's transaction; the
// batch is then removed item by item, so only that item stays, wholly.
TEST_F(TrashTest, AnItemWhoseRowsCannotGoStaysWhollyInTheTrashAndTheOthersGo) {
    std::vector<int64_t> trashed;
    for (int i = 0; i < 5; ++i) trashed.push_back(addTrashed("m" + std::to_string(i)));
    const int64_t refused = trashed[2];
    // The trigger aborts the delete of this one media row, so a transaction that includes it
    // cannot commit. With five items the shared attempt fails, and the single attempts then give 4
    // deleted and 1 failed.
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON media WHEN old.id = " + std::to_string(refused) +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto ids = TrashedIDs(*database);
    ASSERT_TRUE(ids.ok());
    const EmptyOutcome out =
        EmptyTrash(writer(), *ids, {.RemoveFiles = eachFile([](const TrashEntry&) { return OkStatus(); })});
    EXPECT_EQ(out.Deleted, 4);
    EXPECT_EQ(out.Failed, 1);
    // Its file removal had succeeded, yet all five rows are there: the single attempt was undone
    // as a whole, links and marker included.
    EXPECT_EQ(rowsOf(refused), 5);
    EXPECT_FALSE(released(refused));
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
}

// What a kill between an emptying's steps leaves: items recorded as being
// emptied, the file of one gone already. The start removes the rest of
// their files and their rows; an item not recorded stays in the trash.
TEST_F(TrashTest, AnEmptyingCutShortIsFinishedAtTheStart) {
    const std::string root = dir.file("media");
    std::vector<int64_t> trashed;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        trashed.push_back(addTrashed("m" + std::to_string(i)));
        // The path is relative to the media root. Thumbnails lie outside that root, under thumbs
        // in the data directory, and are named by item id.
        files.push_back(root + "/" + text("SELECT path FROM media WHERE id = " + std::to_string(trashed.back())));
        mavlet::test::writeFile(files.back(), "video");
        mavlet::test::writeFile(dir.file("thumbs/" + std::to_string(trashed.back()) + ".jpg"), "thumb");
    }
    // The first item stands for one whose file went before the kill; a file that is already
    // missing must not keep its rows from going.
    std::filesystem::remove(files[0]);
    const std::string keptPath = text("SELECT path FROM media WHERE id = " + std::to_string(trashed[2]));
    // Four records: two whose files are to be removed, one with keep_file set, and one for an id
    // that no item has. The fourth item gets no record.
    exec("INSERT INTO trash_emptying (media_id, keep_file) VALUES (" + std::to_string(trashed[0]) + ", 0), (" +
         std::to_string(trashed[1]) + ", 0), (" + std::to_string(trashed[2]) + ", 1), (99999, 0)");

    // The result counts the items finished, which are the first three; the record without an item
    // is dropped and not counted.
    EXPECT_EQ(FinishInterruptedEmptying(*database, {root}, dir.path()), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rowsOf(trashed[i]), 0) << i;
        // The thumbnail goes for the third item too: keep_file covers the media file only.
        EXPECT_FALSE(mavlet::test::exists(dir.file("thumbs/" + std::to_string(trashed[i]) + ".jpg"))) << i;
    }
    EXPECT_FALSE(mavlet::test::exists(files[1]));
    EXPECT_TRUE(mavlet::test::exists(files[2]));  // kept, and out of later scans
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE path = '" + keptPath + "'"), 1);
    EXPECT_EQ(rowsOf(trashed[3]), 5);
    EXPECT_TRUE(mavlet::test::exists(files[3]));
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);
    // With the records cleared, a second start finds nothing to do, and the fourth item is not
    // touched.
    EXPECT_EQ(FinishInterruptedEmptying(*database, {root}, dir.path()), 0);
}

// Items whose files are not found: while one media root they may lie under
// is offline (its drive away), they are not counted as removed and stay in
// the trash; with every root there, a missing file counts as removed.
TEST_F(TrashTest, AFileWhoseMediaRootIsOfflineIsNotCountedAsRemoved) {
    // Only the first directory is created. The other root does not exist on disk, which is how an
    // offline drive looks here.
    const std::string online = dir.file("online"), offline = dir.file("away/drive");
    std::filesystem::create_directories(online);
    std::vector<int64_t> trashed;
    for (int i = 0; i < 3; ++i) trashed.push_back(addTrashed("m" + std::to_string(i)));
    const std::string present = online + "/" + text("SELECT path FROM media WHERE id = " + std::to_string(trashed[0]));
    mavlet::test::writeFile(present, "video");
    const std::vector<std::string> roots{online, offline};

    // No file was written for this item, and it might lie under the absent root. The call must
    // therefore fail and name that root, not report the file as gone.
    const Status single =
        RemoveMediaFile(text("SELECT path FROM media WHERE id = " + std::to_string(trashed[1])), roots);
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().message, "file not reached: its media root is offline: " + offline);

    auto ids = TrashedIDs(*database);
    ASSERT_TRUE(ids.ok());
    // Here the real file removal runs in place of a stub, so the state of the roots decides each
    // item's outcome.
    const EmptyOutcome out = EmptyTrash(writer(), *ids, {.RemoveFiles = [&](const std::vector<TrashEntry>& batch) {
                                            return RemoveTrashedFiles(batch, false, roots, dir.path());
                                        }});
    // One absent root does not block the whole emptying: a file that is found can be removed and
    // its item counted.
    EXPECT_EQ(out.Deleted, 1);  // the file found under the root that is there
    EXPECT_EQ(out.Failed, 2);
    EXPECT_FALSE(mavlet::test::exists(present));
    EXPECT_EQ(rowsOf(trashed[0]), 0);
    EXPECT_EQ(rowsOf(trashed[1]), 5);
    EXPECT_EQ(rowsOf(trashed[2]), 5);
    // The failed items keep no record of the emptying, so a later start does not take them for a
    // removal cut short.
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);

    // The drive is back without the files: now they are gone for certain.
    std::filesystem::create_directories(offline);
    // The same call for the same item now succeeds, because with both roots present a file that is
    // nowhere counts as removed.
    EXPECT_TRUE(RemoveMediaFile(text("SELECT path FROM media WHERE id = " + std::to_string(trashed[1])), roots).ok());
    auto left = TrashedIDs(*database);
    ASSERT_TRUE(left.ok());
    // The ids are read anew: only the two items left by the first run are in the trash, and both
    // go now.
    const EmptyOutcome again = EmptyTrash(writer(), *left, {.RemoveFiles = [&](const std::vector<TrashEntry>& batch) {
                                              return RemoveTrashedFiles(batch, false, roots, dir.path());
                                          }});
    EXPECT_EQ(again.Deleted, 2);
    EXPECT_EQ(again.Failed, 0);
}

// A record of an item that came back to the library before a kill (a way
// back that did not wait for the emptying): the start keeps the item with its
// file and drops the record; the trashed item beside it goes.
TEST_F(TrashTest, TheStartKeepsALiveItemThatARecordOfTheEmptyingNames) {
    const std::string root = dir.file("media");
    const int64_t live = addTrashed("came back"), trashed = addTrashed("still trashed");
    ASSERT_TRUE(write([&](db::Connection& c) { return RestoreFromTrash(c, live); }).ok());
    std::vector<std::string> files;
    for (int64_t id : {live, trashed}) {
        files.push_back(root + "/" + text("SELECT path FROM media WHERE id = " + std::to_string(id)));
        mavlet::test::writeFile(files.back(), "video");
    }
    // Both records ask for the file to be removed, so only the state of the media row can save the
    // live item's file.
    exec("INSERT INTO trash_emptying (media_id, keep_file) VALUES (" + std::to_string(live) + ", 0), (" +
         std::to_string(trashed) + ", 0)");

    // Only the trashed item counts as finished; the live one loses its record and nothing else.
    EXPECT_EQ(FinishInterruptedEmptying(*database, {root}, dir.path()), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND id = " + std::to_string(live)), 1);
    EXPECT_TRUE(mavlet::test::exists(files[0]));
    EXPECT_EQ(rowsOf(trashed), 0);
    EXPECT_FALSE(mavlet::test::exists(files[1]));
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);
}

// An item that came back to the library while its batch's files went (a way
// back that did not wait for the emptying) keeps its rows: a batch removes
// only rows still in the trash.
TEST_F(TrashTest, ABatchRemovesOnlyTheRowsStillInTheTrash) {
    std::vector<int64_t> trashed;
    for (int i = 0; i < 3; ++i) trashed.push_back(addTrashed("m" + std::to_string(i)));
    const int64_t back = trashed[1];
    auto ids = TrashedIDs(*database);
    ASSERT_TRUE(ids.ok());
    const EmptyOutcome out = EmptyTrash(
        writer(), *ids, {.RemoveFiles = eachFile([&](const TrashEntry& e) {
                             // The item turns live after the emptying has read its entry but
                             // before its rows are deleted. The change is made straight in the
                             // media row, so its trash row is still there at that moment.
                             if (e.ID == back) {
                                 exec("UPDATE media SET deleted_at = NULL WHERE id = " + std::to_string(back));
                             }
                             return OkStatus();
                         })});
    EXPECT_EQ(out.Deleted, 2);
    // The callback reported success for this item as well. It counts as failed because its media
    // row was not removed.
    EXPECT_EQ(out.Failed, 1);
    EXPECT_EQ(rowsOf(trashed[0]), 0);
    EXPECT_EQ(rowsOf(trashed[2]), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND id = " + std::to_string(back)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 0);  // a live item keeps no trash row
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);
}

TEST_F(TrashTest, AnItemBeingEmptiedIsNotRestored) {
    const int64_t id = addTrashed("being emptied"), other = addTrashed("other");
    exec("INSERT INTO trash_emptying (media_id) VALUES (" + std::to_string(id) + ")");
    // The item is tried alone and then after one that could be restored. In the second case the
    // refusal must also hold back the item named before it.
    for (const std::vector<int64_t>& ids : {std::vector<int64_t>{id}, std::vector<int64_t>{other, id}}) {
        Status st = write([&](db::Connection& c) { return RestoreManyFromTrash(c, ids); });
        ASSERT_FALSE(st.ok());
        // The code sets this refusal apart from other errors, and the message names the path of
        // the item that caused it.
        EXPECT_EQ(st.error().code, kRestoreRefused);
        EXPECT_EQ(st.error().message,
                  "file is being removed for good: " + text("SELECT path FROM media WHERE id = " + std::to_string(id)));
        EXPECT_EQ(rowsOf(id), 5);
        // Restoring several items is all or nothing: the other item still has its five rows and no
        // media row became live.
        EXPECT_EQ(rowsOf(other), 5);
        EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"), 0);
    }
}

TEST_F(TrashTest, RemovedItemsLeaveAnIgnoredPathOnlyWhenTheirFileStays) {
    for (bool kept : {true, false}) {
        const int64_t id = addMedia(kept ? "kept" : "gone");
        auto path = database->QueryText("SELECT path FROM media WHERE id = ?", id);
        ASSERT_TRUE(path.ok());
        // last_insert_rowid() gives the id of the tag inserted just before it, so both statements
        // have to run on the same connection, one after the other.
        exec("INSERT INTO tags (name) VALUES ('t'); INSERT INTO media_tags (media_id, tag_id) VALUES (" +
             std::to_string(id) + ", last_insert_rowid())");
        auto lease = database->Acquire();
        ASSERT_TRUE(lease.ok());
        // The rows are deleted on a leased connection, without EmptyTrash around the call. The
        // last value of the entry tells whether the file stays, and it alone decides about the
        // ignored path.
        ASSERT_TRUE(DeleteItemRows(**lease, {id, **path, "", kept}).ok());
        EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(id)), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = " + std::to_string(id)), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'user_removed' AND path = '" + **path + "'"),
                  kept ? 1 : 0);
    }
}

TEST_F(TrashTest, EachRulePurgesItsOwnRows) {
    const int64_t pastPurgeTime = addMedia("past purge time");
    const int64_t trashedLongAgo = addMedia("trashed long ago");
    const int64_t live = addMedia("live");
    // Each item meets one rule only: the first was trashed just now but its purge time is in 2000,
    // the second was trashed in 2000 but its purge time is in 2999. A rule that read the wrong
    // column would purge the wrong item.
    exec("UPDATE media SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = " +
         std::to_string(pastPurgeTime) +
         ";"
         "UPDATE media SET deleted_at = '2000-01-01T00:00:00Z' WHERE id = " +
         std::to_string(trashedLongAgo) +
         ";"
         "INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (" +
         std::to_string(pastPurgeTime) + ", 'p', '2000-01-01T00:00:00Z'), (" + std::to_string(trashedLongAgo) +
         ", 'q', '2999-01-01T00:00:00Z')");

    auto hourly = PurgeExpiredTrash(*database, PurgeRule::PurgeTimePassed);
    ASSERT_TRUE(hourly.ok());
    EXPECT_EQ(*hourly, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(pastPurgeTime)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(trashedLongAgo)), 1);

    // The limit is 30 days since deleted_at. The purge time in 2999 does not hold the item back
    // under this rule.
    auto atStart = PurgeExpiredTrash(*database, PurgeRule::TrashedDaysAgo, 30);
    ASSERT_TRUE(atStart.ok());
    EXPECT_EQ(*atStart, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(trashedLongAgo)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(live)), 1);
    // Both rules leave an ignored path, with a reason that differs from the 'user_removed' of an
    // emptying.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'trash_purged'"), 2);
}

}  // namespace
}  // namespace mavlet::library::test
