// The review of the face scan's person suggestions, the merge suggestions and
// the job list over a real socket and a real database.
#include <set>
#include <utility>

#include "api/routes_fixture.h"
#include "app/routes.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

// The one body expected for each server-side failure here; it must not reveal which query or write
// failed.
const std::string kInternal = "{\"error\":\"internal server error\"}\n";

// Adds row builders and readers to the route fixture. Builders write straight to the database, so
// a test can set up states such as a rejected suggestion without going through the routes it is
// checking.
class PersonSuggestions : public RoutesTest {
protected:
    // The defaults describe a live video with a file name but no title or thumbnail; tests name
    // just the fields they care about. An absent title and an empty one are different inputs.
    struct MediaRow {
        std::string name = "clip.mp4";
        std::optional<std::string> title;
        std::optional<std::string> thumb;
        bool trashed = false;
    };
    // The counter is raised first, so the first item gets CH000001 and m1.mp4, and no two items of
    // a test share either value. Values are bound as parameters, so names need no quoting. A
    // failed insert is reported as a test failure and gives id 0.
    int64_t addMedia(const MediaRow& m) {
        ++media_;
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, thumb_path, deleted_at) "
            "VALUES (?, ?, ?, 'video', ?, ?, ?)",
            strprintf("CH%06d", media_), m.name, m.title, strprintf("m%d.mp4", media_), m.thumb,
            m.trashed ? std::optional<std::string>("2024-06-01T00:00:00Z") : std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    // The creation time is fixed so that whole reply bodies can be compared. The same media and
    // person may be given more than once, which several tests use to get rows that differ only in
    // confidence or status.
    int64_t addSuggestion(int64_t media, int64_t person, double confidence, const std::string& status = "open") {
        auto r = db->Writer().Exec(
            "INSERT INTO tag_suggestions (media_id, person_id, confidence, status, created_at) "
            "VALUES (?, ?, ?, ?, '2024-01-02T03:04:05Z')",
            media, person, confidence, status);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    // Leaves auto_tagged at its column default, which links() shows as 0; that tells these links
    // from the ones the confirm routes make.
    void link(int64_t media, int64_t person, int confirmed = 0) {
        exec(strprintf("INSERT INTO media_persons (media_id, person_id, confirmed) VALUES (%lld, %lld, %d)",
                       static_cast<long long>(media), static_cast<long long>(person), confirmed));
    }
    // Gives an empty string when the query yields no value, so a vanished suggestion fails the
    // comparison instead of throwing.
    std::string status(int64_t suggestion) {
        return queryText("SELECT status FROM tag_suggestions WHERE id = " + std::to_string(suggestion)).value_or("");
    }
    // "media:person:confirmed:auto_tagged" of every link, in order.
    std::vector<std::string> links() {
        // A confirmed link of media 1 to person 2 reads "1:2:1:1". The fixed order lets tests
        // compare the complete table, so a stray or doubled link is noticed.
        return queryTexts(
            "SELECT media_id || ':' || person_id || ':' || confirmed || ':' || auto_tagged FROM media_persons "
            "ORDER BY media_id, person_id");
    }
    Response post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }
    // Keeps the order of the reply, which the listing tests depend on. A record without the key
    // makes at() throw, and so fails the test rather than being skipped.
    static std::vector<int64_t> ids(const json& list, const char* key = "id") {
        std::vector<int64_t> out;
        for (const auto& item : list) out.push_back(item.at(key).get<int64_t>());
        return out;
    }

private:
    // GoogleTest builds a new fixture object for each test, so numbering starts again at 1 every
    // time.
    int media_ = 0;
};

