/*
 * Checks which media rows an export contains and how their columns, tags and persons are filled
 * in. One item gets values in many columns, which are then read back; the others cover an item
 * without tags, a trashed one and one whose rating cannot be read.
 */
#include "curation/export.h"

#include "curation/curation_fixture.h"

namespace mavlet::curation::test {
namespace {

using ExportTest = CurationTest;

TEST_F(ExportTest, RowsComeInIdOrderWithTheirNamesAndOnlyLiveOnes) {
    const int64_t a = addMedia("a", "photo", "p/x/a.jpg");
    const int64_t b = addMedia("b", "video", "v/b.mp4");
    const int64_t gone = addMedia("gone");
    exec(
        "UPDATE media SET rating = 3, favorite = 1, organized = 1, notes = 'n', color_label = 'red', "
        "display_title = NULL WHERE id = " +
        std::to_string(a));
    exec("UPDATE media SET deleted_at = 'x' WHERE id = " + std::to_string(gone));
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(a) + ", " + std::to_string(addTag("t")) +
         ")");
    exec("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(a) + ", " +
         std::to_string(addPerson("P")) + ")");

    auto all = LoadExportRows(*database, true, {});
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), 2u);
    const ExportRow& first = (*all)[0];
    EXPECT_EQ(first.ID, a);
    EXPECT_EQ(first.Path, "p/x/a.jpg");
    // addMedia builds this name from the title, so it ends in mp4 even for a photo stored as jpg.
    EXPECT_EQ(first.OriginalName, "a.mp4");
    EXPECT_EQ(first.Title, "");
    EXPECT_EQ(first.Notes, "n");
    EXPECT_EQ(first.Rating, 3);
    EXPECT_TRUE(first.Favorite);
    EXPECT_TRUE(first.Organized);
    EXPECT_EQ(first.MediaType, "photo");
    EXPECT_EQ(first.DateCreated, "2024-01-01T00:00:00Z");
    EXPECT_EQ(first.ColorLabel, "red");
    EXPECT_EQ(first.Tags, std::vector<std::string>{"t"});
    EXPECT_EQ(first.Persons, std::vector<std::string>{"P"});
    EXPECT_EQ((*all)[1].ID, b);
    // An item with no tag rows still appears, with an empty list.
    EXPECT_TRUE((*all)[1].Tags.empty());

    // With false the id list decides, but a trashed id in it is still dropped.
    auto chosen = LoadExportRows(*database, false, {gone, b});
    ASSERT_TRUE(chosen.ok());
    ASSERT_EQ(chosen->size(), 1u);
    EXPECT_EQ((*chosen)[0].ID, b);

    exec("UPDATE media SET rating = NULL WHERE id = " + std::to_string(b));  // unreadable: passed over
    // b is left out without failing the export, so only a remains.
    EXPECT_EQ(LoadExportRows(*database, true, {})->size(), 1u);
}

}  // namespace
}  // namespace mavlet::curation::test
