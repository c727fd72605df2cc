// The bulk edits over a real socket: counts, checks, whole or nothing per request.
#include "api/maintenance_fixture.h"
#include "db/writer.h"
#include "library/bulk.h"
#include "taskprogress/registry.h"

namespace mavlet::api::test {
namespace {

// Gives the tests three media items, one tag and one studio in a fresh library. The ids are kept
// as numbers, and the tests splice them into request bodies and SQL text.
class BulkRoutesTest : public MaintenanceTest {
protected:
    void SetUp() override {
        MaintenanceTest::SetUp();
        // The ids are stored in the order of insertion. The checks read rows ordered by id and
        // expect a, b, c in that order, so the items must be added with rising ids.
        for (const char* name : {"videos/a.mp4", "videos/b.mp4", "videos/c.mp4"}) ids.push_back(addMedia(name));
        tag = addTag("Strand");
        studio = db->Writer().Exec("INSERT INTO studios (name) VALUES ('North')")->lastInsertId;
        // A fixed edit time in the past makes a later touch visible: a route that wrote the
        // current time would leave a value other than this one, which the first test counts at its
        // end.
        exec("UPDATE media SET updated_at = '2020-01-01T00:00:00Z'");
    }
    std::string idList(std::initializer_list<int64_t> list) {
        std::string out;
        for (int64_t id : list) out += (out.empty() ? "" : ",") + std::to_string(id);
        return "[" + out + "]";
    }
    std::string col(const char* column, int64_t id) {
        return queryText("SELECT COALESCE(" + std::string(column) +
                         ", 'NULL') FROM media WHERE id = " + std::to_string(id))
            .value_or("no row");
    }

    // One column of every item, in id order.
    static std::string byID(const char* column) {
        // The inner SELECT sorts the rows before group_concat joins them. NULLs are skipped, not
        // shown: with labels red, red and NULL the text is "red,red", so a short list means that
        // some item has no value.
        return std::string("SELECT group_concat(v) FROM (SELECT ") + column + " AS v FROM media ORDER BY id)";
    }

