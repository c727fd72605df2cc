/*
 * Checks the read-only queries on media rows and the names linked to them. Items, tags and persons
 * are set up through the fixture and with raw SQL, and deleted_at decides whether an item counts
 * as live. The live lookups and the rename facts answer a trashed item with an empty optional,
 * whereas OriginalName still finds it. The name queries are tried with and without a limit, and
 * then as LoadRenameNames combines them.
 */
#include "curation/media_rows.h"

#include "curation/curation_fixture.h"
#include "curation/rename.h"

namespace mavlet::curation::test {
namespace {

using MediaRowsTest = CurationTest;

TEST_F(MediaRowsTest, LiveLookupsPassTrashedRowsOver) {
    const int64_t live = addMedia("live", "photo", "p/live.jpg");
    const int64_t gone = addMedia("gone", "video", "v/gone.mp4");
    // Any text will do here: a row counts as trashed as soon as deleted_at is not NULL, so the
    // value need not be a time.
    exec("UPDATE media SET deleted_at = 'x' WHERE id = " + std::to_string(gone));

    auto paths = LiveMediaPaths(*database);
    ASSERT_TRUE(paths.ok());
    ASSERT_EQ(paths->size(), 1u);
    EXPECT_EQ((*paths)[0].ID, live);
    EXPECT_EQ((*paths)[0].Path, "p/live.jpg");

    auto file = LiveMediaFile(*database, live);
    ASSERT_TRUE(file.ok() && file->has_value());
    EXPECT_EQ((*file)->Path, "p/live.jpg");
    EXPECT_EQ((*file)->MediaType, "photo");
    EXPECT_FALSE(LiveMediaFile(*database, gone)->has_value());
    EXPECT_EQ(*LiveMediaPath(*database, live), "p/live.jpg");
    EXPECT_FALSE(LiveMediaPath(*database, gone)->has_value());
    // The original name is still found for a trashed item; only an id without a row gives nothing.
    EXPECT_EQ(*OriginalName(*database, gone), "gone.mp4");
    EXPECT_FALSE(OriginalName(*database, gone + 100)->has_value());
}

TEST_F(MediaRowsTest, CountLiveMediaLeavesTrashedItemsOut) {
    // An empty table counts as 0, not as a failure.
    auto none = CountLiveMedia(*database);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    addMedia("a", "photo", "p/a.jpg");
    addMedia("b", "video", "v/b.mp4");
    const int64_t gone = addMedia("c", "video", "v/c.mp4");
    exec("UPDATE media SET deleted_at = 'x' WHERE id = " + std::to_string(gone));
    auto live = CountLiveMedia(*database);
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(*live, 2);
}

TEST_F(MediaRowsTest, LinkedNamesHonourTheLimitAndAllNamesListEveryRow) {
    const int64_t id = addMedia("m");
    const int64_t other = addMedia("other");
    for (const char* name : {"a", "b", "c", "d"}) {
        exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(id) + ", " +
             std::to_string(addTag(name)) + ")");
    }
    for (const char* name : {"Anna", "Ben"}) {
        exec("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(id) + ", " +
             std::to_string(addPerson(name)) + ")");
    }
    // Linked to no item, so it raises AllTagNames to 5 while the linked names stay at 4.
    addTag("unlinked");
    EXPECT_EQ(LinkedTagNames(*database, id)->size(), 4u);
    // The optional last argument caps the number of names: 4 linked tags give 3, and without it
    // all 4 come back.
    EXPECT_EQ(LinkedTagNames(*database, id, 3)->size(), 3u);
    EXPECT_EQ(LinkedPersonNames(*database, id)->size(), 2u);
    EXPECT_EQ(LinkedPersonNames(*database, id, 1)->size(), 1u);
    EXPECT_TRUE(LinkedTagNames(*database, other)->empty());
    EXPECT_EQ(AllTagNames(*database)->size(), 5u);
    EXPECT_EQ(*AllPersonNames(*database), (std::vector<std::string>{"Anna", "Ben"}));

    auto names = LoadRenameNames(*database, id);
    ASSERT_TRUE(names.ok());
    // Two persons are linked but the rename takes one name; which of them is left open here.
    EXPECT_FALSE(names->Person.empty());
    // Four tags are linked, so 3 shows that a rename uses a capped list.
    EXPECT_EQ(names->Tags.size(), 3u);
    // An item without persons gives an empty name instead of an error.
    EXPECT_EQ(LoadRenameNames(*database, other)->Person, "");
}

TEST_F(MediaRowsTest, RenameFactsReadLiveItemsWithAMissingRatingAsZero) {
    const int64_t id = addMedia("clip", "video", "v/clip.mp4");
    // Both columns are NULL on purpose: the facts turn them into 0 and an empty string, so the
    // rename code needs no case for missing values.
    exec("UPDATE media SET rating = NULL, display_title = NULL WHERE id = " + std::to_string(id));
    auto facts = LoadRenameFacts(*database, id);
    ASSERT_TRUE(facts.ok() && facts->has_value());
    EXPECT_EQ((*facts)->Path, "v/clip.mp4");
    EXPECT_EQ((*facts)->OriginalName, "clip.mp4");
    EXPECT_EQ((*facts)->DisplayTitle, "");
    EXPECT_EQ((*facts)->DateCreated, "2024-01-01T00:00:00Z");
    EXPECT_EQ((*facts)->MediaType, "video");
    EXPECT_EQ((*facts)->Rating, 0);
    exec("UPDATE media SET rating = 4 WHERE id = " + std::to_string(id));
    // A stored rating comes through unchanged, which shows that the 0 above stood for NULL.
    EXPECT_EQ((*LoadRenameFacts(*database, id))->Rating, 4);
    exec("UPDATE media SET deleted_at = 'x' WHERE id = " + std::to_string(id));
    EXPECT_FALSE(LoadRenameFacts(*database, id)->has_value());
}

}  // namespace
}  // namespace mavlet::curation::test
