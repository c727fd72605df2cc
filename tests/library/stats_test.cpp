// The statistics and the activity feed on a real database.
#include "library/stats.h"

#include <gtest/gtest.h>

#include "library/library_fixture.h"

namespace mavlet::library::test {
namespace {

// Builds small media libraries and checks the counts, rankings, averages and activity lists read
// from them. Some tests compare with figures worked out by hand; others run a plain SQL grouping
// or average on the same rows and require an equal result, including order. Rows come from add(),
// which takes extra columns as SQL text, and trash() marks one as deleted while leaving it and its
// links in place. Most figures must skip such rows, but some must include them, so many tests add
// one. This helper reduces counts to pairs that can be compared and printed.
std::vector<std::pair<std::string, int64_t>> pairs(const std::vector<StatCount>& counts) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const StatCount& c : counts) out.emplace_back(c.Key, c.Count);
    return out;
}

class LibraryStatsTest : public LibraryTest {
protected:
    // A media row of the given type; returns its id.
    int64_t add(const std::string& type, const std::string& set = "") {
        // Titles run m1, m2 and so on in order of insertion, and tests that look at names, such as
        // m2.mp4, depend on that.
        const int64_t id = addMedia("m" + std::to_string(++serial));
        // The extra assignments come after media_type, and SQLite keeps the rightmost one when a
        // column is set twice. A set holding media_type = 'photo' therefore overrides the type
        // argument.
        exec("UPDATE media SET media_type = '" + type + "'" + (set.empty() ? "" : ", " + set) +
             " WHERE id = " + std::to_string(id));
        return id;
    }
    void trash(int64_t id) {
        exec("UPDATE media SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = " + std::to_string(id));
    }
    // Not reset when a test clears the media table, so titles stay distinct within a test.
    int serial = 0;
};

TEST_F(LibraryStatsTest, AnEmptyLibraryReadsAsZeros) {
    const StatsOverview o = ReadStatsOverview(*database);
    // Counts and sizes are not negative, so a zero sum means that each is zero. It also covers the
    // percentage, which has no items to divide by.
    EXPECT_EQ(o.TotalVideos + o.TotalPhotos + o.TotalMarkers + o.TotalPersons + o.TotalSize + o.CuratedPct, 0);
    EXPECT_EQ(o.TotalDuration, 0.0);
    const UnlinkedMedia u = CountUnlinkedMedia(*database);
    EXPECT_EQ(u.NoTags, 0);
    EXPECT_EQ(u.NoPersons, 0);
    EXPECT_TRUE(TagUsage(*database).empty());
    EXPECT_TRUE(YearCounts(*database).empty());
    // The average of no rows is NULL in SQL; the function must give 0 instead.
    EXPECT_EQ(AverageVideoDuration(*database), 0.0);
    EXPECT_EQ(TotalWatchTime(*database), 0);
}

TEST_F(LibraryStatsTest, OverviewCountsLiveMediaAndAllMarkersAndPersons) {
    add("video", "organized = 1, file_size = 100, duration_seconds = 10.5");
    add("video", "file_size = 200, duration_seconds = 4.25");
    add("photo", "organized = 1, file_size = 30");
    // Its size and duration are far larger than the others', so counting it by mistake would be
    // plain in the totals.
    const int64_t gone = add("video", "organized = 1, file_size = 5000, duration_seconds = 99");
    trash(gone);
    // One marker sits on the trashed item and one on media id 1. The persons have no links and
    // still count.
    exec("INSERT INTO markers (media_id, timestamp_start) VALUES (" + std::to_string(gone) +
         ", 1), (1, 2);"
         "INSERT INTO persons (name) VALUES ('A'), ('B'), ('C')");

    const LiveMediaSummary live = ReadLiveMediaSummary(*database);
    EXPECT_EQ(live.Items, 3);
    EXPECT_EQ(live.Videos, 2);
    EXPECT_EQ(live.Photos, 1);
    // 100 + 200 + 30, without the 5000 of the trashed item.
    EXPECT_EQ(live.Size, 330);
    const StatsOverview o = ReadStatsOverview(*database);
    EXPECT_EQ(o.TotalVideos, 2);
    EXPECT_EQ(o.TotalPhotos, 1);
    EXPECT_EQ(o.TotalMarkers, 2);  // the trashed item's marker too
    EXPECT_EQ(o.TotalPersons, 3);
    EXPECT_DOUBLE_EQ(o.TotalDuration, 14.75);
    EXPECT_EQ(o.TotalSize, 330);
    EXPECT_EQ(o.CuratedPct, 66);  // 2 of 3, rounded down
}

