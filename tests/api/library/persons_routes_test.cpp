// Persons with their statistics, renames of detected persons, the three-person
// limit (also under concurrent requests), merges, person groups, milestones
// and person tags, over a real socket.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "api/persons_fixture.h"

namespace mavlet::api::test {
namespace {

// Each test seeds rows through the routes or the fixture's helpers, acts over HTTP, and then
// checks the outcome twice: in the reply and in the database by direct SQL. That way a reply that
// claims success without the matching row is noticed, and so is a refusal that wrote something.
// The helpers here shorten that cycle: link() acts, person() and listed() read back through two
// different routes, and count() looks at the tables. States that the tests do not reach through a
// route are put in place with exec().
class PersonsRoutesTest : public PersonsTest {
protected:
    // The single-person view is not interchangeable with the list entry from listed(): the tests
    // expect it to report auto_detected as false even for a detected person and to carry no tags.
    // Checks of the mark or of the tags therefore go through listed().
    json person(int64_t id) { return getJSON("/api/persons/" + sid(id)); }
    // The ListPersons entry of one person.
    json listed(int64_t id) {
        // The range-for keeps the fetched list alive for the whole loop, and the matching entry is
        // copied out on return, so the caller holds no reference into it.
        for (const auto& p : getJSON("/api/persons")) {
            if (p["id"] == id) return p;
        }
        // ASSERT_ macros need a void function, so the failure is recorded and a null value
        // returned. The recorded failure matters: contains("tags") is false on null too, so a
        // check for absent tags would otherwise pass for a person that is not listed.
        ADD_FAILURE() << "person " << id << " not listed";
        return json();
    }
    // Returns the whole response instead of checking it, because callers use it for refusals as
    // well as for successes.
    Response link(int64_t media, int64_t personID) {
        return post("/api/media/" + sid(media) + "/persons", R"({"person_id":)" + sid(personID) + "}");
    }
    // Takes everything that follows FROM, so a bare table name counts all its rows and a WHERE
    // clause narrows them. The text goes into the statement as it is, so it suits literals and
    // numeric ids only.
    int64_t count(const std::string& fromWhere) { return queryInt("SELECT COUNT(*) FROM " + fromWhere); }
};

// The bodies are compared whole, so the trailing newline is part of the expected reply.
const std::string kLinked = "{\"status\":\"linked\"}\n";
// The message is itself a piece of JSON but is expected in the same framing as the plain-text
// errors, hence errorText() around it.
const std::string kLimit = errorText(R"({"error":"max 3 persons per media"})");

TEST_F(PersonsRoutesTest, PersonRecordsCarryStatisticsInFieldOrder) {
    // The lower-case name is deliberate: an order that ignores case would put anna before Bert, so
    // only a byte-wise sort passes the checks below.
    const int64_t anna = create("/api/persons", R"({"name":"anna","nickname":"Anni","birthday":"1990-02-03"})");
    const int64_t bert = create("/api/persons", R"({"name":"Bert"})");
    const int64_t live = addMedia({.duration = 10, .dateCreated = "2023-05-01T10:00:00Z"});
    // This item is the older of the two linked ones and has a fractional length. If trashed media
    // were skipped, the total would be 10 instead of 10 + 20.5 = 30.5, and first_seen would move
    // to 2023.
    const int64_t trashed = addMedia({.duration = 20.5, .dateCreated = "2021-01-02T08:00:00Z", .trashed = true});
    // The oldest and longest item belongs to nobody. Statistics taken over all media would show
    // 2019 as first_seen and a total of 129.5.
    addMedia({.duration = 99, .dateCreated = "2019-01-01T00:00:00Z"});  // not linked
    EXPECT_EQ(link(live, anna).body, kLinked);
    EXPECT_EQ(link(trashed, anna).body, kLinked);

    Response r = get("/api/persons");
    ASSERT_EQ(r.status, 200);
    // Plain json sorts its keys by name, so the field order of the reply can only be checked on
    // the ordered variant.
    ordered_json list = parseOrdered(r);
    // Fatal on purpose, since the lines below index into the list.
    ASSERT_EQ(list.size(), 2u);
    // Byte-wise name order: upper case first.
    EXPECT_EQ(list[0]["name"], "Bert");
    EXPECT_EQ(list[1]["name"], "anna");

    std::vector<std::string> keys;
    for (const auto& [key, value] : list[1].items()) keys.push_back(key);
    // The comparison covers the full list, so a missing, extra or moved field fails. There is no
    // "tags" key because a person without tags gets none.
    const std::vector<std::string> expected = {"id",
                                               "name",
                                               "aliases",
                                               "nickname",
                                               "birthday",
                                               "relationship",
                                               "notes",
                                               "profile_image_path",
                                               "favorite",
                                               "rating",
                                               "faces_folder_path",
                                               "created_at",
                                               "auto_detected",
                                               "video_count",
                                               "total_duration",
                                               "first_seen",
                                               "last_seen"};
    EXPECT_EQ(keys, expected);

    // Media in the trash count.
    const ordered_json& a = list[1];
    EXPECT_EQ(a["id"], anna);
    EXPECT_EQ(a["nickname"], "Anni");
    EXPECT_EQ(a["birthday"], "1990-02-03");
    EXPECT_TRUE(a["relationship"].is_null());
    EXPECT_EQ(a["favorite"], false);
    EXPECT_EQ(a["rating"], 0);
    EXPECT_EQ(a["video_count"], 2);
    EXPECT_DOUBLE_EQ(a["total_duration"].get<double>(), 30.5);
    EXPECT_EQ(a["first_seen"], "2021-01-02T08:00:00Z");
    EXPECT_EQ(a["last_seen"], "2023-05-01T10:00:00Z");

    const ordered_json& b = list[0];
    EXPECT_EQ(b["id"], bert);
    EXPECT_EQ(b["video_count"], 0);
    // Without linked media the sum is 0 rather than null, while the two dates have no value to
    // give and are null.
    EXPECT_EQ(b["total_duration"], 0);
    EXPECT_TRUE(b["first_seen"].is_null());
    EXPECT_TRUE(b["last_seen"].is_null());

    // The single view has to arrive at the same figures as the list entry.
    json one = person(anna);
    EXPECT_EQ(one["video_count"], 2);
    EXPECT_DOUBLE_EQ(one["total_duration"].get<double>(), 30.5);
    EXPECT_EQ(one["first_seen"], "2021-01-02T08:00:00Z");
    EXPECT_FALSE(one.contains("tags"));
    EXPECT_FALSE(one["created_at"].get<std::string>().empty());

    // The two kinds of bad id are told apart: 999 is a readable number with no row behind it, abc
    // is no number at all.
    EXPECT_EQ(get("/api/persons/999").status, 404);
    EXPECT_EQ(get("/api/persons/999").body, errorText("not found"));
    EXPECT_EQ(get("/api/persons/abc").body, errorText("invalid id"));
}

// A general tag with the person's name is already there when the person is created. Creation has
// to add a second row flagged as a person tag and leave the first one alone, so two tags of one
// name may exist side by side.
TEST_F(PersonsRoutesTest, CreateMakesANewSameNamedPersonTag) {
    const int64_t existing = addTag("Clara");
    const int64_t clara = create("/api/persons", R"({"name":"Clara"})");
    EXPECT_EQ(count("tags WHERE name = 'Clara'"), 2);
    // Leaving out the old id shows that the flagged row is a new one and not the existing tag with
    // its flag switched on.
    EXPECT_EQ(count("tags WHERE name = 'Clara' AND is_person_tag = 1 AND id <> " + sid(existing)), 1);
    EXPECT_EQ(count("tags WHERE name = 'Clara' AND tag_group_id IS NULL AND is_person_tag = 1"), 1);
    // The tag shares only its name with the person. No person_tags row ties them together, which
    // is why the list entry has no tags either.
    EXPECT_EQ(count("person_tags"), 0);
    EXPECT_FALSE(listed(clara).contains("tags"));
    // Absent optional fields are stored as NULL.
    EXPECT_EQ(count("persons WHERE id = " + sid(clara) + " AND nickname IS NULL AND notes IS NULL"), 1);

    struct Case {
        std::string body;
        std::string reply;
    };
    // An absent, empty or null name counts as missing, but a name of the wrong type makes the
    // whole body invalid.
    const Case refused[] = {
        {"{}", "name required"},           {R"({"name":""})", "name required"}, {R"({"name":null})", "name required"},
        {R"({"name":5})", "invalid json"}, {"not json", "invalid json"},
    };
    for (const auto& c : refused) {
        Response r = post("/api/persons", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, errorText(c.reply)) << c.body;
    }
    // Clara is the one row left, so none of the refused bodies created a person.
    EXPECT_EQ(count("persons"), 1);
}

// The rows run in order against the same person, and each states the full result after its
// request. Moving or dropping a row changes what the later ones have to expect.
TEST_F(PersonsRoutesTest, UpdateWritesPresentFieldsAndRefusesABadRating) {
    const int64_t id = create("/api/persons", R"({"name":"Dora","nickname":"Do"})");
    const std::string target = "/api/persons/" + sid(id);
    struct Case {
        std::string body;
        int status;
        std::string nickname;
        bool favorite;
        int rating;
    };
    // A null nickname is treated like an absent one and keeps "Do", while an empty text overwrites
    // it. The row with rating 6 also sends a nickname that must not stick: one bad field refuses
    // the whole update. Ratings 6 and -1 lie just outside the permitted 0 to 5, and the last row
    // shows that 0 and false are written like any other value.
    const Case cases[] = {
        {R"({"nickname":null})", 200, "Do", false, 0},
        {R"({"favorite":true,"rating":4})", 200, "Do", true, 4},
        {R"({"nickname":""})", 200, "", true, 4},
        {R"({"rating":6,"nickname":"changed"})", 400, "", true, 4},
        {R"({"rating":-1})", 400, "", true, 4},
        {R"({"favorite":1})", 400, "", true, 4},
        {R"({"favorite":false,"rating":0})", 200, "", false, 0},
    };
    for (const auto& c : cases) {
        Response r = call("PUT", target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "{\"status\":\"updated\"}\n");
        }
        // Read back after refusals as well, to see that a 400 left the earlier values in place.
        json p = person(id);
        EXPECT_EQ(p["nickname"], c.nickname) << c.body;
        EXPECT_EQ(p["favorite"], c.favorite) << c.body;
        EXPECT_EQ(p["rating"], c.rating) << c.body;
    }
    EXPECT_EQ(call("PUT", target, R"({"rating":7})").body, errorText("rating must be 0-5"));
    EXPECT_EQ(call("PUT", "/api/persons/x", "{}").body, errorText("invalid id"));
    EXPECT_EQ(call("PUT", target, "[").body, errorText("invalid json"));
    // A person that does not exist: refused, nothing written.
    EXPECT_EQ(call("PUT", "/api/persons/999", R"({"name":"Nobody"})").body, errorText("person not found"));
    // Still only Dora: an update of an unknown id must not insert a person.
    EXPECT_EQ(count("persons"), 1);
}

// A rename clears the detected mark unless the new name is still a placeholder, meaning exactly
// "Unbenannt" or a text that starts with "Tier:". Both comparisons respect case, so "unbenannt"
// and "tier: Katze" count as real names, as does the empty text.
TEST_F(PersonsRoutesTest, RenamingADetectedPersonKeepsTheMarkOnlyForPlaceholders) {
    struct Case {
        std::string name;
        bool stillDetected;
    };
    const Case cases[] = {
        {"Unbenannt", true},    {"Tier: Hund", true}, {"Tier:", true}, {"unbenannt", false},
        {"tier: Katze", false}, {"Emil", false},      {"", false},
    };
    for (const auto& c : cases) {
        // Each name gets its own detected person, because a rename that clears the mark would
        // otherwise decide the outcome of the next row.
        const int64_t id = addPerson("Unbenannt", true);
        // The mark is checked before the rename, so that a false afterwards is known to come from
        // the rename.
        EXPECT_EQ(listed(id)["auto_detected"], true);
        // The single-person view never shows the mark.
        EXPECT_EQ(person(id)["auto_detected"], false);
        // Building the body through json escapes the name, whatever characters a new row may
        // bring.
        Response r = call("PUT", "/api/persons/" + sid(id), json{{"name", c.name}}.dump());
        ASSERT_EQ(r.status, 200) << c.name;
        json p = listed(id);
        EXPECT_EQ(p["name"], c.name);
        EXPECT_EQ(p["auto_detected"], c.stillDetected) << c.name;
    }
    // Other fields leave the mark alone.
    const int64_t id = addPerson("Tier: Unbekannt", true);
    ASSERT_EQ(call("PUT", "/api/persons/" + sid(id), R"({"notes":"im Garten"})").status, 200);
    EXPECT_EQ(listed(id)["auto_detected"], true);
}

// Creating Fritz also created a person tag of that name. The rename touches the person's row
// alone: the old tag keeps its name and no tag is made for the new one.
TEST_F(PersonsRoutesTest, RenameLeavesTheSameNamedTag) {
    const int64_t id = create("/api/persons", R"({"name":"Fritz"})");
    ASSERT_EQ(call("PUT", "/api/persons/" + sid(id), R"({"name":"Franz"})").status, 200);
    EXPECT_EQ(count("tags WHERE name = 'Fritz' AND is_person_tag = 1"), 1);
    EXPECT_EQ(count("tags WHERE name = 'Franz'"), 0);
}

// Gives one person a row in every table checked below, so that the delete has something to remove
// in each of them.
TEST_F(PersonsRoutesTest, DeleteRemovesLinksAndDependentRows) {
    const int64_t id = create("/api/persons", R"({"name":"Gerda"})");
    const int64_t media = addMedia();
    const int64_t tag = addTag("Familie");
    const int64_t group = create("/api/person-groups", R"({"name":"Freunde"})");
    ASSERT_EQ(link(media, id).body, kLinked);
    ASSERT_EQ(post("/api/person-groups/" + sid(group) + "/members", R"({"person_id":)" + sid(id) + "}").status, 200);
    ASSERT_EQ(post("/api/persons/" + sid(id) + "/tags", R"({"tag_id":)" + sid(tag) + "}").status, 200);
    create("/api/persons/" + sid(id) + "/milestones", R"({"date":"2020-01-01","label":"Erster Schritt"})");
    // The suggestion row goes in by SQL and refers to the person and the media item made above.
    exec("INSERT INTO tag_suggestions (media_id, person_id, confidence) VALUES (" + sid(media) + ", " + sid(id) +
         ", 0.9)");

    Response r = call("DELETE", "/api/persons/" + sid(id));
    EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
    // Whole tables are counted without a WHERE, which works only while Gerda is the sole person in
    // this test. A second person in the setup would make these checks fail.
    for (const char* table :
         {"persons", "media_persons", "person_group_members", "person_tags", "person_milestones", "tag_suggestions"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    // What merely shared a name or held the person stays: the same-named tag and the now empty
    // group.
    EXPECT_EQ(count("tags WHERE name = 'Gerda'"), 1);
    EXPECT_EQ(count("person_groups"), 1);
    EXPECT_EQ(call("DELETE", "/api/persons/" + sid(id)).body, errorText("person not found"));  // gone already
}

// Covers the limit of three links per media item and what a link call does around it: repeats,
// portraits and unknown ids. The item "full" reaches the limit, while "two" stays at two links so
// that other answers are not hidden behind the limit.
TEST_F(PersonsRoutesTest, AMediaItemTakesThreePersonsByHand) {
    const int64_t full = addMedia({.thumb = std::string("7.jpg")});
    const int64_t two = addMedia();
    std::vector<int64_t> ids;
    for (const char* name : {"Hans", "Ida", "Jan", "Karl"}) ids.push_back(addPerson(name));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link(full, ids[i]).body, kLinked);

    Response fourth = link(full, ids[3]);
    EXPECT_EQ(fourth.status, 400);
    EXPECT_EQ(fourth.body, kLimit);
    EXPECT_EQ(link(full, ids[0]).body, kLimit);  // re-adding one of the three is refused too
    EXPECT_EQ(count("media_persons WHERE media_id = " + sid(full)), 3);

    // Below the limit an existing link stays as it is.
    ASSERT_EQ(link(two, ids[0]).body, kLinked);
    ASSERT_EQ(link(two, ids[1]).body, kLinked);
    // Turns the hand-made link into an unconfirmed automatic one. Linking by hand stores confirmed
    // = 1 and auto_tagged = 0, so if the repeated call rewrote the row, these two columns would
    // show it.
    exec("UPDATE media_persons SET confirmed = 0, auto_tagged = 1 WHERE media_id = " + sid(two) +
         " AND person_id = " + sid(ids[0]));
    // The repeat is answered like a new link although it changes nothing; with two links the limit
    // does not come into play.
    EXPECT_EQ(link(two, ids[0]).body, kLinked);
    EXPECT_EQ(count("media_persons WHERE media_id = " + sid(two)), 2);
    EXPECT_EQ(count("media_persons WHERE media_id = " + sid(two) + " AND person_id = " + sid(ids[0]) +
                    " AND confirmed = 0 AND auto_tagged = 1"),
              1);

    // The three linked persons took the thumbnail as their portrait.
    EXPECT_EQ(person(ids[0])["profile_image_path"], "7.jpg");
    // Karl was the refused fourth person, and a refused link must not hand out a portrait either.
    EXPECT_TRUE(person(ids[3])["profile_image_path"].is_null());

    // Links to a person or item that does not exist are refused, not successes.
    EXPECT_EQ(link(two, 999).status, 404);
    // The item has two links at this point, so the reply comes from the unknown person and not
    // from the limit.
    EXPECT_EQ(link(two, 999).body, errorText("person not found"));
    EXPECT_EQ(link(4242, ids[0]).body, errorText("media not found"));
    EXPECT_EQ(post("/api/media/" + sid(two) + "/persons", "nope").body, errorText("invalid json"));
    EXPECT_EQ(post("/api/media/x/persons", R"({"person_id":1})").body, errorText("invalid id"));
}

// The portrait is filled once, from the first linked item that has a thumbnail, and later links
// leave it alone. For Lena the sequence is: an empty thumbnail, still null; 11.jpg, taken; 12.jpg,
// ignored.
TEST_F(PersonsRoutesTest, APersonWithoutPortraitTakesTheFirstLinkedThumbnail) {
    const int64_t withThumb = addMedia({.thumb = std::string("11.jpg")});
    const int64_t otherThumb = addMedia({.thumb = std::string("12.jpg")});
    // An empty thumbnail text has to count as having none; otherwise Lena would get an empty
    // portrait that blocks the real one.
    const int64_t noThumb = addMedia({.thumb = std::string("")});
    const int64_t lena = addPerson("Lena");
    const int64_t max = addPerson("Max");

    ASSERT_EQ(link(noThumb, lena).body, kLinked);
    EXPECT_TRUE(person(lena)["profile_image_path"].is_null());
    ASSERT_EQ(link(withThumb, lena).body, kLinked);
    EXPECT_EQ(person(lena)["profile_image_path"], "11.jpg");
    ASSERT_EQ(link(otherThumb, lena).body, kLinked);
    EXPECT_EQ(person(lena)["profile_image_path"], "11.jpg");

    // Max already has a portrait that did not come from a linked thumbnail, and it must survive
    // the link too.
    exec("UPDATE persons SET profile_image_path = 'person_" + sid(max) + ".jpg' WHERE id = " + sid(max));
    ASSERT_EQ(link(otherThumb, max).body, kLinked);
    EXPECT_EQ(person(max)["profile_image_path"], "person_" + sid(max) + ".jpg");
}

// Twelve requests try to link twelve different persons to one item at once. If counting the links
// and inserting a new one were separate steps, several requests could each see two links and all
// insert. Three rounds give such an overlap more chances to show.
TEST_F(PersonsRoutesTest, ConcurrentLinksNeverExceedThree) {
    constexpr int kRequests = 12;
    std::vector<int64_t> persons;
    for (int i = 0; i < kRequests; ++i) persons.push_back(addPerson("P" + std::to_string(i)));
    for (int round = 0; round < 3; ++round) {
        const int64_t media = addMedia();
        // The barrier opens when the twelfth thread arrives, so its count has to equal the number
        // of threads; with fewer threads they would wait forever.
        std::barrier start(kRequests);
        // The threads only add to these counters, and the checks are made on the main thread after
        // the joins.
        std::atomic<int> linked{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            // The index is captured by value because the loop changes it while threads are
            // starting. Everything else is captured by reference, which holds because all threads
            // are joined before the round's variables go out of scope.
            threads.emplace_back([&, i] {
                // Built ahead of the barrier, so that little work separates the release from the
                // request itself.
                const std::string body = R"({"person_id":)" + sid(persons[i]) + "}";
                start.arrive_and_wait();
                auto r = http::test::request(server->port(), "POST", "/api/media/" + sid(media) + "/persons",
                                             {"Content-Type: application/json"}, body);
                // Every outcome lands in one of three counters. A request without a response, or
                // with an unexpected reply, counts as other and fails the round instead of going
                // unnoticed.
                if (r && r->body == kLinked)
                    ++linked;
                else if (r && r->status == 400 && r->body == kLimit)
                    ++refused;
                else
                    ++other;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(linked.load(), 3) << "round " << round;
        // With 12 requests and 3 places, 9 have to be refused.
        EXPECT_EQ(refused.load(), kRequests - 3) << "round " << round;
        EXPECT_EQ(other.load(), 0) << "round " << round;
        // The replies alone could agree while the table holds more, so the stored rows are counted
        // too.
        EXPECT_EQ(count("media_persons WHERE media_id = " + sid(media)), 3) << "round " << round;
    }
}

// Zoe is linked before Adam, so finding Adam first shows that the list goes by name and not by the
// order of linking.
TEST_F(PersonsRoutesTest, MediaPersonsListAndUnlink) {
    const int64_t media = addMedia();
    const int64_t zoe = create("/api/persons", R"({"name":"Zoe","nickname":"Z"})");
    const int64_t adam = create("/api/persons", R"({"name":"Adam"})");
    EXPECT_EQ(getJSON("/api/media/" + sid(media) + "/persons"), json::array());
    ASSERT_EQ(link(media, zoe).body, kLinked);
    ASSERT_EQ(link(media, adam).body, kLinked);

    Response r = get("/api/media/" + sid(media) + "/persons");
    ordered_json list = parseOrdered(r);
    ASSERT_EQ(list.size(), 2u);
    // Comparing the dumped text fixes the set of fields, their order and the null for an absent
    // nickname in one go.
    EXPECT_EQ(list[0].dump(), R"({"id":)" + sid(adam) + R"(,"name":"Adam","nickname":null,"profile_image_path":null})");
    EXPECT_EQ(list[1]["name"], "Zoe");
    EXPECT_EQ(list[1]["nickname"], "Z");

    Response un = call("DELETE", "/api/media/" + sid(media) + "/persons/" + sid(zoe));
    EXPECT_EQ(un.body, "{\"status\":\"unlinked\"}\n");
    EXPECT_EQ(getJSON("/api/media/" + sid(media) + "/persons").size(), 1u);
    // Unlinking a person who is no longer linked gets the same reply, unlike deleting a person
    // twice, which is refused the second time.
    EXPECT_EQ(call("DELETE", "/api/media/" + sid(media) + "/persons/" + sid(zoe)).body, "{\"status\":\"unlinked\"}\n");
    // With two ids in the path, the message says which one could not be read; the plain "invalid
    // id" stands for the media id.
    EXPECT_EQ(call("DELETE", "/api/media/" + sid(media) + "/persons/z").body, errorText("invalid person id"));
    EXPECT_EQ(call("DELETE", "/api/media/m/persons/1").body, errorText("invalid id"));
}

// The setup gives the two persons both overlapping and separate rows. Where both have a row, the
// merge must end with one; where only the merged person has one, it must pass to the kept person.
// Person tags are the exception and are dropped.
TEST_F(PersonsRoutesTest, MergeFoldsOnePersonIntoTheOther) {
    const int64_t keep = create("/api/persons", R"({"name":"Olga","nickname":"Oli"})");
    const int64_t merge = create("/api/persons", R"({"name":"Olga B.","notes":"doppelt"})");
    const int64_t shared = addMedia();
    const int64_t own = addMedia();
    const int64_t both = create("/api/person-groups", R"({"name":"Both"})");
    const int64_t only = create("/api/person-groups", R"({"name":"Only merged"})");
    const int64_t tag = addTag("Schule");
    ASSERT_EQ(link(shared, keep).body, kLinked);
    ASSERT_EQ(link(shared, merge).body, kLinked);
    ASSERT_EQ(link(own, merge).body, kLinked);
    // Only the merged person's links become unconfirmed automatic ones. On the shared item this
    // makes the two links distinguishable, so the check after the merge can tell whose row
    // survived.
    exec("UPDATE media_persons SET confirmed = 0, auto_tagged = 1 WHERE person_id = " + sid(merge));
    // The merged person joins both groups and the kept person just the first, which gives one
    // membership that collides and one that has to move.
    for (int64_t g : {both, only}) {
        post("/api/person-groups/" + sid(g) + "/members", R"({"person_id":)" + sid(merge) + "}");
    }
    post("/api/person-groups/" + sid(both) + "/members", R"({"person_id":)" + sid(keep) + "}");
    create("/api/persons/" + sid(merge) + "/milestones", R"({"date":"2019-09-01","label":"Einschulung"})");
    post("/api/persons/" + sid(merge) + "/tags", R"({"tag_id":)" + sid(tag) + "}");
    exec("INSERT INTO tag_suggestions (media_id, person_id, confidence) VALUES (" + sid(own) + ", " + sid(merge) +
         ", 0.8)");

    // From here on only the merge itself has changed anything, so all counts below describe its
    // effect.
    Response r = post("/api/persons/merge", R"({"keep_id":)" + sid(keep) + R"(,"merge_id":)" + sid(merge) + "}");
    EXPECT_EQ(r.body, "{\"status\":\"merged\"}\n");

    EXPECT_EQ(count("persons WHERE id = " + sid(merge)), 0);
    // The shared media item ends with the kept person's own link.
    EXPECT_EQ(count("media_persons WHERE media_id = " + sid(shared)), 1);
    EXPECT_EQ(count("media_persons WHERE media_id = " + sid(shared) + " AND person_id = " + sid(keep) +
                    " AND confirmed = 1 AND auto_tagged = 0"),
              1);
    EXPECT_EQ(count("media_persons WHERE media_id = " + sid(own) + " AND person_id = " + sid(keep)), 1);
    // The kept person ends up in both groups. The total being 2 as well shows that the colliding
    // membership was not doubled and that none was left behind for the removed person.
    EXPECT_EQ(count("person_group_members WHERE person_id = " + sid(keep)), 2);
    EXPECT_EQ(count("person_group_members"), 2);
    EXPECT_EQ(count("person_milestones WHERE person_id = " + sid(keep)), 1);
    EXPECT_EQ(count("tag_suggestions WHERE person_id = " + sid(keep)), 1);
    EXPECT_EQ(count("person_tags"), 0);  // the merged person's tags go with it
    // As with a delete, the tag created under the merged person's name outlives the person.
    EXPECT_EQ(count("tags WHERE name = 'Olga B.'"), 1);

    json kept = person(keep);
    EXPECT_EQ(kept["name"], "Olga");
    EXPECT_EQ(kept["nickname"], "Oli");
    // The merged person's notes are not carried over, even though the kept person has none.
    EXPECT_TRUE(kept["notes"].is_null());
    // The shared item counts once and the moved one adds the second.
    EXPECT_EQ(kept["video_count"], 2);
}

// Each request must be turned down before any row moves, which the two counts at the end confirm.
TEST_F(PersonsRoutesTest, MergeRefusalsChangeNothing) {
    const int64_t a = addPerson("Paul");
    const int64_t media = addMedia();
    ASSERT_EQ(link(media, a).body, kLinked);
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // An empty body, broken JSON, an id of 0 and a missing id all get the same reply. The unknown
    // id 999 is tried on both sides, since either person may be the one that does not exist.
    const Case cases[] = {
        {"", 400, "keep_id and merge_id required"},
        {"{", 400, "keep_id and merge_id required"},
        {R"({"keep_id":0,"merge_id":)" + sid(a) + "}", 400, "keep_id and merge_id required"},
        {R"({"keep_id":)" + sid(a) + "}", 400, "keep_id and merge_id required"},
        {R"({"keep_id":)" + sid(a) + R"(,"merge_id":)" + sid(a) + "}", 400, "cannot merge person with itself"},
        {R"({"keep_id":999,"merge_id":)" + sid(a) + "}", 404, "person not found"},
        {R"({"keep_id":)" + sid(a) + R"(,"merge_id":999})", 404, "person not found"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", "/api/persons/merge", c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, errorText(c.reply)) << c.body;
    }
    EXPECT_EQ(count("persons"), 1);
    // One row has Paul merged into the unknown 999. His link still being his own shows that
    // nothing was moved there first.
    EXPECT_EQ(count("media_persons WHERE person_id = " + sid(a)), 1);
}

TEST_F(PersonsRoutesTest, GroupsListTheirMembersInTheShortPersonForm) {
    const int64_t family = create("/api/person-groups", R"({"name":"Familie","color":"#e50914","icon":"home"})");
    // An empty object is enough to create a group; its name becomes an empty text rather than an
    // error.
    const int64_t empty = create("/api/person-groups", "{}");
    const int64_t first = create("/api/person-groups", R"({"name":"Erste"})");
    // Made last but moved to the front. With ids 1, 2 and 3 for the three groups in order of
    // creation, the sort keys are 1, 2 and 0.
    exec("UPDATE person_groups SET sort_order = 0 WHERE id = " + sid(first));
    const int64_t rita = create("/api/persons", R"({"name":"rita","birthday":"1980-01-01"})");
    const int64_t quirin = create("/api/persons", R"({"name":"Quirin","nickname":"Q"})");
    ASSERT_EQ(call("PUT", "/api/persons/" + sid(quirin), R"({"favorite":true,"rating":5})").status, 200);
    ASSERT_EQ(link(addMedia(), quirin).body, kLinked);
    // Quirin is added twice. Both calls are answered with "added", yet the group must list two
    // members and not three.
    for (int64_t p : {rita, quirin, quirin}) {
        Response r = post("/api/person-groups/" + sid(family) + "/members", R"({"person_id":)" + sid(p) + "}");
        EXPECT_EQ(r.body, "{\"status\":\"added\"}\n");
    }

    Response r = get("/api/person-groups");
    ordered_json list = parseOrdered(r);
    ASSERT_EQ(list.size(), 3u);
    // COALESCE(sort_order, id): the group with sort order 0 comes first.
    EXPECT_EQ(list[0]["id"], first);
    EXPECT_EQ(list[1]["id"], family);
    EXPECT_EQ(list[2]["id"], empty);
    // The dump also shows that a group without members has no "persons" key at all, instead of an
    // empty list.
    EXPECT_EQ(list[2].dump(), R"({"id":)" + sid(empty) + R"(,"name":"","color":null,"icon":null,"sort_order":null})");
    EXPECT_EQ(list[0]["sort_order"], 0);
    const ordered_json& fam = list[1];
    EXPECT_EQ(fam["color"], "#e50914");
    EXPECT_EQ(fam["icon"], "home");
    ASSERT_EQ(fam["persons"].size(), 2u);
    const ordered_json& q = fam["persons"][0];
    EXPECT_EQ(q["name"], "Quirin");
    EXPECT_EQ(q["nickname"], "Q");
    EXPECT_EQ(q["favorite"], true);
    EXPECT_EQ(q["rating"], 5);
    EXPECT_EQ(q["video_count"], 1);
    // Fields outside the short form are present but hold blank defaults, so these values say
    // nothing about the stored person.
    EXPECT_EQ(q["created_at"], "");
    EXPECT_EQ(q["total_duration"], 0);
    EXPECT_FALSE(q.contains("tags"));
    EXPECT_TRUE(fam["persons"][1]["birthday"].is_null());  // only the short form is filled

    EXPECT_EQ(call("PUT", "/api/person-groups/" + sid(family), R"({"name":"Family","icon":null})").body,
              "{\"status\":\"updated\"}\n");
    // In SQL, joining with NULL makes the whole result NULL, so this single text proves both that
    // the name changed and that the null icon left "home" in place.
    EXPECT_EQ(queryText("SELECT name || '/' || icon FROM person_groups WHERE id = " + sid(family)), "Family/home");

    const std::string members = "/api/person-groups/" + sid(family) + "/members/";
    EXPECT_EQ(call("DELETE", members + sid(rita)).body, "{\"status\":\"removed\"}\n");
    EXPECT_EQ(call("DELETE", members + "r").body, errorText("invalid person id"));
    // Rita was removed and the unreadable id removed nobody, so Quirin's membership remains.
    EXPECT_EQ(count("person_group_members"), 1);

    EXPECT_EQ(call("DELETE", "/api/person-groups/" + sid(family)).body, "{\"status\":\"deleted\"}\n");
    // Deleting the group takes its memberships along, while both persons stay.
    EXPECT_EQ(count("person_group_members"), 0);
    EXPECT_EQ(count("persons"), 2);
}

// Each row has one thing wrong with it, so the reply can be tied to that cause. The group 999 is
// paired with a person who does exist.
TEST_F(PersonsRoutesTest, GroupMembershipNeedsAnExistingGroupAndPerson) {
    const int64_t group = create("/api/person-groups", R"({"name":"G"})");
    const int64_t p = addPerson("Sina");
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // An object without person_id is answered like an unknown person, with 404, whereas a valid
    // JSON list is refused as invalid because it is not an object.
    const Case cases[] = {
        {"/api/person-groups/" + sid(group) + "/members", R"({"person_id":999})", 404, errorText("person not found")},
        {"/api/person-groups/999/members", R"({"person_id":)" + sid(p) + "}", 404, errorText("group not found")},
        {"/api/person-groups/" + sid(group) + "/members", "{}", 404, errorText("person not found")},
        {"/api/person-groups/" + sid(group) + "/members", "[1]", 400, errorText("invalid json")},
        {"/api/person-groups/g/members", R"({"person_id":1})", 400, errorText("invalid id")},
    };
    for (const auto& c : cases) {
        Response r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    }
    EXPECT_EQ(count("person_group_members"), 0);
}

TEST_F(PersonsRoutesTest, MilestonesAreListedByDate) {
    const int64_t p = addPerson("Tim");
    const std::string base = "/api/persons/" + sid(p) + "/milestones";
    // The newest milestone is created first, so a list in order of creation would fail the checks
    // below.
    const int64_t late = create(base, R"({"date":"2024-05-01","label":"Abitur"})");
    create(base, R"({"date":"2016-08-15","label":"Einschulung"})");
    create(base, R"({"date":"2020-01-01","label":"Umzug"})");
    // Belongs to another person and has the earliest date, so it would come first if the list were
    // not limited to the one person.
    create("/api/persons/" + sid(addPerson("Other")) + "/milestones", R"({"date":"2000-01-01","label":"x"})");

    ordered_json list = parseOrdered(get(base));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["label"], "Einschulung");
    EXPECT_EQ(list[1]["label"], "Umzug");
    EXPECT_EQ(list[2].dump(),
              R"({"id":)" + sid(late) + R"(,"person_id":)" + sid(p) + R"(,"date":"2024-05-01","label":"Abitur"})");

    // An empty body, a missing or empty field and a date of the wrong type are all reported as the
    // same missing input.
    for (const char* body : {"", "{}", R"({"date":"2020"})", R"({"label":"x"})", R"({"date":"","label":"x"})",
                             R"({"date":1,"label":"x"})"}) {
        Response r = call("POST", base, body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, errorText("date and label required")) << body;
    }
    EXPECT_EQ(post("/api/persons/999/milestones", R"({"date":"2020","label":"x"})").body,
              errorText("person not found"));

    // Deleting goes by the milestone id alone.
    EXPECT_EQ(call("DELETE", "/api/persons/12345/milestones/" + sid(late)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(getJSON(base).size(), 2u);
    EXPECT_EQ(call("DELETE", base + "/x").body, errorText("invalid id"));
    // The person's part of the path must still be a readable number, even though its value plays
    // no role in the delete.
    EXPECT_EQ(call("DELETE", "/api/persons/x/milestones/1").body, errorText("invalid id"));
}

// Tags attached by hand show up both on their own route and in the person's list entry, in name
// order: Blau comes before Rot although it was attached later.
TEST_F(PersonsRoutesTest, PersonTagsAttachGeneralTags) {
    const int64_t p = addPerson("Uwe");
    const int64_t red = addTag("Rot", "#ff0000");
    const int64_t blue = addTag("Blau", "#0000ff");
    const std::string base = "/api/persons/" + sid(p) + "/tags";
    // The tags route answers an empty list for a person without tags, while the list entry leaves
    // the key out.
    EXPECT_EQ(getJSON(base), json::array());
    // Rot is attached twice; the repeat succeeds but must not add a second row.
    for (int64_t t : {red, blue, red}) {
        EXPECT_EQ(post(base, R"({"tag_id":)" + sid(t) + "}").body, "{\"status\":\"added\"}\n");
    }
    ordered_json list = parseOrdered(get(base));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].dump(), R"({"id":)" + sid(blue) + R"(,"name":"Blau","color":"#0000ff"})");
    EXPECT_EQ(listed(p)["tags"].size(), 2u);
    EXPECT_EQ(listed(p)["tags"][1]["name"], "Rot");

    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // An id of 0, a missing id and an unreadable body are treated alike. The two 404 rows each
    // pair one unknown id with one that exists.
    const Case refused[] = {
        {base, R"({"tag_id":0})", 400, "tag_id required"},
        {base, "{}", 400, "tag_id required"},
        {base, "oops", 400, "tag_id required"},
        {base, R"({"tag_id":999})", 404, "tag not found"},
        {"/api/persons/999/tags", R"({"tag_id":)" + sid(red) + "}", 404, "person not found"},
    };
    for (const auto& c : refused) {
        Response r = call("POST", c.target, c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, errorText(c.reply)) << c.body;
    }

    EXPECT_EQ(call("DELETE", base + "/" + sid(red)).body, "{\"status\":\"removed\"}\n");
    EXPECT_EQ(getJSON(base).size(), 1u);
    EXPECT_EQ(call("DELETE", base + "/r").body, errorText("invalid tag id"));
    // Deleting the tag removes it from the person.
    exec("DELETE FROM tags WHERE id = " + sid(blue));
    // Rot was detached above and Blau has just been deleted, so no tag is left and the key
    // disappears from the entry.
    EXPECT_FALSE(listed(p).contains("tags"));
}

}  // namespace
}  // namespace mavlet::api::test
