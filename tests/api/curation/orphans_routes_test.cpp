/*
 * Checks how media rows whose file has disappeared are found and moved to the trash. The report
 * and the cleanup return the same kind of result, but only the cleanup changes rows, adds trash
 * entries and writes an audit line. The tests also fix the limits of that: only a file that is
 * truly missing counts, and nothing is trashed while one of the media roots is unavailable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "api/curation_fixture.h"
#include "support/testsupport.h"

namespace mavlet::api::test {
namespace {

class OrphanRoutes : public CurationTest {
protected:
    json report() { return getJSON("/api/media/orphans"); }
    json cleanup() {
        Response r = call("POST", "/api/media/cleanup-orphaned");
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r);
    }
};

TEST_F(OrphanRoutes, EmptyLibraryReportsZeroWithoutSamples) {
    Response r = get("/api/media/orphans");
    ASSERT_EQ(r.status, 200);
    // The pattern must match the whole body, so it also fixes the key order and the absence of
    // "samples", which a parsed object would not show as plainly.
    EXPECT_TRUE(std::regex_match(
        r.body,
        std::regex(
            R"(\{"scanned":0,"orphaned":0,"soft_deleted":0,"dry_run":true,"ran_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
        << r.body;
    json c = cleanup();
    EXPECT_EQ(c["dry_run"], false);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 0) << "no orphan, no audit row";
}

TEST_F(OrphanRoutes, CleanupTrashesEveryOrphanInOneGo) {
    mavlet::test::writeFile(mediaFile("here.mp4"), "x");
    addMedia({.path = "here.mp4"});
    std::vector<std::string> gone;
    // Adding 100 gives all the names three digits, so sorting by name and by insertion agree and
    // the first ten samples are known. With 25 orphans the list has to be cut.
    for (int i = 0; i < 25; ++i) {
        gone.push_back("gone/" + std::to_string(100 + i) + ".mp4");
        addMedia({.path = gone.back()});
    }
    // A row already in the trash is not scanned: 26 is the one file present plus the 25 missing.
    addMedia({.path = "gone/trashed.mp4", .trashed = true});

    json r = report();
    EXPECT_EQ(r["scanned"], 26);
    EXPECT_EQ(r["orphaned"], 25);
    EXPECT_EQ(r["soft_deleted"], 0);
    EXPECT_EQ(r["samples"], json(std::vector<std::string>(gone.begin(), gone.begin() + 10)));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0) << "the report changes nothing";

    json c = cleanup();
    EXPECT_EQ(c["soft_deleted"], 25);
    EXPECT_EQ(c["dry_run"], false);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 25);
    // Each trash entry keeps the row's path and is due 30 days after the deletion. The margin of
    // 0.01 day, about 14 minutes, absorbs small differences in the stored times.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash t JOIN media m ON m.id = t.media_id "
                       "WHERE t.original_path = m.path AND m.deleted_at IS NOT NULL "
                       "AND julianday(t.auto_purge_at) - julianday(m.deleted_at) BETWEEN 29.99 AND 30.01"),
              25);
    EXPECT_EQ(queryText("SELECT action || '|' || object_type || '|' || COALESCE(object_id, 'NULL') || '|' || details "
                        "FROM audit_log")
                  .value_or(""),
              "orphan_cleanup|media|NULL|soft-deleted=25 scanned=26");
    json after = report();
    EXPECT_EQ(after["scanned"], 1);
    EXPECT_EQ(after["orphaned"], 0);
    EXPECT_FALSE(after.contains("samples"));
}

TEST_F(OrphanRoutes, OnlyAMissingFileIsAnOrphan) {
    mavlet::test::writeFile(mediaFile("plain.txt"), "a file, not a folder");
    // The two links point at each other, so opening either fails with an error other than "no such
    // file".
    ASSERT_EQ(::symlink("loop-b", mediaFile("loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", mediaFile("loop-b").c_str()), 0);
    addMedia({.path = "plain.txt/inside.mp4"});  // ENOTDIR
    addMedia({.path = "loop-a"});                // ELOOP
    addMedia({.path = "missing.mp4"});
    json c = cleanup();
    EXPECT_EQ(c["scanned"], 3);
    EXPECT_EQ(c["orphaned"], 1);
    EXPECT_EQ(c["samples"], json::array({"missing.mp4"}));
    EXPECT_EQ(c["soft_deleted"], 1);
}

TEST_F(OrphanRoutes, MissingMediaRootTrashesNothing) {
    addMedia({.path = "missing.mp4"});
    // One missing root blocks the whole cleanup, even for an orphan under the root that is
    // present. It is still counted; with a drive unplugged, all its videos would look deleted.
    cfg->MediaPaths.set(std::vector<std::string>{media.path(), dir.file("unplugged-drive")});
    json c = cleanup();
    EXPECT_EQ(c["orphaned"], 1);
    EXPECT_EQ(c["soft_deleted"], 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM trash"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL"), 0);
    mavlet::test::writeFile(dir.file("not-a-folder"), "x");
    // A root that exists but is a plain file is treated like a missing one.
    cfg->MediaPaths.set(std::vector<std::string>{media.path(), dir.file("not-a-folder")});
    EXPECT_EQ(cleanup()["soft_deleted"], 0);
    cfg->MediaPaths.set(std::vector<std::string>{media.path()});
    EXPECT_EQ(cleanup()["soft_deleted"], 1);
}

}  // namespace
}  // namespace mavlet::api::test