// The kept figures are read after each write, so each step shows whether a
// figure kept from the step before was given up when it had to be.
TEST_F(LibraryStatsTest, KeptFiguresFollowEveryWrite) {
    struct Figures {
        int64_t items, videos, photos, organized, size;
        double duration;
        int64_t noTags, noPersons;
        bool operator==(const Figures&) const = default;
    };
    // Joins two separate reads into one value, so each step checks the summary and the unlinked
    // counts together.
    auto figures = [&] {
        const LiveMediaSummary l = ReadLiveMediaSummary(*database);
        const UnlinkedMedia u = CountUnlinkedMedia(*database);
        return Figures{l.Items, l.Videos, l.Photos, l.Organized, l.Size, l.Duration, u.NoTags, u.NoPersons};
    };
    // Read before any row exists, so that the next read would show a figure wrongly kept from the
    // empty library.
    EXPECT_EQ(figures(), (Figures{0, 0, 0, 0, 0, 0, 0, 0}));
    const int64_t video = add("video", "file_size = 7");
    EXPECT_EQ(figures(), (Figures{1, 1, 0, 0, 7, 0, 1, 1}));
    // No read follows until the first step, whose empty SQL only takes the figures with both items
    // in place.
    const int64_t photo = add("photo", "file_size = 3");
    const std::string v = std::to_string(video), p = std::to_string(photo);
    exec("INSERT INTO tags (id, name) VALUES (1, 't'); INSERT INTO persons (id, name) VALUES (1, 'Ann')");
    struct Step {
        const char* name;
        std::string sql;
        Figures expected;
    };
    // Each row holds the full figures after its step. Trashing p takes its 3 bytes from 20 and
    // leaves only v, which has a person but no tag, hence one item without tags and none without
    // persons. Moving the tag link from p to v keeps the untagged count at 1, but the untagged
    // item is now p.
    const Step steps[] = {
        {"an item added", "", {2, 1, 1, 0, 10, 0, 2, 2}},
        {"a tag linked", "INSERT INTO media_tags (media_id, tag_id) VALUES (" + p + ", 1)", {2, 1, 1, 0, 10, 0, 1, 2}},
        {"a person linked",
         "INSERT INTO media_persons (media_id, person_id) VALUES (" + v + ", 1)",
         {2, 1, 1, 0, 10, 0, 1, 1}},
        {"a rating changes nothing", "UPDATE media SET rating = 5 WHERE id = " + v, {2, 1, 1, 0, 10, 0, 1, 1}},
        {"organised", "UPDATE media SET organized = 1 WHERE id = " + v, {2, 1, 1, 1, 10, 0, 1, 1}},
        {"size and duration",
         "UPDATE media SET file_size = 17, duration_seconds = 2.5 WHERE id = " + v,
         {2, 1, 1, 1, 20, 2.5, 1, 1}},
        {"a type changed", "UPDATE media SET media_type = 'video' WHERE id = " + p, {2, 2, 0, 1, 20, 2.5, 1, 1}},
        {"trashed",
         "UPDATE media SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = " + p,
         {1, 1, 0, 1, 17, 2.5, 1, 0}},
        {"restored", "UPDATE media SET deleted_at = NULL WHERE id = " + p, {2, 2, 0, 1, 20, 2.5, 1, 1}},
        {"a tag link moved", "UPDATE media_tags SET media_id = " + v, {2, 2, 0, 1, 20, 2.5, 1, 1}},
        {"a tag link removed", "DELETE FROM media_tags", {2, 2, 0, 1, 20, 2.5, 2, 1}},
        {"a person link removed", "DELETE FROM media_persons", {2, 2, 0, 1, 20, 2.5, 2, 2}},
        {"an item removed", "DELETE FROM media WHERE id = " + v, {1, 1, 0, 0, 3, 0, 1, 1}},
    };
    for (const auto& step : steps) {
        if (!step.sql.empty()) exec(step.sql);
        const Figures got = figures();
        // Figures has no stream output, so the main numbers are written out by hand for a failed
        // step.
        EXPECT_EQ(got, step.expected) << step.name << ": " << got.items << " items, " << got.size << " bytes, "
                                      << got.noTags << " without tags, " << got.noPersons << " without persons";
    }
    // What remains is p with its 3 bytes; the overview must agree with the summary after the same
    // writes.
    EXPECT_EQ(ReadStatsOverview(*database).TotalSize, 3);
}

