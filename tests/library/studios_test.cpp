// Studios, media groups and their members on a real database.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/studios.h"

namespace mavlet::library::test {
namespace {

// Drops the id from a create call's result and keeps its error, so that CreateStudio and
// CreateGroup fit the same table of steps as the calls that return a plain Status.
Status outcome(const Result<int64_t>& r) { return r ? OkStatus() : Status(r.error()); }

// Fixture for calls that run on a connection inside a write transaction. Changes go through
// refusalOf, which opens the transaction, while listings and counts read from the database
// directly, after the transaction has ended.
class StudiosTest : public LibraryTest {
protected:
    void SetUp() override {
        // The base has to run first, because the next line already takes the writer from the
        // database.
        LibraryTest::SetUp();
        writer = &database->Writer();
    }
    // Runs fn in a write transaction; the refusal it set, or "" when none.
    template <typename Fn>
    std::string refusalOf(Fn&& fn) {
        std::string refusal;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status { return fn(conn, refusal); });
        // Status and refusal text must agree: a failure with no text, such as an SQL error, fails
        // the test, and so does a refusal reported with an OK status.
        EXPECT_EQ(st.ok(), refusal.empty()) << (st.ok() ? "" : st.error().message);
        return refusal;
    }
    // The transaction callback can return only a Status, so the new id leaves through the captured
    // variable. After a refusal the id stays 0 and the test goes on, with the failure recorded.
    int64_t create(const NewStudio& studio) {
        int64_t id = 0;
        EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) -> Status {
                      auto made = CreateStudio(conn, studio, refusal);
                      if (!made) return made.error();
                      id = *made;
                      return OkStatus();
                  }),
                  "");
        return id;
    }
    // The same steps for a group; the type of the argument picks the overload, which is why
    // callers spell out NewStudio or NewGroup.
    int64_t create(const NewGroup& group) {
        int64_t id = 0;
        EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) -> Status {
                      auto made = CreateGroup(conn, group, refusal);
                      if (!made) return made.error();
                      id = *made;
                      return OkStatus();
                  }),
                  "");
        return id;
    }
    // An empty value becomes -1, a number COUNT(*) cannot give, so it is not mistaken for a real
    // count of 0.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }

    db::DBWriter* writer = nullptr;
};

TEST_F(StudiosTest, StudiosCountLiveMediaAndEditsKeepAbsentFields) {
    const int64_t parent = create(NewStudio{.Name = "Parent", .URL = "https://p.example"});
    const int64_t child = create(NewStudio{.Name = "Child", .ParentStudioID = parent});
    const int64_t live = addMedia("live");
    const int64_t trashed = addMedia("trashed");
    // Both items go to the child studio, so a MediaCount of 1 further down can only come from
    // leaving the trashed one out.
    for (int64_t m : {live, trashed}) {
        EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) {
                      return AssignMediaStudio(conn, m, child, refusal);
                  }),
                  "");
    }
    // Only the deleted_at column is set and no trash row is written: the studio's count has to go
    // by that column.
    exec("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = " + std::to_string(trashed));
    // The edit sets Description alone. Name and ParentStudioID are absent from it and must keep
    // their values, which the checks on the listing confirm.
    EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) {
                  return UpdateStudio(conn, child, StudioEdit{.Description = "made here"}, refusal);
              }),
              "");
    auto list = ListStudios(*database);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // Child comes first although Parent was created before it, so the list is not in creation
    // order.
    const Studio& c = (*list)[0];
    EXPECT_EQ(c.Name, "Child");
    EXPECT_EQ(c.Description, "made here");
    EXPECT_EQ(c.ParentStudioID, parent);
    EXPECT_EQ(c.MediaCount, 1);
    EXPECT_EQ((*list)[1].URL, "https://p.example");

    // A parent of 0 detaches; deleting a studio frees its media and children.
    EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) {
                  // Zero differs from an absent field: the edit above left the parent out and kept
                  // it, this one gives 0 and clears it.
                  return UpdateStudio(conn, child, StudioEdit{.ParentStudioID = 0}, refusal);
              }),
              "");
    // Both studios count now: Parent never had a parent, and Child has just lost its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM studios WHERE parent_studio_id IS NULL"), 2);
    EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) { return DeleteStudio(conn, child, refusal); }),
              "");
    // The query does not filter on deleted_at, so the trashed item must have lost its studio as
    // well as the live one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE studio_id IS NOT NULL"), 0);
}