TEST_F(PersonSuggestions, ListingFiltersByStatusHighestConfidenceFirst) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t m = addMedia({.title = "Beach", .thumb = "1.jpg"});
    const int64_t low = addSuggestion(m, anna, 0.5);
    const int64_t high = addSuggestion(m, anna, 0.9);
    const int64_t confirmed = addSuggestion(m, anna, 0.7, "confirmed");
    const int64_t rejected = addSuggestion(m, anna, 0.8, "rejected");
    // A suggestion for a trashed item is still listed. Its confidence of 0.6 places it between
    // high (0.9) and low (0.5).
    const int64_t trashed = addSuggestion(addMedia({.trashed = true}), anna, 0.6);

    // A missing or empty status means open. Other values are matched exactly, so "OPEN" and the
    // unknown "pending" give an empty list and not an error.
    struct Case {
        std::string query;
        std::vector<int64_t> expected;
    } cases[] = {
        {"", {high, trashed, low}},
        {"?status=", {high, trashed, low}},
        {"?status=open", {high, trashed, low}},
        {"?status=confirmed", {confirmed}},
        {"?status=rejected", {rejected}},
        {"?status=pending", {}},
        {"?status=OPEN", {}},
    };
    for (const auto& c : cases) {
        Response r = get("/api/suggestions" + c.query);
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        EXPECT_EQ(ids(parse(r)), c.expected) << c.query;
        // Parsing alone would not tell an empty array from null, as both yield no ids, so the raw
        // body is compared.
        if (c.expected.empty()) {
            EXPECT_EQ(r.body, "[]\n") << c.query;
        }
    }
}

TEST_F(PersonSuggestions, ListedRowsOmitAnEmptyTitleAndAMissingThumbnail) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t full = addSuggestion(addMedia({.name = "orig.mp4", .title = "Beach", .thumb = "7.jpg"}), anna, 0.9);
    // An empty title falls back to the original name. The next row has neither, and then
    // media_title is left out altogether.
    const int64_t byName = addSuggestion(addMedia({.name = "orig.mp4", .title = ""}), anna, 0.8);
    const int64_t bare = addSuggestion(addMedia({.name = ""}), anna, 0.7);
    // A value that cannot be read leaves it and the fields after it empty.
    const int64_t unreadable = addSuggestion(addMedia({.title = "Lake"}), anna, 0.1);
    // SQLite treats NULL as smaller than any number, so in descending order this row comes last.
    // Its stored status is "open", yet the reply shows it empty because status is read after
    // confidence.
    exec("UPDATE tag_suggestions SET confidence = NULL WHERE id = " + std::to_string(unreadable));
    Response r = get("/api/suggestions");
    ASSERT_EQ(r.status, 200);
    // Spells out one record with its keys in the expected order; rest holds the optional fields at
    // the end. Dumping the number through json gives the reply's own format, such as 0.9, where
    // printf's %f would give 0.900000.
    auto row = [&](int64_t id, int64_t media, double conf, const std::string& rest) {
        return strprintf(R"({"id":%lld,"media_id":%lld,"person_id":%lld,"confidence":%s,"status":"open",)"
                         R"("created_at":"2024-01-02T03:04:05Z","person_name":"Anna"%s})",
                         static_cast<long long>(id), static_cast<long long>(media), static_cast<long long>(anna),
                         json(conf).dump().c_str(), rest.c_str());
    };
    // Media ids are written as 1 to 4 because the items were added in that order to a new
    // database.
    EXPECT_EQ(r.body, "[" + row(full, 1, 0.9, R"(,"media_title":"Beach","thumb_path":"7.jpg")") + "," +
                          row(byName, 2, 0.8, R"(,"media_title":"orig.mp4")") + "," + row(bare, 3, 0.7, "") + "," +
                          strprintf(R"({"id":%lld,"media_id":4,"person_id":%lld,"confidence":0.0,"status":"",)"
                                    R"("created_at":""})",
                                    static_cast<long long>(unreadable), static_cast<long long>(anna)) +
                          "]\n");
}

TEST_F(PersonSuggestions, StatsCountEachStatusAndWinOverTheIdRoutes) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t m = addMedia({});
    for (const char* s : {"open", "open", "confirmed", "rejected", "rejected", "rejected"})
        addSuggestion(m, anna, 0.5, s);
    Response stats = get("/api/suggestions/stats");
    ASSERT_EQ(stats.status, 200);
    // The newline is a separate ordinary literal, since inside the raw string it would remain a
    // backslash and an n.
    EXPECT_EQ(stats.body, R"({"confirmed":1,"open":2,"rejected":3})"
                          "\n");
    // The static segments never reach the {id} handlers, and "stats" is no id.
    EXPECT_EQ(post("/api/suggestions/bulk-confirm", R"({"ids":[1]})").body, R"({"confirmed":1})"
                                                                            "\n");
    // Here "stats" stands where an id belongs, so it must be refused as a malformed id and not
    // looked up.
    Response asID = post("/api/suggestions/stats/confirm");
    EXPECT_EQ(asID.status, 400);
    EXPECT_EQ(asID.body, "invalid id\n");
}

