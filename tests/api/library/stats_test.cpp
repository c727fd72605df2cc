// Library statistics and the activity feed over a real socket.
#include <gtest/gtest.h>

#include <set>

#include "api/collections_fixture.h"

namespace mavlet::api::test {
namespace {

// Checks the statistics and activity replies by writing rows to the database, through SQL or
// fixture helpers, and reading them back with GET requests. StatsTest fills one fixed library and
// takes its expected figures from it, so changing a row there moves the totals in several tests.
// ActivityTest writes its own consent and activity rows, because the feed lists entries only while
// a consent stands. Replies are compared as parsed JSON, except where key order or the closing
// newline matters, and there the raw body is compared. keysOf returns a set, so checks built on it
// ignore key order.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> out;
    for (const auto& [key, value] : object.items()) out.insert(key);
    return out;
}

// Each test calls fillLibrary itself instead of having it run in a set-up step, because the
// empty-library test needs the tables bare.
class StatsTest : public CollectionsTest {
protected:
    // 7 live media (3 organised, 5 videos, 2 photos) and one trashed video.
    void fillLibrary() {
        // Rows go in as v1 to v5, p1, p2, so ids[0] to ids[6] follow that order and tests pick
        // items by index. Sizes run from 100 to 700 and add up to 2800; the four given durations
        // add up to 120.
        ids.push_back(addMedia(MediaRow{.title = "v1",
                                        .dateCreated = "2021-03-01T00:00:00Z",
                                        .organized = 1,
                                        .playCount = 4,
                                        .fileSize = 100,
                                        .duration = 10.0,
                                        .container = "mp4",
                                        .resolution = "1920x1080",
                                        .totalWatchTime = 50}));
        ids.push_back(addMedia(MediaRow{.title = "v2",
                                        .dateCreated = "2021-07-01T00:00:00Z",
                                        .organized = 1,
                                        .playCount = 9,
                                        .fileSize = 200,
                                        .duration = 20.0,
                                        .container = "mp4",
                                        .resolution = "1920x1080"}));
        ids.push_back(addMedia(MediaRow{.title = "v3",
                                        .dateCreated = "2019-01-01T00:00:00Z",
                                        .fileSize = 300,
                                        .duration = 30.0,
                                        .container = "mkv",
                                        .resolution = "1280x720"}));
        // v4 gives no date, duration, container or resolution. It must still count in the totals
        // and the size, yet drop out of the years, the formats and the average duration.
        ids.push_back(addMedia(MediaRow{.title = "v4", .dateCreated = std::nullopt, .fileSize = 400}));
        ids.push_back(addMedia(
            MediaRow{.title = "v5", .dateCreated = "2022-01-01T00:00:00Z", .fileSize = 500, .duration = 60.0}));
        ids.push_back(addMedia(MediaRow{.title = "p1",
                                        .type = "photo",
                                        .dateCreated = "2021-05-05T00:00:00Z",
                                        .organized = 1,
                                        .playCount = 1,
                                        .fileSize = 600,
                                        .container = "jpeg",
                                        .resolution = "1920x1080"}));
        ids.push_back(
            addMedia(MediaRow{.title = "p2", .type = "photo", .dateCreated = "2022-05-05T00:00:00Z", .fileSize = 700}));
        // The trashed row carries large or unique values, so counting it by mistake shows at once:
        // the size would be 12800 instead of 2800, and its 99 plays would lead the ranking. Its id
        // is kept apart from ids, which holds live items only.
        trashed = addMedia(MediaRow{.title = "gone",
                                    .dateCreated = "2010-01-01T00:00:00Z",
                                    .organized = 1,
                                    .playCount = 99,
                                    .fileSize = 10000,
                                    .duration = 1000.0,
                                    .container = "avi",
                                    .resolution = "640x480",
                                    .totalWatchTime = 7,
                                    .trashed = true});
    }
    // The tab goes into the query as given. An empty string therefore sends the parameter with no
    // value, which is a different request from leaving it out.
    json detailed(const std::string& tab) { return getJSON("/api/stats/detailed?tab=" + tab); }

