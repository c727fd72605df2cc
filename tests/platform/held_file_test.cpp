/*
 * Checks that a file opened through HeldFile stays tied to what was opened, not to whatever its
 * name points at later. Open yields a handle on a file and its folder, CreateTemporary makes a
 * file beside it, and ReplaceWith moves that file into place only if the names still hold what
 * they held before. The tests change names between these calls, by links, new files or unlinking,
 * and then compare error codes, contents and directory listings. Inner blocks matter: a temporary
 * does its clean-up when it goes out of scope, so listings are taken after the block.
 */
#include "platform/held_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/testsupport.h"

using namespace mavlet;
using platform::HeldFile;
using platform::Missing;
namespace fs = std::filesystem;

namespace {

// A failed assertion leaves only this helper and the calling test runs on, so the contents checked
// later would fail too.
void write(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

// Moves `path` aside and puts a link to `target` under its name.
void swapForLink(const std::string& path, const std::string& target) {
    // The rename keeps the same file under a new name, so open descriptors still refer to it. It
    // must come first, as create_symlink throws if the name is taken.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".aside").c_str()), 0);
    fs::create_symlink(target, path);
}

}  // namespace

TEST(HeldFile, OpensOnlyARegularFileItselfOrAMissingNameWhereAllowed) {
    test::TempDir dir;
    test::writeFile(dir.file("film.mp4"), "mine");
    test::writeFile(dir.file("outside.mp4"), "not mine");
    fs::create_symlink(dir.file("outside.mp4"), dir.file("link.mp4"));
    fs::create_directory(dir.file("folder.mp4"));
    ASSERT_EQ(::mkfifo(dir.file("pipe.mp4").c_str(), 0600), 0);
    // The expected `exists` counts only for rows with error 0, since a refused open has no held
    // file to ask. A link gives ELOOP even with Missing::Allow, because a link is not a missing
    // name. Names that would leave the folder, ".." and "a/b.mp4", give EINVAL.
    const struct {
        std::string name;
        Missing missing;
        int error;  // 0: held
        bool exists;
    } cases[] = {
        {"film.mp4", Missing::Refuse, 0, true},     {"link.mp4", Missing::Refuse, ELOOP, false},
        {"link.mp4", Missing::Allow, ELOOP, false}, {"folder.mp4", Missing::Refuse, EISDIR, false},
        {"pipe.mp4", Missing::Refuse, 0, true},     {"new.mp4", Missing::Refuse, ENOENT, false},
        {"new.mp4", Missing::Allow, 0, false},      {"..", Missing::Allow, EINVAL, false},
        {"a/b.mp4", Missing::Allow, EINVAL, false},
    };
    for (const auto& c : cases) {
        auto held = HeldFile::Open(dir.path(), c.name, c.missing);
        ASSERT_EQ(held.ok(), c.error == 0) << c.name;
        if (!held) {
            EXPECT_EQ(held.error().code, c.error) << c.name;
            continue;
        }
        EXPECT_EQ(held->exists(), c.exists) << c.name;
        EXPECT_EQ(held->path(), dir.file(c.name));
        // For "new.mp4" this means the name is still free: a missing file counts as unchanged as
        // long as nothing appears there.
        EXPECT_TRUE(held->StillAtName()) << c.name;
    }
    // Missing::Allow covers the file only; the folder itself has to exist.
    EXPECT_FALSE(HeldFile::Open(dir.file("no-folder"), "new.mp4", Missing::Allow));
}

// The held file and folder stay what they were when their names are swapped
// for links: reads go to the file opened, new names land in the folder
// opened, and the checks notice the swap.
TEST(HeldFile, DescriptorsOutliveASwapOfTheNames) {
    test::TempDir dir;
    test::writeFile(dir.file("media/film.mp4"), "mine");
    test::writeFile(dir.file("outside/film.mp4"), "not mine");
    auto held = HeldFile::Open(dir.file("media"), "film.mp4");
    ASSERT_TRUE(held) << held.error().message;
    // The expected path is made canonical because the scratch directory may itself be reached
    // through a link, which the descriptor's target would not show.
    EXPECT_EQ(platform::DescriptorTarget(held->fd()), fs::canonical(dir.file("media/film.mp4")).string());

    swapForLink(dir.file("media/film.mp4"), dir.file("outside/film.mp4"));
    // By name, this read would now follow the link and give "not mine".
    EXPECT_EQ(test::readFile(held->descriptorPath()), "mine");
    auto stale = held->StillAtName();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, ESTALE);

