// Studios with their hierarchy and media counts, media groups with ordered
// members, over a real socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/persons_fixture.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

// Exercises the studio and group routes by creating records through the API, changing them and
// reading the result back from the list routes or straight from the database. Refused requests are
// followed by a check that the stored state did not move. Several tests run a table of cases
// against one record, so each row starts from what the row before left behind, and reordering rows
// changes the expected values. Both kinds of record share some rules: a parent id of 0 means none,
// an unknown parent is refused, and deleting a parent keeps its children.
class StudiosGroupsTest : public PersonsTest {
protected:
    // Fetches the whole list and returns a copy of the matching item, since the list itself ends
    // with the call. The failure is recorded here because the null returned for a missing id would
    // otherwise satisfy the callers' is_null checks.
    json byID(const std::string& target, int64_t id) {
        for (const auto& item : getJSON(target)) {
            if (item["id"] == id) return item;
        }
        ADD_FAILURE() << id << " not in " << target;
        return json();
    }
    // Takes ordered_json because the plain json type sorts its keys. With the reply's own order
    // kept, comparing the vector also checks the order in which the server writes the fields.
    std::vector<std::string> keysOf(const ordered_json& object) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.push_back(key);
        return keys;
    }
    // The body is sent as given, so tests can pass an empty object or a wrong type as well as a
    // valid id.
    Response assign(int64_t media, const std::string& body) {
        return post("/api/media/" + sid(media) + "/studio", body);
    }
    // Keeps the order of the reply, so comparing the vector checks the sorting of members as well
    // as who belongs to the group.
    std::vector<int64_t> memberIDs(int64_t group) {
        std::vector<int64_t> ids;
        for (const auto& m : getJSON("/api/groups/" + sid(group) + "/members")) ids.push_back(m["media_id"]);
        return ids;
    }
};

const std::string kUpdated = "{\"status\":\"updated\"}\n";

