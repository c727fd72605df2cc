/*
 * Checks undo and redo over the action_log table. Undo takes the newest row, writes its old value
 * back, removes the row and puts the entry on a redo stack held by the UndoJournal object; Redo
 * takes the top of that stack, applies the new value and writes a journal row again. The tests do
 * the action by hand with SQL, journal it, and then step back and forth. Failures fall into three
 * kinds: entries passed over, entries dropped with an error, and errors that leave journal and
 * stack as they were.
 */
#include "curation/undo_journal.h"

#include "curation/curation_fixture.h"
#include "library/trash.h"

namespace mavlet::curation::test {
namespace {

// Adds a journal writer and a column reader to the shared fixture. GoogleTest builds a new fixture
// object for each test, so each starts with an empty redo stack.
class UndoJournalTest : public CurationTest {
protected:
    // The two values are pasted in as SQL, not as text: pass "'2'" with its quotes for a value and
    // "NULL" for none. The object type is fixed to media.
    void journal(const std::string& action, int64_t object, const std::string& oldValue, const std::string& newValue) {
        exec("INSERT INTO action_log (action, object_type, object_id, old_value, new_value) VALUES ('" + action +
             "', 'media', " + std::to_string(object) + ", " + oldValue + ", " + newValue + ")");
    }
    std::string mediaValue(const std::string& column, int64_t id) {
        return queryText("SELECT " + column + " FROM media WHERE id = " + std::to_string(id));
    }

    UndoJournal undo;
    // Redoing a trashing uses these times for deleted_at and the purge date. They lie far from the
    // dates the tests write themselves, so a reused old time would show.
    const TrashStamp stamp{"2030-01-01T00:00:00Z", "2030-01-31T00:00:00Z"};
};

TEST_F(UndoJournalTest, EmptyJournalAndStackGiveNothing) {
    auto undone = undo.Undo(*writer);
    ASSERT_TRUE(undone.ok());
    // Nothing to undo is an ok result with an empty optional, which keeps it apart from a failed
    // step.
    EXPECT_FALSE(undone->has_value());
    auto redone = undo.Redo(*writer, stamp);
    ASSERT_TRUE(redone.ok());
    EXPECT_FALSE(redone->has_value());
    EXPECT_TRUE(undo.RedoEntries().empty());
}

TEST_F(UndoJournalTest, ColumnActionsRevertToOldAndRedoToNew) {
    struct Case {
        std::string action, column, oldValue, newValue;
    };
    const Case cases[] = {
        {"rating", "rating", "2", "5"},
        {"favorite", "favorite", "0", "1"},
        {"organized", "organized", "1", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const int64_t id = addMedia(c.action);
        // The column is set to the new value first, as if the action had just happened, so that
        // the undo has something to change.
        exec("UPDATE media SET " + c.column + " = " + c.newValue + " WHERE id = " + std::to_string(id));
        journal(c.action, id, "'" + c.oldValue + "'", "'" + c.newValue + "'");

        auto undone = undo.Undo(*writer);
        ASSERT_TRUE(undone.ok() && undone->has_value());
        EXPECT_EQ((*undone)->Action, c.action);
        EXPECT_EQ((*undone)->ObjectID, id);
        EXPECT_EQ(mediaValue(c.column, id), c.oldValue);
        // An undone entry leaves the journal, so the next undo reaches the one before it.
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);

        auto redone = undo.Redo(*writer, stamp);
        ASSERT_TRUE(redone.ok() && redone->has_value());
        EXPECT_EQ(mediaValue(c.column, id), c.newValue);
        // The redo writes an equal journal row, old and new value not swapped, so the action can
        // be undone again.
        EXPECT_EQ(
            queryText("SELECT action || '/' || object_type || '/' || old_value || '/' || new_value FROM action_log"),
            c.action + "/media/" + c.oldValue + "/" + c.newValue);
        // Clears the row the redo wrote; otherwise the next case would still find it after its own
        // undo and miss the expected count of 0.
        exec("DELETE FROM action_log");
    }
    EXPECT_TRUE(undo.RedoEntries().empty());
}

TEST_F(UndoJournalTest, TagLinksAndTrashingGoBackAndComeAgain) {
    const int64_t id = addMedia("item", "video", "v/item.mp4");
    const int64_t tag = addTag("t");
    const std::string links = "SELECT COUNT(*) FROM media_tags WHERE media_id = " + std::to_string(id);

    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(id) + ", " + std::to_string(tag) + ")");
    // For add_tag the tag id is in the new value, while remove_tag below keeps it in the old
    // value, since that is the side on which the link exists.
    journal("add_tag", id, "NULL", "'" + std::to_string(tag) + "'");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    EXPECT_EQ(queryInt(links), 0);
    ASSERT_TRUE(undo.Redo(*writer, stamp).ok());
    EXPECT_EQ(queryInt(links), 1);
    exec("DELETE FROM action_log");

