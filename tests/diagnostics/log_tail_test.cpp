/*
 * Runs TailLines against files written to a temporary directory. The cases cover how many lines
 * come back and from which end, how an over-long line and an unfinished last line are treated, and
 * that a file that does not exist gives an error instead of an empty list.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/diagnostics.h"
#include "support/testsupport.h"

namespace mavlet::diagnostics {
namespace {

std::string numbered(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(LogTailTest, KeepsTheLastLinesInFileOrder) {
    test::TempDir dir;
    // Each pair is lines written and lines expected under the limit of 200. With 5000 written the
    // first line returned is 5000 - 200 + 1 = 4801; an empty file succeeds with no lines.
    const std::pair<int, size_t> cases[] = {{50, 50}, {5000, 200}, {200, 200}, {0, 0}};
    for (const auto& [written, kept] : cases) {
        test::writeFile(dir.file("log"), numbered(written));
        auto lines = TailLines(dir.file("log"), 200);
        ASSERT_TRUE(lines.ok());
        ASSERT_EQ(lines->size(), kept) << written;
        if (kept) {
            EXPECT_EQ(lines->front(), "line " + std::to_string(written - static_cast<int>(kept) + 1));
            EXPECT_EQ(lines->back(), "line " + std::to_string(written));
        }
    }
}

TEST(LogTailTest, StopsAtALineOverTheLimitAndKeepsAHalfWrittenLastLine) {
    test::TempDir dir;
    // The x line is 65537 bytes, one over the limit, so reading ends there and "c" is lost too.
    test::writeFile(dir.file("log"), "a\nb\n" + std::string(64 * 1024 + 1, 'x') + "\nc\n");
    auto lines = TailLines(dir.file("log"), 200);
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b"}));

    // Exactly 65536 bytes still passes.
    test::writeFile(dir.file("log"), "a\r\n" + std::string(64 * 1024, 'y') + "\nhalf writ");
    lines = TailLines(dir.file("log"), 200);
    ASSERT_TRUE(lines.ok());
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0], "a");
    EXPECT_EQ((*lines)[1].size(), 64u * 1024);
    EXPECT_EQ((*lines)[2], "half writ");
}

TEST(LogTailTest, AMissingFileIsAnError) {
    test::TempDir dir;
    EXPECT_FALSE(TailLines(dir.file("none"), 200).ok());
}

}  // namespace
}  // namespace mavlet::diagnostics