TEST_F(StudiosGroupsTest, StudiosListWithLiveMediaCountsByName) {
    const int64_t parent =
        create("/api/studios", R"({"name":"northwind","url":"https://n.example","logo_path":"n.png"})");
    const int64_t child = create("/api/studios", R"({"name":"Northwind Kids","parent_studio_id":)" + sid(parent) + "}");
    const int64_t trashedOnly = create("/api/studios", R"({"name":"Archiv"})");
    const int64_t live1 = addMedia(), live2 = addMedia(), gone = addMedia({.trashed = true});
    for (int64_t m : {live1, live2, gone})
        EXPECT_EQ(assign(m, R"({"studio_id":)" + sid(parent) + "}").body, "{\"status\":\"assigned\"}\n");
    // Archiv gets only a trashed item. It must stay in the list with a count of 0 and not vanish
    // because no live item matches.
    ASSERT_EQ(assign(addMedia({.trashed = true}), R"({"studio_id":)" + sid(trashedOnly) + "}").status, 200);

    Response r = get("/api/studios");
    ordered_json list = parseOrdered(r);
    ASSERT_EQ(list.size(), 3u);
    // Names sort by byte value, so the capital "N" comes before the small "n". Without regard to
    // case, "northwind" would come ahead of "Northwind Kids".
    EXPECT_EQ(list[0]["name"], "Archiv");
    EXPECT_EQ(list[1]["name"], "Northwind Kids");
    EXPECT_EQ(list[2]["name"], "northwind");
    EXPECT_EQ(keysOf(list[2]), (std::vector<std::string>{"id", "name", "url", "description", "logo_path",
                                                         "parent_studio_id", "created_at", "media_count"}));
    EXPECT_EQ(list[2]["media_count"], 2);  // the trashed one does not count
    EXPECT_EQ(list[0]["media_count"], 0);
    EXPECT_EQ(list[2]["url"], "https://n.example");
    EXPECT_TRUE(list[2]["description"].is_null());
    EXPECT_TRUE(list[2]["parent_studio_id"].is_null());
    EXPECT_EQ(list[1]["parent_studio_id"], parent);
    EXPECT_EQ(list[1]["id"], child);

    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // An empty name is refused like a missing one. The unknown parent answers 404 although the
    // studio itself is new.
    const Case refused[] = {
        {"{}", 400, "name required"},
        {R"({"name":""})", 400, "name required"},
        {"{", 400, "invalid json"},
        {R"({"name":"Lost parent","parent_studio_id":999})", 404, "parent studio not found"},
    };
    for (const auto& c : refused) {
        Response rr = post("/api/studios", c.body);
        EXPECT_EQ(rr.status, c.status) << c.body;
        EXPECT_EQ(rr.body, errorText(c.reply)) << c.body;
    }
    // Still the three studios from the start, so none of the refused requests left a row behind.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM studios"), 3);
    // A parent of 0 stands for none.
    const int64_t top = create("/api/studios", R"({"name":"Zero parent","parent_studio_id":0})");
    EXPECT_TRUE(byID("/api/studios", top)["parent_studio_id"].is_null());
}

TEST_F(StudiosGroupsTest, StudioUpdatesAndTheirParent) {
    const int64_t a = create("/api/studios", R"({"name":"A"})");
    const int64_t b = create("/api/studios", R"({"name":"B","description":"old"})");
    const std::string target = "/api/studios/" + sid(b);
    EXPECT_EQ(call("PUT", target, R"({"parent_studio_id":)" + sid(a) + R"(,"url":"http://u.example"})").body, kUpdated);
    EXPECT_EQ(byID("/api/studios", b)["parent_studio_id"], a);
    // The two fields clear differently: a null description counts as not given and keeps "old",
    // while a parent of 0 removes the parent. The url is absent from this request and keeps the
    // value set just before.
    EXPECT_EQ(call("PUT", target, R"({"description":null,"parent_studio_id":0})").body, kUpdated);
    json s = byID("/api/studios", b);
    EXPECT_TRUE(s["parent_studio_id"].is_null());
    EXPECT_EQ(s["description"], "old");
    EXPECT_EQ(s["url"], "http://u.example");

    // A parent that does not exist is refused, and nothing of the request is written.
    Response r = call("PUT", target, R"({"name":"Renamed","parent_studio_id":999})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorText("parent studio not found"));
    EXPECT_EQ(byID("/api/studios", b)["name"], "B");
    EXPECT_EQ(call("PUT", "/api/studios/x", "{}").body, errorText("invalid id"));
    // An update never creates: an unknown id gives 404, and the count below confirms that no row
    // with this name appeared.
    Response ghost = call("PUT", "/api/studios/999", R"({"name":"ghost"})");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(ghost.body, errorText("studio not found"));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM studios WHERE name = 'ghost'"), 0);
}

// A studio's URL is shown as a link: only a web address is stored, on
// create and on update, and a refused one leaves the studio as it was.
TEST_F(StudiosGroupsTest, StudioURLsAreWebAddressesOnly) {
    const int64_t kept = create("/api/studios", R"({"name":"Kept","url":"https://kept.example/a?b=c"})");
    const std::string target = "/api/studios/" + sid(kept);
    struct Case {
        std::string url;  // as JSON
        bool taken;
    };
    const Case cases[] = {
        {"\"http://example.com\"", true},
        {"\"HTTPS://Example.com/path#x\"", true},
        {"\"\"", true},  // none
        {"\"javascript:alert(1)\"", false},
        {"\"JavaScript:alert(1)\"", false},
        {"\" javascript:alert(1)\"", false},
        {"\"java\\tscript:alert(1)\"", false},
        {"\"data:text/html,<script>alert(1)</script>\"", false},
        {"\"vbscript:msgbox(1)\"", false},
        {"\"//example.com\"", false},
        {"\"http:example.com\"", false},
        {"\"https://\"", false},
        {"\"https:///path\"", false},
        {"\"https://example.com/a b\"", false},
        {"\"https://example.com\\n\"", false},
        {"\"example.com\"", false},
    };
    const std::string refusal = errorText("url must be an http:// or https:// address");
    for (const auto& c : cases) {
        // The name "New" is sent for each case, and each accepted one must return 200, so studio
        // names need not be unique.
        Response made = post("/api/studios", R"({"name":"New","url":)" + c.url + "}");
        EXPECT_EQ(made.status, c.taken ? 200 : 400) << c.url;
        if (!c.taken) {
            EXPECT_EQ(made.body, refusal) << c.url;
        }
        // The request also changes the name. If a refused url still let the name through, the
        // check on "Kept" below would fail.
        Response updated = call("PUT", target, R"({"name":"Renamed","url":)" + c.url + "}");
        EXPECT_EQ(updated.status, c.taken ? 200 : 400) << c.url;
        if (c.taken) {
            EXPECT_EQ(updated.body, kUpdated) << c.url;
            // Puts the name and url back after an accepted update, so the two checks at the end of
            // the loop hold for accepted and refused cases alike and the next case starts from the
            // same record.
            ASSERT_EQ(call("PUT", target, R"({"name":"Kept","url":"https://kept.example/a?b=c"})").status, 200);
        } else {
            EXPECT_EQ(updated.body, refusal) << c.url;
        }
        json s = byID("/api/studios", kept);
        EXPECT_EQ(s["name"], "Kept") << c.url;
        EXPECT_EQ(s["url"], "https://kept.example/a?b=c") << c.url;
    }
    // LIKE ignores the case of ASCII letters in SQLite, so this also covers the "JavaScript:"
    // spelling.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM studios WHERE url LIKE '%script%' OR url LIKE 'data:%'"), 0);
}

TEST_F(StudiosGroupsTest, DeletingAStudioClearsItsMediaAndChildren) {
    const int64_t parent = create("/api/studios", R"({"name":"Parent"})");
    const int64_t child = create("/api/studios", R"({"name":"Child","parent_studio_id":)" + sid(parent) + "}");
    const int64_t media = addMedia();
    ASSERT_EQ(assign(media, R"({"studio_id":)" + sid(parent) + "}").status, 200);
    EXPECT_EQ(call("DELETE", "/api/studios/" + sid(parent)).body, "{\"status\":\"deleted\"}\n");
    // The media row stays and only its studio is cleared; the row count at the end confirms that
    // nothing was deleted along with the studio.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE studio_id IS NOT NULL"), 0);
    EXPECT_TRUE(byID("/api/studios", child)["parent_studio_id"].is_null());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 1);
}

TEST_F(StudiosGroupsTest, AssignAStudioToAMediaItem) {
    const int64_t studio = create("/api/studios", R"({"name":"S"})");
    const int64_t media = addMedia();
    // Reads the column directly, so each case is judged by what was stored and not by the reply. A
    // cleared studio is compared as an empty optional.
    auto studioOf = [&] { return queryText("SELECT studio_id FROM media WHERE id = " + sid(media)); };
    struct Case {
        std::string body;
        int status;
        std::optional<std::string> stored;
    };
    // The rows run against one media item in order. The repeated valid assignments are there so
    // that the following null, empty object or 0 has a studio to clear. The unknown 999 keeps the
    // current studio, and the string "1" is refused, with nothing stored because the row before
    // had cleared it.
    const Case cases[] = {
        {R"({"studio_id":)" + sid(studio) + "}", 200, sid(studio)},
        {R"({"studio_id":null})", 200, std::nullopt},
        {R"({"studio_id":)" + sid(studio) + "}", 200, sid(studio)},
        {"{}", 200, std::nullopt},
        {R"({"studio_id":)" + sid(studio) + "}", 200, sid(studio)},
        {R"({"studio_id":999})", 404, sid(studio)},
        {R"({"studio_id":0})", 200, std::nullopt},
        {R"({"studio_id":"1"})", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        Response r = assign(media, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        EXPECT_EQ(studioOf(), c.stored) << c.body;
    }
    // The media item is checked even when the request would only clear a studio, so an unknown id
    // is not passed over in silence.
    Response missing = assign(4242, R"({"studio_id":null})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, errorText("media not found"));
}

TEST_F(StudiosGroupsTest, GroupsCreateWithTheirKindAndCountAllMembers) {
    const int64_t plain = create("/api/groups", R"({"name":"Sommer"})");
    const int64_t series = create("/api/groups", R"({"name":"Serie","group_type":"series","description":"d"})");
    // On creation an empty group_type is accepted and stored as "collection", the same as leaving
    // it out. An update refuses the empty string.
    const int64_t nested =
        create("/api/groups", R"({"name":"Folge","group_type":"","parent_group_id":)" + sid(series) + "}");
    // Both members are in the trash, so the expected count of 2 can only come from trashed items.
    // Studios differ here, as their count leaves the trash out.
    const int64_t m1 = addMedia({.trashed = true}), m2 = addMedia({.trashed = true});
    for (int64_t m : {m1, m2}) {
        EXPECT_EQ(post("/api/groups/" + sid(plain) + "/members", R"({"media_id":)" + sid(m) + "}").body,
                  "{\"status\":\"added\"}\n");
    }
    ordered_json list = parseOrdered(get("/api/groups"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Folge");
    EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"id", "name", "group_type", "description", "cover_path",
                                                         "parent_group_id", "created_at", "member_count"}));
    EXPECT_EQ(list[0]["group_type"], "collection");
    EXPECT_EQ(list[0]["parent_group_id"], series);
    EXPECT_EQ(list[0]["id"], nested);
    EXPECT_EQ(list[1]["group_type"], "series");
    EXPECT_EQ(list[2]["group_type"], "collection");
    EXPECT_EQ(list[2]["member_count"], 2);  // members in the trash count and are listed
    EXPECT_EQ(memberIDs(plain), (std::vector<int64_t>{m1, m2}));

    struct Case {
        std::string body;
        int status;
        std::string replyStart;
    };
    // The last body is valid JSON but an array and not an object, and it gets the same answer as
    // broken JSON. Only the start of each reply is compared.
    const Case refused[] = {
        {"{}", 400, "name required"},
        {R"({"name":"X","group_type":"box"})", 400, "invalid group_type"},
        {R"({"name":"X","parent_group_id":999})", 404, "parent group not found"},
        {"[]", 400, "invalid json"},
    };
    for (const auto& c : refused) {
        Response r = post("/api/groups", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(startsWith(r.body, c.replyStart)) << c.body << ": " << r.body;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM groups"), 3);
    // A parent of 0 stands for none.
    const int64_t root = create("/api/groups", R"({"name":"X","parent_group_id":0})");
    EXPECT_TRUE(byID("/api/groups", root)["parent_group_id"].is_null());
}

TEST_F(StudiosGroupsTest, GroupUpdatesRefuseAnUnknownKindOrParent) {
    const int64_t parent = create("/api/groups", R"({"name":"Parent"})");
    const int64_t g =
        create("/api/groups", R"({"name":"G","group_type":"album","parent_group_id":)" + sid(parent) + "}");
    const std::string target = "/api/groups/" + sid(g);
    struct Case {
        std::string body;
        int status;
        std::string reply;
        std::string type;
    };
    // The type column holds what is stored after the row, so a refused row repeats the value from
    // before. The first row changes album to playlist, and null in the last row leaves it alone
    // while the name in the same request is written.
    const Case cases[] = {
        {R"({"group_type":"playlist","cover_path":"c.jpg"})", 200, kUpdated, "playlist"},
        {R"({"group_type":"box","name":"Never"})", 400, errorText("invalid group_type"), "playlist"},
        {R"({"group_type":""})", 400, errorText("invalid group_type"), "playlist"},
        {R"({"parent_group_id":999,"name":"Never"})", 404, errorText("parent group not found"), "playlist"},
        {R"({"parent_group_id":0})", 200, kUpdated, "playlist"},
        {R"({"group_type":null,"name":"Renamed"})", 200, kUpdated, "playlist"},
    };
    for (const auto& c : cases) {
        Response r = call("PUT", target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
        EXPECT_EQ(byID("/api/groups", g)["group_type"], c.type) << c.body;
    }
    json group = byID("/api/groups", g);
    EXPECT_EQ(group["name"], "Renamed");
    // The cover was set by the first row only, so its presence here shows that later updates leave
    // fields they do not name untouched. The parent was cleared by the row that sends 0.
    EXPECT_EQ(group["cover_path"], "c.jpg");
    EXPECT_TRUE(group["parent_group_id"].is_null());
}

TEST_F(StudiosGroupsTest, MembersFollowTheirPositionThenTheTitle) {
    const int64_t g = create("/api/groups", R"({"name":"Playlist","group_type":"playlist"})");
    const int64_t late = addMedia({.title = "Zeta", .thumb = std::string("1.jpg")});
    const int64_t lower = addMedia({.title = "alpha"});
    const int64_t upper = addMedia({.title = "Beta"});
    const std::string members = "/api/groups/" + sid(g) + "/members";
    struct Add {
        int64_t media;
        int sortOrder;
    };
    // Zeta is added first but has the highest position, so insertion order alone cannot produce
    // the expected result.
    for (const Add& a : {Add{late, 2}, Add{lower, 1}, Add{upper, 1}}) {
        ASSERT_EQ(
            post(members, R"({"media_id":)" + sid(a.media) + R"(,"sort_order":)" + std::to_string(a.sortOrder) + "}")
                .status,
            200);
    }
    // Equal positions fall back to the byte-wise title order.
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{upper, lower, late}));
    ordered_json list = parseOrdered(get(members));
    // The text comparison fixes the field names, their order and the absence of further fields in
    // a member entry.
    EXPECT_EQ(list[2].dump(),
              R"({"media_id":)" + sid(late) +
                  R"(,"sort_order":2,"display_title":"Zeta","thumb_path":"1.jpg","media_type":"video"})");

    // Adding an existing member keeps its position; the order route moves it.
    ASSERT_EQ(post(members, R"({"media_id":)" + sid(late) + R"(,"sort_order":0})").status, 200);
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{upper, lower, late}));
    EXPECT_EQ(call("PUT", members + "/" + sid(late) + "/order", R"({"sort_order":0})").body, kUpdated);
    // Zeta at 0 now leads the two members that are still at 1.
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{late, upper, lower}));
    EXPECT_EQ(call("PUT", members + "/" + sid(upper) + "/order", "{}").body, kUpdated);  // absent = 0
    // Beta and Zeta now share position 0 and the title decides between them, while alpha stays at
    // 1 and moves to the end.
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{upper, late, lower}));
    Response noMember = call("PUT", members + "/4242/order", R"({"sort_order":3})");
    EXPECT_EQ(noMember.status, 404);
    EXPECT_EQ(noMember.body, errorText("member not found"));

    EXPECT_EQ(call("DELETE", members + "/" + sid(lower)).body, "{\"status\":\"removed\"}\n");
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{upper, late}));
    EXPECT_EQ(call("DELETE", members + "/m").body, errorText("invalid media id"));
    EXPECT_EQ(call("PUT", members + "/m/order", "{}").body, errorText("invalid media id"));
    Response noMedia = post(members, R"({"media_id":4242})");
    EXPECT_EQ(noMedia.status, 404);
    EXPECT_EQ(noMedia.body, errorText("media not found"));
    // Reading the members of an unknown group gives an empty list and not a 404. Adding a list of
    // items to an unknown group does give 404.
    EXPECT_EQ(getJSON("/api/groups/999/members"), json::array());

    EXPECT_EQ(call("DELETE", "/api/groups/" + sid(g)).body, "{\"status\":\"deleted\"}\n");
    // The memberships go with the group, but the three media items remain.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM group_members"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 3);
}

TEST_F(StudiosGroupsTest, DeletingAGroupDetachesItsChildren) {
    const int64_t parent = create("/api/groups", R"({"name":"P"})");
    const int64_t child = create("/api/groups", R"({"name":"C","parent_group_id":)" + sid(parent) + "}");
    EXPECT_EQ(call("DELETE", "/api/groups/" + sid(parent)).body, "{\"status\":\"deleted\"}\n");
    // The child survives its parent's deletion and becomes a top-level group.
    EXPECT_TRUE(byID("/api/groups", child)["parent_group_id"].is_null());
    EXPECT_EQ(call("DELETE", "/api/groups/x").body, errorText("invalid id"));
}

// A selection joins a group in one request: all of it, after the group's
// last member in the order given, or none of it when one id is bad or unknown.
TEST_F(StudiosGroupsTest, AListOfItemsJoinsAGroupInOneRequestOrNotAtAll) {
    const int64_t g = create("/api/groups", R"({"name":"Album"})");
    const std::string members = "/api/groups/" + sid(g) + "/members";
    const int64_t first = addMedia({.title = "a"}), m2 = addMedia({.title = "b"}), m3 = addMedia({.title = "c"});
    const int64_t m4 = addMedia({.title = "d"}), m5 = addMedia({.title = "e"}), m6 = addMedia({.title = "f"});
    // Starting at 4 instead of 0 makes the next free position distinct from the number of members,
    // so the check on position 6 below can tell the two apart.
    ASSERT_EQ(post(members, R"({"media_id":)" + sid(first) + R"(,"sort_order":4})").body, "{\"status\":\"added\"}\n");

    // The member already in keeps its place; a repeated id counts once.
    Response r = post(members, "{\"media_ids\":[" + sid(m3) + "," + sid(first) + "," + sid(m2) + "," + sid(m3) + "]}");
    EXPECT_EQ(r.status, 200);
    // The reply lists only the ids that were really added, in request order: the member already
    // present and the second m3 are missing from it.
    EXPECT_EQ(r.body, "{\"added\":[" + sid(m3) + "," + sid(m2) + "],\"status\":\"added\"}\n");
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{first, m3, m2}));
    // The last member stood at 4, so m3 takes 5 and m2 takes 6. The skipped ids between them use
    // up no position; if they did, m2 would be at 7 or beyond.
    EXPECT_EQ(queryInt("SELECT sort_order FROM group_members WHERE media_id = " + sid(m2)), 6);

    struct Refused {
        std::string target, body;
        int status;
        std::string reply;
    };
    // Two valid, not yet added ids stand at the front of the lists that fail on a later entry. If
    // items were stored one by one before the bad entry was found, the member check after the loop
    // would show them.
    const std::string ids45 = sid(m4) + "," + sid(m5);
    // An unknown id gives 404 and is named in the reply, while an entry that cannot be an id, such
    // as a string, 0 or a fraction, gives 400. Sending both forms at once is refused even though
    // each would be valid alone.
    const std::vector<Refused> refused = {
        {members, "{\"media_ids\":[" + ids45 + ",424242]}", 404, "media not found: 424242"},
        {members, "{\"media_ids\":[" + ids45 + ",\"7\"]}", 400, "media_ids must be a list of media ids"},
        {members, "{\"media_ids\":[" + ids45 + ",0]}", 400, "media_ids must be a list of media ids"},
        {members, "{\"media_ids\":[" + ids45 + ",2.5]}", 400, "media_ids must be a list of media ids"},
        {members, "{\"media_ids\":" + sid(m4) + "}", 400, "media_ids must be a list of media ids"},
        {members, "{\"media_id\":" + sid(m4) + ",\"media_ids\":[" + ids45 + "]}", 400,
         "give media_id or media_ids, not both"},
        {"/api/groups/4242/members", "{\"media_ids\":[" + ids45 + "]}", 404, "group not found"},
    };
    for (const Refused& c : refused) {
        Response no = post(c.target, c.body);
        EXPECT_EQ(no.status, c.status) << c.body;
        EXPECT_EQ(no.body, errorText(c.reply)) << c.body;
    }
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{first, m3, m2}));

    // A given position places the first new member there, the others after it.
    EXPECT_EQ(post(members, "{\"media_ids\":[" + ids45 + "],\"sort_order\":0}").body,
              "{\"added\":[" + ids45 + "],\"status\":\"added\"}\n");
    EXPECT_EQ(memberIDs(g), (std::vector<int64_t>{m4, m5, first, m3, m2}));
    // An empty list is a valid request that adds nothing, not an error.
    EXPECT_EQ(post(members, R"({"media_ids":[]})").body, "{\"added\":[],\"status\":\"added\"}\n");
    // The form of one id stays as it was.
    EXPECT_EQ(post(members, R"({"media_id":)" + sid(m6) + "}").body, "{\"status\":\"added\"}\n");
    // Without a sort_order a single id is stored at 0, while a list without one continues after
    // the last member. Callers who want an item at the end must use the list form or send a
    // position.
    EXPECT_EQ(queryInt("SELECT sort_order FROM group_members WHERE media_id = " + sid(m6)), 0);
}

