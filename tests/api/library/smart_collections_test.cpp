// Smart collections: their rules over the media row and their routes, over a
// real socket.
#include <gtest/gtest.h>

#include "api/library/collections.h"
#include "api/collections_fixture.h"

namespace mavlet::api::test {
namespace {

using Titles = std::vector<std::string>;

class SmartCollectionsTest : public CollectionsTest {
protected:
    void SetUp() override {
        CollectionsTest::SetUp();
        // Listed newest date first: Charlie, Alpha, Bravo.
        int64_t alpha = addMedia(MediaRow{.title = "Alpha", .dateCreated = "2023-05-14T10:20:30Z", .rating = 5,
                                          .favorite = 1, .organized = 1, .playCount = 3, .fileSize = 5000,
                                          .duration = 100.0, .colorLabel = "red", .notes = "Beach holiday",
                                          .language = "de"});
        int64_t bravo = addMedia(MediaRow{.title = "Bravo", .type = "photo", .dateCreated = "2023-05-13T08:00:00Z",
                                          .createdAt = daysAgo(30), .rating = 3, .language = ""});
        int64_t charlie = addMedia(MediaRow{.title = "Charlie", .dateCreated = "2024-02-29T12:00:00Z",
                                            .createdAt = daysAgo(10), .rating = 4, .duration = 20.0,
                                            .notes = "mountain"});
        addMedia(MediaRow{.title = "Trashed", .rating = 5, .favorite = 1, .trashed = true});
        int64_t t1 = addTag("one"), t2 = addTag("two");
        link("media_tags", "tag_id", alpha, t1);
        link("media_tags", "tag_id", alpha, t2);
        link("media_tags", "tag_id", bravo, t1);
        int64_t p1 = addPerson("Ann"), p2 = addPerson("Ben");
        link("media_persons", "person_id", alpha, p1);
        link("media_persons", "person_id", charlie, p1);
        link("media_persons", "person_id", charlie, p2);
    }

    std::string daysAgo(int days) {
        return *queryText("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-" + std::to_string(days) + " days')");
    }

    int64_t create(const std::string& ruleJSON, const std::string& name = "c") {
        Response r = call("POST", "/api/collections", json{{"name", name}, {"rule_json", ruleJSON}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        json j = parse(r);
        EXPECT_EQ(j["status"], "created");
        return j.value("id", int64_t(0));
    }

    Titles listed(const std::string& ruleJSON) {
        int64_t id = create(ruleJSON);
        return titles(getJSON("/api/collections/" + std::to_string(id) + "/media"));
    }

    static std::string rule(const std::string& field, const std::string& op, const std::string& value) {
        return json::array({json{{"field", field}, {"operator", op}, {"value", value}}}).dump();
    }
};

const Titles kAll = {"Charlie", "Alpha", "Bravo"};

TEST_F(SmartCollectionsTest, EachFieldAndOperator) {
    struct Case {
        std::string field, op, value;
        Titles expected;
    };
    const Case cases[] = {
        {"rating", "greater_than", "3", {"Charlie", "Alpha"}},
        {"rating", "equals", "3", {"Bravo"}},
        {"rating", "not_equals", "3", {"Charlie", "Alpha"}},
        {"rating", "less_than", "4", {"Bravo"}},
        {"rating", "=", "3", kAll},  // the columns take only the operator words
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
        {"has_tags", "equals", "TRUE", {"Charlie"}},
        {"has_tags", "equals", "false", {"Charlie"}},
        {"has_persons", "equals", "true", {"Charlie", "Alpha"}},
        {"has_persons", "equals", "no", {"Bravo"}},
        {"tag_count", ">=", "2", {"Alpha"}},
        {"tag_count", "is_empty", "2", {"Alpha"}},  // unlisted operators compare with =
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
        {"date_range_end", "", "2023-05-14", {"Bravo"}},
        {"path", "equals", "/media/x", kAll},
        {"Rating", "equals", "3", kAll},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed(rule(c.field, c.op, c.value)), c.expected) << c.field << " " << c.op << " " << c.value;
    }
}

TEST_F(SmartCollectionsTest, RulesHoldTogether) {
    const std::string rules = R"([{"field":"rating","operator":"greater_than","value":"3"},
                                  {"field":"media_type","operator":"equals","value":"video"},
                                  {"field":"has_persons","operator":"equals","value":"true"},
                                  {"field":"tag_count","operator":">","value":"0"}])";
    EXPECT_EQ(listed(rules), (Titles{"Alpha"}));
}

TEST_F(SmartCollectionsTest, UnreadableOrEmptyRulesListEverything) {
    const std::string texts[] = {
        "", "[]", "null", R"([{"field":"rating","operator":"greater_than","value":3}])", "not json",
        R"({"field":"rating"})", R"(["rating"])",
    };
    for (const auto& text : texts) EXPECT_EQ(listed(text), kAll) << text;
}

TEST_F(SmartCollectionsTest, ValuesNeverBecomeSQL) {
    struct Case {
        std::string field, op, value;
        Titles expected;
    };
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
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 4);
}

