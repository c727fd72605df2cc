// The bulk edits over a real socket: counts, checks, one transaction per request.
#include "api/maintenance_fixture.h"
#include "db/writer.h"

namespace mavlet::api::test {
namespace {

class BulkRoutesTest : public MaintenanceTest {
protected:
    void SetUp() override {
        MaintenanceTest::SetUp();
        for (const char* name : {"videos/a.mp4", "videos/b.mp4", "videos/c.mp4"}) ids.push_back(addMedia(name));
        tag = addTag("Strand");
        studio = db->Writer().Exec("INSERT INTO studios (name) VALUES ('North')")->lastInsertId;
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
        return std::string("SELECT group_concat(v) FROM (SELECT ") + column + " AS v FROM media ORDER BY id)";
    }

    std::vector<int64_t> ids;
    int64_t tag = 0, studio = 0;
};

TEST_F(BulkRoutesTest, EachRouteAnswersItsCountAndChangesTheListedItems) {
    const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]), c = std::to_string(ids[2]);
    const std::string t = std::to_string(tag), s = std::to_string(studio);
    struct Case {
        std::string route, body;
        int status;
        std::string reply;
        std::string checkSQL;  // first column of the first row as text, after the call
        std::string want;
    };
    const std::string links = "SELECT group_concat(media_id) FROM (SELECT media_id FROM media_tags ORDER BY media_id)";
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
        SCOPED_TRACE(k.route + " " + k.body);
        Response r = call("POST", "/api/bulk/" + k.route, k.body);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.reply + "\n");
        EXPECT_EQ(queryText(k.checkSQL).value_or("NULL"), k.want);
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL"), 2);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash WHERE auto_purge_at = strftime('%Y-%m-%dT%H:%M:%SZ', "
                       "(SELECT deleted_at FROM media WHERE id = trash.media_id), '+30 days')"),
              2);
    // Bulk edits are not journalled and leave the edit time alone.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM action_log"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM activity_log"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE updated_at <> '2020-01-01T00:00:00Z'"), 0);
}

TEST_F(BulkRoutesTest, DetailsListEveryIdInOrderWithNullsForUnknownOnes) {
    EXPECT_EQ(call("POST", "/api/bulk/details", "{\"media_ids\":[]}").body, "[]\n");
    EXPECT_EQ(call("POST", "/api/bulk/details", "{}").body, "[]\n");
    const std::string a = std::to_string(ids[0]);
    exec("UPDATE media SET rating = 3, color_label = 'blue', studio_id = " + std::to_string(studio) +
         ", notes = 'n' WHERE id = " + a);
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + a + ", " + std::to_string(tag) + ")");
    Response r = call("POST", "/api/bulk/details", "{\"media_ids\":[999," + a + "," + a + "]}");
    const std::string item = "{\"id\":" + a +
                             ",\"rating\":3,\"color_label\":\"blue\",\"studio_id\":" + std::to_string(studio) +
                             ",\"notes\":\"n\",\"tags\":[{\"id\":" + std::to_string(tag) + ",\"name\":\"Strand\"}]}";
    EXPECT_EQ(r.body,
              "[{\"id\":999,\"rating\":null,\"color_label\":null,\"studio_id\":null,\"notes\":null,"
              "\"tags\":null}," +
                  item + "," + item + "]\n");
}

TEST_F(BulkRoutesTest, AFailureMidRequestChangesNothing) {
    const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]), c = std::to_string(ids[2]);
    struct Case {
        const char* trigger;  // fails the statement of the second item
        std::string route, body, checkSQL, want;
    };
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
        const std::string onSecond = std::string(k.trigger).find("media_tags") != std::string::npos ||
                                             std::string(k.trigger).find("trash") != std::string::npos
                                         ? "NEW.media_id = " + b
                                         : "NEW.id = " + b;
        exec("CREATE TRIGGER forced " + std::string(k.trigger) + " WHEN " + onSecond +
             " BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
        Response r = call("POST", "/api/bulk/" + k.route, k.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
        EXPECT_EQ(queryText(k.checkSQL).value_or("NULL"), k.want);
        exec("DROP TRIGGER forced");
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
}

}  // namespace
}  // namespace mavlet::api::test
