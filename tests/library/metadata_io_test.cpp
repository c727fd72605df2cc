// The organisation data's document text and the storing of a document's rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/metadata_io.h"

namespace mavlet::library::test {
namespace {

using nlohmann::json;

// Tests the export of tables to one JSON text and the storing of rows from such a document. store
// looks up the import table by name and hands its rows to a MetadataImport, and count then checks
// what reached the database. An import remembers facts between StoreRows calls, so a test that
// stores linked rows keeps one import and stores the named rows before their links.
class MetadataDocumentTest : public LibraryTest {
protected:
    // An unknown name fails the test without ending it. The first table is returned then only
    // because a reference has to refer to something, so the list must not be empty.
    const ImportTable& table(std::string_view name) {
        for (const auto& t : ImportTables())
            if (t.Name == name) return t;
        ADD_FAILURE() << "no import table " << name;
        return ImportTables().front();
    }
    // Gives the number of rows stored, which leaves out those passed over, or -1 on failure, a
    // value no real count can equal.
    int64_t store(MetadataImport& import, std::string_view name, const json& rows) {
        db::DBWriter& writer = database->Writer();
        auto n = import.StoreRows(writer, table(name), rows.get<std::vector<json>>());
        EXPECT_TRUE(n.ok()) << (n ? "" : n.error().message);
        return n.ok() ? *n : -1;
    }
    // Gives -1 both for a failed query and for one without a value, so neither passes for a count
    // of 0.
    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        EXPECT_TRUE(n.ok());
        return n.ok() ? n->value_or(-1) : -1;
    }
};

TEST_F(MetadataDocumentTest, TheDocumentListsMembersAndRowFieldsInAscendingOrder) {
    exec("INSERT INTO tag_categories (id, name, sort_order) VALUES (3, 'a<b&c', 1.5)");
    // The names are not in ascending order and one has no table behind it, to show that the export
    // sorts them itself and writes an unknown table as an empty array.
    const std::string_view tables[] = {"tag_categories", "no_such_table", "person_groups"};
    auto text = ExportDocumentText(*database, tables, "2024-06-01T10:00:00+02:00");
    ASSERT_TRUE(text.ok()) << text.error().message;
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    // rfind from position 0 can match only at the very start, which makes this a "begins with"
    // check. exported_at is sorted in among the table names, and version comes last for the same
    // reason.
    EXPECT_EQ(text->rfind("{\"exported_at\":\"2024-06-01T10:00:00+02:00\",\"no_such_table\":[],\"person_groups\":[],"
                          "\"tag_categories\":[{",
                          0),
              0u)
        << *text;
    EXPECT_NE(text->find("\"name\":\"a\\u003cb\\u0026c\""), std::string::npos) << *text;
    EXPECT_NE(text->find("],\"version\":1}\n"), std::string::npos) << *text;

    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them
    // itself, so the order check would pass whatever the export wrote.
    const auto doc = nlohmann::ordered_json::parse(*text);
    const auto& row = doc["tag_categories"].at(0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(row["id"], 3);
    EXPECT_EQ(row["name"], "a<b&c");
    EXPECT_EQ(row["sort_order"], 1.5);
}

TEST_F(MetadataDocumentTest, ANamedRowHeldHereUnderAnotherNameDropsItselfAndItsLinks) {
    const int64_t m = addMedia("linked");
    exec("INSERT INTO tags (id, name) VALUES (1, 'here'), (2, 'same')");
    MetadataImport import;
    const json tags =
        json::array({{{"id", 1}, {"name", "there"}}, {{"id", 2}, {"name", "same"}}, {{"id", 3}, {"name", "new"}}});
    // Id 1 is held here as 'here' and not 'there', id 2 is already present under the same name,
    // and only id 3 is new: one row stored.
    EXPECT_EQ(store(import, "tags", tags), 1);
    // The same import object is needed here: it knows that id 1 means another tag in this database
    // and drops that link. The links to 2 and 3 are stored.
    EXPECT_EQ(store(import, "media_tags",
                    json::array({{{"media_id", m}, {"tag_id", 1}},
                                 {{"media_id", m}, {"tag_id", 2}},
                                 {{"media_id", m}, {"tag_id", 3}}})),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'there'"), 0);

    // The ids held under another name belong to one import only.
    MetadataImport next;
    EXPECT_EQ(store(next, "media_tags", json::array({{{"media_id", m}, {"tag_id", 1}}})), 1);
}

TEST_F(MetadataDocumentTest, RowsAlreadyHereOrRefusedArePassedOverAndTheRestStored) {
    const int64_t m = addMedia("person");
    exec(
        "INSERT INTO persons (id, name) VALUES (1, 'Anna'); "
        "INSERT INTO media_persons (media_id, person_id) VALUES (" +
        std::to_string(m) + ", 1)");
    // sqlite_sequence holds the highest AUTOINCREMENT id used for a table. Comparing it before and
    // after shows that passing over a link already here uses up no id.
    const int64_t sequence = count("SELECT seq FROM sqlite_sequence WHERE name = 'media_persons'");
    MetadataImport import;
    EXPECT_EQ(store(import, "media_persons", json::array({{{"media_id", m}, {"person_id", 1}}})), 0);
    EXPECT_EQ(count("SELECT seq FROM sqlite_sequence WHERE name = 'media_persons'"), sequence);

    const json persons = json::array({
        {{"id", 2}, {"name", nullptr}},                  // NOT NULL: refused
        {{"id", 3}, {"name", json::array({"nested"})}},  // not a plain value
        {{"id", 4}, {"name", "Ben"}, {"profile_image_path", "../../etc/passwd"}},
        {{"id", 5}, {"name", "Cleo"}, {"profile_image_path", "cleo.jpg"}},
        {{"id", 1}, {"name", "Anna"}},  // already here
    });
    // Refused rows do not fail the call or undo the others: Ben and Cleo are stored, which with
    // Anna makes 3 persons.
    EXPECT_EQ(store(import, "persons", persons), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 3);
    // Ben is stored although his picture path climbs out of its folder; only the path is replaced
    // by NULL. A plain file name such as Cleo's is kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = 4 AND profile_image_path IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = 5 AND profile_image_path = 'cleo.jpg'"), 1);
}

}  // namespace
}  // namespace mavlet::library::test
