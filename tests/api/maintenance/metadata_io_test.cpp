// The metadata export and import over a real socket.
#include <cstdlib>
#include <ctime>
#include <regex>

#include "api/maintenance_fixture.h"
#include "api/maintenance/metadata_io.h"
#include "app/routes.h"
#include "platform/json_text.h"
#include "platform/process.h"

namespace mavlet::api::test {
namespace {

// Talks to the server through the base fixture's get and call, and looks at the database directly
// to see what an import really stored.
class MetadataIOTest : public MaintenanceTest {
protected:
    Response exportDoc() { return get("/api/export"); }
    // Returns the parsed counts per table on a 200. For another expected status the reply is plain
    // text, so it comes back as a json string instead of being parsed.
    json importDoc(const std::string& body, int status = 200) {
        Response r = call("POST", "/api/import", body);
        EXPECT_EQ(r.status, status) << r.body;
        return status == 200 ? parse(r) : json(r.body);
    }
    // The sqlite3 command line tool writes the whole database as SQL text, so two equal dumps mean
    // that no row in any table differs. The tool has to be installed; if the run fails, the
    // expectation fails and the text is empty.
    std::string dump() {
        auto run =
            platform::RunProcess({.argv = {"sqlite3", db->path(), ".dump"}, .timeout = std::chrono::seconds(30)});
        EXPECT_TRUE(run && run->success());
        return run ? run->out : "";
    }
    // A row in each of the twelve tables (and in the three that are never exported).
    void fillLibrary() {
        // The rows use fixed ids of 1 and 2 so that they can refer to each other, and only the
        // media id is taken from addMedia. Referenced rows go in before the rows that point at
        // them: the category before its group, the group before its tag. Tag 2 has characters the
        // export must escape, and NULL in both optional columns.
        const int64_t m = addMedia("videos/a.mp4");
        addMedia("videos/b.mp4");
        exec(
            "INSERT INTO tag_categories (id, name, color, sort_order) VALUES (1, 'Orte', '#fff', 2);"
            "INSERT INTO tag_groups (id, name, number, sort_order, category_id) VALUES (1, 'Reisen', 3, 1, 1);"
            "INSERT INTO tags (id, name, tag_group_id, color) VALUES (1, 'Strand', 1, '#123456'), (2, '<b>&', NULL, NULL);"
            "INSERT INTO person_groups (id, name) VALUES (1, 'Familie');"
            "INSERT INTO persons (id, name, nickname, profile_image_path, rating) VALUES (1, 'Anna', 'Anni', 'anna.jpg', 4);"
            "INSERT INTO person_group_members (group_id, person_id) VALUES (1, 1);"
            "INSERT INTO markers (id, media_id, timestamp_start, timestamp_end, label, color) VALUES (1, " +
            std::to_string(m) +
            ", 1.5, 9.25, 'Start', 'red');"
            "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
            std::to_string(m) + ", 1), (" + std::to_string(m) +
            ", 2);"
            "INSERT INTO media_persons (media_id, person_id) VALUES (" +
            std::to_string(m) +
            ", 1);"
            "INSERT INTO custom_fields (id, name, field_type, object_type) VALUES (1, 'Ort', 'text', 'media');"
            "INSERT INTO custom_field_values (id, custom_field_id, object_type, object_id, value) VALUES (1, 1, 'media', " +
            std::to_string(m) +
            ", 'Rom');"
            "INSERT INTO saved_filters (id, name, filter_json) VALUES (1, 'Neu', '{\"rating\":5}');"
            "INSERT INTO smart_collections (id, name, rule_json, icon) VALUES (1, 'Beste', '{\"min_rating\":4}', 'star');");
    }
};

TEST_F(MetadataIOTest, AnEmptyLibraryExportsTwelveEmptyTablesAsADownload) {
    Response r = exportDoc();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"velko-export.json\"");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    json doc = parse(r);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_TRUE(doc["exported_at"].is_string());
    // Twelve tables plus version and exported_at. This has to come before the loop below, where
    // operator[] would add a missing key and change the size.
    EXPECT_EQ(doc.size(), 14u);
    // A table missing from the document would read as null here, which does not equal an empty
    // array, so each table must be present even without rows.
    for (std::string_view table : allowedExportTables) EXPECT_EQ(doc[std::string(table)], json::array()) << table;
    // Keys in ascending order, as the document is written.
    EXPECT_LT(r.body.find("\"custom_field_values\""), r.body.find("\"exported_at\""));
    EXPECT_LT(r.body.find("\"tags\""), r.body.find("\"version\""));
}

TEST_F(MetadataIOTest, RowsCarryEveryColumnTypedAndEscapedWithTheLocalOffset) {
    fillLibrary();
    exec("UPDATE saved_filters SET sort_field = X'6869FF' WHERE id = 1");  // bytes, not valid UTF-8
    // setenv may invalidate the pointer getenv returned, so the old value is copied first.
    // Afterwards oldTZ only tells whether the variable was set at all.
    const char* oldTZ = std::getenv("TZ");
    const std::string keep = oldTZ ? oldTZ : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    Response r = exportDoc();
    // The zone belongs to the whole process. Left at Berlin, it would shift local times in tests
    // that run later.
    oldTZ ? ::setenv("TZ", keep.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    EXPECT_EQ(r.body.find("<b>"), std::string::npos);
    EXPECT_NE(r.body.find("\"\\u003cb\\u003e\\u0026\""), std::string::npos);
    json doc = parse(r);
    // Written exactly as the system's JSON writer writes the same document.
    EXPECT_EQ(r.body, platform::DumpJSON(doc) + "\n");
    // Berlin is one hour ahead of UTC in winter and two in summer, so either offset passes,
    // whatever the date of the run.
    EXPECT_TRUE(std::regex_match(doc["exported_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0[12]:00)")))
        << doc["exported_at"];
    const json& marker = doc["markers"][0];
    EXPECT_EQ(marker["timestamp_start"], 1.5);
    EXPECT_EQ(marker["timestamp_end"], 9.25);
    // A NULL column is written as null and not left out; fillLibrary never sets this one.
    EXPECT_TRUE(marker["preview_clip_path"].is_null());
    EXPECT_EQ(marker["id"], 1);
    EXPECT_TRUE(marker.contains("created_at"));
    EXPECT_EQ(doc["persons"][0]["rating"], 4);
    // The byte FF cannot occur in UTF-8. It comes out as the replacement character U+FFFD, whose
    // three bytes are EF BF BD, while the valid "hi" before it stays.
    EXPECT_EQ(doc["saved_filters"][0]["sort_field"], "hi\xEF\xBF\xBD");
    EXPECT_EQ(doc["media_persons"][0].size(), 8u);  // every column, the link's own id included
    // Group memberships are not part of the export, although fillLibrary stores one.
    EXPECT_FALSE(doc.contains("person_group_members"));
    EXPECT_EQ(doc["tag_groups"][0]["category_id"], 1);
}

TEST_F(MetadataIOTest, ExportIsRefusedWithoutAFreeHeavySlot) {
    auto tokens = TokenStore::New(db);
    ASSERT_TRUE(tokens.ok());
    // A second router over the same database, this time with 0 as the third value, where the first
    // export is already expected to be turned away. It has a token store of its own, and the
    // request must carry the token from that store to get past the login check and reach the
    // limit.
    app::RouterDeps deps{db, cfg, 0, *tokens, {}};
    deps.services.tasks = &taskRuns.tasks;
    deps.services.runs = &taskRuns.runs;
    auto full = app::setupRouter(deps);
    http::test::TestServer busy(full->handler());
    auto token = (*tokens)->Get();
    auto r = http::test::request(busy.port(), "GET", "/api/export", {"Authorization: Bearer " + token});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, "too many requests, please wait\n");
    busy.shutdown(std::chrono::milliseconds(0));
}

TEST_F(MetadataIOTest, ReimportingTheSameLibraryInsertsNothingAndChangesNothing) {
    fillLibrary();
    Response exported = exportDoc();
    ASSERT_EQ(exported.status, 200);
    // Taken after the export and before the import, so the comparison at the end covers just what
    // the import did.
    const std::string before = dump();
    json counts = importDoc(exported.body);
    // A table that was read is reported even when none of its rows went in, so all twelve appear
    // with a count of 0.
    EXPECT_EQ(counts.size(), 12u);
    for (const auto& [table, n] : counts.items()) EXPECT_EQ(n, 0) << table;
    EXPECT_EQ(dump(), before);
}

TEST_F(MetadataIOTest, AFreshLibraryGetsTheRowsItLackedUnderTheirIds) {
    fillLibrary();
    // The export must be taken while the library is still full, because the statements below empty
    // it. Parsing it lets the test change a value before sending it back.
    json doc = parse(exportDoc());
    // The fresh library: same media, its own first tag, nothing else.
    exec(
        "UPDATE tags SET tag_group_id = NULL; DELETE FROM media_tags; DELETE FROM media_persons; DELETE FROM markers; DELETE FROM custom_field_values;"
        "DELETE FROM custom_fields; DELETE FROM tags WHERE id = 2; DELETE FROM person_group_members;"
        "DELETE FROM persons; DELETE FROM person_groups; DELETE FROM saved_filters; DELETE FROM smart_collections;"
        "DELETE FROM tag_groups; DELETE FROM tag_categories;");
    // A path leading out of the image folder. The import does not take this column at all, so the
    // person is expected to arrive without an image.
    doc["persons"][0]["profile_image_path"] = "../../etc/passwd";
    json counts = importDoc(doc.dump());
    // Only one tag is counted, since tag 1 is still in the library, but both links in media_tags
    // are new.
    EXPECT_EQ(counts, json::parse(R"({"custom_field_values":1,"custom_fields":1,"markers":1,"media_persons":1,
        "media_tags":2,"person_groups":1,"persons":1,"saved_filters":1,"smart_collections":1,"tag_categories":1,
        "tag_groups":1,"tags":1})"));
    EXPECT_EQ(queryText("SELECT name FROM tags WHERE id = 2"), "<b>&");
    EXPECT_EQ(queryText("SELECT COALESCE(tag_group_id, 'none') FROM tags WHERE id = 1"), "none");  // left as it was
    // In SQL, joining text with NULL gives NULL, so COALESCE keeps the rest of the line readable.
    // The export had 9.25 as the end time; that column is not imported and stays NULL.
    EXPECT_EQ(queryText("SELECT timestamp_start || '|' || label || '|' || color || '|' || "
                        "COALESCE(timestamp_end, 'none') FROM markers WHERE id = 1"),
              "1.5|Start|red|none");
    // The nickname is taken over. The rating of 4 is not, so the new row has 0.
    EXPECT_EQ(queryText("SELECT nickname || '|' || COALESCE(profile_image_path, 'none') || '|' || rating "
                        "FROM persons WHERE id = 1"),
              "Anni|none|0");
    EXPECT_EQ(queryText("SELECT custom_field_id || value FROM custom_field_values WHERE id = 1"), "1Rom");
    EXPECT_EQ(queryText("SELECT rule_json || COALESCE(icon, 'none') FROM smart_collections WHERE id = 1"),
              "{\"min_rating\":4}none");
    // The person and the group are both back, but the membership was not in the document and
    // cannot return.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM person_group_members"), 0);
}

TEST_F(MetadataIOTest, OnlyTheTwelveTablesAndTheirListedColumnsAreWritten) {
    const int64_t m = addMedia("videos/a.mp4");
    struct Case {
        const char* what;
        std::string body;
        std::string reply;
    };
    // A reply of {} means the table was not read at all, while "tags":0 means it was read and its
    // row refused. A nested value in a listed column costs that row alone: tags 7 and 8 fail, 9
    // goes in. An unlisted column is dropped and its row kept, which is why Fluss is stored
    // despite the odd key beside it.
    const Case cases[] = {
        {"only tags", R"({"version":1,"tags":[{"id":5,"name":"Wald"}]})", R"({"tags":1})"},
        {"object, not array", R"({"tags":{"id":6,"name":"Feld"}})", "{}"},
        {"array of non-objects", R"({"tags":[1,2]})", "{}"},
        {"nested value fails its row",
         R"({"tags":[{"id":7,"name":["x"]},{"id":8,"name":"See","color":{"a":1}},{"id":9,"name":"Berg"}]})",
         R"({"tags":1})"},
        {"null name refused", R"({"tags":[{"id":10}]})", R"({"tags":0})"},
        {"hostile names",
         R"({"media; DROP TABLE media; --":[{"id":1}],"tags":[{"id":11,"name":"Fluss",)"
         R"("name) VALUES (99,'x'); DROP TABLE media; --":1,"tag_group_id":null}]})",
         R"({"tags":1})"},
        {"booleans as 1 and 0",
         R"({"custom_fields":[{"id":1,"name":"Ja","field_type":"bool","object_type":"media"}],)"
         R"("custom_field_values":[{"id":1,"custom_field_id":1,"object_type":"media","object_id":)" +
             std::to_string(m) + R"(,"value":true}]})",
         R"({"custom_field_values":1,"custom_fields":1})"},
        {"unknown media", R"({"media_tags":[{"media_id":4242,"tag_id":5}]})", R"({"media_tags":0})"},
    };
    // The cases share one library and run in order, so the tags they store add up for the check
    // after the loop.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Response r = call("POST", "/api/import", k.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.reply + "\n");
    }
    EXPECT_EQ(queryTexts("SELECT name FROM tags ORDER BY id"), (std::vector<std::string>{"Wald", "Berg", "Fluss"}));
    // The media table still exists with its one row, so the SQL inside the table and column names
    // was never run.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 1);
    // JSON true is stored as 1, not as the word.
    EXPECT_EQ(queryText("SELECT value FROM custom_field_values WHERE id = 1"), "1");
    EXPECT_EQ(call("POST", "/api/import", "[]").body, "invalid json\n");
    EXPECT_EQ(call("POST", "/api/import", "{").body, "invalid json\n");
}

