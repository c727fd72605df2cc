// The removal of one item for good and the two automatic purge rules.
#include <gtest/gtest.h>

#include "library/library_fixture.h"
#include "library/trash.h"

namespace mavlet::library::test {
namespace {

class TrashTest : public LibraryTest {
protected:
    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        EXPECT_TRUE(n.ok());
        return n.ok() ? n->value_or(-1) : -1;
    }
};

TEST_F(TrashTest, RemovedItemsLeaveAnIgnoredPathOnlyWhenTheirFileStays) {
    for (bool kept : {true, false}) {
        const int64_t id = addMedia(kept ? "kept" : "gone");
        auto path = database->QueryText("SELECT path FROM media WHERE id = ?", id);
        ASSERT_TRUE(path.ok());
        exec("INSERT INTO tags (name) VALUES ('t'); INSERT INTO media_tags (media_id, tag_id) VALUES (" +
             std::to_string(id) + ", last_insert_rowid())");
        auto lease = database->Acquire();
        ASSERT_TRUE(lease.ok());
        ASSERT_TRUE(DeleteItemRows(**lease, {id, **path, "", kept}).ok());
        EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(id)), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = " + std::to_string(id)), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'user_removed' AND path = '" + **path + "'"),
                  kept ? 1 : 0);
    }
}

TEST_F(TrashTest, EachRulePurgesItsOwnRows) {
    const int64_t pastPurgeTime = addMedia("past purge time");
    const int64_t trashedLongAgo = addMedia("trashed long ago");
    const int64_t live = addMedia("live");
    exec("UPDATE media SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = " +
         std::to_string(pastPurgeTime) + ";"
         "UPDATE media SET deleted_at = '2000-01-01T00:00:00Z' WHERE id = " + std::to_string(trashedLongAgo) + ";"
         "INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (" + std::to_string(pastPurgeTime) +
         ", 'p', '2000-01-01T00:00:00Z'), (" + std::to_string(trashedLongAgo) + ", 'q', '2999-01-01T00:00:00Z')");

    auto hourly = PurgeExpiredTrash(*database, PurgeRule::PurgeTimePassed);
    ASSERT_TRUE(hourly.ok());
    EXPECT_EQ(*hourly, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(pastPurgeTime)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(trashedLongAgo)), 1);

    auto atStart = PurgeExpiredTrash(*database, PurgeRule::TrashedDaysAgo, 30);
    ASSERT_TRUE(atStart.ok());
    EXPECT_EQ(*atStart, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(trashedLongAgo)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(live)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths WHERE reason = 'trash_purged'"), 2);
}

}  // namespace
}  // namespace mavlet::library::test
