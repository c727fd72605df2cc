// Bulk changes over a list of ids and the bulk editor's read of their fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stop_token>
#include <thread>

#include "db/writer.h"
#include "library/bulk.h"
#include "library/library_fixture.h"
#include "support/wait.h"

namespace mavlet::library::test {
namespace {

class BulkTest : public LibraryTest {
protected:
    template <typename F>
    Result<BulkOutcome> inTx(F&& change) {
        BulkOutcome out;
        Status st = database->Writer().WriteTx([&](db::Connection& c) -> Status {
            auto r = change(c);
            if (!r) return r.error();
            out = *r;
            return OkStatus();
        });
        if (!st) return st.error();
        return out;
    }
    std::string column(const char* name, int64_t id) {
        auto t = database->QueryText(std::string("SELECT quote(") + name + ") FROM media WHERE id = ?", id);
        EXPECT_TRUE(t.ok());
        return t.ok() ? t->value_or("") : "";
    }
    int64_t tagged(int64_t tagID) {
        auto n = database->QueryInt("SELECT COUNT(*) FROM media_tags WHERE tag_id = ?", tagID);
        return n.ok() ? n->value_or(-1) : -1;
    }
    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        return n.ok() ? n->value_or(-1) : -1;
    }
    // The items' ratings in id order, as one text ("1515").
    std::string ratings() {
        auto t = database->QueryText("SELECT group_concat(rating, '') FROM (SELECT rating FROM media ORDER BY id)");
        return t.ok() ? t->value_or("") : "";
    }
    std::vector<int64_t> ratedItems(int n, int rating) {
        std::vector<int64_t> ids;
        for (int i = 0; i < n; ++i) ids.push_back(addMedia("m" + std::to_string(i)));
        exec("UPDATE media SET rating = " + std::to_string(rating));
        return ids;
    }
    static BulkChange rate(int64_t rating) {
        return {.kind = BulkChange::Kind::SetColumn, .column = BulkColumn::Rating, .value = rating};
    }
    // Puts back fail while the table `blocked` has a row: those that set a
    // rating of 1 or change one of 3.
    void blockPutBacks() {
        exec(
            "CREATE TABLE blocked (x); INSERT INTO blocked VALUES (1);"
            "CREATE TRIGGER no_way_back BEFORE UPDATE OF rating ON media WHEN EXISTS (SELECT 1 FROM blocked) "
            "AND (OLD.rating = 3 OR NEW.rating = 1) BEGIN SELECT RAISE(ABORT, 'no way back'); END");
    }
};

TEST_F(BulkTest, TaggingCountsExistingLinksAndUntaggingCountsRemovedOnes) {
    const int64_t a = addMedia("a"), b = addMedia("b");
    exec("INSERT INTO tags (id, name) VALUES (7, 'x'); INSERT INTO media_tags (media_id, tag_id) VALUES (" +
         std::to_string(a) + ", 7)");
    auto tag = inTx([&](db::Connection& c) { return TagMany(c, {a, b}, 7); });
    ASSERT_TRUE(tag.ok()) << tag.error().message;
    EXPECT_EQ(tag->Succeeded, 2);
    EXPECT_EQ(tag->Changed, 1);
    EXPECT_EQ(tagged(7), 2);

    // A link to a tag that does not exist is refused for its row only.
    auto refused = inTx([&](db::Connection& c) { return TagMany(c, {a}, 999); });
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_EQ(refused->Succeeded, 0);

    // An id without a row is left out and not counted.
    exec("INSERT INTO tags (id, name) VALUES (8, 'y')");
    auto rowless = inTx([&](db::Connection& c) { return TagMany(c, {a, 123456}, 8); });
    ASSERT_TRUE(rowless.ok()) << rowless.error().message;
    EXPECT_EQ(rowless->Succeeded, 1);
    EXPECT_EQ(rowless->Changed, 1);
    EXPECT_EQ(tagged(8), 1);

    auto untag = inTx([&](db::Connection& c) { return UntagMany(c, {a, b, a}, 7); });
    ASSERT_TRUE(untag.ok());
    EXPECT_EQ(untag->Succeeded, 3);
    EXPECT_EQ(untag->Changed, 2);
    EXPECT_EQ(tagged(7), 0);

    // Any other failure (here a trigger) ends the run with its error.
    exec("CREATE TRIGGER no_link BEFORE INSERT ON media_tags WHEN new.media_id = " + std::to_string(b) +
         " BEGIN SELECT RAISE(ABORT, 'no link'); END");
    auto stopped = inTx([&](db::Connection& c) { return TagMany(c, {a, b}, 7); });
    ASSERT_FALSE(stopped.ok());
    EXPECT_NE(stopped.error().message.find("no link"), std::string::npos) << stopped.error().message;
    EXPECT_EQ(tagged(7), 0);
}

TEST_F(BulkTest, EachColumnTakesItsValueOnTheListedItemsOnly) {
    exec("INSERT INTO studios (id, name) VALUES (3, 'S')");
    struct Case {
        BulkColumn column;
        const char* name;
        BulkValue value;
        const char* stored;
    };
    const Case cases[] = {
        {BulkColumn::Rating, "rating", int64_t{4}, "4"},
        {BulkColumn::Favorite, "favorite", int64_t{1}, "1"},
        {BulkColumn::Organized, "organized", int64_t{1}, "1"},
        {BulkColumn::ColorLabel, "color_label", std::optional<std::string>("red"), "'red'"},
        {BulkColumn::ColorLabel, "color_label", std::optional<std::string>(), "NULL"},
        {BulkColumn::Studio, "studio_id", std::optional<int64_t>(3), "3"},
        {BulkColumn::Studio, "studio_id", std::optional<int64_t>(), "NULL"},
        {BulkColumn::Notes, "notes", std::string("seen"), "'seen'"},
    };
    for (const auto& c : cases) {
        const int64_t a = addMedia("a"), b = addMedia("b"), other = addMedia("other");
        exec("UPDATE media SET updated_at = 'before'");
        const std::string before = column(c.name, other);
        auto r = inTx([&](db::Connection& conn) {
            return SetColumnMany(conn, c.column, {a, b, other + 100}, c.value);
        });
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->Succeeded, 3) << c.name;
        EXPECT_EQ(r->Changed, 2) << c.name;
        EXPECT_EQ(column(c.name, a), c.stored) << c.name;
        EXPECT_EQ(column(c.name, b), c.stored) << c.name;
        EXPECT_EQ(column(c.name, other), before) << c.name;
        EXPECT_EQ(column("updated_at", a), "'before'") << c.name;
    }
}

