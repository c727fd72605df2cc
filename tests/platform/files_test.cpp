/*
 * Exercises the file helpers on real files, mostly inside a scratch directory that each test makes
 * for itself. The tests set up names and contents, call one helper, then look at the directory
 * again through the test support functions, so a wrong side effect shows as well as a wrong return
 * value. The last two tests belong together: one checks which temporaries a clean-up deletes, the
 * other the naming rule that tells such temporaries from a user's files.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include "platform/desktop.h"
#include "platform/files.h"
#include "support/testsupport.h"

using namespace mavlet;
using namespace mavlet::platform;

TEST(Files, RenameNoReplaceRefusesAnExistingTarget) {
    test::TempDir dir;
    test::writeFile(dir.file("a"), "A");
    test::writeFile(dir.file("b"), "B");
    Status st = RenameNoReplace(dir.file("a"), dir.file("b"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EEXIST);
    EXPECT_EQ(test::readFile(dir.file("b")), "B");
    // Both files keep their contents after the refusal, and the next rename needs "a" to be still
    // there.
    EXPECT_EQ(test::readFile(dir.file("a")), "A");

    // With a free target the same call must succeed, so the refusal above came from the existing
    // "b" alone.
    ASSERT_TRUE(RenameNoReplace(dir.file("a"), dir.file("c")).ok());
    EXPECT_EQ(test::readFile(dir.file("c")), "A");
    EXPECT_FALSE(test::exists(dir.file("a")));
}

TEST(Files, WriteFileAtomicReplacesWholeAndSetsMode) {
    test::TempDir dir;
    test::writeFile(dir.file("f"), "old contents");
    ASSERT_TRUE(WriteFileAtomic(dir.file("f"), "new", 0600).ok());
    EXPECT_EQ(test::readFile(dir.file("f")), "new");
    EXPECT_EQ(test::modeOf(dir.file("f")), 0600);
    // No temporary file is left behind.
    int count = 0;
    // Only "f" was put in this directory, so a count of 1 means the replacement left nothing
    // beside it.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 1);
}

TEST(Files, ReadFileReportsNotFound) {
    auto r = ReadFile("/nonexistent/mavlet");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().isNotFound());
}

TEST(Files, MakeDirsCreatesParents) {
    test::TempDir dir;
    ASSERT_TRUE(MakeDirs(dir.file("a/b/c"), 0700).ok());
    EXPECT_TRUE(IsDirectory(dir.file("a/b/c")));
    // Repeating the call on a tree that already exists is a success, so callers need not check
    // first.
    EXPECT_TRUE(MakeDirs(dir.file("a/b/c"), 0700).ok());
    test::writeFile(dir.file("plain"), "x");
    // "plain" is a regular file and cannot be a parent, so this must fail rather than replace it.
    EXPECT_FALSE(MakeDirs(dir.file("plain/sub"), 0700).ok());
}

TEST(Files, FreeDiskBytesAndExecutablePath) {
    auto free = FreeDiskBytes("/tmp");
    ASSERT_TRUE(free.ok());
    EXPECT_GT(*free, 0u);
    auto exe = ExecutablePath();
    ASSERT_TRUE(exe.ok());
    // Ties the test to the name of its own binary: renaming the test program away from
    // "platform_test" breaks this line.
    EXPECT_NE(exe->find("platform_test"), std::string::npos);
}

TEST(Files, RemovesOwnTemporariesOlderThanTheStartWithTheirDatabaseCompanions) {
    test::TempDir dir;
    const char* leftovers[] = {"restore_pending.db.tmp-3f9a1c", "mavlet_2026-01-01_00-00.db.tmp-0a1b2c",
                               "mavlet_2026-01-01_00-00.db.tmp-0a1b2c-journal", "stamp.tmp-abc123"};
    // Near misses: the live database and its companions carry no ".tmp-" part, and
    // "holiday.tmp.mp4" has ".tmp" but no extension before it.
    const char* kept[] = {"mavlet.db", "mavlet.db-wal", "mavlet.db-journal", "holiday.tmp.mp4", "notes.txt"};
    for (const char* name : leftovers) test::writeFile(dir.file(name), "x");
    for (const char* name : kept) test::writeFile(dir.file(name), "x");
    std::filesystem::create_directory(dir.file("sub.tmp-abc123"));
    test::writeFile(dir.file("sub.tmp-abc123/inner.db.tmp-abc123"), "x");
    // Set one second ahead so that the files just written count as older than the start, even with
    // coarse file times.
    const auto start = std::chrono::system_clock::now() + std::chrono::seconds(1);
    // A temporary written after the start belongs to this run.
    const std::string young = dir.file("young.db.tmp-ffffff");
    test::writeFile(young, "x");
    const auto later =
        std::chrono::duration_cast<std::chrono::seconds>((start + std::chrono::seconds(5)).time_since_epoch());
    // Access and modification time both go to about five seconds past the start. Cutting to whole
    // seconds loses less than one: a start of 100.7 gives 105, still later than the start.
    const struct timespec times[2] = {{later.count(), 0}, {later.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), times, 0), 0);

    // Four is the number of leftovers. The young file is too new, and the folder "sub.tmp-abc123"
    // is neither removed nor searched, though its name and the file inside fit the pattern.
    EXPECT_EQ(RemoveOwnTemporaries(dir.path(), start), 4);
    for (const char* name : leftovers) EXPECT_FALSE(test::exists(dir.file(name))) << name;
    for (const char* name : kept) EXPECT_TRUE(test::exists(dir.file(name))) << name;
    EXPECT_TRUE(test::exists(young));
    EXPECT_TRUE(test::exists(dir.file("sub.tmp-abc123/inner.db.tmp-abc123"))) << "folders are left alone";
}

TEST(Files, OwnTemporariesFollowOneNamingRule) {
    const std::string made[] = {RewriteTempPath("A1B2C3D4.mp4", ".mp4"), TempNameBeside("A1B2C3D4.mp4", ".mp4"),
                                TempNameBeside("A1B2C3D4.mp4"), RewriteTempPath("notes", "")};
    // Ties the makers to the recogniser: a name form that IsOwnTemporary did not know would never
    // be cleaned up.
    for (const auto& name : made) EXPECT_TRUE(IsOwnTemporary(name)) << name;
    EXPECT_EQ(RewriteTempPath("A1B2C3D4.mp4", ".mp4"), "A1B2C3D4.mp4.tmp.mp4");

    struct Case {
        const char* name;
        const char* origin;  // "" when no temporary of ours
    };
    // With plain ".tmp" the last extension must repeat the origin's, ignoring case: ".MOV" with
    // ".mov" passes, ".mkv" with ".mp4" does not. After ".tmp-" the suffix must be neither empty
    // nor contain a space, and the extension may be new, as in ".12.tmp-0a1b2c.jpg". An empty
    // origin, as in ".tmp-abc", does not count.
    const Case cases[] = {
        {"A1B2C3D4.mp4.tmp.mp4", "A1B2C3D4.mp4"},
        {"Urlaub.MOV.tmp.mov", "Urlaub.MOV"},
        {"A1B2C3D4.mp4.tmp-3f9a.mp4", "A1B2C3D4.mp4"},
        {"config.json.tmp-a1b2c3", "config.json"},
        {".12.tmp-0a1b2c.jpg", ".12"},
        {"notes.tmp", "notes"},
        // A user's own names that merely contain "tmp" are media like any other.
        {"holiday.tmp.mp4", ""},
        {"A1B2C3D4.mkv.tmp.mp4", ""},
        {"clip.tmp-.mp4", ""},
        {"clip.tmp-a b.mp4", ""},
        {".tmp-abc", ""},
        {"tmp.mp4", ""},
        {"A1B2C3D4.mp4", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemporaryOrigin(c.name), c.origin) << c.name;
        EXPECT_EQ(IsOwnTemporary(c.name), std::string(c.origin) != "") << c.name;
    }
}