    // The redo above left the link in place, so it is removed by hand to match the remove_tag
    // entry that follows.
    exec("DELETE FROM media_tags");
    journal("remove_tag", id, "'" + std::to_string(tag) + "'", "NULL");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    EXPECT_EQ(queryInt(links), 1);
    ASSERT_TRUE(undo.Redo(*writer, stamp).ok());
    EXPECT_EQ(queryInt(links), 0);
    exec("DELETE FROM action_log");

    // A trashing consists of the deleted_at mark and a trash row, and undo has to take back both.
    exec("UPDATE media SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = " + std::to_string(id) +
         "; INSERT INTO trash (media_id, original_path) VALUES (" + std::to_string(id) + ", 'v/item.mp4')");
    journal("trash", id, "'v/item.mp4'", "NULL");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    EXPECT_EQ(mediaValue("deleted_at", id), "NULL");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
    ASSERT_TRUE(undo.Redo(*writer, stamp).ok());
    // A fresh trashing: the times of the redo.
    EXPECT_EQ(mediaValue("deleted_at", id), stamp.TrashedAt);
    EXPECT_EQ(queryText("SELECT original_path || ' ' || auto_purge_at FROM trash"), "v/item.mp4 " + stamp.PurgeAt);
}

TEST_F(UndoJournalTest, UndoTakesNewestFirstAndRedoTheLastUndone) {
    const int64_t id = addMedia("item");
    journal("rating", id, "'1'", "'2'");
    journal("rating", id, "'2'", "'3'");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    EXPECT_EQ(mediaValue("rating", id), "2");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    EXPECT_EQ(mediaValue("rating", id), "1");
    auto stack = undo.RedoEntries();
    ASSERT_EQ(stack.size(), 2u);
    // For the journal 1 to 2, then 2 to 3, the undos run in the order 3 to 2, 2 to 1. The entry
    // with new value 2 is therefore on top, and the redo brings the rating from 1 back to 2, not
    // to 3.
    EXPECT_EQ(stack.back().NewValue, "2");  // the last undone is on top
    ASSERT_TRUE(undo.Redo(*writer, stamp).ok());
    EXPECT_EQ(mediaValue("rating", id), "2");
    EXPECT_EQ(undo.RedoEntries().size(), 1u);
}

TEST_F(UndoJournalTest, ARefusedRowIsPassedOverAndTheJournalMovesOn) {
    const int64_t id = addMedia("item");
    journal("remove_tag", id, "'999'", "NULL");  // the tag is gone: its link is refused
    // A link the database refuses does not fail the undo; if it did, this entry would stay the
    // newest and block the older ones behind it.
    auto undone = undo.Undo(*writer);
    ASSERT_TRUE(undone.ok()) << undone.error().message;
    ASSERT_TRUE(undone->has_value());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags"), 0);
    // Although it changed nothing, the entry goes to the redo stack like one that was undone.
    EXPECT_EQ(undo.RedoEntries().size(), 1u);
}

// While an emptying of the trash removes the item's file, its trashing is
// not undone: the entry stays to be undone, and nothing changes.
TEST_F(UndoJournalTest, TheTrashingOfAnItemBeingEmptiedIsNotUndone) {
    const int64_t id = addMedia("item", "video", "v/item.mp4");
    // The row in trash_emptying is what marks the item as being emptied; without it this is an
    // ordinary trashing that undo would take back.
    exec("UPDATE media SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = " + std::to_string(id) +
         "; INSERT INTO trash (media_id, original_path) VALUES (" + std::to_string(id) +
         ", 'v/item.mp4'); INSERT INTO trash_emptying (media_id) VALUES (" + std::to_string(id) + ")");
    journal("trash", id, "'v/item.mp4'", "NULL");
    auto refused = undo.Undo(*writer);
    ASSERT_FALSE(refused.ok());
    // The code comes from the library's trash functions, so a caller can tell this temporary
    // refusal from kUndoItemGone, after which the entry is lost.
    EXPECT_EQ(refused.error().code, library::kRestoreRefused);
    EXPECT_EQ(refused.error().message, "file is being removed for good: v/item.mp4");
    EXPECT_EQ(mediaValue("deleted_at", id), "2024-05-01T00:00:00Z");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 1);
    EXPECT_TRUE(undo.RedoEntries().empty());