TEST_F(LibraryStatsTest, TagAndPersonCountsIncludeTrashedLinksButUnlinkedCountsLiveMedia) {
    const int64_t a = add("video"), b = add("video"), c = add("photo"), gone = add("video");
    trash(gone);
    // Tag 2 is on a, b and the trashed item, tag 1 only on the trashed item, and tag 3 on nothing.
    // Person 2 is on c and the trashed item.
    exec(
        "INSERT INTO tags (id, name) VALUES (1, 'one'), (2, 'two'), (3, 'unused');"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
        std::to_string(a) + ", 2), (" + std::to_string(b) + ", 2), (" + std::to_string(gone) + ", 2), (" +
        std::to_string(gone) +
        ", 1);"
        "INSERT INTO persons (id, name) VALUES (1, 'Ann'), (2, 'Bo');"
        "INSERT INTO media_persons (media_id, person_id) VALUES (" +
        std::to_string(c) + ", 2), (" + std::to_string(gone) + ", 2)");
    const auto tags = pairs(TagUsage(*database));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], (std::pair<std::string, int64_t>{"two", 3}));
    EXPECT_EQ(tags[1], (std::pair<std::string, int64_t>{"one", 1}));
    // A tag without links is listed with 0, not left out.
    EXPECT_EQ(tags[2], (std::pair<std::string, int64_t>{"unused", 0}));
    const UnlinkedMedia u = CountUnlinkedMedia(*database);
    EXPECT_EQ(u.NoTags, 1);     // c
    EXPECT_EQ(u.NoPersons, 2);  // a and b
    EXPECT_EQ(pairs(PersonRanking(*database)), (std::vector<std::pair<std::string, int64_t>>{{"Bo", 2}, {"Ann", 0}}));
}

TEST_F(LibraryStatsTest, RankingsStopAtTheirLimits) {
    std::string sql;
    // 25 of each is more than the limit of 20, so the cut has to happen.
    for (int i = 1; i <= 25; ++i) {
        sql += "INSERT INTO tags (id, name) VALUES (" + std::to_string(i) + ", 't" + std::to_string(i) + "');";
        sql += "INSERT INTO persons (id, name) VALUES (" + std::to_string(i) + ", 'p" + std::to_string(i) + "');";
    }
    exec(sql);
    const int64_t m = add("video");
    // Only the last tag and the last person get a link. They come first only if the ranking is
    // sorted before it is cut.
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(m) +
         ", 25);"
         "INSERT INTO media_persons (media_id, person_id) VALUES (" +
         std::to_string(m) + ", 25)");
    const auto tags = TagUsage(*database);
    ASSERT_EQ(tags.size(), 20u);
    EXPECT_EQ(tags[0].Key, "t25");
    const auto persons = PersonRanking(*database);
    ASSERT_EQ(persons.size(), 20u);
    EXPECT_EQ(persons[0].Key, "p25");
    EXPECT_EQ(persons[0].Count, 1);
}

