/*
 * Drives the process-wide log through its free functions and checks what lands on disk. A test
 * points the log at a fresh folder with Init, captures stdout around the logging calls, and calls
 * Close before reading the files back. Because the tests share one logger, settings such as debug
 * mode and the size limit are put back at the end of the test that changed them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "applog/applog.h"
#include "support/testsupport.h"

using namespace mavlet;

TEST(AppLog, LineFormatAndLevels) {
    test::TempDir dir;
    applog::Init(dir.path(), false);
    testing::internal::CaptureStdout();
    applog::Debugf("scanner", "hidden %d", 1);
    applog::Infof("scanner", "imported %s", "a.mp4");
    applog::Warnf("startup", "root %s missing", "/x");
    std::string out = testing::internal::GetCapturedStdout();
    applog::Close();

    const std::string file = test::readFile(dir.file("mavlet.log"));
    // The same bytes go to stdout and to the file, so checking the file's format covers both.
    EXPECT_EQ(out, file);
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] scanner: imported a\.mp4\n)"
                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN\] startup: root /x missing\n)");
    EXPECT_TRUE(std::regex_match(file, line)) << file;
    EXPECT_EQ(test::modeOf(dir.file("mavlet.log")), 0600);
}

TEST(AppLog, DebugModeWritesDebugLines) {
    test::TempDir dir;
    applog::Init(dir.path(), true);
    testing::internal::CaptureStdout();
    applog::Debugf("scanner", "detail");
    testing::internal::GetCapturedStdout();
    applog::Close();
    // Turns debug mode off again, with no log file, so later tests do not inherit it.
    applog::Init("", false);
    EXPECT_NE(test::readFile(dir.file("mavlet.log")).find("[DEBUG] scanner: detail"), std::string::npos);
}

TEST(AppLog, RotatesAtTheSizeLimit) {
    test::TempDir dir;
    test::writeFile(dir.file("mavlet.log.old"), "older");
    applog::Init(dir.path(), false);
    applog::SetMaxSizeForTesting(1000);
    testing::internal::CaptureStdout();
    const std::string payload(300, 'x');
    // With the one-digit number each line is 333 bytes including its newline: three make 999, just
    // under the limit of 1000, and the fourth brings the file to 1332.
    for (int i = 0; i < 4; ++i) applog::Infof("t", "%d %s", i, payload.c_str());
    applog::Infof("t", "after");
    testing::internal::GetCapturedStdout();
    applog::Close();
    applog::SetMaxSizeForTesting(10 * 1024 * 1024);

    const std::string old = test::readFile(dir.file("mavlet.log.old"));
    const std::string cur = test::readFile(dir.file("mavlet.log"));
    // The fourth line crossed the limit: it was written whole, then the file moved.
    EXPECT_NE(old.find("3 xxx"), std::string::npos);
    // Rotation replaces an existing .old file rather than appending to it.
    EXPECT_EQ(old.find("older"), std::string::npos);
    EXPECT_GE(old.size(), 1000u);
    EXPECT_EQ(cur.find("xxx"), std::string::npos);
    EXPECT_NE(cur.find("after"), std::string::npos);
}

TEST(AppLog, EmptyDirectoryMeansNoFile) {
    applog::Init("", false);
    EXPECT_EQ(applog::LogFilePath(), "");
}
