// Smart collections: their rules over the media row and their routes, over a
// real socket.
#include <gtest/gtest.h>

#include "api/collections_fixture.h"
#include "db/writer.h"

namespace mavlet::api::test {
namespace {

using Titles = std::vector<std::string>;

// Every test shares a small library of three visible items and one in the trash, whose values are
// chosen so that a rule separates them. A rule list travels as JSON text through create(), which
// saves it as a collection, and listed() reads that collection's media back as titles. The
// expected lists are in listing order, so a wrong order fails as well as a wrong selection.
// Changing a value in SetUp() shifts the expectations of many table rows at once.
class SmartCollectionsTest : public CollectionsTest {
protected:
    void SetUp() override {
        CollectionsTest::SetUp();
        // Listed newest date first: Charlie, Alpha, Bravo.
        int64_t alpha = addMedia(MediaRow{.title = "Alpha",
                                          .dateCreated = "2023-05-14T10:20:30Z",
                                          .rating = 5,
                                          .favorite = 1,
                                          .organized = 1,
                                          .playCount = 3,
                                          .fileSize = 5000,
                                          .duration = 100.0,
                                          .colorLabel = "red",
                                          .notes = "Beach holiday",
                                          .language = "de"});
        // Bravo has an empty language text while Charlie's is left unset, and is_empty has to find
        // both. Its age of 30 days puts it alone beyond the 20-day rule.
        int64_t bravo = addMedia(MediaRow{.title = "Bravo",
                                          .type = "photo",
                                          .dateCreated = "2023-05-13T08:00:00Z",
                                          .createdAt = daysAgo(30),
                                          .rating = 3,
                                          .language = ""});
        // At 10 days old, Charlie falls between the 7-day and the 15.5-day limits used in the
        // table.
        int64_t charlie = addMedia(MediaRow{.title = "Charlie",
                                            .dateCreated = "2024-02-29T12:00:00Z",
                                            .createdAt = daysAgo(10),
                                            .rating = 4,
                                            .duration = 20.0,
                                            .notes = "mountain"});
        // Would match rating 5 and favorite 1, so it would turn up in those rows if the trash were
        // not left out.
        addMedia(MediaRow{.title = "Trashed", .rating = 5, .favorite = 1, .trashed = true});
        // The links below give Alpha two tags, Bravo one and Charlie none; for persons it is Alpha
        // one, Charlie two and Bravo none.
        int64_t t1 = addTag("one"), t2 = addTag("two");
        link("media_tags", "tag_id", alpha, t1);
        link("media_tags", "tag_id", alpha, t2);
        link("media_tags", "tag_id", bravo, t1);
        int64_t p1 = addPerson("Ann"), p2 = addPerson("Ben");
        link("media_persons", "person_id", alpha, p1);
        link("media_persons", "person_id", charlie, p1);
        link("media_persons", "person_id", charlie, p2);
    }

    // Lets SQLite work out the time from its own clock, so the ages hold on whatever day the tests
    // run. The number must not be negative: -5 would give the modifier '--5 days', which SQLite
    // cannot read, and the result would be NULL.
    std::string daysAgo(int days) {
        return *queryText("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-" + std::to_string(days) + " days')");
    }