TEST_F(MetadataIOTest, AnIdTakenHereByAnotherNameIsSkippedWithItsLinks) {
    const int64_t m = addMedia("videos/a.mp4");
    exec(
        "INSERT INTO tags (id, name) VALUES (1, 'Strand'), (2, 'Wald');"
        "INSERT INTO persons (id, name) VALUES (1, 'Anna');"
        "INSERT INTO custom_fields (id, name, field_type, object_type) VALUES (1, 'Ort', 'text', 'media');");
    const std::string id = std::to_string(m);
    // Tag 1 and person 1 have other names here, as has custom field 1. Tag 2 matches by id and
    // name, and tag 3 is new.
    json counts = importDoc(R"({"tags":[{"id":1,"name":"Urlaub"},{"id":2,"name":"Wald"},{"id":3,"name":"Berg"}],)"
                            R"("media_tags":[{"media_id":)" +
                            id + R"(,"tag_id":1},{"media_id":)" + id + R"(,"tag_id":2},{"media_id":)" + id +
                            R"(,"tag_id":3}],)"
                            R"("persons":[{"id":1,"name":"Bert"}],"media_persons":[{"media_id":)" +
                            id +
                            R"(,"person_id":1}],"custom_fields":[{"id":1,"name":"Jahr","field_type":"number",)"
                            R"("object_type":"media"}],"custom_field_values":[{"id":1,"custom_field_id":1,)"
                            R"("object_type":"media","object_id":)" +
                            id + R"(,"value":"1999"}]})");
    // Only Berg is inserted. Of the three tag links, those to 2 and 3 are kept; the link to 1
    // would have put Strand on a medium that the document tagged as Urlaub. The person's link and
    // the field's value are dropped for the same reason.
    EXPECT_EQ(counts, json::parse(R"({"custom_field_values":0,"custom_fields":0,"media_persons":0,"media_tags":2,
        "persons":0,"tags":1})"));
    EXPECT_EQ(queryTexts("SELECT tag_id FROM media_tags ORDER BY tag_id"), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(queryText("SELECT name FROM tags WHERE id = 1"), "Strand");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_persons"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_field_values"), 0);
}