TEST_F(LibraryStatsTest, FormatsAndResolutionsRankLiveMediaWithTiesInNameOrder) {
    // Names c0 to c9 once each, then c0 again for i = 10 and 11, so c0 has three rows. With mkv
    // that makes eleven formats for ten places.
    for (int i = 0; i < 12; ++i) add("video", "container = 'c" + std::to_string(i % 12 < 10 ? i : 0) + "'");
    add("video", "container = 'mkv', resolution = '1280x720'");
    add("video", "container = 'mkv', resolution = '1280x720'");
    // The photo's container must not show among the video formats, while its resolution does
    // count.
    add("photo", "container = 'jpeg', resolution = '640x480'");
    add("photo", "resolution = '1280x720'");
    trash(add("video", "container = 'avi', resolution = '9x9'"));
    add("video");  // no container, no resolution

    const auto formats = pairs(VideoFormats(*database));
    ASSERT_EQ(formats.size(), 10u);
    EXPECT_EQ(formats[0], (std::pair<std::string, int64_t>{"c0", 3}));
    EXPECT_EQ(formats[1], (std::pair<std::string, int64_t>{"mkv", 2}));
    EXPECT_EQ(formats[2], (std::pair<std::string, int64_t>{"c1", 1}));
    EXPECT_EQ(formats[9], (std::pair<std::string, int64_t>{"c8", 1}));  // c9 ties and falls off
    // Two videos and a photo share 1280x720. The trashed 9x9 and the rows without a resolution are
    // left out.
    EXPECT_EQ(pairs(Resolutions(*database)),
              (std::vector<std::pair<std::string, int64_t>>{{"1280x720", 3}, {"640x480", 1}}));
}

TEST_F(LibraryStatsTest, PlaybackFigures) {
    add("video", "play_count = 2, total_watch_time = 40, duration_seconds = 10");
    add("video", "play_count = 5, total_watch_time = 1, duration_seconds = 20");
    add("photo", "play_count = 1, duration_seconds = 1000");
    add("video", "play_count = 0, total_watch_time = 2");
    trash(add("video", "play_count = 9, total_watch_time = 100, duration_seconds = 5000"));
    // The video with no plays and the trashed one are missing; the photo is listed.
    EXPECT_EQ(pairs(MostWatched(*database)),
              (std::vector<std::pair<std::string, int64_t>>{{"m2.mp4", 5}, {"m1.mp4", 2}, {"m3.mp4", 1}}));
    // 40 + 1 + 2 + 100.
    EXPECT_EQ(TotalWatchTime(*database), 143);                // trashed media count
    // (10 + 20) / 2. The live video without a duration is left out rather than counted as 0, which
    // would give 10.
    EXPECT_DOUBLE_EQ(AverageVideoDuration(*database), 15.0);  // live videos with a duration
}

TEST_F(LibraryStatsTest, YearsOfLiveMediaAscending) {
    add("video", "date_created = '2021-03-01T00:00:00Z'");
    add("photo", "date_created = '2019-12-31T23:59:59Z'");
    add("video", "date_created = '2021-07-01'");
    add("video", "date_created = NULL");
    trash(add("video", "date_created = '2001-01-01'"));
    // Both 2021 dates count together, with or without a time. The missing date and the trashed
    // 2001 item add no year.
    EXPECT_EQ(pairs(YearCounts(*database)), (std::vector<std::pair<std::string, int64_t>>{{"2019", 1}, {"2021", 2}}));
}

// The grouping the year counts must equal, row for row.
std::vector<std::pair<std::string, int64_t>> groupedYears(db::Database& database) {
    std::vector<std::pair<std::string, int64_t>> out;
    // SQLite's substr counts characters in text but bytes in a blob, and this grouping settles
    // what the year of an odd date is.
    Status st = database.Query(
        "SELECT substr(date_created,1,4) as year, COUNT(*) FROM media WHERE deleted_at IS NULL "
        "AND date_created IS NOT NULL GROUP BY year ORDER BY year",
        [&](const db::Row& r) { out.emplace_back(r.text(0), r.int64(1)); });
    EXPECT_TRUE(st.ok()) << st.error().message;
    return out;
}