// Five items of rating 1, the first trashed long ago and linked to tag 7
// with the order 5 given; a change in batches of two, stopped after its
// first batch once another write changed the second item: the first batch is
// put back, the other write stays.
TEST_F(BulkTest, AStopBetweenBatchesPutsTheDoneBatchBackButNotWhatOthersChangedSince) {
    struct Case {
        const char* name;
        BulkChange change;
        std::string meanwhile;  // on the second item, after the first batch
        const char* shown;      // each item's state, as an expression over its row
        std::string state;      // of every item, after the stop
    };
    const char* link = "COALESCE((SELECT sort_order FROM media_tags WHERE media_id = media.id AND tag_id = 7), '-')";
    const Case cases[] = {
        {"rating",
         {.kind = BulkChange::Kind::SetColumn, .column = BulkColumn::Rating, .value = int64_t{4}},
         "UPDATE media SET rating = 3 WHERE id = {id}",
         "rating",
         "1 3 1 1 1"},
        // A write of the value the edit set is a write all the same.
        {"rating set again",
         {.kind = BulkChange::Kind::SetColumn, .column = BulkColumn::Rating, .value = int64_t{4}},
         "UPDATE media SET rating = 4 WHERE id = {id}",
         "rating",
         "1 4 1 1 1"},
        {"trash",
         {.kind = BulkChange::Kind::Trash, .stamp = {"2026-05-01T00:00:00Z", "2026-05-31T00:00:00Z"}},
         "UPDATE media SET deleted_at = NULL WHERE id = {id}; DELETE FROM trash WHERE media_id = {id}",
         "COALESCE(deleted_at, 'live') || ':' || COALESCE((SELECT original_path || '@' || auto_purge_at FROM trash "
         "WHERE media_id = media.id), '-')",
         "old:old/path@2020-01-31T00:00:00Z live:- live:- live:- live:-"},
        {"trash, and trashed again in the same second",
         {.kind = BulkChange::Kind::Trash, .stamp = {"2026-05-01T00:00:00Z", "2026-05-31T00:00:00Z"}},
         "UPDATE media SET deleted_at = '2026-05-01T00:00:00Z' WHERE id = {id}; INSERT OR REPLACE INTO trash "
         "(media_id, original_path, auto_purge_at) VALUES ({id}, 'again', '2026-06-01T00:00:00Z')",
         "COALESCE(deleted_at, 'live') || ':' || COALESCE((SELECT original_path || '@' || auto_purge_at FROM trash "
         "WHERE media_id = media.id), '-')",
         "old:old/path@2020-01-31T00:00:00Z 2026-05-01T00:00:00Z:again@2026-06-01T00:00:00Z live:- live:- live:-"},
        // The link the first item had stays; the one the second got is
        // removed, as is every other the edit made.
        {"tag",
         {.kind = BulkChange::Kind::Tag, .value = int64_t{7}},
         "UPDATE media SET rating = 3 WHERE id = {id}",
         link,
         "5 - - - -"},
        // The second's link, removed and made anew meanwhile, is the user's.
        {"tag, linked anew",
         {.kind = BulkChange::Kind::Tag, .value = int64_t{7}},
         "DELETE FROM media_tags WHERE media_id = {id}; "
         "INSERT INTO media_tags (media_id, tag_id, sort_order) VALUES ({id}, 7, 9)",
         link,
         "5 9 - - -"},
        // The first item's link comes back with its order; the second's,
        // linked again meanwhile, keeps the order it was given then.
        {"untag",
         {.kind = BulkChange::Kind::Untag, .value = int64_t{7}},
         "INSERT INTO media_tags (media_id, tag_id, sort_order) VALUES ({id}, 7, 9)",
         link,
         "5 9 - - -"},
    };
    exec("INSERT INTO tags (id, name) VALUES (7, 'seven')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM media; DELETE FROM trash");
        std::vector<int64_t> ids;
        for (int i = 0; i < 5; ++i) ids.push_back(addMedia("m" + std::to_string(i)));
        const std::string first = std::to_string(ids[0]);
        exec("UPDATE media SET rating = 1; UPDATE media SET deleted_at = 'old' WHERE id = " + first +
             "; INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (" + first +
             ", 'old/path', '2020-01-31T00:00:00Z'); INSERT INTO media_tags (media_id, tag_id, sort_order) VALUES (" +
             first + ", 7, 5)");
        std::stop_source stop;
        auto r = ApplyBulkChange(database->Writer(), c.change, ids,
                                 {.stop = stop.get_token(),
                                  .progress =
                                      [&](int64_t done) {
                                          EXPECT_EQ(done, 2);
                                          std::string sql = c.meanwhile;
                                          for (size_t at; (at = sql.find("{id}")) != std::string::npos;) {
                                              sql.replace(at, 4, std::to_string(ids[1]));
                                          }
                                          exec(sql);
                                          stop.request_stop();
                                      },
                                  .batchSize = 2});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, kBulkStopped);
        std::string state;
        for (int64_t id : ids) state += (state.empty() ? "" : " ") + column(c.shown, id);
        // quote() marks texts; the state compares the bare values.
        state.erase(std::remove(state.begin(), state.end(), '\''), state.end());
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(column("(SELECT COUNT(*) FROM bulk_edit_batches)", ids[0]), "0");
    }
}