TEST_F(MetadataIOTest, ABodyNestedTooDeeplyIsRefusedAndStoresNothing) {
    // A valid row stands before the deep part, so an import that stored rows while still reading
    // would leave Wald behind.
    const std::string rows = R"({"tags":[{"id":5,"name":"Wald"}],"deep":)";
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    // The innermost value and the closing braces make the text well formed, so its depth is the
    // only reason to refuse it.
    objects += "1" + std::string(100000, '}');
    for (const std::string& deep : {std::string(100000, '[') + std::string(100000, ']'), objects}) {
        Response r = call("POST", "/api/import", rows + deep + "}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "invalid json: nested deeper than 64 levels\n");
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 0);

    // The object, the table, the row and its member: 64 levels in all.
    auto nestedMember = [](int levels) {
        return R"({"tags":[{"id":6,"name":"Feld","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}";
    };
    // Three levels around 62 brackets make 65, one too many.
    EXPECT_EQ(call("POST", "/api/import", nestedMember(62)).body, "invalid json: nested deeper than 64 levels\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 0);
    // At 61 the limit is met exactly. The nested value belongs to x, which is no column of the
    // import, so it is dropped and does not fail the row the way a nested color does.
    EXPECT_EQ(importDoc(nestedMember(61)), json::parse(R"({"tags":1})"));
    EXPECT_EQ(queryTexts("SELECT name FROM tags"), (std::vector<std::string>{"Feld"}));
}

TEST_F(MetadataIOTest, ManyRowsAreStoredTableByTableInTheImportOrder) {
    const int64_t m = addMedia("videos/a.mp4");
    exec("INSERT INTO tags (id, name) VALUES (1, 'Strand')");
    // The links come first in the document, yet are imported after the tags:
    // the link to the clashing tag 1 is dropped, the one to the new tag 2 kept.
    std::string body = R"({"media_tags":[{"media_id":)" + std::to_string(m) + R"(,"tag_id":1},{"media_id":)" +
                       std::to_string(m) + R"(,"tag_id":2}],"tags":[{"id":1,"name":"Urlaub"})";
    // Ids 2 to 12001 give 12000 new tags. With the clashing tag 1 the document has 12001, but only
    // the new ones are counted as stored.
    for (int id = 2; id <= 12001; ++id)
        body += R"(,{"id":)" + std::to_string(id) + R"(,"name":"t)" + std::to_string(id) + "\"}";
    body += "]}";
    EXPECT_EQ(importDoc(body), json::parse(R"({"media_tags":1,"tags":12000})"));
    // The 12000 imported tags and Strand, which was there before.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 12001);
    EXPECT_EQ(queryText("SELECT name FROM tags WHERE id = 12001"), "t12001");
    EXPECT_EQ(queryText("SELECT name FROM tags WHERE id = 1"), "Strand");
    EXPECT_EQ(queryTexts("SELECT tag_id FROM media_tags"), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace mavlet::api::test
