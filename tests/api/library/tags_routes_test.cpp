// Tag categories, tags, tag groups, the tag links of one media item with their
// journal rows, and the co-occurrence suggestion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/browse_fixture.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

// Keeps the list's order, so one comparison with the result checks which rows came back and how
// they were sorted. An empty array gives an empty vector, and a name that is null or no string
// makes get throw, which fails the test.
std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x["name"].get<std::string>());
    return out;
}

std::string sid(int64_t id) { return std::to_string(id); }

// The tests change data through the HTTP routes and then read the tables with SQL, so a reply that
// claims success without the matching row still fails. exec seeds the rows that a test needs in an
// exact state, such as a NULL sort order or a fixed id.
class TagRoutesTest : public BrowseTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros only work in functions that return void. A reply
    // without an id yields 0, so the caller goes on and its later lookups fail too.
    int64_t created(const Response& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        json j = parse(r);
        EXPECT_EQ(j["status"], "created");
        return j.value("id", int64_t(0));
    }
    // The argument is pasted right after FROM: a bare table name counts the whole table, and "tags
    // WHERE ..." narrows it. Quoting text values is up to the caller.
    int64_t count(const std::string& where) { return queryInt("SELECT COUNT(*) FROM " + where); }
};

TEST_F(TagRoutesTest, CategoriesCreateListUpdateDelete) {
    EXPECT_EQ(getJSON("/api/tag-categories"), json::array());
    Response bad = call("POST", "/api/tag-categories", R"({"color":"#fff"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "name required\n");
    EXPECT_EQ(call("POST", "/api/tag-categories", "{").body, "invalid json\n");

    Response first = call("POST", "/api/tag-categories", R"({"name":"Standard","color":"#000000"})");
    // Compares the raw text, which also pins the member order and the closing newline that a
    // parsed comparison would not see. The literal 1 relies on the table having been empty until
    // this create.
    EXPECT_EQ(first.body, strprintf("{\"id\":%lld,\"status\":\"created\"}\n", (long long)1));
    int64_t a = 1;
    EXPECT_EQ(queryInt("SELECT sort_order FROM tag_categories WHERE id = 1"), 1);
    // Moving the only category to 7 tells "highest plus one" from "number of rows plus one": the
    // next create must get 8, where counting rows would give 2.
    exec("UPDATE tag_categories SET sort_order = 7 WHERE id = 1");
    int64_t b = created(call("POST", "/api/tag-categories", R"({"name":"Flaggen"})"));
    EXPECT_EQ(queryInt("SELECT sort_order FROM tag_categories WHERE id = " + sid(b)), 8);
    // With no sort order this row ranks by its id, 50, and so lands after 7 and 8. Left as a plain
    // NULL, SQLite would sort it first.
    exec("INSERT INTO tag_categories (id, name, sort_order) VALUES (50, 'Unsorted', NULL)");

    json list = getJSON("/api/tag-categories");
    // By sort order; one without sorts by its id in its place.
    EXPECT_EQ(names(list), (std::vector<std::string>{"Standard", "Flaggen", "Unsorted"}));
    // Counts the members of the record, so one that is added or dropped fails here even if no
    // other check reads it.
    EXPECT_EQ(list[0].size(), 5u);
    EXPECT_EQ(list[0]["color"], "#000000");
    EXPECT_TRUE(list[1]["color"].is_null());

    // One body covers three cases: the empty name is stored, the null colour counts as not given,
    // and the sort order is replaced.
    EXPECT_EQ(call("PUT", "/api/tag-categories/" + sid(a), R"({"name":"","sort_order":100,"color":null})").body,
              "{\"status\":\"updated\"}\n");
    EXPECT_EQ(queryText("SELECT name FROM tag_categories WHERE id = 1"), "");  // only creates need a name
    EXPECT_EQ(queryText("SELECT color FROM tag_categories WHERE id = 1"), "#000000");
    EXPECT_EQ(queryInt("SELECT sort_order FROM tag_categories WHERE id = 1"), 100);
    EXPECT_EQ(call("PUT", "/api/tag-categories/x", "{}").body, "invalid id\n");

    exec("INSERT INTO tag_groups (id, name, number, category_id) VALUES (9, 'G', 1, 1)");
    EXPECT_EQ(call("DELETE", "/api/tag-categories/" + sid(a)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(count("tag_categories WHERE id = 1"), 0);
    EXPECT_EQ(count("tag_groups WHERE id = 9 AND category_id IS NULL"), 1);  // the group stays
}

TEST_F(TagRoutesTest, ListTagsFiltersAndOrder) {
    // Each tie is there to be broken. Tags 1 and 2 share sort order 0, so their names decide; 4
    // and 5 share 5, and there the sort name 'aa' puts 'zz' ahead of 'mid'. Tag 6 is a person tag
    // and must be missing from the plain list.
    exec(
        "INSERT INTO tag_groups (id, name, number) VALUES (1, 'G', 1);"
        "INSERT INTO tags (id, name, sort_order, tag_group_id) VALUES (1, 'b', 0, 1), (2, 'A', 0, 1),"
        " (3, 'late', NULL, NULL), (4, 'mid', 5, NULL);"
        "INSERT INTO tags (id, name, sort_name, parent_tag_id, sort_order) VALUES (5, 'zz', 'aa', 4, 5);"
        "INSERT INTO tags (id, name, is_person_tag) VALUES (6, 'Person', 1);");
    // Byte order puts upper case first; a NULL sort order counts as 999999.
    EXPECT_EQ(names(getJSON("/api/tags")), (std::vector<std::string>{"A", "b", "zz", "mid", "late"}));
    EXPECT_EQ(names(getJSON("/api/tags?group_id=1")), (std::vector<std::string>{"A", "b"}));
    // A filter value that is no number matches nothing; it is not dropped, which would return the
    // whole list.
    EXPECT_EQ(getJSON("/api/tags?group_id=abc"), json::array());
    EXPECT_EQ(names(getJSON("/api/tags?parent_id=4")), (std::vector<std::string>{"zz"}));
    // Both filters apply together: 'late' and 'mid' have no parent either, but drop out because
    // they are not in group 1.
    EXPECT_EQ(names(getJSON("/api/tags?parent_id=null&group_id=1")), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(getJSON("/api/tags?parent_id=x"), json::array());

    // Both items carry tag 2, 'A', which sorts first in group 1 and is therefore element 0 below.
    // Only the second item has a deletion date, so a count of live items would give 1 instead of
    // 2.
    exec(
        "INSERT INTO media (id, chiffre, original_name, media_type, path, deleted_at) VALUES"
        " (1, 'AAAAAAAA', 'a', 'video', 'a', NULL), (2, 'BBBBBBBB', 'b', 'video', 'b', '2024');"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (1, 2), (2, 2)");
    // ordered_json keeps the members as they stand in the text, while nlohmann's default json
    // sorts them by key and would hide a changed order.
    ordered_json tag = ordered_json::parse(get("/api/tags?group_id=1").body)[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : tag.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "sort_name", "color", "category", "parent_tag_id",
                                              "aliases", "description", "tag_group_id", "is_person_tag", "solid",
                                              "text_color", "sort_order", "created_at", "media_count"}));
    EXPECT_EQ(tag["media_count"], 2);  // trashed media count too
    // A JSON 0 does not equal false in this comparison, so this also pins that the database flag
    // is sent as a boolean.
    EXPECT_EQ(tag["is_person_tag"], false);
    EXPECT_EQ(tag["tag_group_id"], 1);
}

TEST_F(TagRoutesTest, CreateAndUpdateTag) {
    EXPECT_EQ(call("POST", "/api/tags", R"({"name":""})").body, "name required\n");
    int64_t parent = created(call("POST", "/api/tags", R"({"name":"Parent"})"));
    exec("INSERT INTO tag_groups (id, name, number) VALUES (3, 'G', 1)");
    // The id is spliced between two raw strings so that it arrives as a bare JSON number and not
    // as text.
    int64_t t = created(call("POST", "/api/tags",
                             R"({"name":"Child","color":"#e50914","parent_tag_id":)" + sid(parent) +
                                 R"(,"tag_group_id":3,"solid":true,"text_color":"#fff","description":"d"})"));
    // Only the child was given group 3, so finding exactly one tag through the filter also proves
    // that the group was stored.
    json list = getJSON("/api/tags?group_id=3");
    // Has to be an ASSERT: the lines below index element 0, which an empty list does not have.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["parent_tag_id"], parent);
    EXPECT_EQ(list[0]["solid"], true);
    EXPECT_EQ(list[0]["sort_order"], 0);
    EXPECT_EQ(list[0]["description"], "d");

    // Zero and null mean different things here. A reference of 0 is cleared to NULL, while a null
    // colour is treated as if it had not been sent.
    EXPECT_EQ(
        call("PUT", "/api/tags/" + sid(t), R"({"color":null,"tag_group_id":0,"parent_tag_id":0,"name":"C2"})").body,
        "{\"status\":\"updated\"}\n");
    EXPECT_EQ(queryText("SELECT color FROM tags WHERE id = " + sid(t)), "#e50914");  // null leaves it
    EXPECT_EQ(count("tags WHERE id = " + sid(t) + " AND tag_group_id IS NULL AND parent_tag_id IS NULL"), 1);
    EXPECT_EQ(queryText("SELECT name FROM tags WHERE id = " + sid(t)), "C2");

    // A reference to a row that does not exist changes nothing and says which.
    Response refused = call("PUT", "/api/tags/" + sid(t), R"({"name":"C3","parent_tag_id":999})");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "parent tag not found\n");
    // The new name came in the same body as the bad parent, so the old name shows that the update
    // is all or nothing.
    EXPECT_EQ(queryText("SELECT name FROM tags WHERE id = " + sid(t)), "C2");
    // A create refuses the same; a reference of 0 stands for none.
    Response missingGroup = call("POST", "/api/tags", R"({"name":"x","tag_group_id":999})");
    EXPECT_EQ(missingGroup.status, 404);
    EXPECT_EQ(missingGroup.body, "tag group not found\n");
    EXPECT_EQ(count("tags WHERE name = 'x'"), 0);
    // Each pass sends one reference as 0 and leaves the other out. The count of 2 after the loop
    // therefore shows that both a zero and an absent reference end up as NULL, and that the
    // refused create above added no row.
    for (std::string refs : {R"("tag_group_id":0)", R"("parent_tag_id":0)"}) {
        Response r = call("POST", "/api/tags", R"({"name":"x",)" + refs + "}");
        EXPECT_EQ(r.status, 200) << refs;
    }
    EXPECT_EQ(count("tags WHERE name = 'x' AND tag_group_id IS NULL AND parent_tag_id IS NULL"), 2);
    // A fractional sort order is refused, not cut down to 1.
    EXPECT_EQ(call("PUT", "/api/tags/" + sid(t), R"({"sort_order":1.5})").status, 400);

    // An update of a tag that does not exist is refused.
    Response ghost = call("PUT", "/api/tags/12345", R"({"name":"ghost"})");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(ghost.body, "tag not found\n");
    EXPECT_EQ(count("tags WHERE name = 'ghost'"), 0);
}

TEST_F(TagRoutesTest, DeleteTagRemovesLinksSlotsAndParents) {
    int64_t m = addMedia("m");
    int64_t parent = addTag("parent"), child = addTag("child");
    // The parent is referenced from four places: the child, a media link, a quick slot and a
    // person link. The arguments must follow the order of the placeholders, and the casts are
    // needed because int64_t is a plain long on some platforms, which does not match %lld.
    exec(strprintf(
        "UPDATE tags SET parent_tag_id = %lld WHERE id = %lld;"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld);"
        "INSERT INTO quick_tags (slot_number, tag_id) VALUES (1, %lld);"
        "INSERT INTO persons (id, name) VALUES (1, 'P');"
        "INSERT INTO person_tags (person_id, tag_id) VALUES (1, %lld);",
        (long long)parent, (long long)child, (long long)m, (long long)parent, (long long)parent, (long long)parent));
    EXPECT_EQ(call("DELETE", "/api/tags/" + sid(parent)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(count("tags WHERE id = " + sid(parent)), 0);
    // The three link tables held nothing but the parent's rows, so counting the whole table is
    // enough.
    EXPECT_EQ(count("media_tags"), 0);
    EXPECT_EQ(count("quick_tags"), 0);
    EXPECT_EQ(count("person_tags"), 0);
    // Unlike the link rows, the child outlives its parent and merely becomes a tag without one.
    EXPECT_EQ(count("tags WHERE id = " + sid(child) + " AND parent_tag_id IS NULL"), 1);
}

TEST_F(TagRoutesTest, GroupsWithTheirTags) {
    EXPECT_EQ(call("POST", "/api/tag-groups", R"({"number":1})").body, "name required\n");
    int64_t g5 = created(call("POST", "/api/tag-groups", R"({"name":"Five","number":5,"is_required":true})"));
    // The body named no sort order, so the create took the group's number, 5, for it.
    EXPECT_EQ(queryInt("SELECT sort_order FROM tag_groups WHERE id = " + sid(g5)), 5);
    // 'Three' has no sort order and ranks by its number, 3. 'Empty' has sort order 1, which wins
    // over its number 9. Together with 'Five' the ranks are 1, 3 and 5.
    exec(
        "INSERT INTO tag_categories (id, name) VALUES (2, 'Cat');"
        "INSERT INTO tag_groups (id, name, number, sort_order, category_id) VALUES (20, 'Three', 3, NULL, 2),"
        " (21, 'Empty', 9, 1, 2);");
    // 'y' goes in before 'x' but has the higher sort order, so the expected x, y cannot come from
    // insertion order.
    exec(
        strprintf("INSERT INTO tags (name, tag_group_id, sort_order) VALUES ('y', %lld, 1), ('x', %lld, 0);"
                  "INSERT INTO tags (name, tag_group_id, is_person_tag) VALUES ('Person', 20, 1);",
                  (long long)g5, (long long)g5));

    json groups = getJSON("/api/tag-groups");
    // Sort order, or the number in its place.
    EXPECT_EQ(names(groups), (std::vector<std::string>{"Empty", "Three", "Five"}));
    // A group without tags leaves the member out entirely instead of sending an empty array, so a
    // reader has to test for it first.
    EXPECT_FALSE(groups[0].contains("tags"));
    EXPECT_EQ(names(groups[1]["tags"]), (std::vector<std::string>{"Person"}));  // person tags included
    EXPECT_EQ(names(groups[2]["tags"]), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(groups[2]["is_required"], true);
    EXPECT_EQ(names(getJSON("/api/tag-groups?category_id=2")), (std::vector<std::string>{"Empty", "Three"}));
    EXPECT_EQ(getJSON("/api/tag-groups?category_id=zz"), json::array());
    Response lost = call("POST", "/api/tag-groups", R"({"name":"Lost","category_id":999})");
    EXPECT_EQ(lost.status, 404);
    EXPECT_EQ(lost.body, "category not found\n");
    EXPECT_EQ(count("tag_groups WHERE name = 'Lost'"), 0);
    // A category of 0 stands for none.
    EXPECT_EQ(call("POST", "/api/tag-groups", R"({"name":"Loose","category_id":0})").status, 200);
    EXPECT_EQ(count("tag_groups WHERE name = 'Loose' AND category_id IS NULL"), 1);

    // Group 20 started in category 2, so the NULL below shows that 0 clears a category on update
    // as well.
    EXPECT_EQ(call("PUT", "/api/tag-groups/20", R"({"category_id":0,"number":30,"is_required":true})").status, 200);
    EXPECT_EQ(count("tag_groups WHERE id = 20 AND category_id IS NULL AND number = 30 AND is_required = 1"), 1);

    exec(strprintf("INSERT INTO pennants (name, short_label, source_tag_group_id) VALUES ('P', 'P', %lld)",
                   (long long)g5));
    // The group is referenced by two tags and a pennant. Deleting it must set those references to
    // NULL and keep all three rows, which the counts of 2 and 1 confirm.
    EXPECT_EQ(call("DELETE", "/api/tag-groups/" + sid(g5)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(count("tag_groups WHERE id = " + sid(g5)), 0);
    EXPECT_EQ(count("tags WHERE name IN ('x', 'y') AND tag_group_id IS NULL"), 2);
    EXPECT_EQ(count("pennants WHERE source_tag_group_id IS NULL"), 1);
}

TEST_F(TagRoutesTest, LinkAndUnlinkJournalOnlyRealChanges) {
    int64_t m = addMedia("m");
    int64_t t = addTag("t");
    const std::string tags = "/api/media/" + sid(m) + "/tags";
    const std::string body = R"({"tag_id":)" + sid(t) + "}";
    EXPECT_EQ(call("POST", tags, body).body, "{\"status\":\"tagged\"}\n");
    // The row for an added link has no old value and the tag id, as text, for its new value.
    // Removing the link writes the mirror image, checked further down.
    EXPECT_EQ(count("action_log WHERE action = 'add_tag' AND object_type = 'media' AND object_id = " + sid(m) +
                    " AND old_value IS NULL AND new_value = '" + sid(t) + "'"),
              1);
    EXPECT_EQ(count("activity_log WHERE action = 'tag' AND details = '" + sid(t) + "'"), 1);

    // Linking again keeps the link and its place and leaves no second undo row.
    exec("UPDATE media_tags SET sort_order = 4");
    EXPECT_EQ(call("POST", tags, body).status, 200);
    EXPECT_EQ(queryInt("SELECT sort_order FROM media_tags"), 4);
    EXPECT_EQ(count("action_log"), 1);

    // A tag or item that does not exist is refused and journals nothing.
    Response missing = call("POST", tags, R"({"tag_id":999})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "tag not found\n");
    Response noItem = call("POST", "/api/media/999/tags", body);
    EXPECT_EQ(noItem.status, 404);
    EXPECT_EQ(noItem.body, "media not found\n");
    EXPECT_EQ(count("action_log"), 1);
    // The two logs count differently. The repeated link added an activity row although it changed
    // nothing, while the undo log stayed at one row; the two refused calls added to neither.
    EXPECT_EQ(count("activity_log"), 2);

    EXPECT_EQ(call("DELETE", tags + "/" + sid(t)).body, "{\"status\":\"untagged\"}\n");
    EXPECT_EQ(count("media_tags"), 0);
    EXPECT_EQ(count("action_log WHERE action = 'remove_tag' AND old_value = '" + sid(t) + "' AND new_value IS NULL"),
              1);
    // Removing a link that is already gone still answers 200, so a client may repeat the call, but
    // it must not write a second undo row.
    EXPECT_EQ(call("DELETE", tags + "/" + sid(t)).status, 200);  // nothing left to remove
    EXPECT_EQ(count("action_log WHERE action = 'remove_tag'"), 1);

    // "order" is a valid last segment for the PUT that sorts the links. For DELETE the same
    // segment is read as a tag id and refused.
    Response badTag = call("DELETE", tags + "/order");
    EXPECT_EQ(badTag.status, 400);
    EXPECT_EQ(badTag.body, "invalid tag id\n");
    EXPECT_EQ(call("POST", "/api/media/x/tags", body).body, "invalid id\n");
}

TEST_F(TagRoutesTest, MediaTagsListAndReorder) {
    int64_t m = addMedia("m");
    int64_t a = addTag("beta"), b = addTag("alpha"), c = addTag("gamma"), person = addTag("Zed");
    // The sort name 'zzz' moves 'alpha' from the front to the end, and 'Zed' comes first because
    // byte order places upper case before lower case. The effective keys are Zed, beta, gamma,
    // zzz.
    exec(
        strprintf("UPDATE tags SET is_person_tag = 1 WHERE id = %lld;"
                  "UPDATE tags SET sort_name = 'zzz' WHERE id = %lld;",
                  (long long)person, (long long)b));
    for (int64_t t : {a, b, c, person})
        exec(strprintf("INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld)", (long long)m, (long long)t));
    const std::string tags = "/api/media/" + sid(m) + "/tags";
    // By sort name, or the name; person tags included; the link order plays no part.
    EXPECT_EQ(names(getJSON(tags)), (std::vector<std::string>{"Zed", "beta", "gamma", "alpha"}));
    // Reading the tags of an unknown item gives an empty list, whereas linking a tag to one
    // answers 404.
    EXPECT_EQ(getJSON("/api/media/999/tags"), json::array());

    // The position in the array becomes the sort order: gamma gets 0 and beta gets 1. The id 777
    // is not linked to the item and is passed over without failing the request.
    EXPECT_EQ(call("PUT", tags + "/order", R"({"tag_ids":[)" + sid(c) + "," + sid(a) + ",777]}").body,
              "{\"status\":\"ok\"}\n");
    EXPECT_EQ(queryInt("SELECT sort_order FROM media_tags WHERE tag_id = " + sid(c)), 0);
    EXPECT_EQ(queryInt("SELECT sort_order FROM media_tags WHERE tag_id = " + sid(a)), 1);
    // This link now shares place 0 with gamma: a partial list does not move the links it leaves
    // out, so places need not be unique.
    EXPECT_EQ(queryInt("SELECT sort_order FROM media_tags WHERE tag_id = " + sid(b)), 0);  // not named: unchanged
    EXPECT_EQ(call("PUT", tags + "/order", R"({"tag_ids":["x"]})").status, 400);
}

TEST_F(TagRoutesTest, Cooccurrence) {
    int64_t A = addMedia("A"), B = addMedia("B"), C = addMedia("C"), D = addMedia("D"), E = addMedia("E");
    int64_t t1 = addTag("one"), t2 = addTag("two"), t3 = addTag("three"), t4 = addTag("four"), t5 = addTag("five");
    int64_t uncoloured = addTag("plain");
    // addTag gives each tag a colour, as the '#112233' expected below shows, so it has to be taken
    // away by hand.
    exec(strprintf("UPDATE tags SET color = NULL WHERE id = %lld", (long long)uncoloured));
    auto link = [&](int64_t m, int64_t t) {
        exec(strprintf("INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld)", (long long)m, (long long)t));
    };
    // A carries one and two. B shares one and brings three; C shares two and brings three and
    // four. That scores three with 2 and four with 1. D shares nothing with A, so five never
    // becomes a candidate.
    link(A, t1), link(A, t2), link(B, t1), link(B, t3), link(C, t2), link(C, t3), link(C, t4), link(D, t5);
    // Through C this tag would score 1 like four, so its missing colour is the only reason for it
    // to be absent.
    link(C, uncoloured);

    // One and two also sit on B and C but must not appear, since the item already has them.
    json s = getJSON("/api/tags/cooccurrence/" + sid(A));
    ASSERT_EQ(s.size(), 2u) << s.dump();  // the uncoloured candidate is dropped
    EXPECT_EQ(s[0], json({{"id", t3},
                          {"name", "three"},
                          {"color", "#112233"},
                          {"solid", false},
                          {"text_color", nullptr},
                          {"score", 2}}));
    EXPECT_EQ(s[1]["id"], t4);
    EXPECT_EQ(s[1]["score"], 1);
    // E has no tags, so no other item can share one with it and there is nothing to suggest.
    EXPECT_EQ(getJSON("/api/tags/cooccurrence/" + sid(E)), json::array());
    EXPECT_EQ(get("/api/tags/cooccurrence/x").status, 400);
}

}  // namespace
}  // namespace mavlet::api::test