// A put-back that fails leaves the kept batches for the next start, which
// puts the edit back whole.
TEST_F(BulkTest, AnEditLeftHalfDoneIsPutBackAtTheNextStart) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(addMedia("m" + std::to_string(i)));
    exec("UPDATE media SET rating = 1");
    // The last batch fails, and so does putting the others back.
    exec("CREATE TRIGGER fail_last BEFORE UPDATE OF rating ON media WHEN NEW.id = " + std::to_string(ids[4]) +
         " BEGIN SELECT RAISE(ABORT, 'last batch'); END;"
         "CREATE TRIGGER fail_back BEFORE UPDATE OF rating ON media WHEN NEW.rating = 1 "
         "BEGIN SELECT RAISE(ABORT, 'no way back'); END");
    const BulkChange change{.kind = BulkChange::Kind::SetColumn, .column = BulkColumn::Rating, .value = int64_t{4}};
    auto r = ApplyBulkChange(database->Writer(), change, ids, {.batchSize = 2});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("last batch"), std::string::npos) << r.error().message;
    EXPECT_EQ(column("(SELECT COUNT(*) FROM bulk_edit_batches)", ids[0]), "2");
    EXPECT_EQ(column("(SELECT group_concat(rating, '') FROM (SELECT rating FROM media ORDER BY id))", ids[0]),
              "'44441'");

    exec("DROP TRIGGER fail_last; DROP TRIGGER fail_back");
    EXPECT_EQ(PutBackInterruptedBulkEdits(*database), 1);
    EXPECT_EQ(column("(SELECT group_concat(rating, '') FROM (SELECT rating FROM media ORDER BY id))", ids[0]),
              "'11111'");
    EXPECT_EQ(column("(SELECT COUNT(*) FROM bulk_edit_batches)", ids[0]), "0");
    EXPECT_EQ(PutBackInterruptedBulkEdits(*database), 0);
}

