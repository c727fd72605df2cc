#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/testsupport.h"
#include "vlc/vlc.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// Signal 0 delivers nothing and only asks whether the id exists. A child that has exited but was
// not yet reaped still counts as existing, so false for a former player means it was reaped too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The stand-in player copied under a chosen program name into a fresh folder.
class PlayerTest : public ::testing::Test {
protected:
    // The name matters because the start option depends on it. copy_file throws when the target
    // exists, so a test can install each name only once.
    std::string installPlayer(const std::string& name) {
        const std::string path = dir.file(name);
        std::filesystem::copy_file(mavlet::test::SourceDir() + "/tests/vlc/standin_player.sh", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // The arguments the stand-in recorded when started as `pid`.
    std::vector<std::string> recordedArgs(pid_t pid) {
        const std::string file = dir.file("args-" + std::to_string(pid));
        (void)test::waitUntil([&] { return test::exists(file); }, 5s);  // the caller compares what was recorded
        std::vector<std::string> args;
        // If the file never appeared, the stream fails to open and the result is empty, which the
        // caller's comparison then reports.
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

    void TearDown() override {
        // A fresh player of a harmless program takes the slot, which kills
        // the last stand-in; that one exits by itself.
        (void)player.Play("true", "", {});
    }

    // Declared before the player and so destroyed after it: the folder with the program outlives
    // the Player that started it.
    test::TempDir dir;
    vlc::Player player;
};

}  // namespace

TEST(StartOption, DependsOnTheLastPathElementOfThePlayer) {
    const struct {
        const char* player;
        const char* expected;
    } cases[] = {
        {"C:\\Tools\\mpv\\mpv.exe", "--start=83.3"},
        {"/usr/bin/mpv", "--start=83.3"},
        {"/usr/bin/vlc", "--start-time=83.3"},
        {"/snap/bin/vlc", "--start-time=83.3"},
        {"VLC.exe", "--start-time=83.3"},          // case-sensitive: the general form
        {"/opt/mpv/player", "--start-time=83.3"},  // only the program's own name counts
        {"celluloid", "--start-time=83.3"},
    };
    // The position is rounded to one decimal, 83.27 to 83.3.
    for (const auto& c : cases) EXPECT_EQ(vlc::StartOption(c.player, 83.27), c.expected) << c.player;
    // A position that rounds to zero still yields an option, not an empty string.
    EXPECT_EQ(vlc::StartOption("mpv", 0.04), "--start=0.0");
}

// A video opens in the player, a photo in the image viewer when one is set,
// else with the desktop's default program for it.
TEST(OpenerFor, PicksTheProgramByTheKindOfItemAndTheSettings) {
    const std::vector<std::string> args{"--fullscreen"};
    const struct {
        bool photo;
        const char* viewer;
        std::vector<std::string> argv;
        const char* setting;
    } cases[] = {
        {false, "", {"/usr/bin/vlc", "--fullscreen", "/m/a.mkv"}, "player_path"},
        {false, "/usr/bin/eog", {"/usr/bin/vlc", "--fullscreen", "/m/a.mkv"}, "player_path"},
        {true, "/usr/bin/eog", {"/usr/bin/eog", "/m/a.mkv"}, "image_viewer_path"},
        {true, "", {"xdg-open", "/m/a.mkv"}, "image_viewer_path"},
    };
    // The second case has a viewer set but is no photo, so the viewer must be ignored. The extra
    // arguments belong to the player and must not reach the viewer or xdg-open.
    for (const auto& c : cases) {
        const vlc::Opener opener = vlc::OpenerFor(c.photo, "/m/a.mkv", c.viewer, "/usr/bin/vlc", args);
        EXPECT_EQ(opener.argv, c.argv) << c.photo << " " << c.viewer;
        EXPECT_EQ(opener.setting, c.setting) << c.photo << " " << c.viewer;
    }
    EXPECT_EQ(vlc::PlayerAt("/usr/bin/mpv", "/m/a.mkv", args, 83.27).argv,
              (std::vector<std::string>{"/usr/bin/mpv", "--fullscreen", "--start=83.3", "/m/a.mkv"}));
}

// Only a program that is not there is named as missing.
TEST_F(PlayerTest, AStartOfAMissingProgramNamesIt) {
    // Nothing is ever created at this path, so the start fails because the program does not exist.
    const vlc::Opener missing = vlc::OpenerFor(true, "/m/a.jpg", dir.file("viewer"), "vlc", {});
    Status st = player.Open(missing);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(vlc::MissingProgram(missing, st.error()),
              "image viewer not found: " + dir.file("viewer") + " \xE2\x80\x94 install it or set image_viewer_path");
    EXPECT_EQ(player.CurrentPid(), -1);
    // The same opener with another error code: the code decides, so a program that exists but may
    // not be run is not called missing.
    EXPECT_EQ(vlc::MissingProgram(missing, Error("player start error: exec: permission denied", EACCES)), std::nullopt);
}

TEST_F(PlayerTest, PassesTheExtraArgumentsThenTheFileAndReturnsAtOnce) {
    const std::string program = installPlayer("vlc");
    const auto started = std::chrono::steady_clock::now();
    Status st = player.Play(program, "/media/My Film.mkv", {"--fullscreen", "--no-video-title"});
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const pid_t pid = player.CurrentPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(recordedArgs(pid), (std::vector<std::string>{"--fullscreen", "--no-video-title", "/media/My Film.mkv"}));
    // Still running after Play came back, so Play did not wait for the player to end.
    EXPECT_TRUE(alive(pid));
}

TEST_F(PlayerTest, PlayAtPutsTheStartOptionBeforeTheFile) {
    for (const auto& [name, option] : {std::pair{"mpv", "--start=12.5"}, std::pair{"vlc", "--start-time=12.5"}}) {
        const std::string program = installPlayer(name);
        // 12.49 is rounded to 12.5. The second pass also replaces the player left running by the
        // first.
        ASSERT_TRUE(player.PlayAt(program, "/m/a.mp4", {"--x"}, 12.49).ok());
        EXPECT_EQ(recordedArgs(player.CurrentPid()), (std::vector<std::string>{"--x", option, "/m/a.mp4"})) << name;
    }
}

TEST_F(PlayerTest, TheNextFileClosesThePreviousPlayerFirst) {
    const std::string program = installPlayer("mpv");
    ASSERT_TRUE(player.Play(program, "/m/one.mp4", {}).ok());
    const pid_t first = player.CurrentPid();
    // Waits until the first player has really run and recorded its one argument, so the next Play
    // replaces a working process and not one still starting.
    ASSERT_EQ(recordedArgs(first).size(), 1u);

    ASSERT_TRUE(player.Play(program, "/m/two.mp4", {}).ok());
    const pid_t second = player.CurrentPid();
    EXPECT_NE(second, first);
    // Killed and reaped before the second one started: the id is gone.
    EXPECT_FALSE(alive(first));
    EXPECT_EQ(recordedArgs(second), std::vector<std::string>{"/m/two.mp4"});
    EXPECT_TRUE(alive(second));
}

TEST_F(PlayerTest, ManyStartsAtOnceLeaveExactlyOnePlayerRunning) {
    const std::string program = installPlayer("vlc");
    std::vector<std::thread> starters;
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value, since the loop changes it while the threads run; the
        // player and the program path are shared by all six.
        starters.emplace_back([&, i] { EXPECT_TRUE(player.Play(program, "/m/" + std::to_string(i), {}).ok()); });
    }
    // With every Play finished, the id read next can no longer be replaced by a later start.
    for (auto& t : starters) t.join();
    const pid_t last = player.CurrentPid();
    ASSERT_GT(last, 0);
    // Called only for its wait: the scan below finds processes by their files, and without this
    // the last player might not have written its own yet.
    recordedArgs(last);
    std::set<pid_t> running;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests for a prefix; it skips the installed program, which lies in
        // the same folder.
        if (name.rfind("args-", 0) != 0) continue;
        // "args-" is five characters long, so "args-4711" gives 4711.
        const pid_t pid = std::stoi(name.substr(5));
        if (alive(pid)) running.insert(pid);
    }
    // Comparing whole sets covers both failures: an earlier player that survived and a last one
    // that died.
    EXPECT_EQ(running, std::set<pid_t>{last});
}

TEST_F(PlayerTest, AStartFailureLeavesTheSlotEmpty) {
    const std::string program = installPlayer("vlc");
    ASSERT_TRUE(player.Play(program, "/m/a.mp4", {}).ok());
    const pid_t previous = player.CurrentPid();

    Status st = player.Play(dir.file("no-such-player"), "/m/b.mp4", {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("player start error: ", 0), 0u) << st.error().message;
    EXPECT_EQ(player.CurrentPid(), -1);
    // The old player is closed even though the new one could not start, so a failed start does not
    // bring back or keep the previous one.
    EXPECT_FALSE(alive(previous));
}

TEST_F(PlayerTest, APlayerThatEndsByItselfFreesTheSlot) {
    ASSERT_TRUE(player.Play("true", "/m/a.mp4", {}).ok());  // a bare name, found on the search path
    // No further Play happens here, so the slot must be cleared by the program's own exit.
    EXPECT_TRUE(test::waitUntil([&] { return player.CurrentPid() == -1; }, 5s));
    EXPECT_EQ(player.CurrentPid(), -1);
}
