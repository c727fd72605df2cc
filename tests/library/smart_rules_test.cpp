// The rules of smart collections read into a condition: what enters the SQL
// text, how values are bound, and which texts do not read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/smart_rules.h"

namespace mavlet::library::test {
namespace {

using nlohmann::json;

// Turns smart collection rules into an SQL condition with question marks plus a list of values to
// bind to them by position. This helper writes the rules out as JSON text, parses them and builds
// the condition, so the BuildRuleSQL tests pass through the parser as well. If parsing fails it
// records the failure and returns an empty RuleSQL. The last test calls the parser alone, for the
// texts it accepts and the messages it gives for those it refuses.
RuleSQL built(const json& rules) {
    auto parsed = ParseSmartRules(rules.dump());
    EXPECT_TRUE(parsed.ok()) << rules.dump();
    return parsed.ok() ? BuildRuleSQL(*parsed) : RuleSQL{};
}

TEST(BuildRuleSQL, OnlyFixedTextEntersTheCondition) {
    // Pasted into the SQL, this text would close the quoted string and start a new statement; it
    // may appear only among the bound values.
    const std::string evil = "x'); DROP TABLE media; --";
    RuleSQL sql = built(json::array({json{{"field", "notes"}, {"operator", "contains"}, {"value", evil}},
                                     json{{"field", "tag_count"}, {"operator", ">="}, {"value", "2"}},
                                     json{{"field", "added_days"}, {"operator", "<"}, {"value", 1.5}},
                                     json{{"field", "date_range_end"}, {"value", "2023-05-14"}}}));
    EXPECT_EQ(sql.condition,
              "notes LIKE ? AND (SELECT COUNT(*) FROM media_tags WHERE media_id = media.id) >= ? AND "
              "julianday('now') - julianday(created_at) < ? AND substr(date_created, 1, length(?)) <= ?");
    // Four rules give five values, because the end date is bound twice.
    ASSERT_EQ(sql.args.size(), 5u);
    EXPECT_EQ(std::get<std::string>(sql.args[0]), "%" + evil + "%");
    // Counts and ages are bound as numbers: as text they would never compare.
    EXPECT_EQ(std::get<int64_t>(sql.args[1]), 2);
    EXPECT_DOUBLE_EQ(std::get<double>(sql.args[2]), 1.5);
    // One copy feeds length(?) and the other the comparison. With ten characters, a stored
    // 2023-05-14T18:00:00Z is cut to 2023-05-14 and still falls within the last day.
    EXPECT_EQ(std::get<std::string>(sql.args[3]), "2023-05-14");
    EXPECT_EQ(std::get<std::string>(sql.args[4]), "2023-05-14");

    // No rules give no condition, and neither does a rule on the field "path", which adds no text
    // of its own.
    EXPECT_TRUE(built(json::array()).condition.empty());
    EXPECT_TRUE(
        built(json::array({json{{"field", "path"}, {"operator", "equals"}, {"value", "x"}}})).condition.empty());
}

TEST(BuildRuleSQL, CountsWithoutAValueAndFlagsInAnyCase) {
    struct Case {
        const char* field;
        const char* op;
        const char* value;
        const char* condition;
    };
    // Emptiness tests on counts compare with a literal 0 and need no value. The flags need no
    // operator: their value picks EXISTS or NOT EXISTS, whatever its case.
    const Case cases[] = {
        {"tag_count", "is_empty", "", "(SELECT COUNT(*) FROM media_tags WHERE media_id = media.id) = 0"},
        {"person_count", "is_not_empty", "", "(SELECT COUNT(*) FROM media_persons WHERE media_id = media.id) > 0"},
        {"has_tags", "", "TRUE", "EXISTS (SELECT 1 FROM media_tags WHERE media_id = media.id)"},
        {"has_persons", "", "False", "NOT EXISTS (SELECT 1 FROM media_persons WHERE media_id = media.id)"},
        {"rating", "=", "3", "rating = ?"},
        {"rating", ">=", "3", "rating >= ?"},
    };
    for (const auto& c : cases) {
        RuleSQL sql = built(json::array({json{{"field", c.field}, {"operator", c.op}, {"value", c.value}}}));
        EXPECT_EQ(sql.condition, c.condition) << c.field << " " << c.op;
    }
}

TEST(ParseSmartRules, NumbersReadAsTextAndOtherValuesAreRefused) {
    // The third rule is an empty object: missing members read as empty text, not as an error.
    auto rules = ParseSmartRules(R"([{"field":"rating","operator":"=","value":3},{"field":"x","value":2.5},{}])");
    ASSERT_TRUE(rules.ok()) << rules.error().message;
    ASSERT_EQ(rules->size(), 3u);
    EXPECT_EQ((*rules)[0].Value, "3");
    EXPECT_EQ((*rules)[1].Value, "2.5");
    EXPECT_EQ((*rules)[1].Operator, "");
    EXPECT_EQ((*rules)[2].Field, "");

    for (const char* text : {"", "[]", "null", " [ ] ", "null\n"}) {
        auto none = ParseSmartRules(text);
        ASSERT_TRUE(none.ok()) << text;
        EXPECT_TRUE(none->empty()) << text;
    }
    // Rules are numbered from 1 in the messages. In the last text the empty first rule is
    // accepted, so the report names rule 2.
    const std::pair<const char*, const char*> refused[] = {
        {"[", "not JSON"},
        {"{}", "not a list of rules"},
        {"[1]", "rule 1 is not an object"},
        {R"([{"value":false}])", "rule 1: \"value\" is neither a text nor a number"},
        {R"([{}, {"operator":{}}])", "rule 2: \"operator\" is neither a text nor a number"},
    };
    for (const auto& [text, reason] : refused) {
        auto r = ParseSmartRules(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message, reason) << text;
    }
}

}  // namespace
}  // namespace mavlet::library::test