// An item's page reads its groups, each with the item's place in it, at once.
TEST_F(StudiosGroupsTest, AnItemsGroupsListWithItsPlaceInEach) {
    // Trip is created before Best of, yet the reply is expected to start with Best of, so the list
    // is not in creation order. The third group does not hold the item and must not appear.
    const int64_t trip = create("/api/groups", R"({"name":"Trip","group_type":"playlist"})");
    const int64_t best = create("/api/groups", R"({"name":"Best of"})");
    create("/api/groups", R"({"name":"Other"})");
    const int64_t item = addMedia({.title = "m"}), before = addMedia({.title = "a"}), after = addMedia({.title = "z"});
    const int64_t alone = addMedia({.title = "x"});
    // No position is sent, so all three members stand at 0 and the titles a, m and z decide their
    // order. That puts the item in second place.
    for (int64_t m : {before, item, after})
        ASSERT_EQ(post("/api/groups/" + sid(trip) + "/members", R"({"media_id":)" + sid(m) + "}").status, 200);
    ASSERT_EQ(post("/api/groups/" + sid(best) + "/members", R"({"media_id":)" + sid(item) + "}").status, 200);

    ordered_json list = parseOrdered(get("/api/media/" + sid(item) + "/groups"));
    ASSERT_EQ(list.size(), 2u) << list.dump();
    // The entry has the same fields as in the group list, with position added at the end.
    EXPECT_EQ(keysOf(list[1]), (std::vector<std::string>{"id", "name", "group_type", "description", "cover_path",
                                                         "parent_group_id", "created_at", "member_count", "position"}));
    EXPECT_EQ(list[0]["id"], best);
    // The position is a rank counted from 1, not the stored sort_order, which is 0 for this
    // member.
    EXPECT_EQ(list[0]["position"], 1);
    EXPECT_EQ(list[0]["member_count"], 1);
    EXPECT_EQ(list[1]["id"], trip);
    EXPECT_EQ(list[1]["group_type"], "playlist");
    // One member comes before the item in Trip, so its rank is 2 of 3. The item titled z has rank
    // 3, as checked below.
    EXPECT_EQ(list[1]["position"], 2);
    EXPECT_EQ(list[1]["member_count"], 3);
    EXPECT_EQ(getJSON("/api/media/" + sid(after) + "/groups")[0]["position"], 3);

    // An item in no group gives an empty list, while an unknown item gives 404, so a caller can
    // tell the two apart.
    EXPECT_EQ(get("/api/media/" + sid(alone) + "/groups").body, "[]\n");
    Response missing = get("/api/media/424242/groups");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, errorText("media not found"));
    EXPECT_EQ(get("/api/media/x/groups").body, errorText("invalid id"));
}

}  // namespace
}  // namespace mavlet::api::test