TEST(BuildRuleSQL, OnlyFixedTextEntersTheCondition) {
    const std::string evil = "x'); DROP TABLE media; --";
    RuleSQL sql = buildRuleSQL(json::array({json{{"field", "notes"}, {"operator", "contains"}, {"value", evil}},
                                            json{{"field", "tag_count"}, {"operator", ">="}, {"value", "2"}},
                                            json{{"field", "added_days"}, {"operator", "<"}, {"value", "1.5"}}})
                                   .dump());
    EXPECT_EQ(sql.condition,
              "notes LIKE ? AND (SELECT COUNT(*) FROM media_tags WHERE media_id = media.id) >= ? AND "
              "julianday('now') - julianday(created_at) < ?");
    ASSERT_EQ(sql.args.size(), 3u);
    EXPECT_EQ(std::get<std::string>(sql.args[0]), "%" + evil + "%");
    // Counts and ages are bound as numbers: as text they would never compare.
    EXPECT_EQ(std::get<int64_t>(sql.args[1]), 2);
    EXPECT_DOUBLE_EQ(std::get<double>(sql.args[2]), 1.5);

    EXPECT_TRUE(buildRuleSQL("[]").condition.empty());
    EXPECT_TRUE(buildRuleSQL(R"([{"field":"path","operator":"equals","value":"x"}])").condition.empty());
}

TEST_F(SmartCollectionsTest, ListCreateAndDelete) {
    exec("DELETE FROM smart_collections");
    EXPECT_EQ(get("/api/collections").body, "[]\n");
    Response r = call("POST", "/api/collections", R"({"name":"Best","rule_json":"[]","icon":"\u2b50"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t best = parse(r).value("id", int64_t(0));
    const int64_t plain = create(rule("rating", "equals", "3"), "Plain");
    r = call("POST", "/api/collections", R"({"icon":null})");
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t empty = parse(r).value("id", int64_t(0));
    exec("UPDATE smart_collections SET sort_order = 0, show_on_start = 1 WHERE id = " + std::to_string(plain));

    json list = getJSON("/api/collections");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], plain);
    EXPECT_EQ(list[0]["sort_order"], 0);
    EXPECT_EQ(list[0]["show_on_start"], true);
    EXPECT_EQ(list[1], (json{{"id", best}, {"name", "Best"}, {"rule_json", "[]"}, {"icon", "\u2b50"},
                             {"sort_order", nullptr}, {"show_on_start", false}, {"count", 0}}));
    EXPECT_EQ(list[2]["id"], empty);
    EXPECT_EQ(list[2]["name"], "");
    EXPECT_EQ(list[2]["icon"], nullptr);
    EXPECT_NE(get("/api/collections").body.find(R"({"id":)" + std::to_string(best) + R"(,"name":"Best","rule_json")"),
              std::string::npos);

    EXPECT_EQ(call("POST", "/api/collections", "{nope").body, "invalid json\n");
    EXPECT_EQ(call("POST", "/api/collections", R"({"rule_json":[1]})").status, 400);

    EXPECT_EQ(call("DELETE", "/api/collections/" + std::to_string(best)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(call("DELETE", "/api/collections/9999").status, 200);
    Response gone = get("/api/collections/" + std::to_string(best) + "/media");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "collection not found\n");
    EXPECT_EQ(get("/api/collections/abc/media").body, "invalid id\n");
    EXPECT_EQ(call("DELETE", "/api/collections/abc").status, 400);
}

TEST_F(SmartCollectionsTest, MediaItemsCarryTheListingFields) {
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
    EXPECT_TRUE(item.contains("overlay_layout"));
    EXPECT_TRUE(item.contains("trickplay_path"));
    EXPECT_FALSE(item.contains("language"));
}

TEST_F(SmartCollectionsTest, ListsAreCappedAt500) {
    for (int i = 0; i < 510; ++i) exec("INSERT INTO media (chiffre, original_name, display_title, media_type, path) "
                                       "VALUES ('X" + std::to_string(100000 + i) + "', 'x', 'x', 'photo', '/x')");
    EXPECT_EQ(getJSON("/api/collections/" + std::to_string(create("[]")) + "/media").size(), 500u);
}

}  // namespace
}  // namespace mavlet::api::test
