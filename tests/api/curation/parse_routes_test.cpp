/*
 * Checks the tags, date and persons suggested from a media item's original name. A table of names
 * is stored as media rows, sent in one request, and each reply entry is compared with its row by
 * position.
 */
#include <gtest/gtest.h>

#include "api/curation/polish.h"
#include "api/curation_fixture.h"

namespace mavlet::api::test {
namespace {

class ParseRoutes : public CurationTest {};

TEST_F(ParseRoutes, SuggestionsTable) {
    addPerson("Anna");
    addTag("Beach");
    addTag("anna");  // a person and a tag: the person wins
    const std::string kDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    struct Case {
        std::string name;
        json want;  // suggested_tags, suggested_date, persons
    };
    // Eight characters are cut 4-2-2 with no calendar check: "+2024071" becomes "+202-40-71". Of
    // two dates the last wins. Short words and "123" give no tag, while a 20-digit number does. In
    // "party 25yo" the age adds a bare "25", but 120yo and 0yo add none. Three words for the same
    // country add its symbol once. A list with nothing in it is null, not an empty array.
    const std::vector<Case> cases = {
        {"20240715_ANNA_beach", {json::array({"beach"}), "2024-07-15", json::array({"ANNA"})}},
        {"99999999", {nullptr, "9999-99-99", nullptr}},
        {"+2024071 x", {nullptr, "+202-40-71", nullptr}},
        {"2024-07-15 holiday", {json::array({"holiday"}), nullptr, nullptr}},
        {"20240101-20251231", {nullptr, "2025-12-31", nullptr}},
        {"AB cd 123 12345678901234567890 trip", {{"12345678901234567890", "trip"}, nullptr, nullptr}},
        {"party 25yo", {{"party", "25yo", "25"}, nullptr, nullptr}},
        {"party 25 J", {{"party", "25"}, nullptr, nullptr}},
        {"x_0yo_120yo", {{"0yo", "120yo"}, nullptr, nullptr}},
        {"us can", {{"can", "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xA6"}, nullptr, nullptr}},
        {"german Deutschland GER", {{"german", "Deutschland", "GER", kDE}, nullptr, nullptr}},
    };
    std::string ids;
    for (const auto& c : cases) {
        const int64_t id = addMedia({.path = "p.mp4", .originalName = c.name});
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    }
    // An item with an empty name and the unknown id 99999 are both left out of the reply, so its
    // size equals the number of table rows.
    const int64_t empty = addMedia({.path = "e.mp4", .originalName = ""});
    Response r =
        call("POST", "/api/parse-filenames", "{\"media_ids\":[" + ids + "," + std::to_string(empty) + ",99999]}");
    ASSERT_EQ(r.status, 200) << r.body;
    json out = parse(r);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(out[i]["original_name"], cases[i].name);
        EXPECT_EQ(out[i]["suggested_tags"], cases[i].want[0]) << cases[i].name;
        EXPECT_EQ(out[i]["suggested_date"], cases[i].want[1]) << cases[i].name;
        EXPECT_EQ(out[i]["persons"], cases[i].want[2]) << cases[i].name;
    }
    std::vector<std::string> keys;
    const auto ordered = ordered_json::parse(r.body);
    for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"media_id", "original_name", "suggested_tags", "suggested_date", "persons"}));

    // When no id is known the reply is an empty array, not null or an error.
    EXPECT_EQ(call("POST", "/api/parse-filenames", "{\"media_ids\":[99999]}").body, "[]\n");
    Response bad = call("POST", "/api/parse-filenames", "nope");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid json\n");
}

}  // namespace
}  // namespace mavlet::api::test