// Each step names one row that does not exist, mostly by the id 99, beside rows that do. The text
// of the refusal must therefore point at the missing one, as when a valid studio is given a
// missing parent.
TEST_F(StudiosTest, MissingRowsAreRefusedByName) {
    const int64_t studio = create(NewStudio{.Name = "S"});
    const int64_t group = create(NewGroup{.Name = "G", .GroupType = "series"});
    const int64_t media = addMedia("m");
    using Step = std::function<Status(db::Connection&, std::string&)>;
    const struct {
        // The steps are lambdas of different types; std::function gives them one type, so they can
        // share an array.
        Step step;
        const char* refusal;
    } cases[] = {
        {[&](auto& c, auto& r) { return outcome(CreateStudio(c, {.Name = "x", .ParentStudioID = 99}, r)); },
         "parent studio not found"},
        {[&](auto& c, auto& r) { return UpdateStudio(c, 99, {.Name = "x"}, r); }, "studio not found"},
        {[&](auto& c, auto& r) { return UpdateStudio(c, studio, {.ParentStudioID = 99}, r); },
         "parent studio not found"},
        {[&](auto& c, auto& r) { return DeleteStudio(c, 99, r); }, "studio not found"},
        {[&](auto& c, auto& r) { return AssignMediaStudio(c, 99, studio, r); }, "media not found"},
        {[&](auto& c, auto& r) { return AssignMediaStudio(c, media, 99, r); }, "studio not found"},
        {[&](auto& c, auto& r) { return outcome(CreateGroup(c, {.Name = "x", .ParentGroupID = 99}, r)); },
         "parent group not found"},
        {[&](auto& c, auto& r) { return UpdateGroup(c, 99, {.Name = "x"}, r); }, "group not found"},
        {[&](auto& c, auto& r) { return UpdateGroup(c, group, {.ParentGroupID = 99}, r); }, "parent group not found"},
        {[&](auto& c, auto& r) { return DeleteGroup(c, 99, r); }, "group not found"},
        {[&](auto& c, auto& r) { return AddGroupMember(c, 99, media, 0, r); }, "group not found"},
        {[&](auto& c, auto& r) { return AddGroupMember(c, group, 99, 0, r); }, "media not found"},
        {[&](auto& c, auto& r) { return RemoveGroupMember(c, group, 99, r); }, "media not found"},
        {[&](auto& c, auto& r) { return SetGroupMemberOrder(c, group, media, 1, r); }, "member not found"},
    };
    // refusalOf also checks that the status failed, so each step is tested for its text and for
    // its error.
    for (const auto& c : cases) EXPECT_EQ(refusalOf(c.step), c.refusal);
    // Only the rows made at the top are left: the refused creates added no studio or group, and
    // the refused assignment left the item without a studio.
    EXPECT_EQ(count("SELECT COUNT(*) FROM studios"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE studio_id IS NOT NULL"), 0);
}

TEST_F(StudiosTest, GroupMembersKeepTheirFirstPlaceAndListInOrder) {
    const int64_t group = create(NewGroup{.Name = "Trip", .GroupType = "album"});
    const int64_t a = addMedia("a");
    const int64_t b = addMedia("b");
    const int64_t c = addMedia("c");
    // Returns the refusal instead of checking it, so that each call below states its own expected
    // outcome.
    auto add = [&](int64_t media, int64_t order) {
        return refusalOf([&](db::Connection& conn, std::string& refusal) {
            return AddGroupMember(conn, group, media, order, refusal);
        });
    };
    EXPECT_EQ(add(a, 2), "");
    EXPECT_EQ(add(b, 1), "");
    EXPECT_EQ(add(c, 1), "");
    EXPECT_EQ(add(a, 0), "");  // already a member: stays at 2
    // Writes each member as title@order, so one comparison covers who is in the group, the
    // sequence and the stored order numbers.
    auto titles = [&] {
        std::vector<std::string> out;
        auto members = ListGroupMembers(*database, group);
        EXPECT_TRUE(members.ok());
        for (const auto& m : *members) out.push_back(m.DisplayTitle + "@" + std::to_string(m.SortOrder));
        return out;
    };
    // b and c share order 1, and b, which was added first, is listed first. The second add of a
    // with order 0 changed nothing, or a would lead the list.
    EXPECT_EQ(titles(), (std::vector<std::string>{"b@1", "c@1", "a@2"}));
    EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) {
                  return SetGroupMemberOrder(conn, group, c, 0, refusal);
              }),
              "");
    EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) {
                  return RemoveGroupMember(conn, group, b, refusal);
              }),
              "");
    // Orders are not renumbered: c moved from 1 to 0, b is gone, and a keeps its 2 with a gap
    // before it.
    EXPECT_EQ(titles(), (std::vector<std::string>{"c@0", "a@2"}));
    auto groups = ListGroups(*database);
    // The size is asserted before the first element is read.
    ASSERT_TRUE(groups.ok() && groups->size() == 1);
    EXPECT_EQ((*groups)[0].MemberCount, 2);
    EXPECT_EQ((*groups)[0].GroupType, "album");
    EXPECT_EQ(refusalOf([&](db::Connection& conn, std::string& refusal) { return DeleteGroup(conn, group, refusal); }),
              "");
    // Deleting the group takes its two remaining memberships along, but the three media items
    // stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM group_members"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 3);
}

}  // namespace
}  // namespace mavlet::library::test