    std::vector<int64_t> ids;
    int64_t tag = 0, studio = 0;
};

// The cases run in order on one library and build on each other. The first leaves links a,b, the
// second adds c, and the untag case takes a away, so the next one expects b,c. Moving or removing
// a case changes what the later ones must want.
TEST_F(BulkRoutesTest, EachRouteAnswersItsCountAndChangesTheListedItems) {
    const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]), c = std::to_string(ids[2]);
    const std::string t = std::to_string(tag), s = std::to_string(studio);
    // A refused request is checked against the database as well. Where there is nothing worth
    // comparing, the pair "SELECT 1" and "1" fills the last two fields. The reply is given without
    // its closing newline.
    struct Case {
        std::string route, body;
        int status;
        std::string reply;
        std::string checkSQL;  // first column of the first row as text, after the call
        std::string want;
    };
    // Lists the linked items without their tag, so a link made to the unknown tag 4242 would show
    // up here as an extra id.
    const std::string links = "SELECT group_concat(media_id) FROM (SELECT media_id FROM media_tags ORDER BY media_id)";
    // The routes count differently. Tag counts the links that hold afterwards: four ids with 999
    // among them give 3. Untag counts the rows removed: a, 999, a gives 1. Rate and trash count
    // the ids listed, so a, b, 999 gives 3 though only two rows change. A body without the
    // favorite field clears the mark, and an empty color label is stored as NULL.
    const Case cases[] = {
        {"tag", "{\"media_ids\":[" + a + "," + b + "],\"tag_id\":" + t + "}", 200, "{\"tagged\":2}", links,
         a + "," + b},
        // An existing link counts; an unknown item is refused by its foreign key and does not.
        {"tag", "{\"media_ids\":[" + a + "," + b + "," + c + ",999],\"tag_id\":" + t + "}", 200, "{\"tagged\":3}",
         links, a + "," + b + "," + c},
        {"untag", "{\"media_ids\":[" + a + ",999," + a + "],\"tag_id\":" + t + "}", 200, "{\"removed\":1}", links,
         b + "," + c},
        {"tag", "{\"media_ids\":[" + a + "],\"tag_id\":4242}", 200, "{\"tagged\":0}", links, b + "," + c},
        {"rate", "{\"media_ids\":[" + a + "],\"rating\":-1}", 400, "rating must be 0-5", "SELECT 1", "1"},
        {"rate", "{\"media_ids\":[" + a + "],\"rating\":6}", 400, "rating must be 0-5", "SELECT 1", "1"},
        {"rate", "{\"media_ids\":[" + a + "],\"rating\":\"5\"}", 400, "invalid json", "SELECT 1", "1"},
        {"rate", "[1]", 400, "invalid json", "SELECT 1", "1"},
        {"rate", "{\"media_ids\":[" + a + "," + b + ",999],\"rating\":4}", 200, "{\"updated\":3}", byID("rating"),
         "4,4,0"},
        {"rate", "{\"media_ids\":[" + a + "],\"rating\":0}", 200, "{\"updated\":1}",
         "SELECT rating FROM media WHERE id = " + a, "0"},
        {"favorite", "{\"media_ids\":[" + a + "," + c + "],\"favorite\":true}", 200, "{\"updated\":2}",
         byID("favorite"), "1,0,1"},
        {"favorite", "{\"media_ids\":[" + c + "]}", 200, "{\"updated\":1}", byID("favorite"), "1,0,0"},
        {"organized", "{\"media_ids\":[" + b + "],\"organized\":true}", 200, "{\"updated\":1}", byID("organized"),
         "0,1,0"},
        {"color-label", "{\"media_ids\":[" + a + "," + b + "],\"color_label\":\"red\"}", 200, "{\"updated\":2}",
         byID("color_label"), "red,red"},
        {"color-label", "{\"media_ids\":[" + a + "],\"color_label\":\"pink\"}", 400, "invalid color label",
         byID("color_label"), "red,red"},
        {"color-label", "{\"media_ids\":[" + a + "],\"color_label\":\"\"}", 200, "{\"updated\":1}",
         "SELECT COUNT(*) FROM media WHERE color_label IS NULL", "2"},
        {"studio", "{\"media_ids\":[" + a + "," + b + "],\"studio_id\":" + s + "}", 200, "{\"updated\":2}",
         "SELECT COUNT(*) FROM media WHERE studio_id = " + s, "2"},
        {"studio", "{\"media_ids\":[" + a + "],\"studio_id\":777}", 404, "studio not found",
         "SELECT COUNT(*) FROM media WHERE studio_id = " + s, "2"},
        {"studio", "{\"media_ids\":[" + a + "],\"studio_id\":null}", 200, "{\"updated\":1}",
         "SELECT COUNT(*) FROM media WHERE studio_id = " + s, "1"},
        {"notes", "{\"media_ids\":[" + b + "],\"notes\":\"<b>&\"}", 200, "{\"updated\":1}",
         "SELECT notes FROM media WHERE id = " + b, "<b>&"},
        {"trash", "{\"media_ids\":[" + a + ",999," + b + "]}", 200, "{\"trashed\":3}",
         "SELECT group_concat(media_id || ':' || original_path) FROM trash",
         a + ":videos/a.mp4," + b + ":videos/b.mp4"},
    };
    for (const auto& k : cases) {
        // The expectations below do not stop the loop, so the trace tells which request a failure
        // belongs to.
        SCOPED_TRACE(k.route + " " + k.body);
        Response r = call("POST", "/api/bulk/" + k.route, k.body);
        EXPECT_EQ(r.status, k.status);
        // Both the JSON answers and the plain error texts end in a newline, which is added here
        // for all cases.
        EXPECT_EQ(r.body, k.reply + "\n");
        // When the query yields no value, the word NULL stands in for it. No case wants that text,
        // so a missing value fails the comparison.
        EXPECT_EQ(queryText(k.checkSQL).value_or("NULL"), k.want);
    }
    // The trash request answered 3, but 999 has no row to mark, so two items are deleted.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL"), 2);
    // The purge time is derived from the deletion time stored with the same item, not from the
    // clock of the test. An item deleted at 2026-01-01T00:00:00Z must be purged at
    // 2026-01-31T00:00:00Z, to the second.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash WHERE auto_purge_at = strftime('%Y-%m-%dT%H:%M:%SZ', "
                       "(SELECT deleted_at FROM media WHERE id = trash.media_id), '+30 days')"),
              2);
    // Bulk edits are not journalled and leave the edit time alone.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM activity_log"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE updated_at <> '2020-01-01T00:00:00Z'"), 0);
}