    std::vector<int64_t> ids;
    int64_t trashed = 0;
};

TEST_F(StatsTest, EmptyLibraryIsAllZeros) {
    // Comparing the raw text pins the alphabetical key order and the final newline, which a parsed
    // comparison would miss.
    EXPECT_EQ(get("/api/stats").body, R"({"total_media":0,"total_photos":0,"total_size":0,"total_videos":0})"
                                      "\n");
    json overview = getJSON("/api/stats/detailed")["overview"];
    EXPECT_EQ(keysOf(overview), (std::set<std::string>{"curated_pct", "total_duration", "total_markers",
                                                       "total_persons", "total_photos", "total_size", "total_videos"}));
    // The percentage is among these values, so a library with no media must give 0 and not fail on
    // a division by zero.
    for (const auto& [key, value] : overview.items()) EXPECT_EQ(value, 0) << key;
}

TEST_F(StatsTest, SummaryAndOverviewCountLiveMedia) {
    fillLibrary();
    // One marker sits on a live item and one on the trashed item. Both are expected in
    // total_markers, unlike the media figures, which leave the trash out.
    exec("INSERT INTO markers (media_id, timestamp_start) VALUES (" + std::to_string(ids[0]) + ", 1), (" +
         std::to_string(trashed) + ", 2);");
    addPerson("Ann");
    EXPECT_EQ(getJSON("/api/stats"),
              (json{{"total_media", 7}, {"total_videos", 5}, {"total_photos", 2}, {"total_size", 2800}}));
    json overview = getJSON("/api/stats/detailed")["overview"];
    // Three of the seven live items are organised: 3 * 100 / 7 is 42.86, and the reply cuts it to
    // 42 where rounding would give 43. The extra parentheses keep the macro from splitting the
    // braces at their commas.
    EXPECT_EQ(overview, (json{{"total_videos", 5},
                              {"total_photos", 2},
                              {"total_markers", 2},
                              {"total_persons", 1},
                              {"total_duration", 120.0},
                              {"total_size", 2800},
                              {"curated_pct", 42}}));
}

TEST_F(StatsTest, EachTabAddsItsLists) {
    fillLibrary();
    // Tab names are case-sensitive. "Tags", the unknown "all" and the empty name all fall back to
    // the overview alone instead of an error.
    const std::pair<std::string, std::set<std::string>> tabs[] = {
        {"tags", {"overview", "tag_usage", "no_tags", "no_persons"}},
        {"formats", {"overview", "video_formats", "resolutions"}},
        {"persons", {"overview", "person_ranking"}},
        {"playback", {"overview", "most_watched", "total_watch_time", "avg_duration"}},
        {"timeline", {"overview", "years"}},
        {"Tags", {"overview"}},
        {"all", {"overview"}},
        {"", {"overview"}},
    };
    for (const auto& [tab, keys] : tabs) EXPECT_EQ(keysOf(detailed(tab)), keys) << tab;
}

TEST_F(StatsTest, TagsTab) {
    fillLibrary();
    int64_t busy = addTag("busy"), rare = addTag("rare");
    addTag("unused");
    // The tag goes on v1, v2 and v3, so with the trashed item it reaches a count of 4.
    for (int i = 0; i < 3; ++i) link("media_tags", "tag_id", ids[i], busy);
    link("media_tags", "tag_id", trashed, busy);  // links to trashed media count
    link("media_tags", "tag_id", ids[0], rare);
    link("media_persons", "person_id", ids[1], addPerson("Ann"));
    json j = detailed("tags");
    EXPECT_EQ(j["tag_usage"], json::parse(R"([{"count":4,"name":"busy"},{"count":1,"name":"rare"},
                                               {"count":0,"name":"unused"}])"));
    // Here only live media count: 7 less the 3 tagged items leaves 4, and 7 less the one item with
    // a person leaves 6.
    EXPECT_EQ(j["no_tags"], 4);
    EXPECT_EQ(j["no_persons"], 6);
    const std::string body = get("/api/stats/detailed?tab=tags").body;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It fixes the key order of the raw reply without spelling out the whole body.
    EXPECT_EQ(body.rfind(R"({"no_persons":6,"no_tags":4,"overview":{"curated_pct":42,)", 0), 0u) << body;
    EXPECT_NE(body.find(R"("tag_usage":[{"count":4,"name":"busy"})"), std::string::npos) << body;
}

TEST_F(StatsTest, FormatsTab) {
    fillLibrary();
    json j = detailed("formats");
    // Live videos without a container, v4 and v5, get no entry of their own, and the photo's jpeg
    // is left out.
    EXPECT_EQ(j["video_formats"], json::parse(R"([{"count":2,"format":"mp4"},{"count":1,"format":"mkv"}])"));
    // Photos do count here: v1, v2 and p1 make up the 3. The trashed 640x480 item is missing from
    // the list.
    EXPECT_EQ(j["resolutions"],
              json::parse(R"([{"count":3,"resolution":"1920x1080"},{"count":1,"resolution":"1280x720"}])"));
}

TEST_F(StatsTest, PersonsTab) {
    fillLibrary();
    int64_t ann = addPerson("Ann"), ben = addPerson("Ben");
    addPerson("Cleo");
    link("media_persons", "person_id", ids[0], ann);
    link("media_persons", "person_id", ids[1], ann);
    // Ben's only link is to the trashed item and still gives him a count of 1. Cleo has no link at
    // all and is listed with 0.
    link("media_persons", "person_id", trashed, ben);
    EXPECT_EQ(detailed("persons")["person_ranking"],
              json::parse(R"([{"count":2,"name":"Ann"},{"count":1,"name":"Ben"},{"count":0,"name":"Cleo"}])"));
}

TEST_F(StatsTest, PlaybackTab) {
    fillLibrary();
    json j = detailed("playback");
    // Items never played are left out, and so is the trashed one despite its 99 plays. The names
    // are file names, not titles.
    EXPECT_EQ(j["most_watched"], json::parse(R"([{"count":9,"name":"v2.mp4"},{"count":4,"name":"v1.mp4"},
                                                  {"count":1,"name":"p1.mp4"}])"));
    EXPECT_EQ(j["total_watch_time"], 57);                     // the trashed item's time included
    EXPECT_DOUBLE_EQ(j["avg_duration"].get<double>(), 30.0);  // (10+20+30+60)/4, v4 has none
}

TEST_F(StatsTest, TimelineTab) {
    fillLibrary();
    // v4 has no date and appears under no year, so the counts add up to 6 and not 7. The trashed
    // item's 2010 is absent too.
    EXPECT_EQ(detailed("timeline")["years"],
              json::parse(R"([{"count":1,"year":"2019"},{"count":3,"year":"2021"},{"count":2,"year":"2022"}])"));
}

// The figures are kept between requests; each write shows in the next one.
TEST_F(StatsTest, FiguresFollowEachWrite) {
    fillLibrary();
    const std::string first = std::to_string(ids[0]);
    // These two reads come before the first write so that figures already exist for both routes.
    // Without them the first step could not show that an older result is replaced.
    EXPECT_EQ(getJSON("/api/stats")["total_media"], 7);
    EXPECT_EQ(detailed("tags")["no_tags"], 7);
    struct Step {
        const char* name;
        std::string sql;
        int64_t media, videos, noTags, curatedPct;
    };
    // The steps build on each other and must stay in this order. Trashing v1 leaves 2 organised of
    // 6, which is 33 percent; restoring it gives 3 of 7 again, 42. Once tagged, v1 is the only
    // item with a tag, so deleting it lowers the media count to 6 but leaves no_tags at 6.
    const Step steps[] = {
        {"trashed", "UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + first, 6, 4, 6, 33},
        {"restored", "UPDATE media SET deleted_at = NULL WHERE id = " + first, 7, 5, 7, 42},
        {"tagged",
         "INSERT INTO tags (id, name) VALUES (900, 't'); INSERT INTO media_tags (media_id, tag_id) VALUES (" + first +
             ", 900)",
         7, 5, 6, 42},
        {"deleted", "DELETE FROM media WHERE id = " + first, 6, 4, 6, 33},
    };
    for (const auto& step : steps) {
        // The write goes straight to the database and not through a route, so the server has to
        // notice changes it did not make through its own handlers.
        exec(step.sql);
        const json stats = getJSON("/api/stats");
        EXPECT_EQ(stats["total_media"], step.media) << step.name;
        EXPECT_EQ(stats["total_videos"], step.videos) << step.name;
        const json tags = detailed("tags");
        EXPECT_EQ(tags["no_tags"], step.noTags) << step.name;
        EXPECT_EQ(tags["overview"]["curated_pct"], step.curatedPct) << step.name;
    }
}

class ActivityTest : public CollectionsTest {
protected:
    void grant() {
        // The row sets no revoked_at; a granted row with that column filled no longer opens the
        // feed.
        exec("INSERT INTO consent_log (consent_type, granted, granted_at) VALUES ('usage_stats', 1, '2026-01-01')");
    }
    // The age is an SQLite date modifier such as "-3 days", applied to the current UTC time. All
    // three arguments are pasted into the SQL text, so they must not contain a single quote.
    void activity(const std::string& action, const std::string& age, const std::string& details = "x") {
        exec("INSERT INTO activity_log (action, object_type, object_id, details, timestamp) VALUES ('" + action +
             "', 'media', 7, '" + details + "', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '" + age + "'))");
    }
    std::vector<std::string> detailsOf(const json& feed) {
        std::vector<std::string> out;
        // The default covers only an absent key; a null value would throw on conversion to a
        // string. The test with null details therefore reads the fields directly.
        for (const auto& a : feed["activities"]) out.push_back(a.value("details", ""));
        return out;
    }
};

TEST_F(ActivityTest, WithoutConsentTheFeedIsAnEmptyArray) {
    // An entry exists, so the empty reply comes from the missing consent and not from an empty
    // log.
    activity("tag", "+0 seconds");
    for (const char* period : {"", "?period=week", "?period=month"}) {
        Response r = get(std::string("/api/activity") + period);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "[]\n") << period;
    }
    exec(
        "INSERT INTO consent_log (consent_type, granted, granted_at, revoked_at) "
        "VALUES ('usage_stats', 1, '2026-01-01', '2026-02-01')");
    EXPECT_EQ(get("/api/activity").body, "[]\n");
}

TEST_F(ActivityTest, ConsentWithoutActivity) {
    grant();
    // With consent the reply is an object even when nothing happened, while without consent it is
    // a bare array.
    EXPECT_EQ(get("/api/activity").body, R"({"activities":[],"summary":{"faces":0,"rated":0,"tagged":0}})"
                                         "\n");
}

TEST_F(ActivityTest, PeriodsAndTodaysSummary) {
    grant();
    // Seconds count from now, so "today" holds only the first four whatever the hour.
    activity("tag", "-0 seconds", "now-tag");
    activity("rating", "-0 seconds", "now-rating");
    activity("face_scan", "-0 seconds", "now-face");
    activity("color_label", "-0 seconds", "now-color");
    activity("tag", "-3 days", "3-days");
    activity("rating", "-20 days", "20-days");
    activity("tag", "-40 days", "40-days");
    // The first 11 characters keep the date and the "T"; the id becomes the second, so id 3 gets
    // 00:00:03. Distinct times make the newest-first order certain, where equal ones would leave
    // it open. This works only while these ids have one digit, so these entries must be inserted
    // first.
    exec(
        "UPDATE activity_log SET timestamp = substr(timestamp, 1, 11) || '00:00:0' || id || 'Z' WHERE details LIKE 'now-%'");

    json today = getJSON("/api/activity");
    EXPECT_EQ(detailsOf(today), (std::vector<std::string>{"now-color", "now-face", "now-rating", "now-tag"}));
    // The color_label entry is in the feed but adds to none of the three summary counts.
    EXPECT_EQ(today["summary"], (json{{"faces", 1}, {"rated", 1}, {"tagged", 1}}));
    // An unknown period, or a known one in other letter case, is treated like no period: the feed
    // covers today.
    EXPECT_EQ(detailsOf(getJSON("/api/activity?period=year")), detailsOf(today));
    EXPECT_EQ(detailsOf(getJSON("/api/activity?period=Week")), detailsOf(today));
    // The week adds the 3-day entry to today's four, and the month adds the 20-day one. The 40-day
    // entry is in neither.
    EXPECT_EQ(detailsOf(getJSON("/api/activity?period=week")).size(), 5u);
    EXPECT_EQ(detailsOf(getJSON("/api/activity?period=month")).size(), 6u);

    const std::string body = get("/api/activity").body;
    EXPECT_EQ(body.rfind(R"({"activities":[{"id":4,"action":"color_label","object_type":"media","object_id":7,)"
                         R"("details":"now-color","timestamp":")",
                         0),
              0u)
        << body;
}

