#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <unistd.h>

using namespace mavlet::platform;
using namespace std::chrono_literals;

// A SIGTERM sent to the process reaches the watcher's callback, and
// destroying the watcher ends and joins its thread (the test would hang
// otherwise), taking its own wake-up signal with it.
TEST(SignalWatcher, DeliversTheSignalAndEndsWhenDestroyed) {
    BlockShutdownSignals();
    std::promise<int> got;
    auto received = got.get_future();
    {
        SignalWatcher watcher([&](int sig) { got.set_value(sig); });
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(received.get(), SIGTERM);
    }
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGTERM), 0) << "the watcher's own wake-up was not taken";
}