TEST_F(BulkRoutesTest, DetailsListEveryIdInOrderWithNullsForUnknownOnes) {
    // An empty list and a missing one both give an empty array, not null and not an error.
    EXPECT_EQ(call("POST", "/api/bulk/details", "{\"media_ids\":[]}").body, "[]\n");
    EXPECT_EQ(call("POST", "/api/bulk/details", "{}").body, "[]\n");
    const std::string a = std::to_string(ids[0]);
    // The values are written straight to the tables, so the test depends on the details route
    // alone and not on the edit routes.
    exec("UPDATE media SET rating = 3, color_label = 'blue', studio_id = " + std::to_string(studio) +
         ", notes = 'n' WHERE id = " + a);
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + a + ", " + std::to_string(tag) + ")");
    // The unknown id comes first and the known one twice, so the reply shows that ids are neither
    // sorted, nor dropped, nor merged: three ids in, three objects out.
    Response r = call("POST", "/api/bulk/details", "{\"media_ids\":[999," + a + "," + a + "]}");
    const std::string item = "{\"id\":" + a +
                             ",\"rating\":3,\"color_label\":\"blue\",\"studio_id\":" + std::to_string(studio) +
                             ",\"notes\":\"n\",\"tags\":[{\"id\":" + std::to_string(tag) + ",\"name\":\"Strand\"}]}";
    // Compares the raw text, so the order of the fields counts too. An unknown id has null for its
    // tags, where a list could have been empty.
    EXPECT_EQ(r.body,
              "[{\"id\":999,\"rating\":null,\"color_label\":null,\"studio_id\":null,\"notes\":null,"
              "\"tags\":null}," +
                  item + "," + item + "]\n");
}

