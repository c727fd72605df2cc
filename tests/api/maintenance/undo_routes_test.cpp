// Undo and redo over the journal, through a real socket.
#include <atomic>
#include <set>
#include <thread>

#include "api/maintenance_fixture.h"
#include "app/routes.h"

namespace mavlet::api::test {
namespace {

// Checks undo and redo against the journal, the action_log table, where each row holds an action
// with its old and new value. An undo takes the newest row, puts the old value back and moves the
// entry to a stack in the handler's memory; a redo takes the top of that stack, applies the change
// again and writes a new journal row. Except for trashing, the tests make the edit with plain SQL
// and add the matching row through journal. Journal and stack have to change together with the
// data, so the tests look at all of them, also after refusals, failures and parallel requests.
class UndoRoutesTest : public MaintenanceTest {
protected:
    void SetUp() override {
        MaintenanceTest::SetUp();
        item = addMedia("videos/a.mp4");
        tag = addTag("Strand");
    }
    Response undo() { return call("POST", "/api/undo"); }
    Response redo() { return call("POST", "/api/redo"); }
    // The values are pasted in as SQL, so a text needs quotes of its own: '2' with its quotes
    // stores the text 2, while a bare NULL stores a null. The row refers to the shared item.
    void journal(const std::string& action, const std::string& oldValue, const std::string& newValue) {
        exec("INSERT INTO action_log (action, object_type, object_id, old_value, new_value) VALUES ('" + action +
             "', 'media', " + std::to_string(item) + ", " + oldValue + ", " + newValue + ")");
    }
    // Puts the ids in for $id and $tag and reads one value as text, with a null turned into the
    // word NULL. The loops end because the digits put in can never form a placeholder again.
    std::string state(const std::string& sql) {
        std::string s = sql;
        for (size_t at; (at = s.find("$id")) != std::string::npos;) s.replace(at, 3, std::to_string(item));
        for (size_t at; (at = s.find("$tag")) != std::string::npos;) s.replace(at, 4, std::to_string(tag));
        return queryText(s).value_or("NULL");
    }

    int64_t item = 0, tag = 0;
};

TEST_F(UndoRoutesTest, EachActionIsRevertedByUndoAndAppliedAgainByRedo) {
    struct Case {
        std::string action, oldValue, newValue;
        std::string edit;   // the state the journalled edit left
        std::string check;  // reads the state
        std::string afterEdit, afterUndo;
    };
    const std::string link = "SELECT COUNT(*) FROM media_tags WHERE media_id = $id AND tag_id = $tag";
    const std::string t = "'" + std::to_string(tag) + "'";
    // The favorite row traced: the edit sets 1, undo writes the old value 0, redo the new value 1.
    // For tags the action gives the direction: undoing add_tag deletes the link, undoing
    // remove_tag inserts it, and the tag id stands in the new or the old value accordingly.
    const Case cases[] = {
        {"rating", "'2'", "'4'", "UPDATE media SET rating = 4", "SELECT rating FROM media WHERE id = $id", "4", "2"},
        {"favorite", "'0'", "'1'", "UPDATE media SET favorite = 1", "SELECT favorite FROM media WHERE id = $id", "1",
         "0"},
        {"organized", "'1'", "'0'", "UPDATE media SET organized = 0", "SELECT organized FROM media WHERE id = $id", "0",
         "1"},
        {"add_tag", "NULL", t,
         "INSERT INTO media_tags (media_id, tag_id) SELECT id, " + std::to_string(tag) + " FROM media", link, "1", "0"},
        {"remove_tag", t, "NULL", "DELETE FROM media_tags", link, "0", "1"},
        // Odd rows: still removed and answered, nothing changes.
        {"rename", "'a'", "'b'", "UPDATE media SET rating = 1", "SELECT rating FROM media WHERE id = $id", "1", "1"},
        {"rating", "NULL", "NULL", "UPDATE media SET rating = 3", "SELECT rating FROM media WHERE id = $id", "3", "3"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.action + " " + k.oldValue + " " + k.newValue);
        // The edits have no WHERE clause and change the whole table, which is enough here because
        // item is the only media row.
        exec(k.edit);
        journal(k.action, k.oldValue, k.newValue);
        ASSERT_EQ(state(k.check), k.afterEdit);
        EXPECT_EQ(undo().body, "{\"action\":\"" + k.action + "\",\"status\":\"undone\"}\n");
        EXPECT_EQ(state(k.check), k.afterUndo);
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);
        EXPECT_EQ(redo().body, "{\"action\":\"" + k.action + "\",\"status\":\"redone\"}\n");
        EXPECT_EQ(state(k.check), k.afterEdit);
        // The redone change is journalled again, with the values it had.
        EXPECT_EQ(state("SELECT action || '|' || object_type || '|' || object_id || '|' || COALESCE(old_value, '-') "
                        "|| '|' || COALESCE(new_value, '-') FROM action_log"),
                  k.action + "|media|" + std::to_string(item) + "|" +
                      (k.oldValue == "NULL" ? "-" : k.oldValue.substr(1, k.oldValue.size() - 2)) + "|" +
                      (k.newValue == "NULL" ? "-" : k.newValue.substr(1, k.newValue.size() - 2)));
        // The redo has put a row back into the journal. It has to go, or the next case would still
        // find one row after its undo, where it expects none.
        exec("DELETE FROM action_log");
    }
}

TEST_F(UndoRoutesTest, TrashUndoRedoWithAFreshPurgeTime) {
    ASSERT_EQ(call("POST", "/api/media/" + std::to_string(item) + "/trash").status, 200);
    exec("UPDATE trash SET auto_purge_at = '2000-01-01T00:00:00Z'");
    // The two old times are themselves 30 days apart, 2 December to 1 January, so a redo that
    // brought them back would pass the check of the distance alone. Only the comparison with the
    // current time below exposes it.
    exec("UPDATE media SET deleted_at = '1999-12-02T00:00:00Z'");
    EXPECT_EQ(undo().body, "{\"action\":\"trash\",\"status\":\"undone\"}\n");
    EXPECT_EQ(state("SELECT deleted_at FROM media WHERE id = $id"), "NULL");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);

