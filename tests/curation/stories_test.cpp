/*
 * Checks how stories are built from the media table for a given day. MakeStories takes the day as
 * an argument, so results do not depend on the clock for the date match, and a set of disabled
 * types that DisabledStoryTypes parses from a comma-separated setting. Stories come back in a
 * fixed order of types and only when enough items support them. StoryThumbs then turns a story's
 * ids into thumbnail paths.
 */
#include "curation/stories.h"

#include "curation/curation_fixture.h"

namespace mavlet::curation::test {
namespace {

using StoriesTest = CurationTest;

// std::tm counts years from 1900 and months from 0, so 7 March 2026 becomes 126, 2 and 7. The
// other fields stay 0: tm_wday and tm_yday are not worked out.
std::tm dayOf(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
}

TEST_F(StoriesTest, DisabledTypesAreTrimmedAndEmptyEntriesDropped) {
    EXPECT_EQ(DisabledStoryTypes(""), std::set<std::string>{});
    // Spaces and the tab are trimmed from each entry, and the blank entry between the two commas
    // does not become an empty type name.
    EXPECT_EQ(DisabledStoryTypes(" on_this_day ,, tag_cluster\t"),
              (std::set<std::string>{"on_this_day", "tag_cluster"}));
    EXPECT_EQ(DisabledStoryTypes(","), std::set<std::string>{});
}

TEST_F(StoriesTest, OnThisDayGathersEarlierYearsNewestFirst) {
    const int64_t older = addMedia("older"), newer = addMedia("newer"), thisYear = addMedia("now"),
                  other = addMedia("x");
    exec("UPDATE media SET date_created = '2019-03-07T10:00:00Z' WHERE id = " + std::to_string(older));
    exec("UPDATE media SET date_created = '2022-03-07T10:00:00Z' WHERE id = " + std::to_string(newer));
    exec("UPDATE media SET date_created = '2026-03-07T10:00:00Z' WHERE id = " + std::to_string(thisYear));
    // One day off, so this item shows that the day has to match and not just the month.
    exec("UPDATE media SET date_created = '2022-03-08T10:00:00Z' WHERE id = " + std::to_string(other));

    const auto stories = MakeStories(*database, dayOf(2026, 3, 7), {});
    ASSERT_EQ(stories.size(), 1u);
    const Story& s = stories[0];
    EXPECT_EQ(s.Type, "on_this_day");
    EXPECT_EQ(s.Title, "An diesem Tag (7. March)");
    EXPECT_EQ(s.Subtitle, "2 Medien aus 2022, 2019");
    // The item from 2026 is left out because the story looks back at earlier years only; the other
    // two come newest first, as do the years in the subtitle.
    EXPECT_EQ(s.MediaIDs, (std::vector<int64_t>{newer, older}));
    // The same data yields no story at all once its only type is disabled.
    EXPECT_TRUE(MakeStories(*database, dayOf(2026, 3, 7), {"on_this_day"}).empty());
}

TEST_F(StoriesTest, HighlightsPersonAndTagStoriesNeedEnoughItems) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(addMedia("m" + std::to_string(i)));
    const int64_t person = addPerson("Anna");
    const int64_t tag = addTag("Beach");
    // All five items get the tag, but only the first three get the rating and the person, which
    // gives 3, 3 and 5 items for the three stories.
    for (int i = 0; i < 5; ++i) {
        const std::string id = std::to_string(ids[i]);
        if (i < 3) exec("UPDATE media SET rating = 5 WHERE id = " + id);
        if (i < 3)
            exec("INSERT INTO media_persons (media_id, person_id) VALUES (" + id + ", " + std::to_string(person) + ")");
        exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + id + ", " + std::to_string(tag) + ")");
    }
    // The fixture dates its items 1 January, so on 15 June no on_this_day story joins the three
    // expected ones.
    const auto stories = MakeStories(*database, dayOf(2026, 6, 15), {});
    ASSERT_EQ(stories.size(), 3u);
    EXPECT_EQ(stories[0].Type, "recent_highlights");
    EXPECT_EQ(stories[0].Subtitle, "3 Top-bewertete Medien");
    EXPECT_EQ(stories[1].Type, "person_spotlight");
    EXPECT_EQ(stories[1].Title, "Anna");
    EXPECT_EQ(stories[1].Subtitle, "3 Medien in den letzten 90 Tagen");
    EXPECT_EQ(stories[1].MediaIDs.size(), 3u);
    EXPECT_EQ(stories[2].Type, "tag_cluster");
    EXPECT_EQ(stories[2].Title, "Sammlung: Beach");
    EXPECT_EQ(stories[2].MediaIDs.size(), 5u);

    // One item fewer of each and none of them is a story.
    exec("DELETE FROM media WHERE id = " + std::to_string(ids[0]));
    // The deleted item was rated, linked to the person and tagged, so the counts fall to 2, 2 and
    // 4 at once, each one short of a story.
    EXPECT_TRUE(MakeStories(*database, dayOf(2026, 6, 15), {}).empty());
}

TEST_F(StoriesTest, ThumbsFollowTheOrderGivenAndMissingOnesAreEmpty) {
    const int64_t a = addMedia("a"), b = addMedia("b");
    exec("UPDATE media SET thumb_path = 'thumbs/a.jpg' WHERE id = " + std::to_string(a));
    // The unknown id 999 keeps its place with an empty path, so the result lines up with the ids
    // passed in.
    const auto thumbs = StoryThumbs(*database, {b, 999, a});
    ASSERT_EQ(thumbs.size(), 3u);
    EXPECT_EQ(thumbs[0].ID, b);
    EXPECT_EQ(thumbs[0].ThumbPath, "");
    EXPECT_EQ(thumbs[1].ID, 999);
    EXPECT_EQ(thumbs[1].ThumbPath, "");
    EXPECT_EQ(thumbs[2].ThumbPath, "thumbs/a.jpg");
}

}  // namespace
}  // namespace mavlet::curation::test