TEST_F(LibraryStatsTest, YearCountsEqualTheGroupingForOddDates) {
    // The dates are SQL values with their own quotes, so a case can hold blobs and casts as well
    // as text. A date shorter than four characters is a year of its own: '201' stands apart from
    // '2010' and sorts before it. Full-width digits take three bytes each in UTF-8, so cutting
    // four bytes instead of four characters would give other years.
    const struct {
        const char* name;
        std::vector<std::string> dates;  // SQL values
    } cases[] = {
        {"plain", {"'2020-01-01'", "'2020-12-31T23:59:59Z'", "'2021-06-01'", "'1999'"}},
        {"short dates", {"'201'", "'20'", "'2010-01-01'", "'201'", "'2'", "''", "'2011'"}},
        {"wide characters", {"'２０２１-01'", "'２０２１-02'", "'２０２'", "'é'", "'2021'"}},
        {"byte FF", {"CAST(x'323031ff30' AS TEXT)", "CAST(x'32303131' AS TEXT)", "CAST(x'ffffffff31' AS TEXT)"}},
        {"stray continuation", {"'201é-01'", "CAST(x'323031c3a9a9' AS TEXT)", "'201é'", "CAST(x'3230313080' AS TEXT)"}},
        {"a blob", {"x'32303134'", "'2014-01'", "'2015'"}},
    };
    for (const auto& c : cases) {
        // Clears the rows of the case before, including its trashed one.
        exec("DELETE FROM media");
        for (const std::string& date : c.dates) add("video", "date_created = " + date);
        trash(add("video", "date_created = '2020-05-05'"));
        EXPECT_EQ(pairs(YearCounts(*database)), groupedYears(*database)) << c.name;
    }
}

// Expects a query with the key in its first column and the count in its second, and keeps the rows
// in the order they arrive.
std::vector<std::pair<std::string, int64_t>> grouped(db::Database& database, const std::string& sql) {
    std::vector<std::pair<std::string, int64_t>> out;
    Status st = database.Query(sql, [&](const db::Row& r) { out.emplace_back(r.text(0), r.int64(1)); });
    EXPECT_TRUE(st.ok()) << st.error().message;
    return out;
}

TEST_F(LibraryStatsTest, FormatsAndResolutionsEqualTheGroupingForOddValues) {
    // Each entry is one row's assignments, run copies times. In the first case the photo's
    // container is left out of the formats, but its resolution brings r2 to two. In the last, 'c'
    // || id gives each of the 2100 rows a container of its own, so the ten places go by name
    // alone, while id % 7 allows only seven resolutions.
    const struct {
        const char* name;
        std::vector<std::string> sets;  // one row each: its columns set as SQL
        int copies = 1;
    } cases[] = {
        {"ties and trashed-only values",
         {"container = 'b', resolution = 'r2'", "container = 'a', resolution = 'r1'", "container = 'c'",
          "resolution = 'r3'", "media_type = 'photo', container = 'a', resolution = 'r2'"}},
        {"non-ASCII and byte order",
         {"container = 'é'", "container = 'Z'", "container = 'z'", "resolution = 'ß'", "resolution = 'S'",
          "container = 'z', resolution = 'S'"}},
        {"a blob beside the same text",
         {"container = x'6d6b76'", "container = 'mkv'", "container = 'mkv'", "resolution = x'31'", "resolution = '1'",
          "resolution = '1'"}},
        {"more values than ranges", {"container = 'c' || id, resolution = 'r' || (id % 7)"}, 2100},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM media");
        for (int i = 0; i < c.copies; ++i)
            for (const std::string& set : c.sets) add("video", set);
        // A value found only on a trashed item must not appear in either list.
        trash(add("video", "container = 'trashed', resolution = 'trashed'"));
        // Comparing whole lists checks the counts, the order of ties and the cut at ten together.
        EXPECT_EQ(pairs(VideoFormats(*database)),
                  grouped(*database,
                          "SELECT container, COUNT(*) as cnt FROM media WHERE media_type='video' "
                          "AND deleted_at IS NULL AND container IS NOT NULL "
                          "GROUP BY container ORDER BY cnt DESC, container LIMIT 10"))
            << c.name;
        EXPECT_EQ(pairs(Resolutions(*database)),
                  grouped(*database,
                          "SELECT resolution, COUNT(*) as cnt FROM media WHERE resolution IS NOT NULL "
                          "AND deleted_at IS NULL GROUP BY resolution ORDER BY cnt DESC, resolution LIMIT 10"))
            << c.name;
    }
}