    // The rules are sent as a text that contains JSON, not as nested JSON, so the outer dump()
    // escapes them. The checks here are not fatal because the function returns a value; a reply
    // without an id gives 0.
    int64_t create(const std::string& ruleJSON, const std::string& name = "c") {
        Response r = call("POST", "/api/collections", json{{"name", name}, {"rule_json", ruleJSON}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        json j = parse(r);
        EXPECT_EQ(j["status"], "created");
        return j.value("id", int64_t(0));
    }

    // Saves a new collection on every call, and these pile up within a test.
    Titles listed(const std::string& ruleJSON) {
        int64_t id = create(ruleJSON);
        return titles(getJSON("/api/collections/" + std::to_string(id) + "/media"));
    }

    // json::array keeps the single rule inside a list, which is the shape the rules need. The
    // value is a text here even for numbers.
    static std::string rule(const std::string& field, const std::string& op, const std::string& value) {
        return json::array({json{{"field", field}, {"operator", op}, {"value", value}}}).dump();
    }
};

// Also the expected result wherever a rule is dropped, since a rule that sets no condition hides
// nothing.
const Titles kAll = {"Charlie", "Alpha", "Bravo"};

TEST_F(SmartCollectionsTest, EachFieldAndOperator) {
    struct Case {
        std::string field, op, value;
        Titles expected;
    };
    // Ratings are Charlie 4, Alpha 5 and Bravo 3, so greater_than 3 leaves the first two. An
    // unknown operator drops a rule on a column such as rating, but compares with = on the counts.
    // Unknown fields are dropped too, and field names respect case, while contains does not. An
    // end date covers all of the period it names: 2023-05 takes in the whole month, whereas a full
    // timestamp is exact, so one ending at 10:20:29 leaves out Alpha, dated 10:20:30.
    const Case cases[] = {
        {"rating", "greater_than", "3", {"Charlie", "Alpha"}},
        {"rating", "equals", "3", {"Bravo"}},
        {"rating", "not_equals", "3", {"Charlie", "Alpha"}},
        {"rating", "less_than", "4", {"Bravo"}},
        {"rating", "=", "3", {"Bravo"}},  // the symbols work as the words do
        {"rating", "!=", "3", {"Charlie", "Alpha"}},
        {"rating", "<", "4", {"Bravo"}},
        {"rating", ">", "4", {"Alpha"}},
        {"rating", ">=", "4", {"Charlie", "Alpha"}},
        {"rating", "<=", "3", {"Bravo"}},
        {"media_type", "=", "photo", {"Bravo"}},
        {"rating", "bogus", "3", kAll},
        {"media_type", "equals", "photo", {"Bravo"}},
        {"favorite", "equals", "1", {"Alpha"}},
        {"organized", "equals", "0", {"Charlie", "Bravo"}},
        {"color_label", "equals", "red", {"Alpha"}},
        {"color_label", "is_empty", "", {"Charlie", "Bravo"}},
        {"color_label", "is_not_empty", "", {"Alpha"}},
        {"play_count", "greater_than", "0", {"Alpha"}},
        {"duration_seconds", "greater_than", "50", {"Alpha"}},
        {"file_size", "greater_than", "2000", {"Alpha"}},
        {"date_created", "contains", "2024", {"Charlie"}},
        {"display_title", "contains", "ALP", {"Alpha"}},
        {"notes", "contains", "beach", {"Alpha"}},
        {"notes", "is_empty", "", {"Bravo"}},
        {"notes", "is_not_empty", "", {"Charlie", "Alpha"}},
        {"original_name", "contains", "Bravo", {"Bravo"}},
        {"language", "equals", "de", {"Alpha"}},
        {"language", "is_empty", "", {"Charlie", "Bravo"}},
        {"has_tags", "equals", "true", {"Alpha", "Bravo"}},
        {"has_tags", "", "1", {"Alpha", "Bravo"}},
        {"has_tags", "equals", "TRUE", {"Alpha", "Bravo"}},  // any case
        {"has_persons", "equals", "True", {"Charlie", "Alpha"}},
        {"has_tags", "equals", "false", {"Charlie"}},
        {"has_persons", "equals", "true", {"Charlie", "Alpha"}},
        {"has_persons", "equals", "no", {"Bravo"}},
        {"tag_count", ">=", "2", {"Alpha"}},
        {"tag_count", "is_empty", "", {"Charlie"}},  // no tags, whatever the value
        {"tag_count", "is_empty", "2", {"Charlie"}},
        {"tag_count", "is_not_empty", "", {"Alpha", "Bravo"}},
        {"person_count", "is_empty", "", {"Bravo"}},
        {"tag_count", "bogus", "2", {"Alpha"}},  // unlisted operators compare with =
        {"tag_count", "greater_than", "0", {"Alpha", "Bravo"}},
        {"tag_count", "<", "1", {"Charlie"}},
        {"tag_count", "!=", "1", {"Charlie", "Alpha"}},
        {"tag_count", "<=", "1", {"Charlie", "Bravo"}},
        {"tag_count", "not_equals", "2", {"Charlie", "Bravo"}},
        {"person_count", "equals", "2", {"Charlie"}},
        {"person_count", "less_than", "1", {"Bravo"}},
        {"added_days", "less_than", "7", {"Alpha"}},
        {"added_days", "greater_than", "20", {"Bravo"}},
        {"added_days", "<", "15.5", {"Charlie", "Alpha"}},
        {"added_days", "less_than", "seven", kAll},  // not a number: no condition
        {"date_range_start", "", "2023-05-14", {"Charlie", "Alpha"}},
        {"date_range_end", "", "2023-05-14", {"Alpha", "Bravo"}},  // the whole end day
        {"date_range_end", "", "2023-05-13", {"Bravo"}},
        {"date_range_end", "", "2023-05", {"Alpha", "Bravo"}},
        {"date_range_end", "", "2023-05-14T10:20:29Z", {"Bravo"}},
        {"date_range_end", "", "2023-05-14T10:20:30Z", {"Alpha", "Bravo"}},
        {"path", "equals", "/media/x", kAll},
        {"Rating", "equals", "3", kAll},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed(rule(c.field, c.op, c.value)), c.expected) << c.field << " " << c.op << " " << c.value;
    }
}

// All rules must hold at once. Rating above 3 leaves Charlie and Alpha, the next two rules keep
// both, and Charlie drops out for having no tags. If one match were enough, Bravo would be listed
// too.
TEST_F(SmartCollectionsTest, RulesHoldTogether) {
    const std::string rules = R"([{"field":"rating","operator":"greater_than","value":"3"},
                                  {"field":"media_type","operator":"equals","value":"video"},
                                  {"field":"has_persons","operator":"equals","value":"true"},
                                  {"field":"tag_count","operator":">","value":"0"}])";
    EXPECT_EQ(listed(rules), (Titles{"Alpha"}));
}

TEST_F(SmartCollectionsTest, NumbersReadAsTheirText) {
    struct Case {
        json value;
        std::string field, op;
        Titles expected;
    };
    // The value is a JSON number in each row, including fractions, and has to select the same
    // items as its text form. The 0 shows that it is read as a value and not taken for a missing
    // one.
    const Case cases[] = {
        {3, "rating", "greater_than", {"Charlie", "Alpha"}}, {3, "rating", "=", {"Bravo"}},
        {50.5, "duration_seconds", ">", {"Alpha"}},          {2, "tag_count", ">=", {"Alpha"}},
        {15.5, "added_days", "<", {"Charlie", "Alpha"}},     {1, "has_tags", "equals", {"Alpha", "Bravo"}},
        {0, "favorite", "equals", {"Charlie", "Bravo"}},
    };
    for (const auto& c : cases) {
        // Built by hand because rule() only takes a text as its value.
        const json rules = json::array({json{{"field", c.field}, {"operator", c.op}, {"value", c.value}}});
        EXPECT_EQ(listed(rules.dump()), c.expected) << rules.dump();
    }
}

// An empty text is no valid JSON, yet it counts as having no rules, unlike the unreadable texts
// further down, which are refused.
TEST_F(SmartCollectionsTest, EmptyRulesListEverything) {
    for (const char* text : {"", "[]", "null"}) EXPECT_EQ(listed(text), kAll) << text;
}

// Pairs of a stored text and the reason expected for it, used both for the reply on saving and for
// the log line on listing. Rules are numbered from 1. In the fourth entry the first rule is fine,
// which shows that one bad rule spoils the whole list; its value true fails because it is a JSON
// boolean and not the text "true".
const std::pair<const char*, const char*> kUnreadable[] = {
    {"not json", "invalid rule_json: not JSON"},
    {R"({"field":"rating"})", "invalid rule_json: not a list of rules"},
    {R"(["rating"])", "invalid rule_json: rule 1 is not an object"},
    {R"([{"field":"rating","operator":"=","value":"3"},{"field":"has_tags","value":true}])",
     "invalid rule_json: rule 2: \"value\" is neither a text nor a number"},
    {R"([{"field":["rating"],"operator":"equals","value":"3"}])",
     "invalid rule_json: rule 1: \"field\" is neither a text nor a number"},
};

TEST_F(SmartCollectionsTest, UnreadableRulesAreRefusedOnSave) {
    // Starts from an empty table, so that the final count of 0 speaks only of the saves refused
    // here.
    exec("DELETE FROM smart_collections");
    for (const auto& [text, reason] : kUnreadable) {
        Response r = call("POST", "/api/collections", json{{"name", "c"}, {"rule_json", text}}.dump());
        EXPECT_EQ(r.status, 400) << text;
        EXPECT_EQ(r.body, std::string(reason) + "\n") << text;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM smart_collections"), 0);
}

TEST_F(SmartCollectionsTest, UnreadableRulesStoredEarlierListNothingAndSayWhy) {
    for (const auto& [text, reason] : kUnreadable) {
        // Written straight to the table, because the route refuses such texts. The rule text is
        // bound as a parameter, so its quotes need no escaping.
        auto r =
            db->Writer().Exec("INSERT INTO smart_collections (name, rule_json) VALUES ('old', ?)", std::string(text));
        ASSERT_TRUE(r.ok()) << r.error().message;
        const std::string id = std::to_string(r->lastInsertId);
        // The capture spans just the one request. It works because the server runs in the test's
        // own process, and it has to end before the next round, since GoogleTest permits one
        // stderr capture at a time.
        testing::internal::CaptureStderr();
        Response listing = get("/api/collections/" + id + "/media");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(listing.status, 200) << text;
        // A list that cannot be read must show nothing; falling back to no rules would show every
        // item.
        EXPECT_EQ(listing.body, "[]\n") << text;
        EXPECT_NE(log.find("GetSmartCollectionMedia: collection " + id + " lists nothing: " + reason),
                  std::string::npos)
            << log;
    }
}

// Text that looks like SQL has to end up as a plain value that matches nothing, or its rule has to
// be dropped. An empty result stands for the first outcome and kAll for the second.
TEST_F(SmartCollectionsTest, ValuesNeverBecomeSQL) {
    struct Case {
        std::string field, op, value;
        Titles expected;
    };
    // The last row falls back to =, and no item was added exactly 10000 days ago, so the list is
    // empty. Had the operator text reached the statement, its OR 1=1 would have listed items.
    const Case cases[] = {
        {"rating", "equals", "3' OR 1=1 --", {}},
        {"display_title", "equals", "x'); DROP TABLE media; --", {}},
        {"notes", "contains", "%' OR '1'='1", {}},
        {"tag_count", ">=", "0) OR (1=1", kAll},  // not a number: dropped
        {"rating = 5 OR 1=1 --", "equals", "5", kAll},
        {"rating", "equals; DROP TABLE media", "5", kAll},
        {"added_days", "> 0 OR 1=1 --", "10000", {}},  // an unknown symbol compares with =
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed(rule(c.field, c.op, c.value)), c.expected) << c.field << " " << c.op << " " << c.value;
    }
    // Three visible items plus the trashed one: the table and all its rows are still there.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 4);
}

TEST_F(SmartCollectionsTest, ListCreateAndDelete) {
    exec("DELETE FROM smart_collections");
    EXPECT_EQ(get("/api/collections").body, "[]\n");
    Response r = call("POST", "/api/collections", R"({"name":"Best","rule_json":"[]","icon":"\u2b50"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t best = parse(r).value("id", int64_t(0));
    const int64_t plain = create(rule("rating", "equals", "3"), "Plain");
    // Neither a name nor rules are required; the name then reads back as an empty text.
    r = call("POST", "/api/collections", R"({"icon":null})");
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t empty = parse(r).value("id", int64_t(0));
    // The second collection gets an explicit sort order of 0 and must lead the list. The other two
    // have none and follow in order of creation.
    exec("UPDATE smart_collections SET sort_order = 0, show_on_start = 1 WHERE id = " + std::to_string(plain));

    json list = getJSON("/api/collections");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], plain);
    EXPECT_EQ(list[0]["sort_order"], 0);
    EXPECT_EQ(list[0]["show_on_start"], true);
    // Compares the whole entry, so an extra or missing key fails too.
    EXPECT_EQ(list[1], (json{{"id", best},
                             {"name", "Best"},
                             {"rule_json", "[]"},
                             {"icon", "\u2b50"},
                             {"sort_order", nullptr},
                             {"show_on_start", false},
                             {"count", 0}}));
    EXPECT_EQ(list[2]["id"], empty);
    EXPECT_EQ(list[2]["name"], "");
    EXPECT_EQ(list[2]["icon"], nullptr);
    // Comparing json objects ignores the order of their keys, so the order is checked on the raw
    // text.
    EXPECT_NE(get("/api/collections").body.find(R"({"id":)" + std::to_string(best) + R"(,"name":"Best","rule_json")"),
              std::string::npos);