    // Once the emptying let go of it, the undo brings it back.
    exec("DELETE FROM trash_emptying");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    EXPECT_EQ(mediaValue("deleted_at", id), "NULL");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
}

// The newest entry's item was removed for good: the undo says so, and the
// entry, which can never be undone, leaves the journal for the one before.
TEST_F(UndoJournalTest, AnEntryWhoseItemIsGoneIsReportedAndDropped) {
    const int64_t kept = addMedia("kept"), gone = addMedia("gone");
    journal("rating", kept, "'1'", "'2'");
    // Journalled last and so undone first; the older rating entry of the other item shows whether
    // the journal gets past it.
    journal("trash", gone, "'v/gone.mp4'", "NULL");
    exec("DELETE FROM media WHERE id = " + std::to_string(gone));
    auto undone = undo.Undo(*writer);
    ASSERT_FALSE(undone.ok());
    EXPECT_EQ(undone.error().code, kUndoItemGone);
    EXPECT_EQ(undone.error().message, "media not found");
    // Here the undo fails and the journal still changes: one of the two rows is gone, and the
    // dropped entry does not reach the redo stack, as there is nothing left to redo.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 1);
    EXPECT_TRUE(undo.RedoEntries().empty());

    auto next = undo.Undo(*writer);
    ASSERT_TRUE(next.ok() && next->has_value());
    EXPECT_EQ((*next)->ObjectID, kept);
    EXPECT_EQ(mediaValue("rating", kept), "1");
}

TEST_F(UndoJournalTest, AFailingStepChangesNeitherJournalNorStack) {
    const int64_t id = addMedia("item");
    exec("UPDATE media SET rating = 4 WHERE id = " + std::to_string(id));
    journal("rating", id, "'2'", "'4'");
    // The trigger makes the update of the media row fail. Unlike a refused tag link this is a real
    // error, so the entry must stay.
    exec("CREATE TRIGGER forced BEFORE UPDATE OF rating ON media BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto failed = undo.Undo(*writer);
    ASSERT_FALSE(failed.ok());
    // The database's own message reaches the caller.
    EXPECT_NE(failed.error().message.find("forced"), std::string::npos) << failed.error().message;
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 1);
    EXPECT_TRUE(undo.RedoEntries().empty());

    // Without the trigger the undo goes through and fills the redo stack; the trigger is then put
    // back so that the redo is the step that fails.
    exec("DROP TRIGGER forced");
    ASSERT_TRUE(undo.Undo(*writer).ok());
    exec("CREATE TRIGGER forced BEFORE UPDATE OF rating ON media BEGIN SELECT RAISE(ABORT, 'forced'); END");
    EXPECT_FALSE(undo.Redo(*writer, stamp).ok());
    EXPECT_EQ(undo.RedoEntries().size(), 1u);  // still there to be redone
    // The redo must not leave a journal row for a change that did not happen, or the next undo
    // would take back something never applied.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);
    EXPECT_EQ(mediaValue("rating", id), "2");
}

}  // namespace
}  // namespace mavlet::curation::test