TEST_F(LibraryStatsTest, AverageDurationEqualsSQLsAverageToTheLastBit) {
    // SQL expressions of very different sizes: beside 1e10 the small values are partly rounded
    // away, so another way of adding could differ in the last bits. AVG skips the NULL, which
    // leaves six values.
    const char* durations[] = {"0.1", "0.2", "1.0/3", "1e10 + 0.7", "NULL", "2.675", "1e-9"};
    for (const char* d : durations) add("video", std::string("duration_seconds = ") + d);
    add("photo", "duration_seconds = 5.5");
    trash(add("video", "duration_seconds = 123.456"));
    // Starts at a value no average here can have, so a callback that did not run would not look
    // like a result of 0.
    double avg = -1;
    Status st = database->Query(
        "SELECT COALESCE(AVG(duration_seconds),0) FROM media WHERE media_type='video' AND deleted_at IS NULL",
        [&](const db::Row& r) { avg = r.real(0); });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(AverageVideoDuration(*database), avg);  // exact, not near
    // About 1e10 / 6, or 1.67e9. This rules out two results that agree only because both are 0.
    EXPECT_GT(avg, 1e9);
}

TEST_F(LibraryStatsTest, ActivityListsThePeriodNewestFirst) {
    // The ids are 1 to 5 in this order. Times are set relative to now, so the rows keep their
    // distance from the present whenever the test runs: two now, then 3, 20 and 40 days ago.
    exec(
        "INSERT INTO activity_log (action, object_type, object_id, details, timestamp) VALUES "
        "('tag', 'media', 1, '7', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),"
        "('rating', 'media', NULL, NULL, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),"
        "('face_scan', 'media', 2, 'x', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 days')),"
        "('color_label', 'media', 3, '', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 days')),"
        "('tag', 'media', 4, '1', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-40 days'))");
    // Rows 1 and 2 have the same time, so the higher id comes first. Row 5 is too old even for the
    // month. An empty period and "Week" with a capital list the same rows as "day", so the names
    // are matched by exact case.
    const struct {
        const char* period;
        std::vector<int64_t> ids;
    } cases[] = {{"", {2, 1}}, {"day", {2, 1}}, {"week", {2, 1, 3}}, {"month", {2, 1, 3, 4}}, {"Week", {2, 1}}};
    for (const auto& c : cases) {
        auto listed = ListActivity(*database, c.period);
        ASSERT_TRUE(listed.ok()) << listed.error().message;
        std::vector<int64_t> ids;
        for (const Activity& a : *listed) ids.push_back(a.ID);
        EXPECT_EQ(ids, c.ids) << c.period;
    }
    auto today = ListActivity(*database, "");
    ASSERT_TRUE(today.ok());
    // Refers into the list held by today, which has to stay alive while it is used.
    const Activity& rated = (*today)[0];
    EXPECT_EQ(rated.Action, "rating");
    EXPECT_EQ(rated.ObjectType, "media");
    // A NULL column comes back without a value, not as 0 or empty text.
    EXPECT_FALSE(rated.ObjectID.has_value());
    EXPECT_FALSE(rated.Details.has_value());
    EXPECT_EQ((*today)[1].ObjectID, 1);
    EXPECT_EQ((*today)[1].Details, "7");
    // The length of the form 2024-05-01T00:00:00Z.
    EXPECT_EQ((*today)[1].Timestamp.size(), 20u);

    const ActivityToday counts = CountActivityToday(*database);
    EXPECT_EQ(counts.Faces, 0);  // the face scan was three days ago
    EXPECT_EQ(counts.Rated, 1);
    // The other tag entry is 40 days old and does not count.
    EXPECT_EQ(counts.Tagged, 1);
}

TEST_F(LibraryStatsTest, ActivityListStopsAtOneHundred) {
    // The recursive query yields the numbers 1 to 130, one log row for each. No timestamp is
    // given, so the table's default fills it in.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
        "INSERT INTO activity_log (action, object_type, object_id) SELECT 'tag', 'media', i FROM n");
    auto listed = ListActivity(*database, "week");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 100u);
    EXPECT_EQ(listed->front().ID, 130);  // same second: the newest id first
    // The limit of 100 applies to the list only; the day's count covers all 130 rows.
    EXPECT_EQ(CountActivityToday(*database).Tagged, 130);
}

}  // namespace
}  // namespace mavlet::library::test