    // Now the folder's name is swapped too: the opened folder is called "media.aside", and "media"
    // leads to "outside".
    swapForLink(dir.file("media"), dir.file("outside"));
    test::writeFile(held->inFolder("new.txt"), "through the descriptor");
    EXPECT_EQ(test::readFile(dir.file("media.aside/new.txt")), "through the descriptor");
    // Had the write gone by the folder's name, "new.txt" would be listed here.
    EXPECT_EQ(test::entryNames(dir.file("outside")), std::vector<std::string>{"film.mp4"});
}

TEST(HeldFile, ATemporaryReplacesTheFileOnlyWhileBothNamesHoldTheirFiles) {
    test::TempDir dir;
    test::writeFile(dir.file("film.mp4"), "old");
    {
        auto held = HeldFile::Open(dir.path(), "film.mp4");
        ASSERT_TRUE(held);
        auto temp = held->CreateTemporary(".mp4");
        ASSERT_TRUE(temp) << temp.error().message;
        EXPECT_EQ(temp->name(), "film.mp4.tmp.mp4");
        write(temp->fd(), "new");
        ASSERT_TRUE(held->ReplaceWith(*temp));
    }
    // One entry is left: the temporary took over the name "film.mp4" and did not stay behind as a
    // second file.
    EXPECT_EQ(test::entryNames(dir.path()), std::vector<std::string>{"film.mp4"});
    EXPECT_EQ(test::readFile(dir.file("film.mp4")), "new");

    // The name swapped for a link meanwhile: nothing is renamed, the temporary goes.
    test::writeFile(dir.file("outside.mp4"), "not mine");
    {
        auto held = HeldFile::Open(dir.path(), "film.mp4");
        ASSERT_TRUE(held);
        auto temp = held->CreateTemporary(".mp4");
        ASSERT_TRUE(temp);
        write(temp->fd(), "newer");
        // The swap comes after the temporary is written, so ReplaceWith itself has to notice it;
        // the check made at opening is too early.
        swapForLink(dir.file("film.mp4"), dir.file("outside.mp4"));
        auto refused = held->ReplaceWith(*temp);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ESTALE);
    }
    EXPECT_EQ(test::entryNames(dir.path()), (std::vector<std::string>{"film.mp4", "film.mp4.aside", "outside.mp4"}));
    EXPECT_TRUE(fs::is_symlink(dir.file("film.mp4")));
    // "new" is what the first block put in place; "newer" reached no file that remains.
    EXPECT_EQ(test::readFile(dir.file("film.mp4.aside")), "new");
    EXPECT_EQ(test::readFile(dir.file("outside.mp4")), "not mine");
}

TEST(HeldFile, AMissingFileIsNeverPutOverOneThatAppeared) {
    test::TempDir dir;
    auto held = HeldFile::Open(dir.path(), "clip.xmp", Missing::Allow);
    ASSERT_TRUE(held);
    auto temp = held->CreateTemporary(".xmp");
    ASSERT_TRUE(temp);
    write(temp->fd(), "ours");
    test::writeFile(dir.file("clip.xmp"), "theirs");
    // The name was free at opening and is taken now, which counts as a change just like a swapped
    // file.
    EXPECT_FALSE(held->StillAtName());
    auto refused = held->ReplaceWith(*temp);
    ASSERT_FALSE(refused);
    // EEXIST, not the ESTALE of a swapped file: callers can tell a name that filled up from a file
    // that was exchanged.
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(test::readFile(dir.file("clip.xmp")), "theirs");
}

// A temporary whose name was taken over by another file is that file's now:
// it is neither renamed into place nor removed.
TEST(HeldFile, ATemporaryReplacedUnderItsNameIsLeftAlone) {
    test::TempDir dir;
    test::writeFile(dir.file("film.mp4"), "old");
    auto held = HeldFile::Open(dir.path(), "film.mp4");
    ASSERT_TRUE(held);
    {
        auto temp = held->CreateTemporary(".mp4");
        ASSERT_TRUE(temp);
        // Unlinking first makes the next write create a new file under the name, rather than
        // refill the one that `temp` has open.
        ASSERT_EQ(::unlink(dir.file(temp->name()).c_str()), 0);
        test::writeFile(dir.file(temp->name()), "someone else's");
        // "film.mp4" is untouched here, so ESTALE comes from the temporary's own name no longer
        // holding its file.
        EXPECT_EQ(held->ReplaceWith(*temp).error().code, ESTALE);
    }
    EXPECT_EQ(test::readFile(dir.file("film.mp4")), "old");
    EXPECT_EQ(test::readFile(dir.file("film.mp4.tmp.mp4")), "someone else's");
}