TEST_F(PersonSuggestions, ConfirmLinksOnceAndAcceptsAnyState) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t bert = addPerson("Bert");
    const int64_t m1 = addMedia({});
    const int64_t m2 = addMedia({});
    const int64_t fresh = addSuggestion(m1, anna, 0.9);
    const int64_t linked = addSuggestion(m2, bert, 0.9);
    const int64_t rejected = addSuggestion(m2, anna, 0.9, "rejected");
    link(m2, bert, 0);  // already linked, unconfirmed

    // The cases run in order on the same rows, so the second confirm of fresh meets a suggestion
    // that is already confirmed. A number with no row gives 404, text that is no number gives 400.
    struct Case {
        std::string id;
        int code;
        std::string body;
    } cases[] = {
        {std::to_string(fresh), 200, "{\"status\":\"confirmed\"}\n"},
        {std::to_string(linked), 200, "{\"status\":\"confirmed\"}\n"},
        {std::to_string(rejected), 200, "{\"status\":\"confirmed\"}\n"},
        {std::to_string(fresh), 200, "{\"status\":\"confirmed\"}\n"},  // twice: still one link
        {"999", 404, "not found\n"},
        {"abc", 400, "invalid id\n"},
    };
    for (const auto& c : cases) {
        Response r = post("/api/suggestions/" + c.id + "/confirm");
        EXPECT_EQ(r.status, c.code) << c.id;
        EXPECT_EQ(r.body, c.body) << c.id;
    }
    for (int64_t s : {fresh, linked, rejected}) EXPECT_EQ(status(s), "confirmed");
    // The existing link keeps its unconfirmed flag.
    const std::string a = std::to_string(anna), b = std::to_string(bert);
    // Links made by confirming carry confirmed 1 and auto_tagged 1. Bert's older link still ends
    // in 0:0, so confirming adds a link where none exists and does not overwrite one.
    EXPECT_EQ(links(), (std::vector<std::string>{"1:" + a + ":1:1", "2:" + a + ":1:1", "2:" + b + ":0:0"}));
}

TEST_F(PersonSuggestions, RejectKeepsTheLinkAndAnswersAlikeForAMissingId) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t m = addMedia({});
    const int64_t s = addSuggestion(m, anna, 0.9);
    // Confirming first creates the link whose survival is checked below; without it the link count
    // would prove nothing.
    ASSERT_EQ(post("/api/suggestions/" + std::to_string(s) + "/confirm").status, 200);

    struct Case {
        std::string id;
        int code;
        std::string body;
    } cases[] = {
        {std::to_string(s), 200, "{\"status\":\"rejected\"}\n"},
        {"999", 404, "not found\n"},
        {"1x", 400, "invalid id\n"},
    };
    for (const auto& c : cases) {
        Response r = post("/api/suggestions/" + c.id + "/reject");
        EXPECT_EQ(r.status, c.code) << c.id;
        EXPECT_EQ(r.body, c.body) << c.id;
    }
    // Rejecting changes the status and nothing else: the link from the earlier confirm stays, and
    // the suggestion row is kept, not deleted.
    EXPECT_EQ(status(s), "rejected");
    EXPECT_EQ(links().size(), 1u);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tag_suggestions"), 1);
}

