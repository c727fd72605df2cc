// The media roots table with its counts, and the move of stored paths from
// one prefix to another.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/media_roots.h"

namespace mavlet::library::test {
namespace {

// Checks how media roots are listed with their counts, added, deleted and moved, by running the
// functions on a real database and reading the rows back. addFile shapes the media rows a test
// needs, and text fetches single values for comparison. Functions that change rows get the
// database's writer, while listing and path lookup read from the database itself. Expected totals
// are sums of distinct sizes, so a wrong total points to the file that was miscounted.
class MediaRootRowsTest : public LibraryTest {
protected:
    // Lets addMedia create the row, then overwrites path and size. The path goes into the SQL text
    // unescaped, so it must not hold a single quote. Trashed means that deleted_at is set; the row
    // itself stays in the table.
    int64_t addFile(const std::string& path, int64_t size, bool trashed = false) {
        const int64_t id = addMedia(path);
        exec("UPDATE media SET path = '" + path + "', file_size = " + std::to_string(size) +
             (trashed ? ", deleted_at = '2024-01-01T00:00:00Z'" : "") + " WHERE id = " + std::to_string(id));
        return id;
    }
    // A NULL reads as "<null>" and a failed query as "<error>", so neither can be mistaken for an
    // empty string in a comparison.
    std::string text(const std::string& sql) {
        auto t = database->QueryText(sql);
        EXPECT_TRUE(t.ok());
        return t.ok() ? t->value_or("<null>") : "<error>";
    }
};

TEST_F(MediaRootRowsTest, EachLiveItemCountsOnceUnderTheLongestRootThatHoldsIt) {
    exec(
        "INSERT INTO media_paths (path, active, online, recursive, watch_mode, last_scan_at) VALUES "
        "('/m', 1, 0, 1, 0, '2024-05-01T00:00:00Z'), ('/m/deep/', 0, 1, 0, 1, NULL), ('/other', 1, 1, 1, 1, NULL)");
    addFile("/m/a.mp4", 10);
    addFile("/m/deep/b.mp4", 20);
    addFile("/m/deeper/c.mp4", 40);  // a sibling of /m/deep, not under it
    addFile("deep/d.mp4", 80);       // relative: resolved over the configured roots
    addFile("/m/trashed.mp4", 160, true);
    addFile("/mx/e.mp4", 320);  // shares only the text prefix of /m

    // The list holds the configured roots used for relative paths: deep/d.mp4 becomes
    // /m/deep/d.mp4 and so falls under /m/deep/.
    auto roots = ListMediaRoots(*database, {"/m"});
    ASSERT_TRUE(roots.ok()) << roots.error().message;
    ASSERT_EQ(roots->size(), 3u);
    const MediaRoot& top = (*roots)[0];
    EXPECT_EQ(top.Path, "/m");
    // a.mp4 and deeper/c.mp4 give 10 + 40 = 50. b.mp4 goes to the longer root alone, and the
    // trashed 160 and the 320 under /mx are left out.
    EXPECT_EQ(top.MediaCount, 2);
    EXPECT_EQ(top.TotalSize, 50);
    EXPECT_TRUE(top.Active);
    EXPECT_FALSE(top.Online);
    EXPECT_TRUE(top.Recursive);
    EXPECT_FALSE(top.WatchMode);
    EXPECT_EQ(top.LastScanAt, "2024-05-01T00:00:00Z");
    const MediaRoot& deep = (*roots)[1];
    EXPECT_EQ(deep.Path, "/m/deep/");
    // b.mp4 and the relative d.mp4 give 20 + 80 = 100. The root is inactive, yet its files still
    // count, and its path comes back with the trailing slash it was stored with.
    EXPECT_EQ(deep.MediaCount, 2);
    EXPECT_EQ(deep.TotalSize, 100);
    EXPECT_FALSE(deep.Active);
    EXPECT_TRUE(deep.WatchMode);
    EXPECT_EQ(deep.LastScanAt, std::nullopt);
    EXPECT_EQ((*roots)[2].Path, "/other");
    // A root that holds no file is still listed, with a count of 0.
    EXPECT_EQ((*roots)[2].MediaCount, 0);
}

TEST_F(MediaRootRowsTest, AddingAKnownRootGivesItsIdAndDeletingRemovesIt) {
    db::DBWriter& writer = database->Writer();
    auto first = AddMediaRoot(writer, "/media/a");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_TRUE(first->Added);
    auto other = AddMediaRoot(writer, "/media/b");
    ASSERT_TRUE(other.ok());
    // The other root added in between matters: the id given back must be the one of this path, not
    // simply the last one inserted.
    auto again = AddMediaRoot(writer, "/media/a");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->Added);
    EXPECT_EQ(again->ID, first->ID);
    EXPECT_NE(other->ID, first->ID);

    auto path = MediaRootPath(*database, first->ID);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "/media/a");
    ASSERT_TRUE(DeleteMediaRoot(writer, first->ID).ok());
    // An unknown id is no error: the result is ok and holds nullopt.
    path = MediaRootPath(*database, first->ID);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, std::nullopt);
    EXPECT_EQ(MediaRootPath(*database, other->ID).value(), "/media/b");
}

TEST_F(MediaRootRowsTest, PrefixMovesTouchOnlyPathsThatBeginWithTheLiteralPrefix) {
    const struct {
        std::string path;
        bool trashed;
        std::string after;
    } cases[] = {
        {"/old_x/a.mp4", false, "/new/a.mp4"},
        {"/oldAx/b.mp4", false, "/oldAx/b.mp4"},            // "_" is no wildcard
        {"/OLD_X/c.mp4", false, "/OLD_X/c.mp4"},            // letter case counts
        {"/keep/old_x/d.mp4", false, "/keep/old_x/d.mp4"},  // only at the start
        {"/old_x/e.mp4", true, "/old_x/e.mp4"},             // a trashed row keeps its path
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) ids.push_back(addFile(c.path, 1, c.trashed));
    // ids[4] is the trashed case, so this line depends on the order of the cases above. The row
    // with media id 0 has a % where the prefix has its underscore, and must stay as it is.
    exec("INSERT INTO trash (media_id, original_path) VALUES (" + std::to_string(ids[4]) +
         ", '/old_x/e.mp4'), (0, '/old%x/f.mp4')");

    db::DBWriter& writer = database->Writer();
    auto moved = MovePathPrefix(writer, "/old_x", "/new");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    // Only a.mp4 moves in media. In trash it is e.mp4: its original path follows the move although
    // the path in its media row does not.
    EXPECT_EQ(moved->Media, 1);
    EXPECT_EQ(moved->Trash, 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(text("SELECT path FROM media WHERE id = " + std::to_string(ids[i])), cases[i].after) << cases[i].path;
    }
    EXPECT_EQ(text("SELECT original_path FROM trash WHERE media_id = " + std::to_string(ids[4])), "/new/e.mp4");
    EXPECT_EQ(text("SELECT original_path FROM trash WHERE media_id = 0"), "/old%x/f.mp4");
}

}  // namespace
}  // namespace mavlet::library::test