    EXPECT_EQ(call("POST", "/api/collections", "{nope").body, "invalid json\n");
    // A nested list in place of the JSON text is refused.
    EXPECT_EQ(call("POST", "/api/collections", R"({"rule_json":[1]})").status, 400);

    EXPECT_EQ(call("DELETE", "/api/collections/" + std::to_string(best)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(call("DELETE", "/api/collections/9999").body, "collection not found\n");
    Response gone = get("/api/collections/" + std::to_string(best) + "/media");
    // A deleted collection is a 404, in contrast to one whose rules cannot be read, which answers
    // 200 with an empty list.
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "collection not found\n");
    EXPECT_EQ(get("/api/collections/abc/media").body, "invalid id\n");
    EXPECT_EQ(call("DELETE", "/api/collections/abc").status, 400);
}

TEST_F(SmartCollectionsTest, MediaItemsCarryTheListingFields) {
    // Two rows have rating 5, but one is in the trash, so Alpha is the only item.
    json list = getJSON("/api/collections/" + std::to_string(create(rule("rating", "equals", "5"))) + "/media");
    ASSERT_EQ(list.size(), 1u);
    const json& item = list[0];
    EXPECT_EQ(item["display_title"], "Alpha");
    EXPECT_EQ(item["original_name"], "Alpha.mp4");
    EXPECT_EQ(item["favorite"], true);
    EXPECT_EQ(item["organized"], true);
    EXPECT_EQ(item["rating"], 5);
    EXPECT_EQ(item["color_label"], "red");
    EXPECT_EQ(item["play_count"], 3);
    // Only the presence of these two keys is required; their values are left open.
    EXPECT_TRUE(item.contains("overlay_layout"));
    EXPECT_TRUE(item.contains("trickplay_path"));
    // Rules can filter by language although the listing does not return it.
    EXPECT_FALSE(item.contains("language"));
}

TEST_F(SmartCollectionsTest, ListsAreCappedAt500) {
    // Each row gets its own chiffre, from X100000 to X100509. With the three visible items from
    // SetUp() that makes 513 candidates, 13 more than the cap.
    for (int i = 0; i < 510; ++i)
        exec(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path) "
            "VALUES ('X" +
            std::to_string(100000 + i) + "', 'x', 'x', 'photo', '/x')");
    // An empty rule list matches all of them, so only the cap can bring the size down to 500.
    EXPECT_EQ(getJSON("/api/collections/" + std::to_string(create("[]")) + "/media").size(), 500u);
}

}  // namespace
}  // namespace mavlet::api::test
