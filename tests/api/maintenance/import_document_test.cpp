// The import document read in two passes gives the rows the parsed document gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/maintenance/import_document.h"

namespace mavlet::api {
namespace {

using nlohmann::json;

const std::vector<std::string_view> kTables = {"tags", "media_tags"};
const std::vector<std::string_view> kColumns = {"id", "name", "tag_id"};

// The rows the import takes from a parsed document's member: only the listed
// columns, a nested value as an empty array.
json expectedRows(const json& member) {
    // json::parse keeps the last value of a repeated key, so a row with "name":[1] followed by
    // "name":"b" must yield b, in the streamed read as well.
    json rows = json::array();
    for (const json& row : member) {
        json kept = json::object();
        for (const auto& [key, value] : row.items()) {
            bool listed = false;
            for (auto c : kColumns) listed = listed || c == key;
            if (listed) kept[key] = value.is_structured() ? json::array() : value;
        }
        rows.push_back(kept);
    }
    return rows;
}

// The callback returns true after each row, because false would end the read early. The read
// itself must also report true, otherwise the caller would be comparing a partial list.
json streamedRows(std::string_view text) {
    json rows = json::array();
    EXPECT_TRUE(ReadImportRows(text, kColumns, [&](json&& row) {
        rows.push_back(std::move(row));
        return true;
    }));
    return rows;
}

TEST(ImportDocument, RowsAreTheOnesOfTheParsedDocument) {
    // Besides plain rows, these hold odd white space, escapes, the largest unsigned 64-bit number,
    // repeated keys and members that are no array of objects. A tags array inside x belongs to x
    // and must not count as the table.
    const char* documents[] = {
        R"({"version":1,"tags":[{"id":1,"name":"a","color":"#fff"},{"id":2,"name":"b"}]})",
        " {\n \"tags\" :\t[ { \"id\" : 1 , \"name\" : \"a\" } ,{\"id\":2}\n ] , \"version\" : 1 }\n",
        R"({"version":1,"tags":[]})",
        R"({"tags":[{}, {"id":-3,"name":"\u00e9\u003c\"\\"}, {"id":18446744073709551615,"name":1.5e3}]})",
        R"({"tags":[{"id":true,"name":null}, {"id":false}]})",
        R"({"tags":[{"name":["x",{"y":[1]}],"id":7},{"id":8,"color":{"a":[[1]]},"name":"See"}]})",
        R"({"tags":[{"name":[1],"name":"b","id":3},{"name":"c","name":{"d":1}}]})",
        R"({"tags":[{"id":1}],"tags":[{"id":2}]})",
        R"({"tags":[{"id":1}],"tags":5})",
        R"({"tags":5,"tags":[{"id":1}]})",
        R"({"tags":[{"id":1},2],"media_tags":[{"tag_id":1},{"tag_id":2}]})",
        R"({"tags":{"id":1},"x":{"tags":[{"id":1}]},"other":[{"id":1}]})",
        R"({"tags":[[{"id":1}]],"media_tags":[{"tag_id":1,"id":[]}]})",
        R"({"media_tags":[{"tag_id":10}],"tags":[{"id":10,"name":"Z"}],"version":1})",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const json doc = json::parse(text);
        const ImportIndex index = IndexImportDocument(text, kTables);
        ASSERT_FALSE(index.fault);
        for (std::string_view table : kTables) {
            SCOPED_TRACE(table);
            auto member = doc.find(table);
            // all_of is true for an empty array, so "tags":[] must be found, with no rows. One
            // element that is no object rules out its whole table: [{"id":1},2] leaves no tags,
            // while media_tags beside it is still found.
            const bool rows = member != doc.end() && member->is_array() &&
                              std::all_of(member->begin(), member->end(), [](const json& e) { return e.is_object(); });
            auto found = index.arrays.find(table);
            ASSERT_EQ(found != index.arrays.end(), rows);
            if (!rows) continue;
            EXPECT_EQ(json::parse(found->second), *member);  // the text is exactly the member's array
            // Compared as text because json equality treats 1 and 1.0 as the same number, while
            // dump writes them differently.
            EXPECT_EQ(streamedRows(found->second).dump(), expectedRows(*member).dump());
        }
    }
}

TEST(ImportDocument, ABodyThatIsNoObjectOrNestsTooDeeplyYieldsNoRows) {
    // The object, the tags array and the row make three levels, so 61 brackets reach 64 and 62
    // reach 65. The nesting sits in x, which is not a listed column, and counts all the same.
    std::string deepRow = R"({"tags":[{"id":1,"name":"a","x":)";
    deepRow += std::string(61, '[') + std::string(61, ']') + "}]}";
    std::string tooDeepRow = R"({"tags":[{"id":1,"name":"a","x":)";
    tooDeepRow += std::string(62, '[') + std::string(62, ']') + "}]}";
    struct Case {
        const char* what;
        std::string body;
        std::optional<platform::JSONFault> fault;
    };
    // Where good rows come before the fault, the index must still end up empty. The bodies with a
    // hundred thousand open levels never close them, yet TooDeep is expected rather than
    // Malformed, since the depth is noticed before the missing end.
    const Case cases[] = {
        {"a row with a member at the limit", deepRow, std::nullopt},
        {"one level deeper", tooDeepRow, platform::JSONFault::TooDeep},
        {"deep after the rows", R"({"tags":[{"id":1}],"x":)" + std::string(100000, '['), platform::JSONFault::TooDeep},
        {"objects a hundred thousand deep",
         [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
             return s;
         }(),
         platform::JSONFault::TooDeep},
        {"cut off after the rows", R"({"tags":[{"id":1}],"x":[1,)", platform::JSONFault::Malformed},
        {"an array", R"([{"tags":[{"id":1}]}])", platform::JSONFault::Malformed},
        {"a number", "1", platform::JSONFault::Malformed},
        {"empty", "", platform::JSONFault::Malformed},
        {"trailing text", R"({"tags":[{"id":1}]} {})", platform::JSONFault::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ImportIndex index = IndexImportDocument(c.body, kTables);
        EXPECT_EQ(index.fault, c.fault);
        EXPECT_EQ(index.arrays.size(), c.fault ? 0u : 1u);
    }
}

// The taker returns true for the first row (1 < 2) and false for the second (2 < 2), so the third
// is never handed over. The read then returns false, as it does for an element or a whole text of
// the wrong kind.
TEST(ImportDocument, AReadStopsWhenTheTakerSaysSo) {
    int taken = 0;
    EXPECT_FALSE(ReadImportRows(R"([{"id":1},{"id":2},{"id":3}])", kColumns, [&](json&&) { return ++taken < 2; }));
    EXPECT_EQ(taken, 2);
    EXPECT_FALSE(ReadImportRows(R"([{"id":1},2])", kColumns, [](json&&) { return true; }));
    EXPECT_FALSE(ReadImportRows(R"({"id":1})", kColumns, [](json&&) { return true; }));
}

}  // namespace
}  // namespace mavlet::api
