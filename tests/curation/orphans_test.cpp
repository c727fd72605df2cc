/*
 * Checks that TrashOrphans moves a list of items to the trash and records the run in one audit
 * row. Each item needs both its deleted_at and its trash row, so a refusal of one undoes the other
 * for that item alone and the rest still go. The audit row belongs to the whole run: if it cannot
 * be written, nothing is trashed. Triggers that abort an insert stand in for these failures.
 */
#include "curation/orphans.h"

#include "curation/curation_fixture.h"

namespace mavlet::curation::test {
namespace {

using OrphansTest = CurationTest;

TEST_F(OrphansTest, TrashesEveryItemWithItsTrashRowAndTheAuditRow) {
    const int64_t a = addMedia("a", "video", "v/a.mp4");
    const int64_t b = addMedia("b", "video", "v/b.mp4");
    // The 7 is the number of files scanned as the caller reports it; it goes into the audit
    // details as given and is not derived from the two items.
    auto moved =
        TrashOrphans(*writer, {{a, "v/a.mp4"}, {b, "v/b.mp4"}}, 7, "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(*moved, 2);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE deleted_at = '2026-01-01T00:00:00Z'"), 2);
    // group_concat joins rows in no promised order by itself, so the inner query sorts them to
    // make the expected text stable.
    EXPECT_EQ(queryText("SELECT group_concat(original_path || '@' || auto_purge_at, ',') FROM "
                        "(SELECT * FROM trash ORDER BY media_id)"),
              "v/a.mp4@2026-01-31T00:00:00Z,v/b.mp4@2026-01-31T00:00:00Z");
    // An orphan run concerns no single object, so object_id is NULL; without COALESCE the whole
    // concatenation would be NULL.
    EXPECT_EQ(queryText("SELECT action || ' ' || details || ' ' || COALESCE(object_id, 'none') FROM audit_log"),
              "orphan_cleanup soft-deleted=2 scanned=7 none");
}

TEST_F(OrphansTest, AnItemThatCannotBeTrashedStaysLiveAndTheOthersGo) {
    const int64_t a = addMedia("a", "video", "v/a.mp4");
    const int64_t b = addMedia("b", "video", "v/b.mp4");
    // Refuses the trash row of a only, so b shows whether the run carries on after a failed item.
    exec("CREATE TRIGGER forced BEFORE INSERT ON trash WHEN NEW.media_id = " + std::to_string(a) +
         " BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto moved = TrashOrphans(*writer, {{a, "v/a.mp4"}, {b, "v/b.mp4"}}, 2, "t", "p");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(*moved, 1);
    // The mark on a has to be taken back with its refused trash row; the fixture's queryText shows
    // SQL NULL as the text "NULL".
    EXPECT_EQ(queryText("SELECT deleted_at FROM media WHERE id = " + std::to_string(a)), "NULL");
    EXPECT_EQ(queryText("SELECT deleted_at FROM media WHERE id = " + std::to_string(b)), "t");
    EXPECT_EQ(queryInt("SELECT media_id FROM trash"), b);
    EXPECT_EQ(queryText("SELECT details FROM audit_log"), "soft-deleted=1 scanned=2");
}

TEST_F(OrphansTest, AFailedAuditRowUndoesTheWhole) {
    const int64_t a = addMedia("a");
    exec("CREATE TRIGGER forced BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'forced'); END");
    // The item itself could be trashed here; only the audit row fails, and the error takes the
    // item's changes back too.
    EXPECT_FALSE(TrashOrphans(*writer, {{a, "v/a.mp4"}}, 1, "t", "p").ok());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
}

}  // namespace
}  // namespace mavlet::curation::test