// Two edits over the same items whose put-backs failed: the later one goes
// back first, so the earlier one finds its rows as it left them.
TEST_F(BulkTest, EditsLeftOverArePutBackTheNewestFirst) {
    const std::vector<int64_t> ids = ratedItems(4, 1);
    blockPutBacks();
    std::optional<Result<BulkOutcome>> later;
    std::stop_source stopEarlier, stopLater;
    auto earlier = ApplyBulkChange(database->Writer(), rate(5), ids,
                                   {.stop = stopEarlier.get_token(),
                                    .progress =
                                        [&](int64_t done) {
                                            if (done != 2) return;
                                            later =
                                                ApplyBulkChange(database->Writer(), rate(3), ids,
                                                                {.stop = stopLater.get_token(),
                                                                 .progress = [&](int64_t) { stopLater.request_stop(); },
                                                                 .batchSize = 2});
                                            stopEarlier.request_stop();
                                        },
                                    .batchSize = 2});
    ASSERT_FALSE(earlier.ok());
    ASSERT_TRUE(later.has_value() && !later->ok());
    EXPECT_EQ(later->error().message, "bulk edit stopped; what it had changed is put back later");
    EXPECT_EQ(ratings(), "3311");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 2);

    exec("DELETE FROM blocked");
    EXPECT_EQ(PutBackInterruptedBulkEdits(*database), 2);
    EXPECT_EQ(ratings(), "1111");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
}

