/*
 * Exercises the handling of AI suggestions over HTTP: listing and counting them, and accepting or
 * rejecting tags and markers. The tests write suggestion rows straight into the database, send
 * requests, then read the tables back through small query helpers. Accepting changes two things,
 * the status of the suggestion and the link or marker made from it, so both are checked after a
 * success and after a failure forced by an SQL trigger. A separate test covers the default scene
 * label without any route.
 */
#include <gtest/gtest.h>

#include "api/ai/ai_suggestions.h"
#include "api/ai_fixture.h"
#include "db/writer.h"

namespace mavlet::api::test {
namespace {

class AISuggestionsTest : public AIRoutesTest {
protected:
    int64_t suggestTag(int64_t mediaId, int64_t tagId, double confidence, const std::string& status = "pending",
                       const std::string& source = "clip_auto") {
        // The row goes in with whatever status the caller names, so a test can begin with an
        // accepted or rejected suggestion without sending the request that leads there. No row in
        // media_tags is made along with it.
        auto r = db->Writer().Exec(
            "INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
            "VALUES (?, ?, ?, ?, ?)",
            mediaId, tagId, confidence, source, status);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    int64_t suggestMarker(int64_t mediaId, double timestamp, const std::string& status = "pending") {
        // Confidence is fixed at 0.8 and the source is not given, so the clip_scene that the
        // listing test expects does not come from this helper.
        auto r = db->Writer().Exec(
            "INSERT INTO marker_suggestions (media_id, timestamp, confidence, status) "
            "VALUES (?, ?, 0.8, ?)",
            mediaId, timestamp, status);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers
    // pass literals. A missing row gives "(none)", which makes a wrongly deleted suggestion fail
    // with a readable value.
    std::string status(const char* table, int64_t id) {
        return queryText(std::string("SELECT status FROM ") + table + " WHERE id = " + std::to_string(id))
            .value_or("(none)");
    }
    int64_t links(int64_t mediaId) {
        return queryInt("SELECT COUNT(*) FROM media_tags WHERE media_id = " + std::to_string(mediaId));
    }
    // Counts the whole table and not one item, so a marker attached to the wrong media would be
    // noticed too.
    int64_t markers() { return queryInt("SELECT COUNT(*) FROM markers"); }
    Response post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }
    // Takes the id as a number, so the tests for malformed ids have to spell out their URL by
    // hand.
    static std::string path(const char* kind, int64_t id, const char* action) {
        return std::string("/api/ai/suggestions/") + kind + "/" + std::to_string(id) + "/" + action;
    }
};

TEST_F(AISuggestionsTest, ListingFiltersByStatusWithTheReviewDetails) {
    int64_t a = addMedia("a.mp4", std::string("Beach day"));
    int64_t b = addMedia("b.mp4");
    exec("UPDATE media SET thumb_path = '1.jpg' WHERE id = " + std::to_string(a));
    int64_t beach = addTag("beach", "#00aaff");
    int64_t dusk = addTag("dusk", std::nullopt);
    exec("UPDATE tags SET solid = 1, text_color = '#ffffff' WHERE id = " + std::to_string(beach));
    // The weaker suggestion is stored before the stronger one, so a listing in insertion order
    // would fail the check for confidence order.
    suggestTag(a, dusk, 0.4);
    int64_t top = suggestTag(b, beach, 0.9, "pending", "ollama");
    suggestTag(a, beach, 0.7, "accepted");
    // This makes two pending rows, one accepted and one rejected, the numbers the statistics must
    // show at the end.
    suggestTag(b, dusk, 0.5, "rejected");

    Response r = get("/api/ai/suggestions/tags");
    ASSERT_EQ(r.status, 200);
    json pending = parse(r);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["id"], top);  // highest confidence first
    // This item was added without a title, and its file name is shown instead.
    EXPECT_EQ(pending[0]["media_title"], "b.mp4");
    EXPECT_EQ(pending[0]["tag_solid"], true);
    EXPECT_EQ(pending[0]["tag_text_color"], "#ffffff");
    EXPECT_EQ(pending[0]["thumb_path"], nullptr);
    EXPECT_EQ(pending[1]["media_title"], "Beach day");
    EXPECT_EQ(pending[1]["tag_color"], nullptr);
    EXPECT_EQ(pending[1]["tag_solid"], false);
    EXPECT_EQ(pending[1]["thumb_path"], "1.jpg");
    // The raw text is compared to fix the key order and the way 0.9 is written. The match ends at
    // the opening quote of created_at because the time differs from run to run.
    EXPECT_NE(r.body.find(R"({"id":)" + std::to_string(top) + R"(,"media_id":)" + std::to_string(b) + R"(,"tag_id":)" +
                          std::to_string(beach) +
                          R"(,"confidence":0.9,"source":"ollama",)"
                          R"("status":"pending","created_at":")"),
              std::string::npos)
        << r.body;