    EXPECT_EQ(redo().body, "{\"action\":\"trash\",\"status\":\"redone\"}\n");
    EXPECT_EQ(state("SELECT original_path FROM trash WHERE media_id = $id"), "videos/a.mp4");
    // The stored UTC form sorts as text in the order of time, so >= works on the strings. The
    // minute leaves room for the time between the redo and this query.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media m JOIN trash t ON t.media_id = m.id WHERE m.deleted_at >= "
                       "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute') AND t.auto_purge_at = "
                       "strftime('%Y-%m-%dT%H:%M:%SZ', m.deleted_at, '+30 days')"),
              1);
    // The row written by the redo has to be a full journal entry, which a second undo proves by
    // using it.
    EXPECT_EQ(undo().body, "{\"action\":\"trash\",\"status\":\"undone\"}\n");
    EXPECT_EQ(state("SELECT deleted_at FROM media WHERE id = $id"), "NULL");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
}

// The undo of a trashing while the emptying of the trash has taken the item
// (recorded it as being emptied) is refused as its restore is; the entry
// stays to be undone once the emptying let go of the item.
TEST_F(UndoRoutesTest, TheTrashingOfAnItemBeingEmptiedIsNotUndone) {
    ASSERT_EQ(call("POST", "/api/media/" + std::to_string(item) + "/trash").status, 200);
    exec("INSERT INTO trash_emptying (media_id) VALUES (" + std::to_string(item) + ")");
    Response refused = undo();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "file is being removed for good: videos/a.mp4\n");
    EXPECT_EQ(state("SELECT deleted_at IS NOT NULL FROM media WHERE id = $id"), "1");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 1);
    // A refusal leaves both sides as they were: the entry is still in the journal and nothing has
    // reached the redo stack.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 1);
    EXPECT_EQ(redo().body, "nothing to redo\n");

    exec("DELETE FROM trash_emptying");
    EXPECT_EQ(undo().body, "{\"action\":\"trash\",\"status\":\"undone\"}\n");
    EXPECT_EQ(state("SELECT deleted_at FROM media WHERE id = $id"), "NULL");
}

// An undo whose item was removed for good says so; the entry leaves the
// journal, and the next undo reverts the entry before it.
TEST_F(UndoRoutesTest, AnUndoWhoseItemIsGoneAnswers404AndTheNextGoesOn) {
    const int64_t other = addMedia("videos/b.mp4");
    exec("UPDATE media SET rating = 4");
    journal("rating", "'2'", "'4'");
    // The trashing writes its own journal row, newer than the rating, and the permanent deletion
    // leaves that row in place. The first undo therefore meets an entry whose media row is gone.
    ASSERT_EQ(call("POST", "/api/media/" + std::to_string(other) + "/trash").status, 200);
    ASSERT_EQ(call("DELETE", "/api/media/" + std::to_string(other) + "/permanent").status, 200);
    Response gone = undo();
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "media not found\n");
    // Unlike a refused undo, this one drops its entry: the item cannot come back, and a row that
    // stayed on top would block the older ones. It does not become redoable either.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 1);
    EXPECT_EQ(redo().body, "nothing to redo\n");
    EXPECT_EQ(undo().body, "{\"action\":\"rating\",\"status\":\"undone\"}\n");
    EXPECT_EQ(state("SELECT rating FROM media WHERE id = $id"), "2");
}

