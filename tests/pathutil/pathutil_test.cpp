#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "pathutil/pathutil.h"
#include "support/testsupport.h"

using namespace mavlet;
using namespace mavlet::pathutil;

TEST(PathUtil, ToRelative) {
    struct Case {
        std::string path;
        std::vector<std::string> roots;
        std::string expect;
    };
    const Case cases[] = {
        {"/srv/media/film/a.mp4", {"/srv/media/"}, "film/a.mp4"},
        {"/srv/media", {"/srv/media"}, "media"},
        {"/SRV/media/a.mp4", {"/srv/media"}, "/SRV/media/a.mp4"},   // case counts
        {"/srv/media/a.mp4", {"/srv/med", "/srv/media"}, "a.mp4"},  // prefix includes separator
        {"/srv/media/a.mp4", {"/srv//media/./"}, "a.mp4"},          // roots are cleaned
        {"/a.mp4", {"/"}, "/a.mp4"},                                // a bare root matches nothing
        {"/other/a.mp4", {"/srv/media"}, "/other/a.mp4"},
        {"/srv/media/x/../../etc/passwd", {"/srv/media"}, "/srv/media/x/../../etc/passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToRelative(c.path, c.roots), c.expect) << c.path;
}

TEST(PathUtil, ToAbsolute) {
    test::TempDir r1, r2;
    test::writeFile(r2.file("film/a.mp4"), "x");
    EXPECT_EQ(ToAbsolute("film/a.mp4", {r1.path(), r2.path()}), r2.file("film/a.mp4"));
    EXPECT_EQ(ToAbsolute("film/b.mp4", {r1.path(), r2.path()}), r1.file("film/b.mp4"));
    EXPECT_EQ(ToAbsolute("film/a.mp4", {}), "film/a.mp4");
    EXPECT_EQ(ToAbsolute("/abs/a.mp4", {r1.path()}), "/abs/a.mp4");
}

TEST(PathUtil, ToAbsoluteNeverYieldsAParentElement) {
    test::TempDir root;
    const struct {
        const char* stored;
        std::string resolved;
    } cases[] = {
        {"../../../../etc/passwd", root.file("etc/passwd")},
        {"film/../../x.mp4", root.file("x.mp4")},
        {"film/./a/../b.mp4", root.file("film/b.mp4")},
        {"..", root.path()},
        {"/media/../etc/passwd", "/etc/passwd"},
        {"/a/b/../../../c", "/c"},
    };
    for (const auto& c : cases) {
        const std::string out = ToAbsolute(c.stored, {root.path()});
        EXPECT_EQ(out, c.resolved) << c.stored;
        EXPECT_EQ(("/" + out + "/").find("/../"), std::string::npos) << c.stored;
    }
    EXPECT_EQ(ToAbsolute("../x/../../y.mp4", {}), "y.mp4");
}

TEST(PathUtil, AFileCountsAsGoneOnlyWhenItsRootIsThereAndAsOfflineWhenItIsNot) {
    test::TempDir dir;
    const std::string online = dir.file("online"), offline = dir.file("unplugged"), plain = dir.file("plain");
    test::writeFile(online + "/a.mp4", "x");
    test::writeFile(plain, "a file where a folder should be");
    struct Case {
        std::string stored;
        std::vector<std::string> roots;
        bool gone;
        bool offline;  // MediaRootOffline
    };
    const Case cases[] = {
        {"a.mp4", {online}, false, false},                    // there
        {"a.mp4", {online, offline}, false, false},           // there, whatever the other root does
        {"b.mp4", {online}, true, false},                     // its root is there, the file is not
        {"b.mp4", {online, offline}, false, true},            // it may lie in the missing root
        {"b.mp4", {online, plain}, false, true},              // a root that is no folder counts as missing
        {online + "/b.mp4", {online, offline}, true, false},  // absolute: only the roots holding it count
        {offline + "/b.mp4", {online, offline}, false, true},
        {"/nowhere/b.mp4", {online}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaFileGone(c.stored, c.roots), c.gone) << c.stored;
        EXPECT_EQ(MediaRootOffline(c.stored, c.roots), c.offline) << c.stored;
    }
}

// Media files are read and written only at their real paths under the
// roots: a link that leads out is refused, links within keep working.
TEST(PathUtil, RealPathUnderRootsFollowsLinksOnlyWithinTheRoots) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string real = fs::canonical(dir.path()).string();
    const std::string root = dir.file("root"), outside = dir.file("outside");
    test::writeFile(root + "/film.mp4", "inside");
    test::writeFile(root + "/other/target.mp4", "inside too");
    test::writeFile(outside + "/secret.mp4", "outside");
    fs::create_symlink(root + "/other/target.mp4", root + "/in.mp4");
    fs::create_symlink(outside + "/secret.mp4", root + "/out.mp4");
    fs::create_symlink(outside, root + "/away");
    fs::create_symlink(outside + "/none.xmp", root + "/dangling.xmp");
    fs::create_symlink(root, dir.file("root-link"));  // a root named through a link
    fs::create_symlink(root, outside + "/back");      // a link from outside into the root
    struct Case {
        std::string path;
        std::vector<std::string> roots;
        Missing missing;
        std::string want;  // "" when refused
    };
    const Case cases[] = {
        {root + "/film.mp4", {root}, Missing::Refuse, real + "/root/film.mp4"},
        {root + "/./other/../film.mp4", {root}, Missing::Refuse, real + "/root/film.mp4"},
        {root + "/in.mp4", {root}, Missing::Refuse, real + "/root/other/target.mp4"},
        {dir.file("root-link/film.mp4"), {dir.file("root-link")}, Missing::Refuse, real + "/root/film.mp4"},
        {root + "/film.mp4", {dir.file("missing"), root + "/"}, Missing::Refuse, real + "/root/film.mp4"},
        {outside + "/back/film.mp4", {root}, Missing::Refuse, real + "/root/film.mp4"},
        {root + "/out.mp4", {root}, Missing::Refuse, ""},
        {root + "/away/secret.mp4", {root}, Missing::Refuse, ""},
        {root + "/../outside/secret.mp4", {root}, Missing::Refuse, ""},
        {outside + "/secret.mp4", {root}, Missing::Refuse, ""},
        {root + "/film.mp4", {}, Missing::Refuse, ""},
        {root + "/film.mp4", {dir.file("missing")}, Missing::Refuse, ""},
        {root + "/film.mp4", {root + "/other"}, Missing::Refuse, ""},
        {root + "/gone.mp4", {root}, Missing::Refuse, ""},
        // A name about to be written counts by its folder; a dangling link
        // is never written through.
        {root + "/new.xmp", {root}, Missing::Allow, real + "/root/new.xmp"},
        {root + "/in.mp4", {root}, Missing::Allow, real + "/root/other/target.mp4"},
        {root + "/away/new.xmp", {root}, Missing::Allow, ""},
        {root + "/dangling.xmp", {root}, Missing::Allow, ""},
        {root + "/new/folder/new.xmp", {root}, Missing::Allow, real + "/root/new/folder/new.xmp"},
        {root + "/away/new/new.xmp", {root}, Missing::Allow, ""},
        {root + "/dangling.xmp/new.xmp", {root}, Missing::Allow, ""},
        {dir.file("elsewhere/new.xmp"), {root}, Missing::Allow, ""},
        // A root that is not there (an unplugged drive) holds only missing names.
        {dir.file("unplugged/videos/a.mp4"), {dir.file("unplugged")}, Missing::Allow, real + "/unplugged/videos/a.mp4"},
        {dir.file("unplugged/videos/a.mp4"), {dir.file("unplugged")}, Missing::Refuse, ""},
        {root + "/film.mp4", {root + "/missing"}, Missing::Allow, ""},
        {root + "/out.mp4", {root}, Missing::Allow, ""},
    };
    for (const auto& c : cases) {
        auto got = RealPathUnderRoots(c.path, c.roots, c.missing);
        EXPECT_EQ(got.ok() ? *got : std::string(), c.want) << c.path;
    }
    EXPECT_FALSE(fs::exists(outside + "/none.xmp"));

    // Stored paths resolve over the roots first.
    EXPECT_EQ(*ResolveMediaFile("in.mp4", {root}), real + "/root/other/target.mp4");
    EXPECT_FALSE(ResolveMediaFile("out.mp4", {root}).ok());
    EXPECT_FALSE(ResolveMediaFile(outside + "/secret.mp4", {root}).ok());
}

// The file is held at its real path under the roots: a link within the
// roots leads to its target, one that leads out is refused, and what was
// opened stays what is read when the name is swapped for a link afterwards.
TEST(PathUtil, OpenUnderRootsHoldsTheCheckedFile) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string real = fs::canonical(dir.path()).string();
    const std::string root = dir.file("root"), outside = dir.file("outside");
    test::writeFile(root + "/film.mp4", "inside");
    test::writeFile(root + "/other/target.mp4", "inside too");
    test::writeFile(outside + "/secret.mp4", "outside");
    fs::create_symlink(root + "/other/target.mp4", root + "/in.mp4");
    fs::create_symlink(outside + "/secret.mp4", root + "/out.mp4");
    fs::create_symlink(outside, root + "/away");
    const struct {
        std::string path;
        Missing missing;
        std::string want;     // the held path; "" when refused
        std::string content;  // "" for a name not there yet
    } cases[] = {
        {root + "/film.mp4", Missing::Refuse, real + "/root/film.mp4", "inside"},
        {root + "/in.mp4", Missing::Refuse, real + "/root/other/target.mp4", "inside too"},
        {root + "/new.xmp", Missing::Allow, real + "/root/new.xmp", ""},
        {root + "/out.mp4", Missing::Refuse, "", ""},
        {root + "/away/secret.mp4", Missing::Refuse, "", ""},
        {root + "/away/new.xmp", Missing::Allow, "", ""},
        {root + "/new.xmp", Missing::Refuse, "", ""},
        {root + "/new/folder/new.xmp", Missing::Allow, "", ""},  // no folder to hold
    };
    for (const auto& c : cases) {
        auto held = OpenUnderRoots(c.path, {root}, c.missing);
        ASSERT_EQ(held.ok(), !c.want.empty()) << c.path;
        if (!held) continue;
        EXPECT_EQ(held->path(), c.want);
        EXPECT_EQ(held->exists(), !c.content.empty()) << c.path;
        if (held->exists()) {
            EXPECT_EQ(test::readFile(held->descriptorPath()), c.content);
        }
    }
    auto stored = OpenMediaFile("in.mp4", {root});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->path(), real + "/root/other/target.mp4");

    auto held = OpenUnderRoots(root + "/film.mp4", {root});
    ASSERT_TRUE(held);
    fs::rename(root + "/film.mp4", root + "/aside.mp4");
    fs::create_symlink(outside + "/secret.mp4", root + "/film.mp4");
    EXPECT_EQ(test::readFile(held->descriptorPath()), "inside");
    EXPECT_FALSE(held->StillAtName());
}

