// The advisory lock of a file: one holder at a time, even within one process
// (each take opens the file anew), released with its object.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "platform/file_lock.h"
#include "support/testsupport.h"

using namespace mavlet;

TEST(FileLock, OneHolderAtATimeNamedByItsPid) {
    test::TempDir dir;
    const std::string path = dir.file("mavlet.lock");
    {
        auto held = platform::FileLock::Take(path);
        ASSERT_TRUE(held.ok()) << held.error().message;
        EXPECT_EQ(test::modeOf(path), 0600);
        EXPECT_EQ(platform::FileLock::HolderOf(path), ::getpid());

        auto second = platform::FileLock::Take(path);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
        EXPECT_EQ(platform::FileLock::HolderOf(path), ::getpid()) << "a refused take writes nothing";
    }
    // Released with its object; a stale id in the file is no lock.
    test::writeFile(path, "999999\n");
    auto again = platform::FileLock::Take(path);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(test::readFile(path), std::to_string(::getpid()) + "\n");
}

TEST(FileLock, ALinkInPlaceOfTheFileIsRefused) {
    test::TempDir dir;
    test::writeFile(dir.file("elsewhere"), "keep");
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("mavlet.lock"));
    auto held = platform::FileLock::Take(dir.file("mavlet.lock"));
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().code, ELOOP);
    EXPECT_EQ(test::readFile(dir.file("elsewhere")), "keep");
}