TEST_F(UndoRoutesTest, RedoAfterANewerEditAppliesTheUndoneChangeOnTop) {
    exec("UPDATE media SET rating = 3");
    journal("rating", "'0'", "'3'");
    undo();
    EXPECT_EQ(state("SELECT rating FROM media WHERE id = $id"), "0");
    exec("UPDATE media SET rating = 5");
    journal("rating", "'0'", "'5'");
    // A newer edit does not clear the redo stack. Traced: 3 is undone to 0, the new edit sets 5,
    // and the redo writes 3 over it and is journalled after the 5.
    redo();
    EXPECT_EQ(state("SELECT rating FROM media WHERE id = $id"), "3");
    EXPECT_EQ(queryTexts("SELECT new_value FROM action_log ORDER BY id"), (std::vector<std::string>{"5", "3"}));
    // An add_tag whose link went by other means: nothing to undo, redo links it.
    journal("add_tag", "NULL", "'" + std::to_string(tag) + "'");
    EXPECT_EQ(undo().status, 200);
    EXPECT_EQ(redo().status, 200);
    EXPECT_EQ(state("SELECT COUNT(*) FROM media_tags WHERE tag_id = $tag"), "1");
}

TEST_F(UndoRoutesTest, EmptyJournalAndStackAnswer404AndARestartForgetsTheStack) {
    EXPECT_EQ(undo().status, 404);
    EXPECT_EQ(undo().body, "nothing to undo\n");
    EXPECT_EQ(redo().status, 404);
    EXPECT_EQ(redo().body, "nothing to redo\n");

    journal("rating", "'1'", "'2'");
    journal("rating", "'2'", "'4'");
    // Leaves one row in the journal and one entry on the stack, so the restart shows which of them
    // lasts: the row in the database does, the entry in memory does not.
    EXPECT_EQ(undo().status, 200);
    // A new process: a fresh handler over the same database.
    server->shutdown(std::chrono::milliseconds(0));
    // The routes are bound to a handler object, so a new handler needs a new router, and the
    // server a new start with it. Routes that give no binding for this handler are passed over.
    handler = New(db, cfg, taskRuns.tasks, taskRuns.runs, {});
    router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        if (auto b = app::boundRoute(spec, handler)) router->handle(spec.method, spec.path, std::move(*b));
    }
    server = std::make_unique<http::test::TestServer>(router->handler());
    EXPECT_EQ(redo().body, "nothing to redo\n");
    EXPECT_EQ(undo().status, 200);
    EXPECT_EQ(state("SELECT rating FROM media WHERE id = $id"), "1");
}

TEST_F(UndoRoutesTest, ParallelUndosNeverUndoARowTwice) {
    constexpr int kRows = 60;
    // The old values run through 0 to 5 again and again, so the first row holds 0 and the last,
    // with i = 59, holds 59 % 6 = 5. The checks on the stack below rely on this.
    for (int i = 0; i < kRows; ++i) journal("rating", "'" + std::to_string(i % 6) + "'", "'5'");
    std::atomic<int> undone{0}, empty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            while (true) {
                auto r = http::test::request(server->port(), "POST", "/api/undo");
                // Each thread goes on until it gets a 404 or no reply at all, and adds one to
                // empty as it ends, which makes six. A status other than 200 or 404 is not
                // counted, and the thread asks again.
                if (!r || r->status == 404) {
                    ++empty;
                    return;
                }
                if (r->status == 200) ++undone;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(undone.load(), kRows);
    EXPECT_EQ(empty.load(), 6);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);
    // Read straight from the handler, after the join, so no request of these threads is still
    // changing the stack.
    const auto redoStack = handler->undo.RedoEntries();
    ASSERT_EQ(redoStack.size(), static_cast<size_t>(kRows));
    // Pushed newest first: the oldest row is on top.
    EXPECT_EQ(redoStack.back().OldValue, "0");
    EXPECT_EQ(redoStack.front().OldValue, std::to_string((kRows - 1) % 6));
}

TEST_F(UndoRoutesTest, AFailingStepAnswers500AndKeepsJournalAndStack) {
    exec("UPDATE media SET rating = 4");
    journal("rating", "'2'", "'4'");
    // The trigger aborts the statement that writes the rating, so the undo fails in the middle of
    // its work and has to leave the journal row where it was.
    exec("CREATE TRIGGER forced BEFORE UPDATE OF rating ON media BEGIN SELECT RAISE(ABORT, 'forced'); END");
    Response failed = undo();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"internal server error\"}\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 1);
    EXPECT_EQ(redo().body, "nothing to redo\n");

    exec("DROP TRIGGER forced");
    EXPECT_EQ(undo().status, 200);
    // This trigger lets the rating change pass and fails the journal row instead. The two have to
    // share a transaction, or the rating would stay at 4 without an entry to undo it.
    exec("CREATE TRIGGER forced BEFORE INSERT ON action_log BEGIN SELECT RAISE(ABORT, 'forced'); END");
    EXPECT_EQ(redo().status, 500);
    EXPECT_EQ(state("SELECT rating FROM media WHERE id = $id"), "2");  // rolled back with the journal row
    exec("DROP TRIGGER forced");
    EXPECT_EQ(redo().status, 200);  // the entry stayed on the stack
    EXPECT_EQ(state("SELECT rating FROM media WHERE id = $id"), "4");
    // A redo that succeeds takes its entry off the stack, so the same change cannot be applied a
    // second time.
    EXPECT_EQ(redo().body, "nothing to redo\n");
}

}  // namespace
}  // namespace mavlet::api::test
