/*
 * Tests the file moves around a conversion on real files in a temporary directory: a finished
 * output gets a free name, the original goes into an archive, and a restore swaps it back for the
 * converted file. The content of each file tells whose it is, so the checks can see when a wrong
 * file was moved or overwritten. The last two tests open a file first and then put a link in its
 * place, and they expect ESTALE with nothing moved. The held helper opens the files for the tests
 * that need one.
 */
#include "mediafile/conversion_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "support/testsupport.h"

namespace mavlet::mediafile {
namespace {

using test::exists;
using test::readFile;
using test::writeFile;

TEST(ConversionFiles, TheOutputTakesTheFirstFreeNameAndReplacesNoFile) {
    test::TempDir dir;
    writeFile(dir.file("clip.mp4"), "user one");
    writeFile(dir.file("clip_converted.mp4"), "user two");
    // Both clip.mp4 and clip_converted.mp4 are taken, so the numbering starts at 2.
    EXPECT_EQ(FirstFreeOutput(dir.path(), "clip"), dir.file("clip_converted_2.mp4"));

    writeFile(dir.file(".clip.part"), "new");
    // Publishing looks for the free name itself and gets the same one. The partial file is moved
    // and not copied, so its old name is gone afterwards.
    auto published = PublishOutput(dir.file(".clip.part"), dir.path(), "clip");
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(*published, dir.file("clip_converted_2.mp4"));
    EXPECT_EQ(readFile(dir.file("clip.mp4")), "user one");
    EXPECT_EQ(readFile(dir.file("clip_converted.mp4")), "user two");
    EXPECT_EQ(readFile(*published), "new");
    EXPECT_FALSE(exists(dir.file(".clip.part")));
}

TEST(ConversionFiles, AnOriginalIsArchivedUnderItsIdWhenItsNameIsTaken) {
    test::TempDir dir;
    writeFile(dir.file("media/film.avi"), "first");
    writeFile(dir.file("archive/film.avi"), "older archive");
    auto archived = ArchiveOriginal(dir.file("media/film.avi"), dir.file("archive"), 42);
    ASSERT_TRUE(archived) << archived.error().message;
    // The id goes in front only because film.avi is taken in the archive; with a free name the
    // file keeps its own, as a later test shows.
    EXPECT_EQ(*archived, dir.file("archive/42_film.avi"));
    EXPECT_EQ(readFile(*archived), "first");
    EXPECT_EQ(readFile(dir.file("archive/film.avi")), "older archive");
    EXPECT_FALSE(exists(dir.file("media/film.avi")));

    // The caller names the full target path, so the 42_ prefix does not come back with the file.
    ASSERT_TRUE(UnarchiveOriginal(*archived, dir.file("media/film.avi")));
    EXPECT_EQ(readFile(dir.file("media/film.avi")), "first");
}

// Opens a file by folder and name and hands the open file over to the caller. A failed open is
// recorded as a test failure with its message.
platform::HeldFile held(const std::string& folder, const std::string& name) {
    auto file = platform::HeldFile::Open(folder, name, platform::Missing::Allow);
    EXPECT_TRUE(file) << file.error().message;
    return std::move(*file);
}

TEST(ConversionFiles, ARestoreReplacesOnlyTheConvertedFile) {
    test::TempDir dir;
    // The original's name is free: it comes back beside, the converted file goes.
    writeFile(dir.file("archive/film.avi"), "original");
    writeFile(dir.file("media/film.mp4"), "converted");
    auto restored = RestoreArchived(dir.file("archive/film.avi"), held(dir.file("media"), "film.mp4"));
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->path(), dir.file("media/film.avi"));
    // Read through the open descriptor and not by name, which shows that the returned handle
    // refers to the original's content.
    EXPECT_EQ(readFile(restored->descriptorPath()), "original");
    EXPECT_FALSE(exists(dir.file("media/film.mp4")));

    // Another file holds the original's name: it stays, and so does the converted file.
    writeFile(dir.file("archive/clip.avi"), "original");
    writeFile(dir.file("media/clip.avi"), "someone else's");
    writeFile(dir.file("media/clip.mp4"), "converted");
    // The refusal comes before anything is moved or removed: all three files keep their content.
    EXPECT_FALSE(RestoreArchived(dir.file("archive/clip.avi"), held(dir.file("media"), "clip.mp4")));
    EXPECT_EQ(readFile(dir.file("media/clip.avi")), "someone else's");
    EXPECT_EQ(readFile(dir.file("media/clip.mp4")), "converted");
    EXPECT_EQ(readFile(dir.file("archive/clip.avi")), "original");
}

// Only the converted source goes into the archive: not once its name was
// taken by a link.
TEST(ConversionFiles, AHeldSourceIsArchivedOnlyWhileItsNameHoldsIt) {
    test::TempDir dir;
    writeFile(dir.file("media/film.avi"), "source");
    writeFile(dir.file("outside.avi"), "not ours");
    std::filesystem::create_directories(dir.file("archive"));
    {
        // The inner block ends this hold before the same name is opened again below.
        const platform::HeldFile source = held(dir.file("media"), "film.avi");
        auto archived = ArchiveHeld(source, dir.file("archive"), 7);
        ASSERT_TRUE(archived) << archived.error().message;
        EXPECT_EQ(*archived, dir.file("archive/film.avi"));
        EXPECT_EQ(readFile(*archived), "source");
        // Puts the source back under its old name, so the second half starts from the same state.
        ASSERT_TRUE(UnarchiveOriginal(*archived, dir.file("media/film.avi")));
    }
    const platform::HeldFile source = held(dir.file("media"), "film.avi");
    // The held file lives on as aside.avi while its old name becomes a link to a file outside the
    // folder. Moving by name alone would archive the link.
    ASSERT_EQ(::rename(dir.file("media/film.avi").c_str(), dir.file("media/aside.avi").c_str()), 0);
    std::filesystem::create_symlink(dir.file("outside.avi"), dir.file("media/film.avi"));
    auto refused = ArchiveHeld(source, dir.file("archive"), 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ESTALE);
    // Neither the link nor the renamed source reached the archive.
    EXPECT_TRUE(test::entryNames(dir.file("archive")).empty());
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("media/film.avi")));
}

// The converted file's name taken by another file (a link, say) after it was
// opened: nothing moves, nothing is removed.
TEST(ConversionFiles, ARestoreOverANameThatChangedMovesNothing) {
    test::TempDir dir;
    writeFile(dir.file("archive/film.avi"), "original");
    writeFile(dir.file("media/film.mp4"), "converted");
    writeFile(dir.file("elsewhere.mp4"), "not ours");
    const platform::HeldFile converted = held(dir.file("media"), "film.mp4");
    // The same swap on the converted file: a restore that trusted the name would remove the link
    // and put the original beside it.
    ASSERT_EQ(::rename(dir.file("media/film.mp4").c_str(), dir.file("media/aside.mp4").c_str()), 0);
    std::filesystem::create_symlink(dir.file("elsewhere.mp4"), dir.file("media/film.mp4"));

    auto restored = RestoreArchived(dir.file("archive/film.avi"), converted);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code, ESTALE);
    EXPECT_EQ(readFile(dir.file("archive/film.avi")), "original");
    // The original's name was free, so only the changed name of the converted file can have
    // stopped the restore.
    EXPECT_FALSE(exists(dir.file("media/film.avi")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("media/film.mp4")));
    EXPECT_EQ(readFile(dir.file("elsewhere.mp4")), "not ours");
}

}  // namespace
}  // namespace mavlet::mediafile
