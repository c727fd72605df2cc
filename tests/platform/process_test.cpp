#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/programs.h"
#include "support/proc_files.h"
#include "support/testsupport.h"
#include "support/wait.h"

using namespace mavlet::platform;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
    auto r = RunProcess({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_FALSE(r->success());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    auto r = RunProcess({.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "a b|$(id)|; rm -rf /|");
}

TEST(Process, StdinIsEmpty) {
    auto r = RunProcess({.argv = {"cat"}, .timeout = 5s});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "");
}

TEST(Process, MissingProgramIsAStartError) {
    auto r = RunProcess({.argv = {"no-such-program-mavlet"}});
    EXPECT_FALSE(r.ok());
}

TEST(Process, DeadlineKillsTheWholeGroup) {
    // The grandchild holds the pipe open: only a group kill lets the run end.
    auto start = std::chrono::steady_clock::now();
    auto r = RunProcess({.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 300ms});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timedOut);
    EXPECT_FALSE(r->success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, CancelStopsTheRun) {
    std::atomic<bool> cancel{false};
    // The cancel comes while the child runs.
    std::thread t([&] {
        EXPECT_TRUE(mavlet::test::waitUntil([] { return mavlet::test::childRuns("sleep 30"); }))
            << "the child never ran";
        cancel = true;
    });
    auto r = RunProcess({.argv = {"sleep", "30"}, .cancel = &cancel});
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->cancelled);
}

// The walks of /proc in the tests meet processes of other tests that end
// while their files are read: a read after the end fails (ESRCH), and the
// process then reads as gone instead of ending the walk.
TEST(ProcFiles, AProcessThatEndsBetweenTheOpenAndTheReadReadsAsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(mavlet::test::processAlive(child));
    EXPECT_EQ(mavlet::test::processStat(child)->parent, ::getpid());
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(mavlet::test::readUntilEndOrFailure(fd), "");
    ::close(fd);
    EXPECT_FALSE(mavlet::test::processStat(child));
    EXPECT_FALSE(mavlet::test::processAlive(child));
    EXPECT_EQ(mavlet::test::processCommandLine(child), "");
    const auto listed = mavlet::test::processIds();
    EXPECT_NE(std::find(listed.begin(), listed.end(), ::getpid()), listed.end());
}

TEST(Process, ExtraEnvironmentReachesTheChild) {
    auto r = RunProcess({.argv = {"sh", "-c", "printf %s \"$MAVLET_X\""}, .extraEnv = {"MAVLET_X=42"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "42");
}

TEST(Process, PipeModeStreamsOutput) {
    auto child = ChildProcess::Start({.argv = {"sh", "-c", "printf hello"}, .stdoutMode = Output::Pipe});
    ASSERT_TRUE(child.ok());
    char buf[16] = {};
    ssize_t n = ::read((*child)->stdoutFd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello");
    EXPECT_EQ((*child)->Wait().exitCode, 0);
}

// Children that must not outlive us: the signal comes when the starting thread ends.
TEST(Process, DieWithParentChildEndsWithItsStartingThread) {
    std::unique_ptr<ChildProcess> child;
    std::thread starter([&] {
        auto started = ChildProcess::Start({.argv = {"sleep", "30"},
                                            .stdoutMode = Output::Discard,
                                            .stderrMode = Output::Discard,
                                            .dieWithParent = true});
        ASSERT_TRUE(started.ok()) << started.error().message;
        child = std::move(*started);
    });
    starter.join();
    ASSERT_TRUE(child);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = child->Wait();
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, DieWithParentRunsLikeAnyChild) {
    auto r = RunProcess({.argv = {"sh", "-c", "echo out; printf %s \"$MAVLET_X\" >&2; exit 4"},
                         .extraEnv = {"MAVLET_X=7"},
                         .dieWithParent = true});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "7");
    auto missing = RunProcess({.argv = {"no-such-program-mavlet"}, .dieWithParent = true});
    EXPECT_FALSE(missing.ok());
}

// A descriptor this process holds without close-on-exec (a listening socket,
// say) must not reach the child, in either way of starting one.
TEST(Process, ChildrenGetOnlyTheStandardStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    for (bool dieWithParent : {false, true}) {
        const std::string probe = "test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo open || echo closed";
        auto r = RunProcess({.argv = {"sh", "-c", probe}, .dieWithParent = dieWithParent});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->out, "closed\n") << "dieWithParent=" << dieWithParent;
    }
    ::close(leaked);
}

// Named descriptors reach the child as 3, 4, ... in their order, whatever
// their numbers here, and no other does: with stdout captured (the pipe
// takes a low number too) and in either way of starting a child.
TEST(Process, ChildrenGetTheNamedDescriptorsInOrder) {
    mavlet::test::TempDir dir;
    mavlet::test::writeFile(dir.file("a"), "first ");
    mavlet::test::writeFile(dir.file("b"), "second ");
    const int a = ::open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open(dir.file("b").c_str(), O_RDONLY | O_CLOEXEC);
    const int stray = ::fcntl(a, F_DUPFD, 60);  // no close-on-exec, never named
    ASSERT_TRUE(a >= 3 && b >= 3 && stray >= 60);
    for (bool dieWithParent : {false, true}) {
        const std::string script = "cat " + ChildDescriptorPath(0) + " " + ChildDescriptorPath(1) +
                                   "; test -e /proc/$$/fd/5 -o -e /proc/$$/fd/" + std::to_string(stray) +
                                   " && echo leaked || echo closed";
        auto r = RunProcess({.argv = {"sh", "-c", script}, .dieWithParent = dieWithParent, .inheritFds = {b, a}});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->out, "second first closed\n") << "dieWithParent=" << dieWithParent;
    }
    EXPECT_EQ(ChildDescriptorPath(0), "/proc/self/fd/3");
    // A descriptor that is not open fails the start, and nothing runs.
    auto bad = RunProcess({.argv = {"true"}, .inheritFds = {stray + 100}});
    EXPECT_FALSE(bad.ok());
    for (int fd : {a, b, stray}) ::close(fd);
}

// A program resolved once runs by the absolute path found then: later starts
// by its bare name no longer depend on the search path (here emptied of its
// folder), in both ways of starting a child.
TEST(Process, ResolvedProgramRunsByItsAbsolutePath) {
    mavlet::test::TempDir dir;
    const std::string tool = dir.file("mavlet-resolved-tool");
    mavlet::test::writeFile(tool, "#!/bin/sh\nprintf %s \"$0\"\n");
    ::chmod(tool.c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    ResolvePrograms({"mavlet-resolved-tool", "no-such-program-mavlet"});
    ::setenv("PATH", "/nonexistent", 1);
    const std::string resolved = ResolvedProgram("mavlet-resolved-tool");
    const std::string unresolved = ResolvedProgram("no-such-program-mavlet");
    auto spawned = RunProcess({.argv = {"mavlet-resolved-tool"}});
    auto forked = RunProcess({.argv = {"mavlet-resolved-tool"}, .dieWithParent = true});
    ::setenv("PATH", oldPath.c_str(), 1);

    EXPECT_EQ(resolved, tool);
    EXPECT_EQ(resolved.front(), '/');
    EXPECT_EQ(unresolved, "no-such-program-mavlet") << "a program not found stays a bare name";
    for (const auto* run : {&spawned, &forked}) {
        ASSERT_TRUE(run->ok()) << run->error().message;
        EXPECT_TRUE((*run)->success());
        EXPECT_EQ((*run)->out, tool);
    }
}