TEST_F(PersonSuggestions, ReassignMovesTheSuggestionToTheGivenPerson) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t bert = addPerson("Bert");
    const int64_t m = addMedia({});
    // Starts out rejected so that the final "confirmed" shows reassigning works from a closed
    // state too.
    const int64_t s = addSuggestion(m, anna, 0.9, "rejected");
    const std::string target = "/api/suggestions/" + std::to_string(s) + "/reassign";
    const std::string bad = "invalid json or missing person_id\n";

    // A person_id of 0 is treated like a missing one and gives 400, while -1 passes as a number
    // and fails at the person lookup with 404. The row with suggestion 999 names an existing
    // person, so its "not found" can only be about the suggestion.
    struct Case {
        std::string target, body;
        int code;
        std::string reply;
    } cases[] = {
        {target, R"({"person_id":0})", 400, bad},
        {target, R"({})", 400, bad},
        {target, R"({"person_id":null})", 400, bad},
        {target, R"({"person_id":"2"})", 400, bad},
        {target, R"([2])", 400, bad},
        {target, "{bad", 400, bad},
        {"/api/suggestions/x/reassign", R"({"person_id":2})", 400, "invalid id\n"},
        {"/api/suggestions/999/reassign", strprintf(R"({"person_id":%lld})", static_cast<long long>(bert)), 404,
         "not found\n"},
        {target, R"({"person_id":999})", 404, "person not found\n"},
        {target, R"({"person_id":-1})", 404, "person not found\n"},
    };
    for (const auto& c : cases) {
        Response r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.code) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    }
    // Nothing was written by the refusals.
    EXPECT_EQ(status(s), "rejected");
    // The person is checked as well as the status, because a refusal for an unknown person must
    // not leave the suggestion pointing at that id.
    EXPECT_EQ(queryInt("SELECT person_id FROM tag_suggestions WHERE id = " + std::to_string(s)), anna);
    EXPECT_TRUE(links().empty());

    Response r = post(target, strprintf(R"({"person_id":%lld})", static_cast<long long>(bert)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"reassigned\"}\n");
    EXPECT_EQ(status(s), "confirmed");
    EXPECT_EQ(queryInt("SELECT person_id FROM tag_suggestions WHERE id = " + std::to_string(s)), bert);
    // The link goes to the new person alone; Anna, the person first suggested, gets none.
    EXPECT_EQ(links(), std::vector<std::string>{"1:" + std::to_string(bert) + ":1:1"});
}

// Bulk confirming skips what it cannot take instead of failing. Of the ids open, rejected, 999 and
// open again, one counts: the second is not open, the third has no row, and the repeat is no
// longer open by the time it is reached.
TEST_F(PersonSuggestions, BulkConfirmTakesOnlyOpenSuggestions) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t m = addMedia({});
    const int64_t open = addSuggestion(m, anna, 0.9);
    const int64_t rejected = addSuggestion(m, anna, 0.8, "rejected");

    // Missing ids and an empty list both confirm nothing and succeed. An ids value of the wrong
    // type, or a list holding a string, is refused as a whole.
    struct Case {
        std::string body;
        int code;
        std::string reply;
    } cases[] = {
        {strprintf(R"({"ids":[%lld,%lld,999,%lld]})", static_cast<long long>(open), static_cast<long long>(rejected),
                   static_cast<long long>(open)),
         200, "{\"confirmed\":1}\n"},
        {R"({})", 200, "{\"confirmed\":0}\n"},
        {R"({"ids":[]})", 200, "{\"confirmed\":0}\n"},
        {R"({"ids":["1"]})", 400, "invalid json\n"},
        {R"({"ids":1})", 400, "invalid json\n"},
        {"nope", 400, "invalid json\n"},
    };
    for (const auto& c : cases) {
        Response r = post("/api/suggestions/bulk-confirm", c.body);
        EXPECT_EQ(r.status, c.code) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(status(open), "confirmed");
    EXPECT_EQ(status(rejected), "rejected");
    EXPECT_EQ(links(), std::vector<std::string>{"1:" + std::to_string(anna) + ":1:1"});
}

