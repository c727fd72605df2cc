/*
 * Builds archives with the streaming ZIP writer and reads them back to prove that names, bytes,
 * flags and sizes survive. Most tests follow one path: a writer pushes into a file sink inside an
 * inner block, Finish ends the archive, the block destroys the writer before its sink, and only
 * then do unzipTestPasses and inspectZip, or the latter alone, read the file. The others need no
 * file: one uses a sink that refuses output, one checks the choice of level by name. An entry is
 * either added whole or opened, written in parts and closed.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/random.h"
#include "support/testsupport.h"
#include "support/zip_check.h"
#include "zipstream/file_sink.h"
#include "zipstream/writer.h"

using namespace mavlet;
using nlohmann::json;
using test::FileSink;

namespace {

constexpr int kDeflate = 8;
constexpr int kUTF8Flag = 1 << 11;
// In ZIP, this bit says that CRC and sizes follow the data, so a writer can emit an entry without
// seeking back to its header.
constexpr int kDescriptorFlag = 1 << 3;

}  // namespace

TEST(ZipStream, EntriesKeepOrderDeflateUTF8AndZeroTimes) {
    test::TempDir dir;
    const std::string out = dir.file("a.zip");
    const std::string random = platform::RandomHex(3000);
    {
        FileSink file(out);
        zipstream::Writer zip(file.sink(), 6, 4096);
        ASSERT_TRUE(zip.AddBytes("metadata.json", "{\"count\": 2}\n").ok());
        ASSERT_TRUE(zip.AddBytes("media/same.txt", "first").ok());
        ASSERT_TRUE(zip.AddBytes("media/same.txt", "second").ok());
        // The backslash must come back as an underscore, so that no reader can take it for a path
        // separator; the umlauts stay as UTF-8.
        ASSERT_TRUE(zip.AddBytes("media/Grüße\\win.txt", random).ok());
        ASSERT_TRUE(zip.AddBytes("media/empty", "").ok());
        ASSERT_TRUE(zip.AddBytes("media/bad\xff.txt", "x").ok());
        ASSERT_TRUE(zip.Finish().ok());
        EXPECT_GT(file.calls(), 1) << "the archive is handed on while it is written";
        // Finish is final: an entry added afterwards would lie behind the directory, so the writer
        // has to refuse it.
        EXPECT_FALSE(zip.AddBytes("late", "x").ok());
    }
    std::string unzipText;
    EXPECT_TRUE(test::unzipTestPasses(out, &unzipText)) << unzipText;
    json z = test::inspectZip(out, 1 << 20);
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_TRUE(z["bad"].is_null());
    // Both entries named same.txt are expected, in the order added, because the writer neither
    // merges nor renames duplicates. The lone byte 0xFF is not valid UTF-8 and turns into U+FFFD,
    // the bytes EF BF BD.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"metadata.json", "{\"count\": 2}\n"}, {"media/same.txt", "first"}, {"media/same.txt", "second"},
        {"media/Grüße_win.txt", random},       {"media/empty", ""},         {"media/bad\xEF\xBF\xBD.txt", "x"}};
    ASSERT_EQ(z["entries"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const json& e = z["entries"][i];
        EXPECT_EQ(e["name"], want[i].first);
        EXPECT_EQ(e["data"], want[i].second) << want[i].first;
        EXPECT_EQ(e["method"], kDeflate);
        // The mask is 2048 + 8 = 2056; both bits must be set, while other flag bits are ignored.
        EXPECT_EQ(e["flags"].get<int>() & (kUTF8Flag | kDescriptorFlag), kUTF8Flag | kDescriptorFlag);
        // A zeroed DOS date field decodes to this: the year counts from 1980, and month and day
        // stay 0.
        EXPECT_EQ(e["date_time"], json::array({1980, 0, 0, 0, 0, 0}));
    }
}

TEST(ZipStream, CutEntryClosesWithItsTrueCRCAndSize) {
    test::TempDir dir;
    const std::string out = dir.file("cut.zip");
    {
        FileSink file(out);
        zipstream::Writer zip(file.sink());
        // The 1000 is only an announcement. With 500 bytes written, the size read back must be
        // 500, not 1000.
        ASSERT_TRUE(zip.BeginEntry("media/cut.bin", 1000).ok());
        ASSERT_TRUE(zip.Write(std::string(500, 'a')).ok());
        // The copy failed here; the next entry ends this one where it stopped.
        ASSERT_TRUE(zip.AddBytes("media/next.txt", "next").ok());
        ASSERT_TRUE(zip.Finish().ok());
    }
    EXPECT_TRUE(test::unzipTestPasses(out));
    json z = test::inspectZip(out);
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_TRUE(z["bad"].is_null());
    EXPECT_EQ(z["entries"][0]["size"], 500);
    EXPECT_EQ(z["entries"][0]["data"], std::string(500, 'a'));
    EXPECT_EQ(z["entries"][1]["data"], "next");
}

TEST(ZipStream, ClosedOutputFailsEveryLaterCall) {
    int accepted = 0;
    // The sink accepts its first call (0 < 1) and refuses from the second on (1 < 1 is false).
    zipstream::Writer zip([&](std::string_view) { return accepted++ < 1; }, 6, 4096);
    ASSERT_TRUE(zip.BeginEntry("a", 1 << 20).ok());
    // Random hex carries four bits per character, so even deflated it stays far above 4096 bytes
    // and must reach the refusing sink within this call. The failure then sticks: ending the entry
    // and finishing report it too.
    Status st = zip.Write(platform::RandomHex(1 << 16));
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(zip.EndEntry().ok());
    EXPECT_FALSE(zip.Finish().ok());
}

TEST(ZipStream, ClassicEntryRefusesBytesBeyondItsSizes) {
    EXPECT_FALSE(zipstream::NeedsZip64(100));
    // 0xFFFFFFFF is the marker a classic 32-bit size field uses for "see the ZIP64 record", so it
    // can't serve as a real size.
    EXPECT_TRUE(zipstream::NeedsZip64(0xFFFFFFFFull));
    EXPECT_TRUE(zipstream::NeedsZip64(0xFFFF0000ull));  // incompressible data would grow past 4 GiB
    test::TempDir dir;
    const std::string out = dir.file("grown.zip");
    // Address space for more than 4 GiB that the writer must refuse before reading it.
    const size_t hugeSize = 0x110000000ull;
    void* huge = ::mmap(nullptr, hugeSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(huge, MAP_FAILED);
    {
        FileSink file(out);
        zipstream::Writer zip(file.sink());
        ASSERT_TRUE(zip.BeginEntry("grown.bin", 10).ok());
        ASSERT_TRUE(zip.Write("0123456789").ok());
        // This refusal does not stick, unlike that of a closed sink: the ten bytes already written
        // stay valid, and the entry and the archive can still be completed.
        EXPECT_FALSE(zip.Write(std::string_view(static_cast<const char*>(huge), hugeSize)).ok());
        ASSERT_TRUE(zip.EndEntry().ok());
        ASSERT_TRUE(zip.Finish().ok());
    }
    ::munmap(huge, hugeSize);
    json z = test::inspectZip(out);
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_EQ(z["entries"][0]["data"], "0123456789");
}

TEST(ZipStream, SixtyFiveThousandEntriesUseZip64Directory) {
    test::TempDir dir;
    const std::string out = dir.file("many.zip");
    // One more than the 16-bit entry count of the classic end record can express; 65536 would wrap
    // to 0 there.
    constexpr int kEntries = 65536;
    {
        FileSink file(out);
        zipstream::Writer zip(file.sink());
        for (int i = 0; i < kEntries; ++i) {
            ASSERT_TRUE(zip.AddBytes("media/f" + std::to_string(i), std::to_string(i)).ok()) << i;
        }
        ASSERT_TRUE(zip.Finish().ok());
        EXPECT_EQ(zip.entries(), static_cast<size_t>(kEntries));
    }
    std::string unzipText;
    EXPECT_TRUE(test::unzipTestPasses(out, &unzipText)) << unzipText.substr(0, 500);
    json z = test::inspectZip(out, 64, 3);
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_EQ(z["count"], kEntries);
    EXPECT_TRUE(z["bad"].is_null());
    EXPECT_EQ(z["entries"][2]["name"], "media/f2");
    EXPECT_EQ(z["entries"][2]["data"], "2");
}

TEST(ZipStream, LevelFollowsTheKindOfContent) {
    // Only the extension of the last path segment counts, in either case: "dir.mp4/x" gets the
    // normal level, while ".png" counts as an image although nothing precedes the dot. Formats
    // that are already compressed get 0, and wav gets the fast level 1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"media/clip.mp4", 0}, {"media/CLIP.MOV", 0},  {"media/a.mkv", 0},       {"media/a.webm", 0},
        {"media/song.mp3", 0}, {"media/voice.m4a", 0}, {"media/photo.jpg", 0},   {"media/photo.JPEG", 0},
        {"media/shot.png", 0}, {"media/take.wav", 1},  {"metadata.json", 6},     {"media/notes.txt", 6},
        {"media/noext", 6},    {"media/dir.mp4/x", 6}, {"media/archive.tar", 6}, {"media/.png", 0},
    };
    for (const auto& [name, level] : cases) EXPECT_EQ(zipstream::LevelFor(name, 6), level) << name;
    // The level for wav is capped by the one passed in: min(1, 0) = 0.
    EXPECT_EQ(zipstream::LevelFor("media/take.wav", 0), 0) << "never above the writer's own level";
}

// Pieces deflated on several threads still form one Deflate stream per entry
// that both readers take back byte for byte; media names are stored (the
// compressible ".mp4" barely shrinks), text is deflated at the normal level
// across its pieces (dictionaries carry over, so it shrinks as a whole).
TEST(ZipStream, PiecesOnSeveralThreadsMakeOneStreamPerEntry) {
    test::TempDir dir;
    const std::string out = dir.file("pieces.zip");
    std::string text;
    // The lines repeat after 977 numbers, or 21384 bytes, which fits into Deflate's 32 KiB window,
    // so each round can refer to the one before. The text reaches at least 3158073 bytes, over 48
    // times the 64 KiB given to the writer.
    for (int i = 0; text.size() < (3u << 20) + 12345; ++i)
        text += "line " + std::to_string(i % 977) + " of the notes\n";
    const std::string mixed = platform::RandomHex(700000) + text.substr(0, 900000);
    {
        FileSink file(out);
        zipstream::Writer zip(file.sink(), 6, 64 << 10, 4);
        ASSERT_TRUE(zip.AddBytes("media/notes.txt", text).ok());
        ASSERT_TRUE(zip.BeginEntry("media/clip.mp4", text.size()).ok());
        // Steps of 100000 are no multiple of 64 KiB, so the caller's cuts and the writer's own do
        // not line up; substr shortens the last step.
        for (size_t at = 0; at < text.size(); at += 100000) ASSERT_TRUE(zip.Write(text.substr(at, 100000)).ok());
        ASSERT_TRUE(zip.AddBytes("media/mixed.bin", mixed).ok());
        ASSERT_TRUE(zip.AddBytes("metadata.json", "{}\n").ok());
        ASSERT_TRUE(zip.Finish().ok());
    }
    std::string unzipText;
    EXPECT_TRUE(test::unzipTestPasses(out, &unzipText)) << unzipText;
    json z = test::inspectZip(out, 8 << 20);
    ASSERT_TRUE(z["ok"].get<bool>()) << z["error"];
    EXPECT_TRUE(z["bad"].is_null()) << z["bad"];
    ASSERT_EQ(z["entries"].size(), 4u);
    const std::vector<std::string> want = {text, text, mixed, "{}\n"};
    for (size_t i = 0; i < want.size(); ++i) {
        const json& e = z["entries"][i];
        EXPECT_EQ(e["method"], kDeflate);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text, as
        // EXPECT_EQ would.
        EXPECT_TRUE(e["data"] == want[i]) << e["name"];
    }
    const auto compressed = [&](size_t i) { return z["entries"][i]["compressed"].get<uint64_t>(); };
    EXPECT_LT(compressed(0), text.size() / 20) << "text deflated at the normal level";
    // Stored blocks add a small header to at most 65535 raw bytes each, so the result can't be
    // smaller than the input, though the method is still Deflate.
    EXPECT_GE(compressed(1), text.size()) << "media stored in Deflate's stored blocks";
    EXPECT_LT(compressed(2), mixed.size()) << "the hex and the text part both shrink";
    // If extraction fails, the substitute text differs from the expected one and the check fails
    // instead of reading an empty optional.
    EXPECT_EQ(test::unzipMember(out, "media/clip.mp4").value_or("<failed>"), text);
}
