// Ratings, favourite and organised flags (journalled, transactional), the
// thumbs-up counter with its history, quick-tag slots and colour labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/browse_fixture.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

// Calls the rating, flag, vote, quick-tag and colour-label endpoints and compares each reply with
// what the database then holds. The set-up adds one media item and builds its path, and the tests
// send their requests below that path or to ids that don't exist. Changes are followed into
// action_log, which keeps old and new values, and activity_log, which keeps a detail text. Two
// tests install triggers that make a journal insert fail, to show that the change itself is undone
// too. Steps within a test build on each other, so their order matters.
std::string sid(int64_t id) { return std::to_string(id); }

class OrganizeRoutesTest : public BrowseTest {
protected:
    // The base set-up has to run first, since addMedia works on the fixture it prepares. The path
    // is built last because it contains the new id.
    void SetUp() override {
        BrowseTest::SetUp();
        media = addMedia("Item");
        base = "/api/media/" + sid(media);
    }
    // The argument follows FROM directly, so it starts with the table name and may carry its own
    // WHERE clause.
    int64_t count(const std::string& where) { return queryInt("SELECT COUNT(*) FROM " + where); }
    int64_t column(const std::string& col) {
        return queryInt("SELECT " + col + " FROM media WHERE id = " + sid(media));
    }
    // Returns the counter from the reply. A reply without the key gives -1, which no test expects,
    // so a missing key can't pass for a count of 0.
    int64_t thumbs(const std::string& method, const std::string& path) {
        Response r = call(method, path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return parse(r).value("thumbs_up", int64_t(-1));
    }

    int64_t media = 0;
    std::string base;
};

TEST_F(OrganizeRoutesTest, RatingRangeAndJournal) {
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // The cases run in this order on the same item, and the journal check below depends on it. A
    // fraction is refused as invalid JSON, while whole numbers outside the range get the range
    // message.
    const Case cases[] = {
        {R"({"rating":-1})", 400, "rating must be 0-5\n"},
        {R"({"rating":6})", 400, "rating must be 0-5\n"},
        {R"({"rating":2.5})", 400, "invalid json\n"},
        {"", 400, "invalid json\n"},
        {R"({"rating":4})", 200, "{\"status\":\"updated\"}\n"},
        {R"({"rating":0})", 200, "{\"status\":\"updated\"}\n"},
        {R"({"rating":3})", 200, "{\"status\":\"updated\"}\n"},
        {"{}", 200, "{\"status\":\"updated\"}\n"},  // absent counts as 0
    };
    for (const auto& c : cases) {
        Response r = call("PUT", base + "/rating", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(column("rating"), 0);
    // In SQLite, joining text with NULL gives NULL, so these pairs also show that both old and new
    // value were written.
    auto journal = queryTexts(
        "SELECT old_value || '>' || new_value FROM action_log WHERE action = 'rating'"
        " AND object_type = 'media' AND object_id = " +
        sid(media) + " ORDER BY id");
    // The accepted ratings 4, 0, 3 and absent, starting from 0, give these four steps. The refused
    // bodies leave no entry.
    EXPECT_EQ(journal, (std::vector<std::string>{"0>4", "4>0", "0>3", "3>0"}));
    EXPECT_EQ(count("activity_log WHERE action = 'rating' AND object_id = " + sid(media)), 4);
    // The newest entry belongs to the empty body and holds the new rating, 0, as text.
    EXPECT_EQ(queryText("SELECT details FROM activity_log WHERE action = 'rating' ORDER BY id DESC LIMIT 1"), "0");
    // A NULL time is turned into an empty string, so both NULL and empty fail here.
    EXPECT_FALSE(queryText("SELECT updated_at FROM media WHERE id = " + sid(media)).value_or("").empty());

    // An item that does not exist: refused, nothing to undo.
    Response missing = call("PUT", "/api/media/999/rating", R"({"rating":2})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "media not found\n");
    EXPECT_EQ(count("action_log WHERE object_id = 999"), 0);
    EXPECT_EQ(count("activity_log WHERE object_id = 999"), 0);
    EXPECT_EQ(call("PUT", "/api/media/abc/rating", R"({"rating":2})").body, "invalid id\n");
}

TEST_F(OrganizeRoutesTest, RatingRollsBackWhenAJournalWriteFails) {
    // RAISE(ABORT) takes back only the failing insert. Whatever the request wrote before it
    // disappears only if the whole transaction is rolled back.
    exec("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Response r = call("PUT", base + "/rating", R"({"rating":5})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
    // Neither the new rating nor its action_log entry may survive the failed activity_log insert.
    EXPECT_EQ(column("rating"), 0);
    EXPECT_EQ(count("action_log"), 0);
}

TEST_F(OrganizeRoutesTest, FlagsToggleAndJournal) {
    for (std::string flag : {"favorite", "organized"}) {
        SCOPED_TRACE(flag);
        // Starting from NULL shows that a missing value counts as 0: the first toggle must give
        // true and be journalled as 0>1.
        exec("UPDATE media SET " + flag + " = NULL WHERE id = " + sid(media));
        EXPECT_EQ(parse(call("POST", base + "/" + flag)), json({{flag, true}}));
        EXPECT_EQ(parse(call("POST", base + "/" + flag)), json({{flag, false}}));
        // Both flags are journalled for the same item, so the action name is needed to keep their
        // entries apart.
        auto journal = queryTexts("SELECT old_value || '>' || new_value FROM action_log WHERE action = '" + flag +
                                  "' AND object_id = " + sid(media) + " ORDER BY id");
        EXPECT_EQ(journal, (std::vector<std::string>{"0>1", "1>0"}));
        // An odd stored value counts as unset, so the toggle lands on 1.
        exec("UPDATE media SET " + flag + " = 2 WHERE id = " + sid(media));
        EXPECT_EQ(parse(call("POST", base + "/" + flag)), json({{flag, true}}));

        Response missing = call("POST", "/api/media/999/" + flag);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "media not found\n");
        EXPECT_EQ(count("action_log WHERE object_id = 999"), 0);
    }
}

TEST_F(OrganizeRoutesTest, ToggleRollsBackWhenTheJournalWriteFails) {
    // The other journal table is blocked here. The flag must return to 0 along with the refused
    // entry.
    exec("CREATE TRIGGER refuse_journal BEFORE INSERT ON action_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(call("POST", base + "/favorite").status, 500);
    EXPECT_EQ(column("favorite"), 0);
}

TEST_F(OrganizeRoutesTest, ThumbsCounterAndHistory) {
    // The counter stays at 0, yet the history gets a full -1. The two may therefore differ from
    // here on.
    EXPECT_EQ(thumbs("POST", base + "/thumbs-down"), 0);  // never below 0, still recorded
    EXPECT_EQ(count("thumbs_up_history WHERE delta = -1"), 1);
    // There is only one history row at this point, so no condition is needed.
    int64_t down = queryInt("SELECT id FROM thumbs_up_history");
    // Deleting an entry subtracts its delta from the counter: 0 - (-1) = 1, although the vote had
    // not lowered it.
    EXPECT_EQ(thumbs("DELETE", base + "/thumbs-history/" + sid(down)), 1);  // the vote is taken back
    EXPECT_EQ(count("thumbs_up_history"), 0);

    // NULL counts as 0, so the next vote gives 1.
    exec("UPDATE media SET thumbs_up = NULL WHERE id = " + sid(media));
    EXPECT_EQ(thumbs("POST", base + "/thumbs-up"), 1);
    EXPECT_EQ(thumbs("POST", base + "/thumbs-up"), 2);
    EXPECT_EQ(thumbs("POST", base + "/thumbs-down"), 1);
    // Gives each entry its own day, because votes cast within the same second could not be ordered
    // by time. Id 3 becomes 2024-01-03T00:00:00Z; the pattern yields valid dates only while the
    // ids have one digit.
    exec("UPDATE thumbs_up_history SET created_at = '2024-01-0' || id || 'T00:00:00Z'");
    json history = getJSON(base + "/thumbs-history");
    ASSERT_EQ(history.size(), 3u);
    std::vector<int64_t> deltas;
    for (const auto& e : history) deltas.push_back(e["delta"].get<int64_t>());
    EXPECT_EQ(deltas, (std::vector<int64_t>{-1, 1, 1}));  // newest first
    // Each entry carries three keys, so a key added to the reply would be noticed.
    EXPECT_EQ(history[0].size(), 3u);

    // The entry is found by its own id, whatever media id the path names.
    int64_t up = history[1]["id"].get<int64_t>();
    int64_t other = addMedia("Other");
    // The reply alone doesn't tell which item was changed, since the counter of the other one is 0
    // anyway. The column check below does: it falls from 1 to 0 on the item that owns the entry.
    EXPECT_EQ(thumbs("DELETE", "/api/media/" + sid(other) + "/thumbs-history/" + sid(up)), 0);
    EXPECT_EQ(column("thumbs_up"), 0);
    // A second delete of the same entry finds nothing and moves nothing.
    Response gone = call("DELETE", base + "/thumbs-history/" + sid(up));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "entry not found\n");
    EXPECT_EQ(column("thumbs_up"), 0);

    // The media id of the path is not consulted either.
    int64_t entry = history[0]["id"].get<int64_t>();
    EXPECT_EQ(call("PUT", "/api/media/0/thumbs-history/" + sid(entry), R"({"created_at":"2024-02-29T08:15:00Z"})").body,
              "{\"status\":\"updated\"}\n");
    EXPECT_EQ(queryText("SELECT created_at FROM thumbs_up_history WHERE id = " + sid(entry)), "2024-02-29T08:15:00Z");
    EXPECT_EQ(call("PUT", base + "/thumbs-history/" + sid(entry), "{}").status, 200);  // absent: unchanged
    EXPECT_EQ(queryText("SELECT created_at FROM thumbs_up_history WHERE id = " + sid(entry)), "2024-02-29T08:15:00Z");
    EXPECT_EQ(call("PUT", base + "/thumbs-history/" + sid(entry), "[").body, "invalid body\n");
    EXPECT_EQ(call("PUT", base + "/thumbs-history/x", "{}").body, "invalid entry id\n");
    EXPECT_EQ(call("DELETE", base + "/thumbs-history/x").body, "invalid entry id\n");
    // Reading the history of an unknown item gives an empty list, whereas voting for one is a 404.
    EXPECT_EQ(getJSON("/api/media/999/thumbs-history"), json::array());

    // Votes for an item that does not exist are refused and not recorded.
    for (const char* vote : {"thumbs-up", "thumbs-down"}) {
        Response r = call("POST", std::string("/api/media/999/") + vote);
        EXPECT_EQ(r.status, 404) << vote;
        EXPECT_EQ(r.body, "media not found\n") << vote;
    }
    EXPECT_EQ(count("thumbs_up_history WHERE media_id = 999"), 0);
}

// A history entry keeps a time in the stored form, so the history sorts by
// time; any other text is refused and the entry keeps its time.
TEST_F(OrganizeRoutesTest, AHistoryEntryTakesOnlyAStoredTime) {
    ASSERT_EQ(thumbs("POST", base + "/thumbs-up"), 1);
    const std::string entry = sid(queryInt("SELECT id FROM thumbs_up_history"));
    const std::string path = base + "/thumbs-history/" + entry;
    // Queries the table on each call, so every case below sees the time as it is after its own
    // request.
    auto stored = [&] { return queryText("SELECT created_at FROM thumbs_up_history WHERE id = " + entry); };
    exec("UPDATE thumbs_up_history SET created_at = '2024-01-01T00:00:00Z'");
    // The two accepted texts come first. The refused ones include 29 February in 2023, which is no
    // leap year, an hour of 25, an offset in place of Z and a fraction of a second. An empty text
    // is refused too, unlike an absent key, which leaves the time alone.
    const std::pair<const char*, bool> cases[] = {
        {"2023-12-24T18:30:00Z", true},
        {"2024-02-29T00:00:00Z", true},
        {"yesterday", false},
        {"", false},
        {"2024-05-14", false},
        {"2024-05-14 10:00:00", false},
        {"2024-05-14T10:00:00+02:00", false},
        {"2024-05-14T10:00:00.5Z", false},
        {"2023-02-29T10:00:00Z", false},
        {"2024-05-14T25:00:00Z", false},
    };
    std::string expected = "2024-01-01T00:00:00Z";
    for (const auto& [text, accepted] : cases) {
        Response r = call("PUT", path, json{{"created_at", text}}.dump());
        EXPECT_EQ(r.status, accepted ? 200 : 400) << text;
        EXPECT_EQ(r.body, accepted ? "{\"status\":\"updated\"}\n" : "invalid created_at\n") << text;
        // Moves on only with an accepted text, so the eight refused cases are all measured against
        // 2024-02-29T00:00:00Z.
        if (accepted) expected = text;
        EXPECT_EQ(stored(), expected) << text;
    }
}

TEST_F(OrganizeRoutesTest, QuickTagSlots) {
    int64_t a = addTag("Alpha", "#aaa"), b = addTag("Beta");
    // Both neighbours of the range are tried, 0 and 11; the two ends of what is accepted are not
    // among them.
    for (std::string slot : {"0", "11", "x", "-1"}) {
        Response r = call("PUT", "/api/quick-tags/" + slot, R"({"tag_id":1})");
        EXPECT_EQ(r.status, 400) << slot;
        EXPECT_EQ(r.body, "slot must be 1-10\n") << slot;
    }
    // 10 is the upper end of the range and is accepted. Slot 10 is also filled before slot 2, so
    // the list below can't pass by creation order.
    EXPECT_EQ(call("PUT", "/api/quick-tags/10", R"({"tag_id":)" + sid(a) + "}").body, "{\"status\":\"set\"}\n");
    EXPECT_EQ(call("PUT", "/api/quick-tags/2", R"({"tag_id":)" + sid(a) + "}").status, 200);
    EXPECT_EQ(call("PUT", "/api/quick-tags/2", R"({"tag_id":)" + sid(b) + "}").status, 200);  // replaces
    json list = getJSON("/api/quick-tags");
    // Slot 2 comes before slot 10, which is the numeric order; sorted as text, 10 would come
    // first. The casts make the ids match %lld whatever type int64_t stands for.
    EXPECT_EQ(list, json::parse(strprintf(R"([{"slot_number":2,"tag_id":%lld,"tag_name":"Beta","color":"#112233"},)"
                                          R"({"slot_number":10,"tag_id":%lld,"tag_name":"Alpha","color":"#aaa"}])",
                                          (long long)b, (long long)a)));

    // A tag that does not exist leaves the slot as it was and says so.
    Response missing = call("PUT", "/api/quick-tags/2", R"({"tag_id":999})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(queryInt("SELECT tag_id FROM quick_tags WHERE slot_number = 2"), b);

    // Tag id 0 empties slot 2. The null on the next line does the same for slot 3, which holds
    // nothing and still answers 200.
    EXPECT_EQ(call("PUT", "/api/quick-tags/2", R"({"tag_id":0})").status, 200);
    EXPECT_EQ(call("PUT", "/api/quick-tags/3", R"({"tag_id":null})").status, 200);
    EXPECT_EQ(getJSON("/api/quick-tags").size(), 1u);
    // Slot 10 is the last one filled and points to this tag. Once the tag is gone, the slot is no
    // longer listed.
    exec("DELETE FROM tags WHERE id = " + sid(a));
    EXPECT_EQ(getJSON("/api/quick-tags"), json::array());
    EXPECT_EQ(call("PUT", "/api/quick-tags/1", "x").body, "invalid json\n");
}

TEST_F(OrganizeRoutesTest, ColorLabels) {
    // Returns an optional, which keeps a label stored as NULL apart from an empty text.
    auto label = [&] { return queryText("SELECT color_label FROM media WHERE id = " + sid(media)); };
    EXPECT_EQ(call("PUT", base + "/color-label", R"({"color_label":"green"})").body, "{\"status\":\"updated\"}\n");
    EXPECT_EQ(label(), "green");
    EXPECT_EQ(queryText("SELECT details FROM activity_log WHERE action = 'color_label'"), "green");

    // The names are matched exactly: a capital letter or a leading space is enough to be refused.
    for (std::string bad : {R"({"color_label":"orange"})", R"({"color_label":"Red"})", R"({"color_label":" red"})"}) {
        Response r = call("PUT", base + "/color-label", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "invalid color label\n") << bad;
    }
    EXPECT_EQ(label(), "green");
    EXPECT_EQ(call("PUT", base + "/color-label", R"({"color_label":5})").body, "invalid json\n");

    for (std::string clear : {R"({"color_label":null})", R"({"color_label":""})", "{}"}) {
        // The label is set again for each body, so each has something to clear. Without this the
        // second and third would pass even if they did nothing.
        exec("UPDATE media SET color_label = 'blue' WHERE id = " + sid(media));
        EXPECT_EQ(call("PUT", base + "/color-label", clear).status, 200) << clear;
        EXPECT_FALSE(label().has_value()) << clear;
    }
    // One entry for each of the three clearing bodies, with an empty detail text although the
    // column itself is NULL.
    EXPECT_EQ(count("activity_log WHERE action = 'color_label' AND details = ''"), 3);
    // Together with green from the start of the test, these are the accepted names.
    for (std::string ok : {"red", "yellow", "blue", "purple"}) {
        EXPECT_EQ(call("PUT", base + "/color-label", R"({"color_label":")" + ok + "\"}").status, 200) << ok;
        EXPECT_EQ(label(), ok);
    }
}

}  // namespace
}  // namespace mavlet::api::test