// A write that fails after the link was added takes the link back with it.
TEST_F(PersonSuggestions, AFailingWriteAnswers500AndWritesNothing) {
    const int64_t anna = addPerson("Anna", true);
    const int64_t bert = addPerson("Bert");
    const int64_t m = addMedia({});
    const int64_t first = addSuggestion(m, anna, 0.9);
    const int64_t blocked = addSuggestion(m, bert, 0.8);
    // The trigger fires on updates that set the status column of the blocked row, and ABORT makes
    // that statement fail. Confirm, reassign, bulk confirm and reject all set it, so one trigger
    // covers the four routes.
    exec(
        strprintf("CREATE TRIGGER block_status BEFORE UPDATE OF status ON tag_suggestions WHEN OLD.id = %lld "
                  "BEGIN SELECT RAISE(ABORT, 'blocked'); END",
                  static_cast<long long>(blocked)));
    const std::string b = std::to_string(blocked);
    // In the bulk case the first id could be confirmed on its own, and the failure comes with the
    // second. That the first is still open afterwards shows the whole request is one transaction.
    struct Case {
        std::string target, body;
    } cases[] = {
        {"/api/suggestions/" + b + "/confirm", ""},
        {"/api/suggestions/" + b + "/reassign", strprintf(R"({"person_id":%lld})", static_cast<long long>(anna))},
        {"/api/suggestions/bulk-confirm", strprintf(R"({"ids":[%lld,%s]})", static_cast<long long>(first), b.c_str())},
        {"/api/suggestions/" + b + "/reject", ""},
    };
    // All cases share the same rows, so the full state is checked after each one; a leftover is
    // then blamed on the request that caused it.
    for (const auto& c : cases) {
        Response r = post(c.target, c.body);
        EXPECT_EQ(r.status, 500) << c.target;
        EXPECT_EQ(r.body, kInternal) << c.target;
        EXPECT_TRUE(links().empty()) << c.target;
        EXPECT_EQ(status(first), "open") << c.target;
        EXPECT_EQ(status(blocked), "open") << c.target;
        EXPECT_EQ(queryInt("SELECT person_id FROM tag_suggestions WHERE id = " + b), bert) << c.target;
    }
}

TEST_F(PersonSuggestions, QueryFailuresAnswer500) {
    // Each route below reads at least one of these tables, so its query fails inside SQLite while
    // the server itself keeps running.
    exec("DROP TABLE tag_suggestions; DROP TABLE job_queue; DROP TABLE media_persons;");
    for (const char* target :
         {"/api/suggestions", "/api/suggestions/stats", "/api/face-scan/merge-suggestions", "/api/jobs"}) {
        Response r = get(target);
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.body, kInternal) << target;
    }
}

TEST_F(PersonSuggestions, MergePairsBySharedMediaThenBySharedPortrait) {
    // Ids 1..3 share a media item; their names sort unlike their ids.
    const int64_t zed = addPerson("Zed", true);
    const int64_t amy = addPerson("Amy", true);
    const int64_t max = addPerson("Max", true);
    // Shares both the media item and, further down, the portrait of Pia and Pit, so either rule
    // would pair this person if the automatic flag were ignored.
    const int64_t named = addPerson("Named");  // not automatic: never paired
    const int64_t p1 = addPerson("Pia", true);
    const int64_t p2 = addPerson("Pit", true);
    const int64_t lone = addPerson("Lone", true);  // no portrait, no shared item
    const int64_t m = addMedia({});
    for (int64_t p : {zed, amy, max, named}) link(m, p);
    // A media item with a single person gives no pair.
    link(addMedia({}), lone);
    // Zed and Amy get one portrait, and Pia, Pit and Named another. Max and Lone keep none, and
    // two missing portraits must not count as a shared one.
    exec(
        strprintf("UPDATE persons SET profile_image_path = 'person_%lld.jpg' WHERE id IN (%lld, %lld, %lld);"
                  "UPDATE persons SET profile_image_path = '1.jpg' WHERE id IN (%lld, %lld, %lld);",
                  static_cast<long long>(zed), static_cast<long long>(zed), static_cast<long long>(amy),
                  static_cast<long long>(named), static_cast<long long>(p1), static_cast<long long>(p2),
                  static_cast<long long>(named)));

    json list = getJSON("/api/face-scan/merge-suggestions");
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const auto& s : list)
        pairs.emplace_back(s.at("person_a_id").get<int64_t>(), s.at("person_b_id").get<int64_t>());
    // Shared item by names (Amy/Max, Zed/Amy, Zed/Max), then the shared portrait;
    // Zed/Amy share both and are listed once.
    EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{amy, max}, {zed, amy}, {zed, max}, {p1, p2}}));

    // Keys in record order; a missing portrait is null.
    Response r = get("/api/face-scan/merge-suggestions");
    // Cuts the body after the first closing brace, which ends the first record because records
    // hold no nested objects. The opening bracket of the list stays in the compared text.
    EXPECT_EQ(r.body.substr(0, r.body.find('}') + 1),
              strprintf(R"([{"person_a_id":%lld,"person_a_name":"Amy","person_a_img":"person_%lld.jpg",)"
                        R"("person_b_id":%lld,"person_b_name":"Max","person_b_img":null})",
                        static_cast<long long>(amy), static_cast<long long>(zed), static_cast<long long>(max)));
}