    struct Case {
        std::string query;
        size_t count;
    };
    // An empty status counts as not given and lists the two pending rows. An unknown status is no
    // error; it matches nothing, and the body must then be an empty array and not null.
    for (const Case& c :
         {Case{"?status=accepted", 1}, Case{"?status=rejected", 1}, Case{"?status=bogus", 0}, Case{"?status=", 2}}) {
        Response l = get("/api/ai/suggestions/tags" + c.query);
        EXPECT_EQ(parse(l).size(), c.count) << c.query;
        if (c.count == 0) {
            EXPECT_EQ(l.body, "[]\n");
        }
    }
    EXPECT_EQ(get("/api/ai/suggestions/tags/stats").body, "{\"pending\":2,\"accepted\":1,\"rejected\":1}\n");
}

TEST_F(AISuggestionsTest, AcceptingLinksOnceAndRejectingKeepsTheRow) {
    int64_t m = addMedia("a.mp4");
    int64_t tag = addTag("beach");
    int64_t s = suggestTag(m, tag, 0.8);
    // The link exists before the suggestion is accepted. A count of 1 afterwards shows that
    // accepting copes with a link already present, neither failing nor adding a second.
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(m) + ", " + std::to_string(tag) + ")");

    Response r = post(path("tags", s, "accept"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"accepted\"}\n");
    EXPECT_EQ(links(m), 1);
    EXPECT_EQ(status("ai_tag_suggestions", s), "accepted");

    // A well-formed id without a row gives 404, while an id that is not a number gives 400.
    EXPECT_EQ(post(path("tags", 999, "accept")).status, 404);
    EXPECT_EQ(post(path("tags", 999, "accept")).body, "not found\n");
    EXPECT_EQ(post(path("tags", 999, "reject")).status, 404);
    EXPECT_EQ(post(path("tags", 999, "reject")).body, "not found\n");
    EXPECT_EQ(post("/api/ai/suggestions/tags/abc/accept").body, "invalid id\n");
    EXPECT_EQ(post("/api/ai/suggestions/tags/abc/reject").status, 400);

    // Rejecting an accepted one changes the status and keeps the link.
    EXPECT_EQ(post(path("tags", s, "reject")).status, 200);
    EXPECT_EQ(status("ai_tag_suggestions", s), "rejected");
    EXPECT_EQ(links(m), 1);
}

TEST_F(AISuggestionsTest, AcceptAllAndRejectAllCountWhatTheyChanged) {
    int64_t m = addMedia("a.mp4");
    for (const char* name : {"one", "two", "three"}) suggestTag(m, addTag(name), 0.5);
    // This row is not pending, so accept-all must pass it over: the answer is 3 and not 4, and no
    // fourth link appears.
    suggestTag(m, addTag("old"), 0.5, "rejected");

    EXPECT_EQ(post("/api/ai/suggestions/tags/accept-all").body, "{\"accepted\":3}\n");
    EXPECT_EQ(links(m), 3);
    EXPECT_EQ(getJSON("/api/ai/suggestions/tags/stats")["pending"], 0);
    // Nothing is pending any more, so reject-all answers 0. It must not reach back to the three
    // accepted suggestions.
    EXPECT_EQ(post("/api/ai/suggestions/tags/reject-all").body, "{\"rejected\":0}\n");
    EXPECT_EQ(post("/api/ai/suggestions/tags/accept-all").body, "{\"accepted\":0}\n");

    suggestTag(m, addTag("four"), 0.5);
    suggestTag(m, addTag("five"), 0.5);
    EXPECT_EQ(post("/api/ai/suggestions/tags/reject-all").body, "{\"rejected\":2}\n");
    // The two new suggestions were rejected without making links, and the three links from the
    // earlier acceptance stay.
    EXPECT_EQ(links(m), 3);
}

TEST_F(AISuggestionsTest, AFailingLinkRollsTheAcceptanceBack) {
    int64_t m = addMedia("a.mp4");
    int64_t ok = suggestTag(m, addTag("fine"), 0.5);
    int64_t bad = suggestTag(m, addTag("refused"), 0.5);
    // The trigger makes the database refuse a link to one particular tag, which forces a failure
    // in the middle of an acceptance. Links to other tags still go through, so the test can tell a
    // failing row from a failing table.
    exec(
        "CREATE TRIGGER refuse_link BEFORE INSERT ON media_tags "
        "WHEN NEW.tag_id = (SELECT id FROM tags WHERE name = 'refused') "
        "BEGIN SELECT RAISE(ABORT, 'link refused'); END");

    EXPECT_EQ(post(path("tags", bad, "accept")).status, 500);
    // The status must fall back to pending, or the suggestion would count as accepted without its
    // link and drop out of the list of open ones.
    EXPECT_EQ(status("ai_tag_suggestions", bad), "pending");

    // Accept-all is one transaction: the good one is not accepted either.
    Response all = post("/api/ai/suggestions/tags/accept-all");
    EXPECT_EQ(all.status, 500);
    EXPECT_EQ(all.body, "{\"error\":\"internal server error\"}\n");
    EXPECT_EQ(status("ai_tag_suggestions", ok), "pending");
    EXPECT_EQ(links(m), 0);
    // The failed batch left the good suggestion as it was, so it can still be accepted alone while
    // the trigger is in place.
    EXPECT_EQ(post(path("tags", ok, "accept")).status, 200);
    EXPECT_EQ(links(m), 1);
}

TEST_F(AISuggestionsTest, MarkerSuggestionsComeInTimeOrderWithEveryStatus) {
    int64_t m = addMedia("v.mp4");
    int64_t other = addMedia("w.mp4");
    // The rows are stored as 30, 5.5 and 12 and must come back as 5.5, 12 and 30. The suggestion
    // at 1.0 belongs to another item and would come first if the listing did not filter by media.
    suggestMarker(m, 30.0, "rejected");
    suggestMarker(m, 5.5);
    suggestMarker(m, 12.0, "accepted");
    suggestMarker(other, 1.0);
    Response r = get("/api/ai/suggestions/markers/" + std::to_string(m));
    json list = parse(r);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["timestamp"], 5.5);
    EXPECT_EQ(list[1]["status"], "accepted");
    EXPECT_EQ(list[2]["timestamp"], 30.0);
    EXPECT_NE(
        r.body.find(R"(,"timestamp":5.5,"confidence":0.8,"source":"clip_scene","status":"pending","created_at":")"),
        std::string::npos)
        << r.body;
    // An id without suggestions gives an empty list and not 404, even though no media item has it.
    EXPECT_EQ(get("/api/ai/suggestions/markers/999").body, "[]\n");
    EXPECT_EQ(get("/api/ai/suggestions/markers/x").status, 400);
}

TEST_F(AISuggestionsTest, AcceptingAMarkerSuggestionMakesOneMarker) {
    int64_t m = addMedia("v.mp4");
    struct Case {
        double timestamp;
        std::string body;
        std::string label;
    };
    // 95.5 and 94.5 lie halfway between two seconds and go to the even one, 96 and 94. An empty
    // label counts as missing, so 12.4 gets the default text. The last label must be stored
    // exactly as sent, angle brackets included.
    const Case cases[] = {
        {95.5, "{}", "Scene @ 96s"},
        {94.5, "{}", "Scene @ 94s"},
        {12.4, R"({"label":""})", "Scene @ 12s"},
        {3.0, R"({"label":"Intro <b>"})", "Intro <b>"},
    };
    for (const auto& c : cases) {
        int64_t s = suggestMarker(m, c.timestamp);
        Response r = post(path("markers", s, "accept"), c.body);
        EXPECT_EQ(r.body, "{\"status\":\"accepted\"}\n") << c.body;
        EXPECT_EQ(status("marker_suggestions", s), "accepted");
        // std::to_string writes six decimals, such as 12.400000, which SQLite reads as the same
        // number that was stored, so the equality holds. The four timestamps differ, which keeps
        // each query to the marker of its own case.
        const std::string where = " FROM markers WHERE timestamp_start = " + std::to_string(c.timestamp);
        EXPECT_EQ(queryText("SELECT label" + where), c.label);
        EXPECT_EQ(queryInt("SELECT COUNT(*)" + where + " AND media_id = " + std::to_string(m) +
                           " AND timestamp_end IS NULL AND color IS NULL"),
                  1);
        // Accepting again answers the same and makes no second marker.
        EXPECT_EQ(post(path("markers", s, "accept"), c.body).body, "{\"status\":\"accepted\"}\n");
        EXPECT_EQ(queryInt("SELECT COUNT(*)" + where), 1);
    }
    // Four cases, each accepted twice, leave four markers.
    EXPECT_EQ(markers(), 4);
}

TEST_F(AISuggestionsTest, MarkerAcceptanceRefusalsWriteNothing) {
    int64_t m = addMedia("v.mp4");
    int64_t s = suggestMarker(m, 8.0);
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // The body is checked before the suggestion is looked up: the unknown id 999 gets 400 with an
    // empty body and 404 only with a valid one. An array or a label that is no string is answered
    // in the same way as broken JSON.
    const Case cases[] = {
        {path("markers", s, "accept"), "", 400, "invalid json"},
        {path("markers", s, "accept"), "[1]", 400, "invalid json"},
        {path("markers", s, "accept"), R"({"label":7})", 400, "invalid json"},
        {path("markers", 999, "accept"), "{}", 404, "not found"},
        {path("markers", 999, "accept"), "", 400, "invalid json"},
        {"/api/ai/suggestions/markers/abc/accept", "{}", 400, "invalid id"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", c.target, c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.reply + "\n") << c.target << " " << c.body;
    }
    EXPECT_EQ(markers(), 0);
    EXPECT_EQ(status("marker_suggestions", s), "pending");

    // A refused marker insert rolls the status back with it.
    exec("CREATE TRIGGER refuse_marker BEFORE INSERT ON markers BEGIN SELECT RAISE(ABORT, 'no markers'); END");
    // The request itself is valid here, so the 500 comes from the trigger alone.
    EXPECT_EQ(post(path("markers", s, "accept"), "{}").status, 500);
    EXPECT_EQ(status("marker_suggestions", s), "pending");
    EXPECT_EQ(markers(), 0);

    // Rejecting works while the trigger still blocks markers, since it makes none. It also needs
    // no body, unlike accepting.
    EXPECT_EQ(post(path("markers", s, "reject")).body, "{\"status\":\"rejected\"}\n");
    EXPECT_EQ(status("marker_suggestions", s), "rejected");
    EXPECT_EQ(post(path("markers", 999, "reject")).status, 404);
    EXPECT_EQ(post(path("markers", 999, "reject")).body, "not found\n");
    EXPECT_EQ(post("/api/ai/suggestions/markers/abc/reject").status, 400);
}

TEST(SceneLabel, RoundsToWholeSecondsWithTiesToEven) {
    struct Case {
        double seconds;
        const char* label;
    };
    // Rounding halves away from zero would turn 94.5 into 95 and 0.5 into 1, so these cases catch
    // a change of rounding mode. 59.99 becomes 60s, as the label does not switch to minutes.
    for (const Case& c :
         {Case{94.5, "Scene @ 94s"}, Case{95.5, "Scene @ 96s"}, Case{12.4, "Scene @ 12s"}, Case{0.5, "Scene @ 0s"},
          Case{1.5, "Scene @ 2s"}, Case{59.99, "Scene @ 60s"}, Case{0, "Scene @ 0s"}}) {
        EXPECT_EQ(DefaultSceneLabel(c.seconds), c.label) << c.seconds;
    }
}

}  // namespace
}  // namespace mavlet::api::test