// The first item is edited before the second one fails. If its change stayed, the rating check
// would read "5,0,0" in place of "0,0,0".
TEST_F(BulkRoutesTest, AFailureMidRequestChangesNothing) {
    const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]), c = std::to_string(ids[2]);
    struct Case {
        const char* trigger;  // fails the statement of the second item
        std::string route, body, checkSQL, want;
    };
    // As no case may change anything, they all start from the same untouched items and can stand
    // in any order.
    const Case cases[] = {
        {"BEFORE UPDATE OF rating ON media", "rate", "{\"media_ids\":[" + a + "," + b + "," + c + "],\"rating\":5}",
         byID("rating"), "0,0,0"},
        {"BEFORE INSERT ON media_tags", "tag",
         "{\"media_ids\":[" + a + "," + b + "," + c + "],\"tag_id\":" + std::to_string(tag) + "}",
         "SELECT COUNT(*) FROM media_tags", "0"},
        {"BEFORE INSERT ON trash", "trash", "{\"media_ids\":[" + a + "," + b + "," + c + "]}",
         "SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL", "0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.route);
        // The trigger condition must name the item by the column its table has: rows of media_tags
        // and trash carry media_id, rows of media carry id. A case on another table that refers to
        // media needs its name added here.
        const std::string onSecond = std::string(k.trigger).find("media_tags") != std::string::npos ||
                                             std::string(k.trigger).find("trash") != std::string::npos
                                         ? "NEW.media_id = " + b
                                         : "NEW.id = " + b;
        // In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the transaction
        // open. What an earlier statement wrote for the first item disappears only if the route
        // itself rolls back.
        exec("CREATE TRIGGER forced " + std::string(k.trigger) + " WHEN " + onSecond +
             " BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
        Response r = call("POST", "/api/bulk/" + k.route, k.body);
        EXPECT_EQ(r.status, 500);
        // The forced message must not reach the caller, who gets a general text.
        EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
        EXPECT_EQ(queryText(k.checkSQL).value_or("NULL"), k.want);
        // The next case creates a trigger of the same name, which fails while this one exists.
        exec("DROP TRIGGER forced");
    }
    // The trash case looked only at the deletion mark in media, so the other table it writes is
    // checked here.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
}

// More ids than two batches hold: an edit commits batch by batch and shows
// its progress as a task; when a later batch fails, the earlier ones are put
// back and the request changed nothing.
TEST_F(BulkRoutesTest, AnEditOfManyBatchesIsWholeWhenAnsweredAndAbsentWhenNot) {
    // With the three items from SetUp this makes two full batches and eight more ids. If a batch
    // held 500, the list would have 1008, and an edit would reach its third batch with two already
    // behind it.
    const size_t extra = 2 * library::kBulkBatch + 5;
    // Rows sharing one file, so that the trashed ones can be restored.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(extra) +
         ") INSERT INTO media (chiffre, original_name, media_type, path) "
         "SELECT printf('MANY%06d', i), 'many', 'video', 'videos/a.mp4' FROM n");
    // The request lists the ids in this order, so a trigger on the last one fires in the final
    // batch.
    const std::vector<std::string> all = queryTexts("SELECT id FROM media ORDER BY id");
    std::string list;
    for (const auto& id : all) list += (list.empty() ? "" : ",") + id;
    const std::string n = std::to_string(all.size()), last = all.back(), t = std::to_string(tag);
    // The closing brace is left out on purpose: each case appends its own field and the brace, or
    // the brace alone.
    const std::string body = "{\"media_ids\":[" + list + "]";
    // What any of the routes changes, in one text (each table in id order).
    const std::string state =
        "SELECT COALESCE((SELECT group_concat(v) FROM (SELECT id || ':' || COALESCE(rating, '-') || ':' || "
        "COALESCE(deleted_at, '-') AS v FROM media ORDER BY id)), '') || '|' || "
        "COALESCE((SELECT group_concat(v) FROM (SELECT media_id || ':' || tag_id AS v FROM media_tags "
        "ORDER BY media_id)), '') || '|' || "
        "COALESCE((SELECT group_concat(v) FROM (SELECT media_id || ':' || original_path || ':' || auto_purge_at AS v "
        "FROM trash ORDER BY media_id)), '')";
    // The field failsLast holds the trigger up to its condition, and the loop adds the body. Each
    // checkSQL is written to give the full number of items after success.
    struct Case {
        std::string route, body, failsLast, reply, checkSQL;
    };
    // The order matters: untag needs the links made by tag, and restore needs the rows made by
    // trash. After untag no link is left, so its query subtracts: 1008 - 0 gives 1008, the same
    // number the other cases want.
    const Case cases[] = {
        {"rate", body + ",\"rating\":5}", "BEFORE UPDATE OF rating ON media WHEN NEW.id = " + last,
         "{\"updated\":" + n + "}", "SELECT COUNT(*) FROM media WHERE rating = 5"},
        {"tag", body + ",\"tag_id\":" + t + "}", "BEFORE INSERT ON media_tags WHEN NEW.media_id = " + last,
         "{\"tagged\":" + n + "}", "SELECT COUNT(*) FROM media_tags"},
        {"untag", body + ",\"tag_id\":" + t + "}", "BEFORE DELETE ON media_tags WHEN OLD.media_id = " + last,
         "{\"removed\":" + n + "}", "SELECT " + n + " - COUNT(*) FROM media_tags"},
        {"trash", body + "}", "BEFORE INSERT ON trash WHEN NEW.media_id = " + last, "{\"trashed\":" + n + "}",
         "SELECT COUNT(*) FROM media m JOIN trash t ON t.media_id = m.id WHERE m.deleted_at IS NOT NULL"},
        {"restore", body + "}", "BEFORE DELETE ON trash WHEN OLD.media_id = " + last, "{\"restored\":" + n + "}",
         "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND id NOT IN (SELECT media_id FROM trash)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // Taken anew for each case, because the edits that succeeded before stay in place. A
        // failed untag, for example, must leave every link that the tag case made.
        const std::optional<std::string> before = queryText(state);
        exec("CREATE TRIGGER forced " + c.failsLast + " BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
        EXPECT_EQ(call("POST", "/api/bulk/" + c.route, c.body).status, 500);
        // Compared as a plain condition, so a failure prints the short message and not two texts
        // with thousands of entries.
        EXPECT_TRUE(queryText(state) == before) << "a failed edit changed the library";
        exec("DROP TRIGGER forced");

        // The same request goes through once the trigger is gone, which also shows that the failed
        // run left nothing behind that blocks a retry.
        Response r = call("POST", "/api/bulk/" + c.route, c.body);
        EXPECT_EQ(r.body, c.reply + "\n");
        EXPECT_EQ(queryText(c.checkSQL), n);
        // Must be empty after the answered edit, so rows left over from the failed run before it
        // would be noticed as well.
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
    }
    std::map<taskprogress::TaskStatus, int> runs;
    for (const auto& task : taskRuns.tasks.All()) {
        if (task.Type != "bulk") continue;
        ++runs[task.Status];
        // The total is the length of the whole request, not of one batch, and holds for failed
        // tasks too.
        EXPECT_EQ(task.Total, static_cast<int64_t>(all.size()));
    }
    // Five cases each ran once with the trigger and once without. Comparing the whole map also
    // refuses a task in any other state, such as one that never finished.
    EXPECT_EQ(runs, (std::map<taskprogress::TaskStatus, int>{{taskprogress::TaskStatus::Done, 5},
                                                             {taskprogress::TaskStatus::Error, 5}}));
}

}  // namespace
}  // namespace mavlet::api::test
