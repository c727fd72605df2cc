// Pennants, their media links, the tag and pennant conversions and the card
// overlay layout over a real socket.
#include <gtest/gtest.h>

#include "api/collections_fixture.h"
#include "api/library/pennants.h"
#include "app/seed.h"

namespace mavlet::api::test {
namespace {

// Checks pennants from the label rules up to the HTTP endpoints: creating, listing, updating,
// linking to media, converting to and from tags, and storing an overlay layout. The first test
// calls the label functions directly, and the others send requests and then look at the tables. A
// conversion is expected to create or find the target, move the media links and delete the source
// as one step, so the tests count rows on both sides. Those counts mostly cover whole tables and
// rely on a test starting with no pennants or tags of its own.
class PennantsTest : public CollectionsTest {
protected:
    // EXPECT is used because ASSERT can't return from a function with a result. If the reply has
    // no id, 0 comes back and the calling test goes on with it.
    int64_t createPennant(const std::string& name, const std::string& label) {
        Response r = call("POST", "/api/pennants", json{{"name", name}, {"short_label", label}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r).value("id", int64_t(0));
    }
    int64_t linkCount(const std::string& sql) { return queryInt(sql); }
};

TEST(PennantLabels, CountsAndDerivesByCodePoint) {
    EXPECT_EQ(CodePointCount("4K"), 2u);
    // Six letters of two bytes each: the result must be 6, not 12.
    EXPECT_EQ(CodePointCount("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8\xC3\xA0"), 6u);  // äöüéèà, 12 bytes
    EXPECT_EQ(CodePointCount("\U0001F1E9\U0001F1EA"), 2u);                              // a flag, 8 bytes
    // Neither byte can occur in valid UTF-8. Each still counts as one character, so malformed text
    // gets a length too.
    EXPECT_EQ(CodePointCount("\xFF\xFE"), 2u);                                          // stray bytes

    // A label is the first six code points of the name, unless the name starts with two flag
    // indicators; then it is just those two. Some literals are split because a hex escape takes in
    // every hex digit after it, so the e following \x9F would become part of the escape.
    const std::pair<const char*, const char*> labels[] = {
        {"Sonnenuntergang", "Sonnen"},
        {"X", "X"},
        {"Urlaub", "Urlaub"},
        {"Gr\xC3\xB6\xC3\x9F"
         "enwahn",
         "Gr\xC3\xB6\xC3\x9F"
         "en"},                                               // Größenwahn -> Größen
        {"\U0001F1E9\U0001F1EA DE", "\U0001F1E9\U0001F1EA"},  // the flag alone
        {"\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA"},
        {"\U0001F1E9x Something", "\U0001F1E9x Som"},             // one indicator is no flag
        {"\U0001F1E0\U0001F1E1 abcdef", "\U0001F1E0\U0001F1E1"},  // the whole block counts
    };
    for (const auto& [name, label] : labels) EXPECT_EQ(ShortLabelFor(name), label) << name;
}

TEST_F(PennantsTest, CreateChecksTheLabelInCharacters) {
    struct Case {
        std::string name, label;
        int status;
        std::string error;
    };
    // Six umlauts take 12 bytes and pass, while seven plain letters take 7 bytes and fail, so the
    // limit can't be counting bytes. An empty name and an empty label share one message.
    const Case cases[] = {
        {"Ultra HD", "4K", 200, ""},
        {"Accents", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8\xC3\xA0", 200, ""},
        {"Germany", "\U0001F1E9\U0001F1EA", 200, ""},
        {"Seven", "ABCDEFG", 400, "short_label max 6 characters"},
        {"Seven umlauts", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", 400,
         "short_label max 6 characters"},
        {"", "4K", 400, "name and short_label required"},
        {"No label", "", 400, "name and short_label required"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", "/api/pennants", json{{"name", c.name}, {"short_label", c.label}}.dump());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 200) {
            json j = parse(r);
            EXPECT_EQ(j["status"], "ok");
            // Read back from the table by the returned id, which shows that the label was stored
            // unshortened and with its bytes intact.
            EXPECT_EQ(queryText("SELECT short_label FROM pennants WHERE id = " + std::to_string(j.value("id", 0))),
                      c.label);
        } else {
            EXPECT_EQ(r.body, c.error + "\n");
        }
    }
    // One row for each accepted case; the refused ones left none.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pennants"), 3);
    // A body that does not decode reads as empty.
    EXPECT_EQ(call("POST", "/api/pennants", "{oops").status, 400);
}

TEST_F(PennantsTest, ListShowsDefaultsAndOrder) {
    // The raw text is compared so that an empty list has to be an array and not null.
    EXPECT_EQ(get("/api/pennants").body, "[]\n");
    int64_t first = createPennant("Ultra HD", "4K");
    int64_t second = createPennant("Remaster", "RM");
    json list = getJSON("/api/pennants");
    ASSERT_EQ(list.size(), 2u);
    // The request gave only a name and a label, so both colours and the sort order are defaults.
    EXPECT_EQ(list[0], (json{{"id", first},
                             {"name", "Ultra HD"},
                             {"short_label", "4K"},
                             {"color", "#e50914"},
                             {"text_color", "#ffffff"},
                             {"sort_order", 0}}));
    // The comparison above ignores the order of keys, so the beginning of the raw text is searched
    // for it.
    EXPECT_NE(
        get("/api/pennants").body.find(R"({"id":)" + std::to_string(first) + R"(,"name":"Ultra HD","short_label")"),
        std::string::npos);

    // Name and label are left out of this update, yet it is accepted. Sort order 5 moves the first
    // pennant behind the second, which keeps 0.
    Response r = call("PUT", "/api/pennants/" + std::to_string(first),
                      R"({"color":"#000000","text_color":"#eeeeee","sort_order":5})");
    EXPECT_EQ(r.status, 200) << r.body;
    list = getJSON("/api/pennants");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], second);
    EXPECT_EQ(list[1]["id"], first);
    EXPECT_EQ(list[1]["color"], "#000000");
    EXPECT_EQ(list[1]["text_color"], "#eeeeee");
    EXPECT_EQ(list[1]["sort_order"], 5);
}

TEST_F(PennantsTest, RefusedUpdateChangesNothing) {
    int64_t id = createPennant("Ultra HD", "4K");
    const std::string path = "/api/pennants/" + std::to_string(id);
    struct Case {
        std::string body, error;
    };
    // Each body pairs a valid new name with a bad label. If the name were written before the label
    // is checked, it would show as Renamed below.
    const Case cases[] = {
        {R"({"name":"Renamed","short_label":"SEVENCH"})", "short_label max 6 characters"},
        {R"({"name":"Renamed","short_label":""})", "short_label required"},
    };
    for (const auto& c : cases) {
        Response r = call("PUT", path, c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.error + "\n");
        EXPECT_EQ(queryText("SELECT name || '|' || short_label FROM pennants"), "Ultra HD|4K");
    }
    // The raw literal sends the escapes as they are and the server decodes them. The six
    // characters fit the limit although they are stored as 12 bytes.
    Response ok = call("PUT", path, R"({"name":"Renamed","short_label":"\u00e4\u00f6\u00fc\u00e9\u00e8\u00e0"})");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(queryText("SELECT name || '|' || short_label FROM pennants"),
              "Renamed|\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9\xC3\xA8\xC3\xA0");
    // Not a number, or no such pennant: refused, nothing changes.
    EXPECT_EQ(call("PUT", "/api/pennants/abc", R"({"name":"Other"})").body, "invalid id\n");
    EXPECT_EQ(call("PUT", "/api/pennants/9999", R"({"name":"Other"})").body, "pennant not found\n");
    EXPECT_EQ(queryText("SELECT name FROM pennants"), "Renamed");
}

TEST_F(PennantsTest, MediaLinksKeepTheirOrder) {
    int64_t media = addMedia("Alpha");
    int64_t a = createPennant("Ultra HD", "4K");
    int64_t b = createPennant("Germany", "\U0001F1E9\U0001F1EA");
    int64_t c = createPennant("Remaster", "RM");
    const std::string base = "/api/media/" + std::to_string(media) + "/pennants";
    // The first pennant is linked a second time at the end. That is answered with 200 as well but
    // must not add a row, so three links remain.
    for (int64_t p : {a, b, c, a}) {
        Response r = call("POST", base, json{{"pennant_id", p}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_pennants"), 3);

    // Positions follow the order of the ids sent, counted from 0: c gets 0, a gets 1 and b gets 2.
    Response r = call("PUT", base + "/order", json{{"pennant_ids", {c, a, b}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    json list = getJSON(base);
    ASSERT_EQ(list.size(), 3u);
    // Unlike the full pennant list, an entry here has no sort_order.
    EXPECT_EQ(
        list[0],
        (json{
            {"id", c}, {"name", "Remaster"}, {"short_label", "RM"}, {"color", "#e50914"}, {"text_color", "#ffffff"}}));
    EXPECT_EQ(list[1]["id"], a);
    EXPECT_EQ(list[2]["id"], b);
    EXPECT_EQ(queryInt("SELECT sort_order FROM media_pennants WHERE pennant_id = " + std::to_string(b)), 2);

    // A text in place of the id array is refused, and the order set above stays in use.
    EXPECT_EQ(call("PUT", base + "/order", R"({"pennant_ids":"x"})").status, 400);
    EXPECT_EQ(call("DELETE", base + "/" + std::to_string(a)).status, 200);
    EXPECT_EQ(getJSON(base).size(), 2u);

    // Links to things that do not exist are refused, not reported as done.
    EXPECT_EQ(call("POST", base, R"({"pennant_id":9999})").status, 404);
    EXPECT_EQ(call("POST", "/api/media/9999/pennants", json{{"pennant_id", a}}.dump()).status, 404);
    // For reading, an id that is not a number gives an empty list rather than an error.
    EXPECT_EQ(get("/api/media/abc/pennants").body, "[]\n");

    // Deleting a pennant removes its links.
    EXPECT_EQ(call("DELETE", "/api/pennants/" + std::to_string(c)).status, 200);
    // After a was unlinked, c and b were left; deleting c takes its link along and leaves only b.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_pennants"), 1);
}

TEST_F(PennantsTest, SeededFlagTagTravelsToPennantAndBack) {
    app::seedDefaults(*db);
    const std::string flag = "\U0001F1E9\U0001F1EA";
    // The result wraps an optional: the query can fail, or succeed without finding a row. That is
    // why the id is read with two stars, after both have been checked.
    auto tagID = db->QueryInt("SELECT id FROM tags WHERE name = ?", flag + " DE");
    ASSERT_TRUE(tagID.ok() && tagID->has_value());
    const int64_t europa = queryInt("SELECT id FROM tag_groups WHERE name = 'Europa'");
    ASSERT_GT(europa, 0);
    int64_t m1 = addMedia("One"), m2 = addMedia("Two");
    // These two links are what the conversions have to carry over, hence the 2 in migrated each
    // way.
    link("media_tags", "tag_id", m1, **tagID);
    link("media_tags", "tag_id", m2, **tagID);

    Response r = call("POST", "/api/tags/" + std::to_string(**tagID) + "/to-pennant");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = parse(r);
    EXPECT_EQ(j["migrated"], 2);
    EXPECT_EQ(j["status"], "ok");
    const int64_t pennant = j.value("pennant_id", int64_t(0));
    // Joining with NULL gives NULL in SQLite, so the comparison below also requires that
    // source_tag_group_id is set.
    auto row = db->QueryText(
        "SELECT name || '|' || short_label || '|' || color || '|' || text_color || '|' || source_tag_group_id "
        "FROM pennants WHERE id = ?",
        pennant);
    ASSERT_TRUE(row.ok());
    // The name is kept whole while the label is the flag alone. The group of the tag is remembered
    // in source_tag_group_id.
    EXPECT_EQ(*row, flag + " DE|" + flag + "|#000000|#ffffff|" + std::to_string(europa));
    // The tag and its links must be gone, with the same two links now on the pennant.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags WHERE id = " + std::to_string(**tagID)), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_pennants WHERE pennant_id = " + std::to_string(pennant)), 2);

    r = call("POST", "/api/pennants/" + std::to_string(pennant) + "/to-tag");
    ASSERT_EQ(r.status, 200) << r.body;
    j = parse(r);
    EXPECT_EQ(j["migrated"], 2);
    const int64_t tag = j.value("tag_id", int64_t(0));
    // text_color needs the COALESCE because it is expected to be NULL; without it the whole joined
    // text would be NULL.
    auto back = db->QueryText(
        "SELECT name || '|' || tag_group_id || '|' || color || '|' || solid || '|' || COALESCE(text_color, 'none') "
        "FROM tags WHERE id = ?",
        tag);
    ASSERT_TRUE(back.ok());
    // The tag is back in its group with the colour of the pennant. The white text colour is not
    // carried over, and solid is 0.
    EXPECT_EQ(*back, flag + " DE|" + std::to_string(europa) + "|#000000|0|none");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pennants"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_pennants"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags WHERE tag_id = " + std::to_string(tag)), 2);
}

TEST_F(PennantsTest, TagToPennantLabelsAndDefaults) {
    struct Case {
        std::string name;
        std::optional<std::string> color;
        std::string label, expectColor;
    };
    // The long name is cut to six characters and its colour kept. The tag without a colour gets
    // #e50914, the same default as a newly created pennant.
    const Case cases[] = {
        {"Sonnenuntergang", "#123456", "Sonnen", "#123456"},
        {"X", std::nullopt, "X", "#e50914"},
    };
    for (const auto& c : cases) {
        int64_t tag = addTag(c.name, c.color);
        Response r = call("POST", "/api/tags/" + std::to_string(tag) + "/to-pennant");
        ASSERT_EQ(r.status, 200) << r.body;
        json j = parse(r);
        EXPECT_EQ(j["migrated"], 0);
        // The tags have no group, so source_tag_group_id is NULL and reads as none.
        auto row = db->QueryText(
            "SELECT short_label || '|' || color || '|' || COALESCE(source_tag_group_id, 'none') "
            "FROM pennants WHERE id = ?",
            j.value("pennant_id", int64_t(0)));
        ASSERT_TRUE(row.ok());
        EXPECT_EQ(*row, c.label + "|" + c.expectColor + "|none") << c.name;
    }
    Response missing = call("POST", "/api/tags/9999/to-pennant");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "tag not found\n");
    EXPECT_EQ(call("POST", "/api/pennants/9999/to-tag").body, "pennant not found\n");
    EXPECT_EQ(call("POST", "/api/pennants/abc/to-tag").body, "invalid id\n");
}

TEST_F(PennantsTest, PennantJoinsAnExistingTagIgnoringCase) {
    // Differs from the pennant only in its first letter. The conversion must find this tag instead
    // of adding another.
    int64_t urlaub = addTag("Urlaub");
    int64_t m1 = addMedia("One"), m2 = addMedia("Two"), m3 = addMedia("Three");
    link("media_tags", "tag_id", m1, urlaub);
    int64_t pennant = createPennant("urlaub", "URL");
    for (int64_t m : {m1, m2, m3}) link("media_pennants", "pennant_id", m, pennant);

    Response r = call("POST", "/api/pennants/" + std::to_string(pennant) + "/to-tag");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = parse(r);
    EXPECT_EQ(j["tag_id"], urlaub);
    // The pennant has three links, but only those of m2 and m3 are new to the tag. The tag ends
    // with 3 links: 1 + 2.
    EXPECT_EQ(j["migrated"], 2);  // m1 carried the tag already
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags WHERE tag_id = " + std::to_string(urlaub)), 3);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pennants"), 0);
}

TEST_F(PennantsTest, FlagPennantFindsTheGroupOfAnyGroupedFlagTag) {
    const std::string de = "\U0001F1E9\U0001F1EA", fr = "\U0001F1EB\U0001F1F7";
    // No tag exists yet, so there is no group to be found and the new tag stays without one.
    int64_t p1 = createPennant(de + " DE", de);
    Response r = call("POST", "/api/pennants/" + std::to_string(p1) + "/to-tag");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(queryText("SELECT COALESCE(tag_group_id, 'none') FROM tags WHERE id = " +
                        std::to_string(parse(r).value("tag_id", int64_t(0)))),
              "none");

    int64_t plain = addGroup("Plain");
    int64_t europa = addGroup("Europa");
    // The tag that is no flag sits in the group created first, so picking just any group would
    // give the wrong one.
    addTag("Not a flag", "#111111", plain);
    // Another country's flag is enough to point to the group; the flags needn't match.
    addTag(fr + " FR", "#000000", europa);
    // The name differs from the tag left by the first conversion. With the same name, the pennant
    // would join that ungrouped tag instead of creating one.
    int64_t p2 = createPennant(de + " Germany", de);
    r = call("POST", "/api/pennants/" + std::to_string(p2) + "/to-tag");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        queryInt("SELECT tag_group_id FROM tags WHERE id = " + std::to_string(parse(r).value("tag_id", int64_t(0)))),
        europa);
}

// A failure after the first write leaves everything as it was.
TEST_F(PennantsTest, ConversionsAreAllOrNothing) {
    int64_t media = addMedia("One");
    int64_t tag = addTag("Sommer");
    link("media_tags", "tag_id", media, tag);
    // Blocks the removal of the tag. The pennant and the link made by the same conversion must
    // then be rolled back, and the old link must still be there.
    exec("CREATE TRIGGER block_tag_delete BEFORE DELETE ON tags BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
    Response r = call("POST", "/api/tags/" + std::to_string(tag) + "/to-pennant");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pennants"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_pennants"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags WHERE tag_id = " + std::to_string(tag)), 1);
    // Removed so that the second half meets only its own trigger.
    exec("DROP TRIGGER block_tag_delete;");

    int64_t pennant = createPennant("Winter", "WIN");
    link("media_pennants", "pennant_id", media, pennant);
    // The same check in the other direction: with the pennant not deletable, no tag Winter may
    // remain and the media link stays on the pennant.
    exec("CREATE TRIGGER block_pennant_delete BEFORE DELETE ON pennants BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
    r = call("POST", "/api/pennants/" + std::to_string(pennant) + "/to-tag");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags WHERE name = 'Winter'"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_pennants WHERE pennant_id = " + std::to_string(pennant)), 1);
}

// A tag whose name makes no valid label: the pennant insert fails with the
// database's own text and nothing changes.
TEST_F(PennantsTest, FailedPennantInsertAnswersTheDatabaseText) {
    // An empty name gives an empty label, which the pennants table refuses through a CHECK
    // constraint.
    int64_t tag = addTag("");
    Response r = call("POST", "/api/tags/" + std::to_string(tag) + "/to-pennant");
    EXPECT_EQ(r.status, 500);
    // Only SQLite's fixed wording is searched for, not the whole message.
    EXPECT_NE(r.body.find("CHECK constraint failed"), std::string::npos) << r.body;
    // The tag must survive, since its pennant was never created.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(PennantsTest, OverlayLayoutIsValidatedAndReencoded) {
    int64_t media = addMedia("One");
    const std::string path = "/api/media/" + std::to_string(media) + "/overlay-layout";
    struct Case {
        std::string body;
        int status;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {R"({"stars":"BR","heart":"TL"})", 200, R"({"heart":"TL","stars":"BR"})"},
        {R"({ "tags" : "B",  "pennants":"T" })", 200, R"({"pennants":"T","tags":"B"})"},
        {R"({"x<y":"a&b>"})", 200, R"({"x\u003cy":"a\u0026b\u003e"})"},
        {"{}", 200, "{}"},
        {"null", 200, "null"},
        {R"({"heart":1})", 400, std::nullopt},
        {R"({"heart":["TL"]})", 400, std::nullopt},
        {R"({"heart":{"pos":"TL"}})", 400, std::nullopt},
        {R"({"heart":null})", 400, std::nullopt},
        {"[]", 400, std::nullopt},
        {"\"TL\"", 400, std::nullopt},
        {"{broken", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        // Puts a known text in place before each case, so a refused body can be seen to leave it
        // alone. There is only one item, so no condition is needed.
        exec("UPDATE media SET overlay_layout = 'before'");
        Response r = call("PUT", path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, "invalid json\n");
        }
        // Cases without a stored text expect the value set at the top of the loop.
        EXPECT_EQ(queryText("SELECT overlay_layout FROM media"), c.stored.value_or("before")) << c.body;
    }
}

}  // namespace
}  // namespace mavlet::api::test