// What an edit left when its put-back failed is put back later; a write made
// since, even of the same value, and an edit made whole since keep theirs.
TEST_F(BulkTest, AFailedPutBackNeverRevertsWritesMadeSince) {
    const std::vector<int64_t> ids = ratedItems(4, 1);
    blockPutBacks();
    std::stop_source stop;
    auto cut =
        ApplyBulkChange(database->Writer(), rate(5), ids,
                        {.stop = stop.get_token(), .progress = [&](int64_t) { stop.request_stop(); }, .batchSize = 2});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(ratings(), "5511");
    exec("UPDATE media SET rating = 5 WHERE id = " + std::to_string(ids[0]));
    auto retried = ApplyBulkChange(database->Writer(), rate(5), {ids[1]});
    ASSERT_TRUE(retried.ok()) << retried.error().message;

    exec("DELETE FROM blocked");
    EXPECT_EQ(PutBackInterruptedBulkEdits(*database), 1);
    EXPECT_EQ(ratings(), "5511");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
}

// The put-back of kept batches left over does not touch an edit still under
// way: its batches are its own until it ends whole or is put back itself.
TEST_F(BulkTest, AnEditUnderWayIsNotPutBackBeneathIt) {
    const std::vector<int64_t> ids = ratedItems(4, 1);
    int64_t putBack = -1;
    auto r = ApplyBulkChange(database->Writer(), rate(5), ids,
                             {.progress =
                                  [&](int64_t done) {
                                      if (done == 2) putBack = PutBackInterruptedBulkEdits(*database);
                                  },
                              .batchSize = 2});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(putBack, 0);
    EXPECT_EQ(ratings(), "5555");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
}

// An edit stopped while a later one over the same items is under way is put
// back after it: the later edit goes back first, whichever stops first.
TEST_F(BulkTest, AStoppedEditWaitsForALaterOneUnderWayOverTheSameItems) {
    const std::vector<int64_t> ids = ratedItems(4, 1);
    std::stop_source stopEarlier, stopLater;
    std::promise<void> laterBegun;
    std::optional<Result<BulkOutcome>> later;
    std::thread laterEdit;
    auto earlier = ApplyBulkChange(
        database->Writer(), rate(5), ids,
        {.stop = stopEarlier.get_token(),
         .progress =
             [&](int64_t done) {
                 if (done != 2) return;
                 laterEdit = std::thread([&] {
                     later = ApplyBulkChange(database->Writer(), rate(3), ids,
                                             {.stop = stopLater.get_token(),
                                              .progress =
                                                  [&](int64_t) {
                                                      laterBegun.set_value();
                                                      // The earlier edit is stopped now; its batch must stay
                                                      // until this edit went back (a few seconds of it staying
                                                      // make the point).
                                                      (void)mavlet::test::waitUntil(
                                                          [&] {
                                                              return count(
                                                                         "SELECT COUNT(*) FROM bulk_edit_batches WHERE "
                                                                         "change ->> 'value' = 5") == 0;
                                                          },
                                                          std::chrono::seconds(2));
                                                      stopLater.request_stop();
                                                  },
                                              .batchSize = 2});
                 });
                 laterBegun.get_future().wait();
                 stopEarlier.request_stop();
             },
         .batchSize = 2});
    laterEdit.join();
    ASSERT_FALSE(earlier.ok());
    ASSERT_TRUE(later.has_value() && !later->ok());
    EXPECT_EQ(earlier.error().message, "bulk edit stopped; what it had changed was put back");
    EXPECT_EQ(later->error().message, "bulk edit stopped; what it had changed was put back");
    EXPECT_EQ(ratings(), "1111");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
}

// An emptying of the trash leaves the items of a bulk move to the trash that
// is still under way alone: the move, cut short, brings them all back.
TEST_F(BulkTest, AnEmptyingLeavesTheItemsOfABulkEditUnderWayAlone) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(addMedia("m" + std::to_string(i)));
    std::stop_source stop;
    EmptyOutcome emptied;
    auto r = ApplyBulkChange(
        database->Writer(),
        {.kind = BulkChange::Kind::Trash, .stamp = {"2026-05-01T00:00:00Z", "2026-05-31T00:00:00Z"}}, ids,
        {.stop = stop.get_token(),
         .progress =
             [&](int64_t done) {
                 if (done != 2) return;
                 auto trashed = TrashedIDs(*database);
                 ASSERT_TRUE(trashed.ok());
                 EXPECT_EQ(trashed->size(), 2u);
                 emptied =
                     EmptyTrash(database->Writer(), *trashed, {.RemoveFiles = [](const std::vector<TrashEntry>& batch) {
                                    return std::vector<Status>(batch.size(), OkStatus());
                                }});
                 stop.request_stop();
             },
         .batchSize = 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "bulk edit stopped; what it had changed was put back");
    EXPECT_EQ(emptied.Deleted, 0);
    EXPECT_EQ(emptied.Failed, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);
}

