// The built-in collections and the memories over a real socket.
#include <gtest/gtest.h>

#include <ctime>

#include "api/collections_fixture.h"
#include "db/writer.h"

namespace mavlet::api::test {
namespace {

using Titles = std::vector<std::string>;

// Gives the month and day in local time, such as "03-07": five characters and the terminator,
// which fit the buffer of eight.
std::string localMonthDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[8];
    std::strftime(buf, sizeof buf, "%m-%d", &local);
    return buf;
}

class BuiltinCollectionsTest : public CollectionsTest {
protected:
    json builtins() { return getJSON("/api/collections/builtin"); }
    // The name goes into the path as it is, so the caller has to encode its spaces:
    // "On%20this%20day".
    Titles media(const std::string& encodedName) {
        return titles(getJSON("/api/collections/builtin/" + encodedName + "/media"));
    }
    // Adds one play directly to the table. The position is where playback stopped, and 0 stands
    // for a play with nothing left to resume.
    void play(int64_t mediaID, const std::string& playedAt, double position) {
        auto r = db->Writer().Exec("INSERT INTO play_history (media_id, played_at, resume_position) VALUES (?, ?, ?)",
                                   mediaID, playedAt, position);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
};

// The other four collections are left out of the list while they are empty, yet asking for the
// media of one, here Highlights, still answers an empty array and not 404.
TEST_F(BuiltinCollectionsTest, EmptyLibraryListsTheThreeAlwaysShown) {
    EXPECT_EQ(builtins(), json::parse(R"([
        {"name":"Recently added","icon":"\ud83d\udd50","count":0},
        {"name":"Never watched","icon":"\ud83d\udc41","count":0},
        {"name":"Not curated","icon":"\u25cb","count":0}])"));
    EXPECT_EQ(get("/api/collections/builtin/Highlights/media").body, "[]\n");
}

TEST_F(BuiltinCollectionsTest, ConditionsCountsAndOrders) {
    const std::string today = localMonthDay();
    // The creation times fall on 3, 2 and 1 January for Today, Star and Photo, which fixes the
    // order expected of "Recently added". Today has no plays and is not organized, so it alone
    // belongs to "Never watched" and "Not curated".
    addMedia(
        MediaRow{.title = "Today", .dateCreated = "2019-" + today + "T09:00:00Z", .createdAt = "2024-01-03T00:00:00Z"});
    int64_t star = addMedia(MediaRow{.title = "Star",
                                     .dateCreated = "2020-01-02T00:00:00Z",
                                     .createdAt = "2024-01-02T00:00:00Z",
                                     .rating = 4,
                                     .favorite = 1,
                                     .organized = 1,
                                     .playCount = 5});
    // Rated higher than Star but not marked as a favourite, and expected to be missing from
    // "Highlights": the rating alone does not bring it in. Its 2 plays put it behind Star's 5 in
    // "Most watched".
    int64_t photo = addMedia(MediaRow{.title = "Photo",
                                      .type = "photo",
                                      .dateCreated = "2021-01-02T00:00:00Z",
                                      .createdAt = "2024-01-01T00:00:00Z",
                                      .rating = 5,
                                      .organized = 1,
                                      .playCount = 2});
    // Has today's date, a top rating, the favourite mark and the most plays, so it would turn up
    // in several collections if one of them forgot to leave out trashed items.
    int64_t trashed = addMedia(MediaRow{.title = "Trashed",
                                        .dateCreated = "2019-" + today + "T10:00:00Z",
                                        .rating = 5,
                                        .favorite = 1,
                                        .playCount = 9,
                                        .trashed = true});
    // Star stopped half way; Photo was resumed once but its latest play ran to the end.
    play(star, "2024-03-01T10:00:00Z", 0);
    // The latest play decides: Star's last one stopped at 42.5 and can be continued, while Photo's
    // earlier stop at 12 no longer counts after a play that ended at 0.
    play(star, "2024-03-02T10:00:00Z", 42.5);
    play(photo, "2024-03-01T10:00:00Z", 12);
    play(photo, "2024-03-02T10:00:00Z", 0);
    play(trashed, "2024-03-02T10:00:00Z", 30);

    // Comparing JSON arrays checks the order of the collections as well as their counts.
    EXPECT_EQ(builtins(), json::parse(R"([
        {"name":"On this day","icon":"\ud83d\udcc5","count":1},
        {"name":"Recently added","icon":"\ud83d\udd50","count":3},
        {"name":"Continue watching","icon":"\u25b6","count":1},
        {"name":"Never watched","icon":"\ud83d\udc41","count":1},
        {"name":"Most watched","icon":"\ud83d\udd25","count":2},
        {"name":"Highlights","icon":"\u2b50","count":1},
        {"name":"Not curated","icon":"\u25cb","count":1}])"));

    const std::pair<std::string, Titles> lists[] = {
        {"On%20this%20day", {"Today"}},        {"Recently%20added", {"Today", "Star", "Photo"}},
        {"Continue%20watching", {"Star"}},     {"Never%20watched", {"Today"}},
        {"Most%20watched", {"Star", "Photo"}}, {"Highlights", {"Star"}},
        {"Not%20curated", {"Today"}},
    };
    for (const auto& [name, expected] : lists) EXPECT_EQ(media(name), expected) << name;

    // Names must match exactly: a different case or a trailing space makes the collection unknown.
    for (const char* bad : {"highlights", "Recently%20Added", "Recently%20added%20", "x"}) {
        Response r = get(std::string("/api/collections/builtin/") + bad + "/media");
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(r.body, "unknown builtin collection\n");
    }
}

TEST_F(BuiltinCollectionsTest, CountsAreCappedButListsHoldUpTo500) {
    for (int i = 0; i < 80; ++i) {
        // The first 25 items get 1 to 25 plays, m0 the fewest and m24 the most, which leaves 80 -
        // 25 = 55 never watched. All are organized, so "Not curated" has to count 0.
        addMedia(MediaRow{.title = "m" + std::to_string(i), .organized = 1, .playCount = i < 25 ? i + 1 : 0});
    }
    json list = builtins();
    // Returns -1 for a name that is not listed, so a missing collection is not mistaken for one
    // with a count of 0.
    auto countOf = [&](const std::string& name) -> int64_t {
        for (const auto& b : list) {
            if (b["name"] == name) return b["count"];
        }
        return -1;
    };
    // All 80 items are recent but the count stops at 50, and the 25 watched ones are counted as
    // 20. The 55 never watched pass 50 and are still counted in full, so the limits differ between
    // collections.
    EXPECT_EQ(countOf("Recently added"), 50);
    EXPECT_EQ(countOf("Most watched"), 20);
    EXPECT_EQ(countOf("Never watched"), 55);
    EXPECT_EQ(countOf("Not curated"), 0);
    EXPECT_EQ(media("Recently%20added").size(), 80u);
    Titles watched = media("Most%20watched");
    ASSERT_EQ(watched.size(), 25u);
    EXPECT_EQ(watched.front(), "m24");  // most plays first
    EXPECT_EQ(watched.back(), "m0");
}

TEST_F(BuiltinCollectionsTest, MemoriesListTodaysMonthAndDayOldestFirst) {
    // SQLite's 'now' is in UTC, so the expected day is the UTC one and not the local day used for
    // "On this day" above.
    const std::string monthDay = *queryText("SELECT strftime('%m-%d', 'now')");
    // The years 2024, 2020 and 2016 are all leap years, so putting today's month and day behind
    // them gives a real date even on 29 February. Recent is added before Old, so a list in order
    // of insertion would fail.
    addMedia(MediaRow{.title = "Recent", .dateCreated = "2024-" + monthDay + "T08:00:00Z"});
    addMedia(MediaRow{.title = "Old", .dateCreated = "2020-" + monthDay + "T23:00:00Z"});
    addMedia(MediaRow{.title = "Leap", .dateCreated = "2020-02-29T12:00:00Z"});
    // Must never fall on today: it is 1 January, or 2 January when today is the first.
    addMedia(MediaRow{.title = "Other",
                      .dateCreated = monthDay == "01-01" ? "2020-01-02T00:00:00Z" : "2020-01-01T00:00:00Z"});
    addMedia(MediaRow{.title = "Garbled", .dateCreated = "not a date"});
    addMedia(MediaRow{.title = "Undated", .dateCreated = std::nullopt});
    addMedia(MediaRow{.title = "Trashed", .dateCreated = "2016-" + monthDay + "T08:00:00Z", .trashed = true});
    Titles expected = {"Old", "Recent"};
    // On 29 February Leap matches as well. It shares its date with Old and is expected after it,
    // although its time of day is earlier.
    if (monthDay == "02-29") expected = {"Old", "Leap", "Recent"};
    EXPECT_EQ(titles(getJSON("/api/memories")), expected);
}

// With nothing to show, the body is an empty array, not null or an error.
TEST_F(BuiltinCollectionsTest, MemoriesOfAnEmptyLibrary) { EXPECT_EQ(get("/api/memories").body, "[]\n"); }

}  // namespace
}  // namespace mavlet::api::test
