// Custom fields with their values, and the saved filters, on a real database.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/custom_fields.h"
#include "library/library_fixture.h"
#include "library/saved_filters.h"

namespace mavlet::library::test {
namespace {

// Checks custom fields, the values they hold for an object, and saved filters against a real
// database. The helpers wrap each write in a transaction of the shared writer and turn listings
// into short "name=value" texts, so a test can compare a whole list at once. Values are written
// and read for the object type "person" only. Raw SQL is used to count rows and to plant a state
// for the next write to deal with.
class CustomFieldsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        writer = &database->Writer();
    }
    int64_t field(const std::string& name, const std::string& objectType) {
        // The id stays 0 when creation fails; the failure is recorded but the test runs on.
        int64_t id = 0;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status {
            auto made = CreateCustomField(conn, name, "text", objectType);
            if (!made) return made.error();
            id = *made;
            return OkStatus();
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        return id;
    }
    // The refusal of the value write, "" when it was stored.
    std::string setValue(int64_t fieldID, int64_t objectID, const std::string& value) {
        std::string refusal;
        Status st = writer->WriteTx([&](db::Connection& conn) {
            return SetCustomFieldValue(conn, fieldID, "person", objectID, value, refusal);
        });
        // Status and refusal must agree: a stored value leaves the text empty, and a failed write
        // has to give a reason. A failure without one is caught here.
        EXPECT_EQ(st.ok(), refusal.empty());
        return refusal;
    }
    std::vector<std::string> values(int64_t objectID) {
        std::vector<std::string> out;
        auto list = CustomFieldValues(*database, "person", objectID);
        EXPECT_TRUE(list.ok());
        // A field that has no value for the object is still listed, shown as "(none)".
        for (const auto& v : *list) out.push_back(v.Name + "=" + v.Value.value_or("(none)"));
        return out;
    }
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }

    // Borrowed from the fixture's database, not owned; set before each test body runs.
    db::DBWriter* writer = nullptr;
};

TEST_F(CustomFieldsTest, FieldsAreListedByNameAndByObjectType) {
    // Created out of alphabetical order, so a listing by id would fail the checks below.
    field("zeta", "person");
    field("alpha", "media");
    field("beta", "person");
    auto names = [&](const std::string& objectType) {
        std::vector<std::string> out;
        auto list = ListCustomFields(*database, objectType);
        EXPECT_TRUE(list.ok());
        for (const auto& f : *list) out.push_back(f.Name + ":" + f.ObjectType);
        return out;
    };
    // An empty object type means no filter, so fields of both types come back; a type without
    // fields gives an empty list, not an error.
    EXPECT_EQ(names(""), (std::vector<std::string>{"alpha:media", "beta:person", "zeta:person"}));
    EXPECT_EQ(names("person"), (std::vector<std::string>{"beta:person", "zeta:person"}));
    EXPECT_TRUE(names("tag").empty());
}

TEST_F(CustomFieldsTest, OneValuePerFieldAndObjectAndDoubledRowsFold) {
    const int64_t height = field("height", "person");
    field("eyes", "person");
    EXPECT_EQ(values(1), (std::vector<std::string>{"eyes=(none)", "height=(none)"}));
    EXPECT_EQ(setValue(height, 1, "180"), "");
    // The second write for the same field and object replaces the first: 181 is read back and the
    // count stays at one row.
    EXPECT_EQ(setValue(height, 1, "181"), "");
    EXPECT_EQ(setValue(height, 2, "150"), "");
    EXPECT_EQ(values(1), (std::vector<std::string>{"eyes=(none)", "height=181"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_field_values WHERE object_id = 1"), 1);

    // Plants a second row for the same field and object behind the library's back. The next write
    // must fold both into one holding 182, and leave object 2 with its 150.
    exec("INSERT INTO custom_field_values (custom_field_id, object_type, object_id, value) VALUES (" +
         std::to_string(height) + ", 'person', 1, 'doubled')");
    EXPECT_EQ(setValue(height, 1, "182"), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_field_values WHERE object_id = 1"), 1);
    EXPECT_EQ(values(1), (std::vector<std::string>{"eyes=(none)", "height=182"}));
    EXPECT_EQ(values(2), (std::vector<std::string>{"eyes=(none)", "height=150"}));
    // No field has this id, so the write is refused with a text of its own and stores nothing
    // under it.
    EXPECT_EQ(setValue(height + 100, 1, "x"), "custom field not found");
}

TEST_F(CustomFieldsTest, DeletingAFieldTakesItsValues) {
    const int64_t height = field("height", "person");
    ASSERT_EQ(setValue(height, 1, "180"), "");
    std::string refusal;
    ASSERT_TRUE(writer->WriteTx([&](db::Connection& conn) { return DeleteCustomField(conn, height, refusal); }).ok());
    // The only value stored belonged to the deleted field, so the whole table must be empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_field_values"), 0);
    EXPECT_FALSE(writer->WriteTx([&](db::Connection& conn) { return DeleteCustomField(conn, height, refusal); }).ok());
    EXPECT_EQ(refusal, "custom field not found");
}

TEST_F(CustomFieldsTest, SavedFiltersKeepTheirTextAsReceived) {
    // One filter has no sort and the other has both parts, so empty and filled sort texts are both
    // read back.
    for (const NewSavedFilter& f :
         {NewSavedFilter{"videos", R"({"type":"video"})", "", ""}, NewSavedFilter{"best", "{}", "rating", "desc"}}) {
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status {
            auto made = CreateSavedFilter(conn, f);
            // The transaction wants a Status, so the new id is dropped and only an error is passed
            // on.
            return made ? OkStatus() : Status(made.error());
        });
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    auto list = ListSavedFilters(*database);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // "best" was saved second but is listed first, as the list goes by name.
    EXPECT_EQ((*list)[0].Name, "best");
    EXPECT_EQ((*list)[0].SortField, "rating");
    EXPECT_EQ((*list)[0].SortDirection, "desc");
    EXPECT_EQ((*list)[1].FilterJSON, R"({"type":"video"})");
    EXPECT_EQ((*list)[1].SortField, "");
    EXPECT_FALSE((*list)[1].IsDefault);

    std::string refusal;
    // This is the id of "best"; its second deletion is refused, and "videos" is the one filter
    // left at the end.
    const int64_t id = (*list)[0].ID;
    ASSERT_TRUE(writer->WriteTx([&](db::Connection& conn) { return DeleteSavedFilter(conn, id, refusal); }).ok());
    EXPECT_FALSE(writer->WriteTx([&](db::Connection& conn) { return DeleteSavedFilter(conn, id, refusal); }).ok());
    EXPECT_EQ(refusal, "filter not found");
    EXPECT_EQ(ListSavedFilters(*database)->size(), 1u);
}

}  // namespace
}  // namespace mavlet::library::test
