/*
 * Checks the marker functions against the fixture's database: rows are written through *writer and
 * read back through *database, or with raw SQL where the exact table contents matter. Each test
 * first adds a media row, because markers belong to a media id, and then uses the ids InsertMarker
 * returns to edit, tag, play or delete. Lookups that find nothing give an empty optional, an empty
 * list, false or 0 instead of an error, and the tests pin that down beside the normal path. The
 * last test turns to the media path lookups and how they treat trashed rows.
 */
#include "curation/markers.h"
#include "curation/media_rows.h"

#include "curation/curation_fixture.h"

namespace mavlet::curation::test {
namespace {

using MarkersTest = CurationTest;

TEST_F(MarkersTest, InsertNumbersUnlabelledMarkersAndStopsAtEight) {
    const int64_t video = addMedia("clip");
    for (int i = 0; i < kMaxMarkersPerVideo; ++i) {
        // Starts run 10, 9, ... 3, so insertion order is the reverse of time order and a list that
        // was not sorted by start would fail below.
        NewMarker m{.Start = 10.0 - i};
        if (i == 2) m.Label = "Kiss";
        if (i == 3) m.Label = "";  // empty counts as none
        // Only the first marker, start 10, gets a screenshot; sorted by start it ends up last in
        // the list.
        auto id =
            InsertMarker(*writer, video, m, i == 0 ? std::optional<std::string>("marker_1_10.jpg") : std::nullopt);
        ASSERT_TRUE(id.ok()) << id.error().message;
        EXPECT_GT(*id, 0);
    }
    // A ninth marker is not an error: the result is ok and holds id 0, so a caller has to test for
    // 0 before using the id.
    auto full = InsertMarker(*writer, video, NewMarker{.Start = 99}, std::nullopt);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(*full, 0);
    EXPECT_EQ(*CountMarkers(*database, video), kMaxMarkersPerVideo);

    auto list = ListMarkers(*database, video);
    ASSERT_TRUE(list.ok());
    // The literal 8 ties the test to the value of kMaxMarkersPerVideo; "#8", start 3.0 and the
    // index arithmetic below depend on it as well.
    ASSERT_EQ(list->size(), 8u);
    // Ascending start: the last inserted (start 3) comes first.
    EXPECT_EQ(list->front().Start, 3.0);
    // The number is fixed by the order of insertion, not by the place in the list: i = 7 went in
    // eighth and is "#8" although it sorts first.
    EXPECT_EQ(list->front().Label, "#8");
    EXPECT_EQ(list->back().Start, 10.0);
    EXPECT_EQ(list->back().Label, "#1");
    EXPECT_EQ(list->back().ScreenshotPath, "marker_1_10.jpg");
    // Insertion i sits at index 7 - i after sorting, so the marker with i = 2 and start 8 is at
    // index 5.
    EXPECT_EQ((*list)[7 - 2].Label, "Kiss");
    // The labelled marker before it still used up a number: i = 3 is the fourth inserted and
    // becomes "#4", not "#3".
    EXPECT_EQ((*list)[7 - 3].Label, "#4");
    EXPECT_FALSE(list->back().End.has_value());
    EXPECT_FALSE(list->back().Color.has_value());
    EXPECT_FALSE(list->back().CreatedAt.empty());
}

TEST_F(MarkersTest, ListOrdersEqualStartsById) {
    const int64_t video = addMedia("clip");
    // Both markers start at 5, so start alone leaves their order open and the lower id has to
    // decide it.
    const int64_t first = *InsertMarker(*writer, video, NewMarker{.Start = 5, .End = 7.5}, std::nullopt);
    const int64_t second = *InsertMarker(*writer, video, NewMarker{.Start = 5}, std::nullopt);
    auto list = ListMarkers(*database, video);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, first);
    EXPECT_EQ((*list)[0].End, 7.5);
    EXPECT_EQ((*list)[1].ID, second);
    EXPECT_TRUE(ListMarkers(*database, video + 100)->empty());
}

TEST_F(MarkersTest, UpdateChangesOnlyTheFieldsGiven) {
    const int64_t video = addMedia("clip");
    const int64_t id = *InsertMarker(*writer, video, NewMarker{.Start = 1, .Label = "a", .Color = "red"}, std::nullopt);
    struct Case {
        std::optional<std::string> label, color;
        std::string wantLabel, wantColor;
    };
    // The rows build on one another, each starting from what the row before left. The second
    // passes only "blue", so its label must still be the "b" of the first; the last passes nothing
    // and must leave "c" and "green" alone.
    const Case cases[] = {
        {"b", std::nullopt, "b", "red"},
        {std::nullopt, "blue", "b", "blue"},
        {"c", "green", "c", "green"},
        {std::nullopt, std::nullopt, "c", "green"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(UpdateMarker(*writer, id, c.label, c.color).ok());
        const std::string where = " FROM markers WHERE id = " + std::to_string(id);
        EXPECT_EQ(queryText("SELECT label" + where), c.wantLabel);
        EXPECT_EQ(queryText("SELECT color" + where), c.wantColor);
    }
    EXPECT_TRUE(UpdateMarker(*writer, id + 100, "x", std::nullopt).ok());  // unknown: nothing to change
}

TEST_F(MarkersTest, TagsAttachOnlyToExistingMarkersAndTags) {
    const int64_t video = addMedia("clip");
    const int64_t marker = *InsertMarker(*writer, video, NewMarker{.Start = 1}, std::nullopt);
    // Created before "plain" and therefore with the lower id, while "plain" is linked first: the
    // list order checked below can then only come from the tag id, not from the order of linking.
    const int64_t red = addTag("red", "#f00");
    const int64_t plain = addTag("plain");

    EXPECT_EQ(*AddMarkerTag(*writer, marker, plain), true);
    EXPECT_EQ(*AddMarkerTag(*writer, marker, red), true);
    EXPECT_EQ(*AddMarkerTag(*writer, marker, red), true);  // again: the link stays single
    // An unknown marker or an unknown tag gives an ok result holding false, and no link row is
    // written: of the five calls here two rows remain.
    EXPECT_EQ(*AddMarkerTag(*writer, marker + 100, red), false);
    EXPECT_EQ(*AddMarkerTag(*writer, marker, red + 100), false);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM marker_tags"), 2);

    auto tags = ListMarkerTags(*database, marker);
    ASSERT_TRUE(tags.ok());
    ASSERT_EQ(tags->size(), 2u);
    EXPECT_EQ((*tags)[0].Name, "red");  // by id
    EXPECT_EQ((*tags)[0].Color, "#f00");
    EXPECT_EQ((*tags)[1].Name, "plain");
    // A tag added without a colour reads back as an empty string.
    EXPECT_EQ((*tags)[1].Color, "");

    ASSERT_TRUE(RemoveMarkerTag(*writer, marker, red).ok());
    ASSERT_TRUE(RemoveMarkerTag(*writer, marker, red).ok());  // gone already: no failure
    EXPECT_EQ(ListMarkerTags(*database, marker)->size(), 1u);
}

TEST_F(MarkersTest, DeleteTakesTheTagLinksAlongAndPlaybackNamesTheFile) {
    const int64_t video = addMedia("clip", "video", "v/clip.mp4");
    const int64_t marker = *InsertMarker(*writer, video, NewMarker{.Start = 12.25}, std::nullopt);
    ASSERT_EQ(*AddMarkerTag(*writer, marker, addTag("t")), true);
    EXPECT_EQ(MediaOfMarker(*database, marker), video);

    auto play = PlaybackOfMarker(*database, marker);
    // The outer result says whether the query worked, the inner optional whether the marker
    // exists; both must hold before play is dereferenced twice.
    ASSERT_TRUE(play.ok() && play->has_value());
    EXPECT_EQ((*play)->MediaPath, "v/clip.mp4");
    EXPECT_EQ((*play)->Start, 12.25);

    ASSERT_TRUE(DeleteMarker(*writer, marker).ok());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM markers"), 0);
    // The link added above has to go with its marker, or marker_tags would keep a row pointing at
    // nothing.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM marker_tags"), 0);
    EXPECT_FALSE(MediaOfMarker(*database, marker).has_value());
    EXPECT_FALSE(PlaybackOfMarker(*database, marker)->has_value());
    // Deleting a marker that is already gone succeeds, so a repeated request does no harm.
    EXPECT_TRUE(DeleteMarker(*writer, marker).ok());
}

TEST_F(MarkersTest, MediaPathFindsTrashedRowsToo) {
    const int64_t video = addMedia("clip", "video", "v/a.mp4");
    exec("UPDATE media SET deleted_at = '2024-01-02T00:00:00Z' WHERE id = " + std::to_string(video));
    // MediaPath ignores deleted_at and fails to find only ids without a row, while LiveMediaPath
    // treats the same trashed row as absent.
    EXPECT_EQ(*MediaPath(*database, video), "v/a.mp4");
    EXPECT_FALSE(MediaPath(*database, video + 1)->has_value());
    EXPECT_FALSE(LiveMediaPath(*database, video)->has_value());
}

}  // namespace
}  // namespace mavlet::curation::test
