// Sidecar files: names, safe writes and bounded reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/testsupport.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

namespace fs = std::filesystem;

// Exercises the sidecar path rule, Write and Read, the last two against real files in temporary
// folders. Write is judged by its status, by the bytes left at the path and by a sorted listing of
// the folder, in which a leftover temporary file would show up as an extra name. Expected bytes
// come from Marshal for a new or earlier packet and from Merge for a foreign one, so Write is held
// to the same output as those two functions.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Metadata titled(const std::string& title) {
    Metadata m;
    m.Title = title;
    return m;
}

// A dot counts only after the last separator: "C:\Media.old\clip" keeps its folder name and gets
// ".xmp" appended. Both kinds of slash separate, whatever the platform, so "/media/a.b\c" ends in
// the element "c" and must not become "/media/a.xmp".
TEST(SidecarPath, CutsTheExtensionOfTheLastElementOnly) {
    const struct {
        std::string media, sidecar;
    } cases[] = {
        {"C:\\Media\\A7K2M9XQ.mp4", "C:\\Media\\A7K2M9XQ.xmp"},
        {"C:\\Media.old\\clip", "C:\\Media.old\\clip.xmp"},
        {"/a.b/c", "/a.b/c.xmp"},
        {"/media/clips/A7K2M9XQ.mp4", "/media/clips/A7K2M9XQ.xmp"},
        {"/media/clips/A7K2M9XQ.MKV", "/media/clips/A7K2M9XQ.xmp"},
        {"/media/archive.tar.gz", "/media/archive.tar.xmp"},
        {"/media/a.b\\c", "/media/a.b\\c.xmp"},
        {"clip.mov", "clip.xmp"},
        {"clip", "clip.xmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(SidecarPath(c.media), c.sidecar) << c.media;
    EXPECT_EQ(SidecarPath("/m/A7K2M9XQ.mp4"), SidecarPath("/m/A7K2M9XQ.jpg"));  // same stem, one sidecar
}

TEST(Write, MakesTheFolderAndReplacesTheSidecar) {
    test::TempDir dir;
    // Neither "new" nor "deeper" exists yet, so the first Write has to make both levels.
    const std::string path = dir.file("new/deeper/clip.xmp");
    ASSERT_TRUE(Write(path, titled("first")).ok());
    ASSERT_TRUE(Write(path, titled("second")).ok());
    // The second Write finds an earlier packet in place, and the file must still equal a fresh
    // Marshal, with nothing of "first" left over.
    EXPECT_EQ(test::readFile(path), Marshal(titled("second")));
    EXPECT_EQ(folderEntries(dir.file("new/deeper")), std::vector<std::string>{"clip.xmp"});
    auto back = Read(path);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->Title, "second");
}

TEST(Write, ASidecarOfAnotherProgramIsMergedWith) {
    test::TempDir dir;
    const std::string path = dir.file("clip.xmp");
    const std::string foreign =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"5\"/>\n"
        " </rdf:RDF>\n</x:xmpmeta>\n";
    test::writeFile(path, foreign);
    ASSERT_TRUE(Write(path, titled("mine")).ok());
    auto merged = Merge(foreign, titled("mine"));
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(test::readFile(path), *merged);
    // Equality with Merge alone would also hold if both dropped the foreign rating, so its
    // survival is checked by itself.
    EXPECT_NE(merged->find("xmp:Rating=\"5\""), std::string::npos);
    EXPECT_EQ(Read(path)->Title, "mine");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"clip.xmp"});
}

TEST(Write, ASidecarItCannotMergeWithStaysAsItIs) {
    test::TempDir dir;
    const std::string path = dir.file("clip.xmp");
    test::writeFile(path, "notes of another program, not XMP");
    const Status st = Write(path, titled("x"));
    ASSERT_FALSE(st.ok());
    // EBADMSG is the code Merge gives for text it cannot follow, so Write has to hand that error
    // on and not replace it with one of its own.
    EXPECT_EQ(st.error().code, EBADMSG);
    EXPECT_EQ(test::readFile(path), "notes of another program, not XMP");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"clip.xmp"});
}

TEST(Write, TargetThatIsAFolderFailsAndLeavesNoTemporary) {
    test::TempDir dir;
    const std::string path = dir.file("clip.xmp");
    // A folder with content stands where the sidecar should go, so no file can take its place.
    fs::create_directories(path + "/inside");
    const Status st = Write(path, titled("x"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"clip.xmp"});
    EXPECT_TRUE(fs::is_directory(path + "/inside"));
}

TEST(Write, FolderThatCannotBeMadeFails) {
    test::TempDir dir;
    // A regular file has the name that the path needs for its folder.
    test::writeFile(dir.file("file"), "x");
    EXPECT_FALSE(Write(dir.file("file/clip.xmp"), titled("x")).ok());
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"file"});
}

// A file-size limit makes the write itself fail, even for root.
TEST(Write, FailedWriteKeepsTheOldSidecarWhole) {
    test::TempDir dir;
    const std::string path = dir.file("clip.xmp");
    ASSERT_TRUE(Write(path, titled("old")).ok());
    const std::string before = test::readFile(path);

    Status st;
    // The title alone is 4096 characters, far past the limit of 64, while the old packet was
    // written before the limit applied. The outcome of Write leaves the lambda through st.
    ASSERT_TRUE(test::withFileSizeLimit(64, [&] { st = Write(path, titled(std::string(4096, 'n'))); }));

    ASSERT_FALSE(st.ok());
    EXPECT_EQ(test::readFile(path), before);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"clip.xmp"});
}

TEST(Write, ConcurrentWritesLeaveOneWholePacket) {
    test::TempDir dir;
    const std::string path = dir.file("clip.xmp");
    // The titles differ in letter and length, so a mix of two writes, or a short packet followed
    // by the tail of a long one, equals neither expected text.
    const Metadata a = titled(std::string(3000, 'a'));
    const Metadata b = titled(std::string(5000, 'b'));
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(Write(path, a).ok());
    });
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(Write(path, b).ok());
    other.join();
    const std::string got = test::readFile(path);
    // Which thread writes last is not fixed, so either packet is right as long as it is whole.
    EXPECT_TRUE(got == Marshal(a) || got == Marshal(b));
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"clip.xmp"});
}

TEST(Read, Failures) {
    test::TempDir dir;
    EXPECT_FALSE(Read(dir.file("missing.xmp")).ok());
    fs::create_directories(dir.file("folder.xmp"));
    EXPECT_FALSE(Read(dir.file("folder.xmp")).ok());
}

TEST(Read, RefusesFilesOverTheLimit) {
    test::TempDir dir;
    const std::string limit = dir.file("limit.xmp");
    const std::string over = dir.file("over.xmp");
    test::writeFile(limit, "");
    test::writeFile(over, "");
    // Growing an empty file fills it with zeros. That is no packet, yet Read must succeed at
    // exactly kMaxSidecarBytes, so the one byte more in the other file is the only reason for its
    // refusal.
    fs::resize_file(limit, kMaxSidecarBytes);
    fs::resize_file(over, kMaxSidecarBytes + 1);
    EXPECT_TRUE(Read(limit).ok());
    auto refused = Read(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("larger than"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace mavlet::xmp
