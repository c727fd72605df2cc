/*
 * Checks how a video's markers are turned into the text ffmpeg reads as chapter metadata.
 * FromMarkers makes chapters with escaped titles out of marker times in seconds, and MetadataText
 * then settles each start and end against the video's duration and writes them in milliseconds.
 * The cases compare the whole output text, so field order, line ends and the header are checked
 * too. The last test covers which file paths are taken as able to hold chapters.
 */
#include <gtest/gtest.h>

#include "chapters/metadata.h"

using namespace mavlet::chapters;

namespace {

// Builds one expected chapter section, with start and end in milliseconds. The title goes in as
// given, so callers pass titles that need no escaping.
std::string block(long long start, long long end, const std::string& title) {
    return "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(start) + "\nEND=" + std::to_string(end) +
           "\ntitle=" + title + "\n";
}

}  // namespace

TEST(ChapterText, EscapesTheFormatsSpecialCharacters) {
    EXPECT_EQ(EscapeTitle("a;b=c"), "a\\;b\\=c");
    // A line break is kept but gets a backslash in front of it, so the title goes on over two
    // lines instead of ending there.
    EXPECT_EQ(EscapeTitle("#1 \\ x\ny"), "\\#1 \\\\ x\\\ny");
    EXPECT_EQ(EscapeTitle("plain äö"), "plain äö");
}

TEST(ChapterText, MarkersBecomeChaptersWithTitles) {
    // An end that was never set comes back as 0, and a missing label becomes a title from the
    // whole seconds: 40.4 gives "Marker 40s".
    auto chapters = FromMarkers(
        {{10, 25, std::string("a;b=c")}, {40.4, std::nullopt, std::nullopt}, {70, std::nullopt, std::string("")}});
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].title, "a\\;b\\=c");
    EXPECT_EQ(chapters[0].end, 25);
    EXPECT_EQ(chapters[1].title, "Marker 40s");
    EXPECT_EQ(chapters[1].end, 0);
    EXPECT_EQ(chapters[2].title, "");  // an empty label stays empty
}

TEST(ChapterText, EndRules) {
    struct Case {
        const char* name;
        std::vector<MarkerTimes> markers;
        double duration;
        std::string want;
    };
    // In the second case a keeps its own end of 25, b has none and ends at 70 where c starts, and
    // c ends at the duration of 100.
    const std::vector<Case> cases = {
        {"no marker: header alone", {}, 100, ""},
        {"own end, next start, duration",
         {{10, 25, std::string("a")}, {40, std::nullopt, std::string("b")}, {70, std::nullopt, std::string("c")}},
         100,
         block(10000, 25000, "a") + block(40000, 70000, "b") + block(70000, 100000, "c")},
        {"duration 0: thirty seconds", {{12.5, std::nullopt, std::string("p")}}, 0, block(12500, 42500, "p")},
        {"end not after start takes the next start",
         {{10, 5, std::string("a")}, {20, 20, std::string("b")}},
         30,
         block(10000, 20000, "a") + block(20000, 30000, "b")},
        {"milliseconds truncated", {{1.2349, 2.9999, std::string("t")}}, 10, block(1234, 2999, "t")},
        {"negative start written as 0", {{-5, std::nullopt, std::string("n")}}, 10, block(0, 0, "n")},
        {"a start past the end is held at the end",
         {{50, std::nullopt, std::string("late")}},
         20,  // the duration lies before the marker
         block(20000, 20000, "late")},
        {"next start before own start (negative next)",
         {{-10, std::nullopt, std::string("x")}, {-3, std::nullopt, std::string("y")}},
         0,
         block(0, 0, "x") + block(0, 0, "y")},
        {"without a duration huge times stay within what every container stores",
         {{1e300, std::nullopt, std::string("far")}},
         0,
         block(2147483647LL, 2147483647LL, "far")},
        {"times out of range, with the duration",
         {{-5, -10, std::string("a")},
          {12, 3, std::string("b")},
          {15, 1e300, std::string("c")},
          {1e308, std::nullopt, std::string("d")}},
         20,
         block(0, 12000, "a") + block(12000, 15000, "b") + block(15000, 20000, "c") + block(20000, 20000, "d")},
        {"times out of range, without the duration",
         {{-5, -10, std::string("a")},
          {12, 3, std::string("b")},
          {15, 1e300, std::string("c")},
          {1e308, std::nullopt, std::string("d")}},
         0,
         block(0, 12000, "a") + block(12000, 15000, "b") + block(15000, 2147483647LL, "c") +
             block(2147483647LL, 2147483647LL, "d")},
        {"an endless duration counts as none",
         {{1e308, std::nullopt, std::string("d")}},
         1e300,
         block(2147483647LL, 2147483647LL, "d")},
    };
    for (const auto& c : cases) {
        // The name goes into the failure message because the loop shares one line for every case.
        EXPECT_EQ(MetadataText(FromMarkers(c.markers), c.duration), ";FFMETADATA1\n" + c.want) << c.name;
    }
}

TEST(ChapterText, OnlyChapterContainersAreRewritten) {
    // The extension is compared without regard to case and must belong to the last path part, so a
    // folder called m.mp4 does not count.
    for (const char* p : {"/m/a.mp4", "/m/a.MKV", "/m/a.mov", "/m/a.m4v"}) EXPECT_TRUE(CarriesChapters(p)) << p;
    for (const char* p : {"/m/a.avi", "/m/a.jpg", "/m/mp4", "/m.mp4/a", "/m/a.webm"})
        EXPECT_FALSE(CarriesChapters(p)) << p;
}