// 21 persons form 21 * 20 / 2 = 210 pairs, just over the limit. Both groups go over it, so a total
// of 400 shows that the limit applies to each rule and not to the joined list.
TEST_F(PersonSuggestions, EachMergeRuleListsAtMost200Pairs) {
    // 21 persons on one item and 21 others on one portrait: 210 pairs each.
    const int64_t m = addMedia({});
    std::string script;
    for (int i = 0; i < 21; ++i) {
        // last_insert_rowid() is the person inserted just before it, so the two statements must
        // stay next to each other and run on one connection.
        script += strprintf(
            "INSERT INTO persons (name, auto_detected) VALUES ('S%02d', 1);"
            "INSERT INTO media_persons (media_id, person_id) VALUES (%lld, last_insert_rowid());",
            i, static_cast<long long>(m));
        // These persons have the portrait but no media link, so no pair can come from both rules
        // and nothing is lost to the removal of duplicates.
        script +=
            strprintf("INSERT INTO persons (name, auto_detected, profile_image_path) VALUES ('P%02d', 1, 'x.jpg');", i);
    }
    exec(script);
    json list = getJSON("/api/face-scan/merge-suggestions");
    ASSERT_EQ(list.size(), 400u);
    std::set<std::pair<int64_t, int64_t>> seen;
    // The lower id comes first in each pair, and the set catches a repeat; together they also rule
    // out the same pair listed in both directions.
    for (const auto& s : list) {
        const auto a = s.at("person_a_id").get<int64_t>(), b = s.at("person_b_id").get<int64_t>();
        EXPECT_LT(a, b);
        EXPECT_TRUE(seen.emplace(a, b).second) << a << "," << b;
    }
    EXPECT_EQ(list.at(0).at("person_a_name"), "S00");
    // Positions 0 to 199 belong to the shared item (names in S) and those from 200 on to the
    // shared portrait (names in P), so the two capped lists follow each other unmixed.
    EXPECT_EQ(list.at(199).at("person_a_name").get<std::string>().front(), 'S');
    EXPECT_EQ(list.at(200).at("person_a_name").get<std::string>().front(), 'P');
}

TEST_F(PersonSuggestions, JobsListTheTwentyNewestRows) {
    std::string script;
    // Odd rows are done and have a finish time, even rows are active with NULL there, so the two
    // newest rows, 25 and 24, cover both forms. The row number is also the second of creation, so
    // id and time give the same order.
    for (int i = 1; i <= 25; ++i) {
        script += strprintf(
            "INSERT INTO job_queue (job_type, status, progress_current, progress_total, created_at, finished_at) "
            "VALUES ('face_scan', '%s', %d, 30, '2024-01-01T00:00:%02dZ', %s);",
            i % 2 ? "done" : "active", i, i, i % 2 ? strprintf("'2024-01-02T00:00:%02dZ'", i).c_str() : "NULL");
    }
    exec(script);
    Response r = get("/api/jobs");
    ASSERT_EQ(r.status, 200);
    json list = parse(r);
    std::vector<int64_t> expected;
    // From 25 down to 6 makes twenty ids; the five oldest rows drop out.
    for (int64_t i = 25; i >= 6; --i) expected.push_back(i);
    EXPECT_EQ(ids(list), expected);
    // The cut falls just after the brace that closes record 24, so the two newest records are
    // compared exactly, with key order and the null finish time included.
    EXPECT_EQ(r.body.substr(0, r.body.find("},{\"id\":23") + 1),
              R"([{"id":25,"job_type":"face_scan","status":"done","progress_current":25,"progress_total":30,)"
              R"("created_at":"2024-01-01T00:00:25Z","finished_at":"2024-01-02T00:00:25Z"},)"
              R"({"id":24,"job_type":"face_scan","status":"active","progress_current":24,"progress_total":30,)"
              R"("created_at":"2024-01-01T00:00:24Z","finished_at":null})");
    // With no rows left the answer is an empty array, not null.
    exec("DELETE FROM job_queue");
    EXPECT_EQ(get("/api/jobs").body, "[]\n");
}

}  // namespace
}  // namespace mavlet::api::test
