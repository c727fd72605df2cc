/*
 * Lowers this process's soft limit on open files, then checks that RaiseOpenFileLimit brings it
 * back up to the hard limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/limits.h"

namespace mavlet::platform {
namespace {

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    // Only the soft value changes: an unprivileged process could not raise a lowered hard limit
    // again.
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto raised = RaiseOpenFileLimit();
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, static_cast<uint64_t>(before.rlim_max));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace mavlet::platform