TEST_F(ActivityTest, FeedEntriesMayLackObjectAndDetails) {
    grant();
    // No timestamp is given either, and the entry still has to appear in today's feed.
    exec("INSERT INTO activity_log (action, object_type) VALUES ('tag', 'media')");
    json feed = getJSON("/api/activity");
    ASSERT_EQ(feed["activities"].size(), 1u);
    EXPECT_EQ(feed["activities"][0]["object_id"], nullptr);
    EXPECT_EQ(feed["activities"][0]["details"], nullptr);
    EXPECT_EQ(feed["summary"]["tagged"], 1);
}

TEST_F(ActivityTest, FeedHoldsAtMost100NewestFirst) {
    grant();
    for (int i = 0; i < 120; ++i) activity("rating", "-" + std::to_string(i) + " minutes", std::to_string(i));
    // Ids run from 1 to 120, so the times run from 03:19 for id 1 down to 01:20 for id 120. That
    // puts all entries on today's date at any hour; with their first times, a run shortly after
    // midnight would push some into yesterday.
    exec(
        "UPDATE activity_log SET timestamp = date('now') || 'T' || printf('%02d:%02d:00Z', (200 - id) / 60, (200 - id) % 60)");
    json feed = getJSON("/api/activity");
    ASSERT_EQ(feed["activities"].size(), 100u);
    EXPECT_EQ(feed["activities"][0]["details"], "0");
    // The summary counts all 120 entries, so the limit of 100 applies to the list alone.
    EXPECT_EQ(feed["summary"]["rated"], 120);
}

}  // namespace
}  // namespace mavlet::api::test
