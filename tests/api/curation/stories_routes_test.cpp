// Stories, the curation ranking and the library counts over a real socket.
#include <gtest/gtest.h>

#include <ctime>

#include "api/duplicates_fixture.h"

namespace mavlet::api::test {
namespace {

// Tests call this once and build both the stored dates and the expected title from the one result,
// so the two agree on the day. localtime_r fills the caller's own struct, whereas localtime hands
// out a shared one.
std::tm localNow() {
    const std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    return now;
}

// Puts the month and day of the given date into another year, at a fixed 10:00 UTC. tm_mon counts
// from 0, hence the + 1: with tm_mon 2, tm_mday 5 and year 2019 the result is
// "2019-03-05T10:00:00Z".
std::string dated(int year, const std::tm& day) {
    char buf[64];  // room for any int, so -Wformat-truncation stays quiet
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT10:00:00Z", year, day.tm_mon + 1, day.tm_mday);
    return buf;
}

// Keeps the order of the reply, so comparing the result with a vector checks the order of the
// stories as well as their presence. With no stories the route sends null, not an empty array, and
// that gives an empty vector.
std::vector<std::string> typesOf(const json& reply) {
    std::vector<std::string> out;
    if (!reply["stories"].is_array()) return out;
    for (const auto& s : reply["stories"]) out.push_back(s["type"]);
    return out;
}

// The result points into reply, so reply has to outlive it; a temporary may be passed only when
// the pointer is merely compared with nullptr. When a type occurs more than once the first one is
// returned.
const json* storyOf(const json& reply, const std::string& type) {
    if (!reply["stories"].is_array()) return nullptr;
    for (const auto& s : reply["stories"]) {
        if (s["type"] == type) return &s;
    }
    return nullptr;
}

// Compares raw bodies, since the exact bytes matter here: an empty list is null rather than [],
// the body ends in a newline, and avg_rating is 0.0 although there is nothing to divide by.
TEST_F(DuplicatesRoutesTest, EmptyLibraryHasNoStoriesNoItemsAndZeroCounts) {
    EXPECT_EQ(get("/api/stories").body, "{\"count\":0,\"stories\":null}\n");
    EXPECT_EQ(call("POST", "/api/media/auto-curate", "{}").body, "{\"count\":0,\"items\":null,\"limit\":20}\n");
    EXPECT_EQ(get("/api/media/stats").body,
              "{\"audios\":0,\"avg_rating\":0.0,\"favorites\":0,\"organized\":0,\"photos\":0,\"rated\":0,"
              "\"tagged\":0,\"top_tags\":null,\"total\":0,\"total_pennants\":0,\"total_persons\":0,\"total_tags\":0,"
              "\"videos\":0,\"with_persons\":0}\n");
}

TEST_F(DuplicatesRoutesTest, OnThisDayListsEarlierYearsNewestFirst) {
    const std::tm now = localNow();
    const int64_t y2019 = addMedia({.name = "a", .dateCreated = dated(2019, now), .thumb = "a.jpg"});
    const int64_t y2021 = addMedia({.name = "b", .dateCreated = dated(2021, now)});
    // tm_year counts from 1900. The item dated today must stay out, because the story is about
    // earlier years.
    addMedia({.name = "this year", .dateCreated = dated(now.tm_year + 1900, now)});
    // 2020 lies between the two expected years, so a trashed item that slipped through would
    // change the count, the year list and the ids below.
    addMedia({.name = "trashed", .dateCreated = dated(2020, now), .trashed = true});

    const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};
    json reply = getJSON("/api/stories");
    const json* story = storyOf(reply, "on_this_day");
    ASSERT_NE(story, nullptr) << reply.dump();
    // The title mixes German text with an English month name: on 5 March it reads "An diesem Tag
    // (5. March)".
    EXPECT_EQ((*story)["title"], "An diesem Tag (" + std::to_string(now.tm_mday) + ". " + months[now.tm_mon] + ")");
    EXPECT_EQ((*story)["subtitle"], "2 Medien aus 2021, 2019");
    EXPECT_EQ((*story)["media_ids"], json::array({y2021, y2019}));
    // An item without a thumbnail still carries thumb_path, as an empty string, so a client can
    // read the key for both entries.
    EXPECT_EQ((*story)["media"], json::parse(R"([{"id":)" + std::to_string(y2021) + R"(,"thumb_path":""},{"id":)" +
                                             std::to_string(y2019) + R"(,"thumb_path":"a.jpg"}])"));
    EXPECT_EQ((*story)["icon"], "📅");
}

// Two items qualify at first, h1 by its rating and h2 by the favorite mark alone. "old" has the
// rating but was created long ago, and "low" stops at 3, so the story is missing until h3 arrives.
TEST_F(DuplicatesRoutesTest, HighlightsNeedThreeRecentTopItems) {
    addMedia({.name = "h1", .rating = 5});
    addMedia({.name = "h2", .favorite = 1});
    addMedia({.name = "old", .createdAt = "2001-01-01T00:00:00Z", .rating = 5});
    addMedia({.name = "low", .rating = 3});
    EXPECT_EQ(storyOf(getJSON("/api/stories"), "recent_highlights"), nullptr);

    // A rating of 4 is enough to count as a top item, and it brings the number to the three that
    // are needed.
    addMedia({.name = "h3", .rating = 4});
    json reply = getJSON("/api/stories");
    const json* story = storyOf(reply, "recent_highlights");
    ASSERT_NE(story, nullptr) << reply.dump();
    EXPECT_EQ((*story)["title"], "Highlights der letzten 30 Tage");
    EXPECT_EQ((*story)["subtitle"], "3 Top-bewertete Medien");
    EXPECT_EQ((*story)["icon"], "⭐");
    // Three ids for five stored items confirm that "old" and "low" stay out even once the story
    // exists. Their order is left open.
    EXPECT_EQ((*story)["media_ids"].size(), 3u);
}

TEST_F(DuplicatesRoutesTest, SpotlightCountsRecentLinksAndListsTheNewestOfAll) {
    const int64_t anna = addPerson("Anna");
    for (int i = 0; i < 3; ++i) link("media_persons", "person_id", addMedia({.name = "recent"}), anna);
    // These push Anna to 23 linked items, of which 3 are recent. The subtitle must still say 3,
    // while the id list is filled up with older items and stops at 20.
    for (int i = 0; i < 20; ++i) {
        link("media_persons", "person_id", addMedia({.name = "old", .createdAt = "2010-01-01T00:00:00Z"}), anna);
    }
    // Ben has fewer recent items than Anna, so the first spotlight found in the reply has to be
    // hers.
    const int64_t ben = addPerson("Ben");
    for (int i = 0; i < 2; ++i) link("media_persons", "person_id", addMedia({.name = "ben"}), ben);

    const int64_t beach = addTag("Strand");
    for (int i = 0; i < 5; ++i) link("media_tags", "tag_id", addMedia({.name = "tagged"}), beach);

    json reply = getJSON("/api/stories");
    const json* spot = storyOf(reply, "person_spotlight");
    ASSERT_NE(spot, nullptr) << reply.dump();
    EXPECT_EQ((*spot)["title"], "Anna");
    EXPECT_EQ((*spot)["subtitle"], "3 Medien in den letzten 90 Tagen");
    EXPECT_EQ((*spot)["media_ids"].size(), 20u);
    EXPECT_EQ((*spot)["icon"], "👤");

    const json* cluster = storyOf(reply, "tag_cluster");
    ASSERT_NE(cluster, nullptr) << reply.dump();
    EXPECT_EQ((*cluster)["title"], "Sammlung: Strand");
    EXPECT_EQ((*cluster)["subtitle"], "5 Medien mit diesem Tag");
    // Spelled as bytes because a variation selector after the symbol would be invisible in an
    // editor and yet make the strings differ.
    EXPECT_EQ((*cluster)["icon"], "\xF0\x9F\x8F\xB7");  // without a variation selector
    EXPECT_EQ((*cluster)["media_ids"].size(), 5u);
}

TEST_F(DuplicatesRoutesTest, DisabledTypesAreTrimmedAndSkipped) {
    const std::tm now = localNow();
    // This item serves two stories: its date puts it in on_this_day, and its rating makes it the
    // third highlight beside b and c.
    addMedia({.name = "a", .dateCreated = dated(2019, now), .rating = 5});
    addMedia({.name = "b", .rating = 5});
    addMedia({.name = "c", .rating = 5});
    const int64_t tag = addTag("Wald");
    for (int i = 0; i < 5; ++i) link("media_tags", "tag_id", addMedia({.name = "t"}), tag);
    // The baseline before the setting exists. It shows that the fixture really yields the three
    // types, so that their absence afterwards is due to the setting.
    EXPECT_EQ(typesOf(getJSON("/api/stories")),
              (std::vector<std::string>{"on_this_day", "recent_highlights", "tag_cluster"}));

    // The value holds blanks around names, an empty entry and an unknown name; the two real names
    // must still take effect. It is stored after a first request, so the setting also has to be
    // picked up without a restart.
    exec("INSERT INTO settings (key, value) VALUES ('stories_disabled_types', ' on_this_day ,, tag_cluster , nope')");
    json reply = getJSON("/api/stories");
    EXPECT_EQ(typesOf(reply), (std::vector<std::string>{"recent_highlights"}));
    EXPECT_EQ(reply["count"], 1);
}

// One item has many ranking inputs set and one has none, which gives a high score and a zero to
// order. The trashed item has the top rating, so it would show up if deleted media were ranked.
TEST_F(DuplicatesRoutesTest, CurationScoresAndOrdersLiveMedia) {
    const int64_t best = addMedia({.name = "best",
                                   .title = "Bester",
                                   .type = "photo",
                                   .rating = 5,
                                   .favorite = 1,
                                   .quality = 80,
                                   .playCount = 3});
    link("media_persons", "person_id", best, addPerson("P"));
    const int64_t plain = addMedia({.name = "plain"});
    addMedia({.name = "gone", .rating = 5, .trashed = true});

    json reply = parse(call("POST", "/api/media/auto-curate", R"({"limit":0})"));
    EXPECT_EQ(reply["count"], 2);
    EXPECT_EQ(reply["limit"], 20);
    ASSERT_EQ(reply["items"].size(), 2u);
    const json& first = reply["items"][0];
    EXPECT_EQ(first["id"], best);
    // The exact total for the values given to "best" above; changing one of them, or a weight in
    // the ranking, may call for a new number here.
    EXPECT_EQ(first["score"], 216.0);
    EXPECT_EQ(first["title"], "Bester");
    EXPECT_EQ(first["favorite"], true);
    EXPECT_EQ(first["quality_score"], 80.0);
    EXPECT_EQ(first["play_count"], 3);
    EXPECT_EQ(first["person_count"], 1);
    const json& second = reply["items"][1];
    EXPECT_EQ(second["id"], plain);
    EXPECT_EQ(second["score"], 0.0);
    // A missing title drops the key altogether, whereas rating and favorite are sent as 0 and
    // false when nothing was set.
    EXPECT_FALSE(second.contains("title"));
    EXPECT_EQ(second["rating"], 0);
    EXPECT_EQ(second["favorite"], false);
    // Looks at the raw text because the order of the keys is part of the check and cannot be
    // relied on after parsing.
    const std::string text = call("POST", "/api/media/auto-curate", "{}").body;
    EXPECT_NE(text.find("{\"id\":" + std::to_string(best) +
                        ",\"name\":\"best\",\"title\":\"Bester\","
                        "\"media_type\":\"photo\",\"path\":"),
              std::string::npos)
        << text;

    // With ids given, the ranking is confined to them; otherwise "best" would be in the list too.
    json only = parse(call("POST", "/api/media/auto-curate", "{\"ids\":[" + std::to_string(plain) + "]}"));
    ASSERT_EQ(only["items"].size(), 1u);
    EXPECT_EQ(only["items"][0]["id"], plain);
}

TEST_F(DuplicatesRoutesTest, CurationLimitsAndBadBodies) {
    for (int i = 0; i < 3; ++i) addMedia({.name = "m"});
    // Values from 1 to 200 are taken as they are. Outside that range the limit becomes the default
    // 20 and is not clamped, so 201 gives 20 and not 200.
    const std::vector<std::pair<std::string, int>> limits = {{R"({"limit":0})", 20},    {R"({"limit":201})", 20},
                                                             {R"({"limit":200})", 200}, {R"({"limit":-3})", 20},
                                                             {R"({"limit":2})", 2},     {R"({})", 20}};
    for (const auto& [body, limit] : limits) {
        json reply = parse(call("POST", "/api/media/auto-curate", body));
        EXPECT_EQ(reply["limit"], limit) << body;
        // Three items exist, so a limit of 2 cuts the list to 2 and the larger ones return 3.
        EXPECT_EQ(reply["count"], std::min(limit, 3)) << body;
    }
    // An empty body is refused although {} is accepted, and values of the wrong type are not
    // converted: "5" and 1.5 do not pass as a limit.
    for (const std::string body : {"", "{", R"({"limit":"5"})", R"({"ids":["x"]})", R"({"limit":1.5})"}) {
        Response r = call("POST", "/api/media/auto-curate", body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid request\n") << body;
    }
}

TEST_F(DuplicatesRoutesTest, StatsCountLiveMediaAndTopTags) {
    // The ratings 4 and 2 give the average 3.0. Counting the unrated photo would make it 2.0, and
    // counting the trashed 5 would raise it above 3.
    const int64_t v1 = addMedia({.name = "v1", .rating = 4, .favorite = 1, .organized = 1});
    const int64_t v2 = addMedia({.name = "v2", .rating = 2});
    const int64_t p1 = addMedia({.name = "p1", .type = "photo"});
    const int64_t gone = addMedia({.name = "gone", .rating = 5, .favorite = 1, .trashed = true});
    // rot has two live items; blau has one live and one trashed, so it counts 1. The tag without
    // links and the one used only in the trash must not appear among the top tags.
    const int64_t red = addTag("rot"), blue = addTag("blau");
    addTag("leer");
    link("media_tags", "tag_id", v1, red);
    link("media_tags", "tag_id", v2, red);
    link("media_tags", "tag_id", v1, blue);
    link("media_tags", "tag_id", gone, blue);
    link("media_tags", "tag_id", gone, addTag("nur im Papierkorb"));
    link("media_persons", "person_id", p1, addPerson("P"));
    exec("INSERT INTO pennants (name, short_label) VALUES ('Wimpel', 'W')");

    // A limit that is not a number is no error: the request succeeds and both used tags are
    // listed.
    json stats = getJSON("/api/media/stats?limit=abc");
    EXPECT_EQ(stats["total"], 3);
    EXPECT_EQ(stats["photos"], 1);
    EXPECT_EQ(stats["videos"], 2);
    EXPECT_EQ(stats["audios"], 0);
    EXPECT_EQ(stats["favorites"], 1);
    EXPECT_EQ(stats["organized"], 1);
    EXPECT_EQ(stats["rated"], 2);
    // Counts items, not links: v1 has two tags and v2 one, which makes 2.
    EXPECT_EQ(stats["tagged"], 2);
    EXPECT_EQ(stats["with_persons"], 1);
    // Unlike top_tags, this total includes the unused tag and the one whose only item is in the
    // trash.
    EXPECT_EQ(stats["total_tags"], 4);
    EXPECT_EQ(stats["total_persons"], 1);
    EXPECT_EQ(stats["total_pennants"], 1);
    EXPECT_EQ(stats["avg_rating"], 3.0);
    EXPECT_EQ(stats["top_tags"], json::parse(R"([{"name":"rot","count":2},{"name":"blau","count":1}])"));
    // The parsed comparison above need not notice the order of the keys, so the raw text is
    // checked for name before count.
    EXPECT_NE(get("/api/media/stats").body.find(R"("top_tags":[{"name":"rot","count":2},)"), std::string::npos);

    EXPECT_EQ(getJSON("/api/media/stats?limit=1")["top_tags"].size(), 1u);
    // Only two tags have live media, so 0 and 500 show that the limit is tolerated, not which
    // value replaces it.
    EXPECT_EQ(getJSON("/api/media/stats?limit=0")["top_tags"].size(), 2u);
    EXPECT_EQ(getJSON("/api/media/stats?limit=500")["top_tags"].size(), 2u);
}

}  // namespace
}  // namespace mavlet::api::test
