// The erasure of a person's rows and the records of the data-subject export
// on a real database.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/persons_data.h"

namespace mavlet::library::test {
namespace {

// Seeds two persons who overlap on purpose and checks what reading or erasing one of them does to
// the rows of both. Ann (1) and Bob (2) share a portrait, a media item and a group, so an erasure
// that goes too far or stops short shows up in a row count. The export test only reads, while the
// erasure tests go through erase(), which runs the deletion in a write transaction and hands back
// its report. They then count the remaining rows and compare them with what SetUp inserted.
class PersonsDataTest : public LibraryTest {
protected:
    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand
        // before the fixture is used.
        LibraryTest::SetUp();
        m1 = addMedia("first");
        m2 = addMedia("second");
        const std::string a = std::to_string(m1), b = std::to_string(m2);
        // Links 10 and 11 are Ann's and link 12 is Bob's, with an embedding on 10 and on 12. Group
        // 5 goes in before group 4 and the later milestone before the earlier one, so insertion
        // order cannot pass for the sorted order the export test expects.
        exec(
            "INSERT INTO persons (id, name, nickname, profile_image_path, faces_folder_path) "
            "VALUES (1, 'Ann', 'Annie', 'shared.jpg', 'faces/Ann'), (2, 'Bob', NULL, 'shared.jpg', NULL);"
            "INSERT INTO media_persons (id, media_id, person_id, confirmed, auto_tagged) VALUES "
            "(10, " +
            a + ", 1, 1, 0), (11, " + b + ", 1, 0, 1), (12, " + a +
            ", 2, 0, 0);"
            "INSERT INTO face_embeddings (media_person_id) VALUES (10), (12);"
            "INSERT INTO person_groups (id, name) VALUES (5, 'Family'), (4, 'Friends');"
            "INSERT INTO person_group_members (group_id, person_id) VALUES (5, 1), (4, 1), (5, 2);"
            "INSERT INTO person_milestones (person_id, date, label) VALUES (1, '2020-05-01', 'later'), "
            "(1, '2019-01-01', 'first');"
            "INSERT INTO tag_suggestions (media_id, person_id, confidence, status) VALUES (" +
            b +
            ", 1, 0.75, 'open');"
            "INSERT INTO custom_fields (id, name, field_type, object_type) VALUES (1, 'f', 'text', 'person');"
            "INSERT INTO custom_field_values (custom_field_id, object_type, object_id, value) VALUES "
            "(1, 'person', 1, 'x'), (1, 'person', 2, 'y');"
            "INSERT INTO tags (name, is_person_tag) VALUES ('Ann', 1), ('Bob', 1)");
        exec("UPDATE media SET display_title = '', original_name = 'orig.mp4' WHERE id = " + b);
    }
    // A query without a value reads as -1, which COUNT(*) cannot return, so it fails the
    // comparison instead of passing as zero.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    Result<ErasedPerson> erase(int64_t id, const std::string& name) {
        db::DBWriter& writer = database->Writer();
        // The callback can return only a Status, so the report leaves the transaction through this
        // captured optional.
        std::optional<ErasedPerson> erased;
        Status st = writer.WriteTx([&](db::Connection& conn) -> Status {
            auto e = ErasePersonRows(conn, id, name);
            if (!e) return e.error();
            erased = *e;
            return OkStatus();
        });
        // Has to come before the dereference: the optional is filled only when ErasePersonRows
        // succeeded.
        if (!st) return st.error();
        return *erased;
    }

    int64_t m1 = 0, m2 = 0;
};

TEST_F(PersonsDataTest, TheExportRecordsHoldEveryListInItsOrder) {
    auto name = PersonName(*database, 1);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "Ann");
    // An unknown id is a successful read without a name, kept apart from a failed read.
    auto none = PersonName(*database, 9);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    auto person = ReadPersonRecord(*database, 1);
    ASSERT_TRUE(person.has_value());
    EXPECT_EQ(person->Nickname, "Annie");
    EXPECT_FALSE(person->Aliases.has_value());
    EXPECT_FALSE(ReadPersonRecord(*database, 9).has_value());

    auto lists = CollectPersonLists(*database, 1);
    ASSERT_TRUE(lists.ok()) << lists.error().message;
    ASSERT_EQ(lists->Links.size(), 2u);
    EXPECT_EQ(lists->Links[0].MediaName, "first");
    EXPECT_TRUE(lists->Links[0].Confirmed);
    EXPECT_EQ(lists->Links[1].MediaName, "orig.mp4");  // an empty title falls back to the original name
    EXPECT_TRUE(lists->Links[1].AutoTagged);
    ASSERT_EQ(lists->Groups.size(), 2u);
    EXPECT_EQ(lists->Groups[0].GroupName, "Friends");  // by group id
    ASSERT_EQ(lists->Milestones.size(), 2u);
    EXPECT_EQ(lists->Milestones[0].Label, "first");  // by date
    ASSERT_EQ(lists->Suggestions.size(), 1u);
    EXPECT_DOUBLE_EQ(lists->Suggestions[0].Confidence, 0.75);
    EXPECT_EQ(lists->Suggestions[0].Status, "open");
}

TEST_F(PersonsDataTest, ErasureRemovesThePersonsRowsAndLeavesTheOthers) {
    auto erased = erase(1, "Ann");
    ASSERT_TRUE(erased.ok()) << erased.error().message;
    EXPECT_EQ(erased->Name, "Ann");
    EXPECT_EQ(erased->FacesFolder, "faces/Ann");
    EXPECT_EQ(erased->Portrait, "shared.jpg");
    EXPECT_TRUE(erased->PortraitShared);  // Bob names it too
    // Nobody names person_1.jpg; the next test covers the case where another person names the
    // erased person's file.
    EXPECT_FALSE(erased->OwnPortraitShared);
    EXPECT_FALSE(erased->NameShared);

    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    // Links 10 and 11 go; Bob's link 12 stays, and with it the embedding counted next.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_group_members"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_milestones"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_suggestions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_field_values"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'Ann'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'Bob'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 2);
}

TEST_F(PersonsDataTest, APersonTagStaysWhileAnotherPersonHasTheName) {
    // A second Bob with his own id: the person tag is found by name, so erasing person 2 must not
    // take it from person 3.
    exec("INSERT INTO persons (id, name, profile_image_path) VALUES (3, 'Bob', 'person_2.jpg')");
    auto erased = erase(2, "Bob");
    ASSERT_TRUE(erased.ok()) << erased.error().message;
    EXPECT_TRUE(erased->NameShared);
    EXPECT_TRUE(erased->OwnPortraitShared);  // person 3 names person_2.jpg
    EXPECT_TRUE(erased->PortraitShared);     // Ann still names shared.jpg
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'Bob'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = 2"), 0);
}

}  // namespace
}  // namespace mavlet::library::test