// A put-back that would bring back an item whose file an emptying removes
// is refused as a restore is; the edit is put back once the emptying let go.
TEST_F(BulkTest, APutBackBringsNoItemBackWhileItIsBeingEmptied) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(addMedia("m" + std::to_string(i)));
    std::stop_source stop;
    auto r = ApplyBulkChange(
        database->Writer(),
        {.kind = BulkChange::Kind::Trash, .stamp = {"2026-05-01T00:00:00Z", "2026-05-31T00:00:00Z"}}, ids,
        {.stop = stop.get_token(),
         .progress =
             [&](int64_t) {
                 // As an emptying that took the item before it checked for bulk edits would have.
                 exec("INSERT INTO trash_emptying (media_id) VALUES (" + std::to_string(ids[0]) + ")");
                 stop.request_stop();
             },
         .batchSize = 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kRestoreRefused);
    EXPECT_EQ(r.error().message,
              "file is being removed for good: " + column("path", ids[0]).substr(1, column("path", ids[0]).size() - 2));
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 1);

    exec("DELETE FROM trash_emptying");
    EXPECT_EQ(PutBackInterruptedBulkEdits(*database), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 0);
}

TEST_F(BulkTest, StudioExistsOnlyForAStoredStudio) {
    exec("INSERT INTO studios (id, name) VALUES (3, 'S')");
    auto known = StudioExists(*database, 3);
    ASSERT_TRUE(known.ok());
    EXPECT_TRUE(*known);
    auto missing = StudioExists(*database, 4);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
}

TEST_F(BulkTest, DetailsFollowTheOrderGivenWithEmptyFieldsForUnknownIds) {
    const int64_t a = addMedia("a"), b = addMedia("b");
    exec(
        "INSERT INTO studios (id, name) VALUES (3, 'S');"
        "INSERT INTO tags (id, name) VALUES (1, 'one'), (2, 'two');"
        "UPDATE media SET rating = 5, color_label = 'blue', studio_id = 3, notes = 'n' WHERE id = " +
        std::to_string(b) +
        ";"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
        std::to_string(b) + ", 2), (" + std::to_string(b) + ", 1)");
    auto details = ReadBulkDetails(*database, {b, b + 100, a});
    ASSERT_TRUE(details.ok()) << details.error().message;
    ASSERT_EQ(details->size(), 3u);
    const BulkDetail& full = (*details)[0];
    EXPECT_EQ(full.ID, b);
    EXPECT_EQ(full.Rating, 5);
    EXPECT_EQ(full.ColorLabel, "blue");
    EXPECT_EQ(full.StudioID, 3);
    EXPECT_EQ(full.Notes, "n");
    ASSERT_EQ(full.Tags.size(), 2u);
    EXPECT_EQ(full.Tags[0].Name == "one" ? full.Tags[0].ID : full.Tags[1].ID, 1);
    const BulkDetail& unknown = (*details)[1];
    EXPECT_EQ(unknown.ID, b + 100);
    EXPECT_FALSE(unknown.Rating || unknown.ColorLabel || unknown.StudioID || unknown.Notes);
    EXPECT_TRUE(unknown.Tags.empty());
    EXPECT_EQ((*details)[2].ID, a);
    EXPECT_TRUE((*details)[2].Tags.empty());
    EXPECT_TRUE(ReadBulkDetails(*database, {})->empty());
}

}  // namespace
}  // namespace mavlet::library::test