TEST(PathUtil, SecureDeleteOverwritesThenRemoves) {
    test::TempDir dir;
    const std::string path = dir.file("secret.bin");
    test::writeFile(path, std::string(32769, 'S'));
    // An open descriptor keeps the inode readable after the removal.
    int peek = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(peek, 0);
    ASSERT_TRUE(SecureDelete(path).ok());
    EXPECT_FALSE(test::exists(path));
    std::string seen(32769, 'x');
    EXPECT_EQ(::pread(peek, seen.data(), seen.size(), 0), 32769);
    ::close(peek);
    EXPECT_EQ(seen, std::string(32769, '\0'));

    test::writeFile(dir.file("empty"), "");
    EXPECT_TRUE(SecureDelete(dir.file("empty")).ok());
    EXPECT_FALSE(test::exists(dir.file("empty")));

    Status missing = SecureDelete(dir.file("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("secure delete open: ", 0), 0u);
    EXPECT_TRUE(missing.error().isNotFound());
}

// Links, folders and devices are refused and left exactly as they were; so is
// a file whose content another hard link still names.
TEST(PathUtil, SecureDeleteRefusesAnythingButAPlainSingleFile) {
    test::TempDir dir;
    const std::string target = dir.file("target.bin");
    test::writeFile(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("symlink").c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), dir.file("hardlink").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

    for (const char* name : {"symlink", "hardlink", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        Status st = SecureDelete(dir.file(name));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message.rfind("secure delete open: ", 0), 0u) << st.error().message;
        struct stat after;
        EXPECT_EQ(::lstat(dir.file(name).c_str(), &after), 0);
    }
    EXPECT_EQ(test::readFile(target), "keep me");
    EXPECT_EQ(test::readFile(dir.file("hardlink")), "keep me");
}

// The set form keeps each file's outcome in its place: plain files are
// zeroed and removed, the rest refused and left as they were.
TEST(PathUtil, SecureDeleteAllTreatsEachFileAsSecureDeleteDoes) {
    test::TempDir dir;
    const std::string big = dir.file("big.bin"), small = dir.file("small.bin"), target = dir.file("target.bin");
    test::writeFile(big, std::string(70000, 'B'));
    test::writeFile(small, "tiny");
    test::writeFile(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("symlink").c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), dir.file("hardlink").c_str()), 0);
    int peekBig = ::open(big.c_str(), O_RDONLY), peekSmall = ::open(small.c_str(), O_RDONLY);
    ASSERT_GE(peekBig, 0);
    ASSERT_GE(peekSmall, 0);

    const std::vector<Status> out =
        SecureDeleteAll({big, dir.file("symlink"), dir.file("missing"), small, dir.file("hardlink")});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(out[0].ok());
    EXPECT_TRUE(out[3].ok());
    EXPECT_FALSE(test::exists(big));
    EXPECT_FALSE(test::exists(small));
    for (size_t refused : {1u, 2u, 4u}) {
        ASSERT_FALSE(out[refused].ok()) << refused;
        EXPECT_EQ(out[refused].error().message.rfind("secure delete open: ", 0), 0u) << out[refused].error().message;
    }
    EXPECT_TRUE(out[2].error().isNotFound());
    struct stat after;
    EXPECT_EQ(::lstat(dir.file("symlink").c_str(), &after), 0);
    EXPECT_EQ(test::readFile(target), "keep me");
    EXPECT_EQ(test::readFile(dir.file("hardlink")), "keep me");

    std::string seenBig(70000, 'x'), seenSmall(4, 'x');
    EXPECT_EQ(::pread(peekBig, seenBig.data(), seenBig.size(), 0), 70000);
    EXPECT_EQ(::pread(peekSmall, seenSmall.data(), seenSmall.size(), 0), 4);
    ::close(peekBig);
    ::close(peekSmall);
    EXPECT_EQ(seenBig, std::string(70000, '\0'));
    EXPECT_EQ(seenSmall, std::string(4, '\0'));
    EXPECT_TRUE(SecureDeleteAll({}).empty());
}

TEST(PathUtil, ValidateMediaFormat) {
    EXPECT_EQ(ValidateMediaFormat("/x.y/file"), (std::pair<std::string, bool>{"application/octet-stream", false}));
    EXPECT_EQ(ValidateMediaFormat("/v/CLIP.MP4"), (std::pair<std::string, bool>{"video/mp4", true}));
    EXPECT_EQ(ValidateMediaFormat("a.jpeg"), (std::pair<std::string, bool>{"image/jpeg", true}));
    EXPECT_EQ(ValidateMediaFormat("a.nef").second, true);
    EXPECT_EQ(ValidateMediaFormat("a.txt").second, false);
}
