// One server per data directory, through the real binary: a second start on
// the same directory, however its configuration names it, stops before it
// writes anything there, and a holder killed hard leaves no stale lock.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "../http/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const json kConfig = {{"ollama_url", "http://127.0.0.1:1"}};

std::string withDataDir(const std::string& dataDir) {
    json c = kConfig;
    c["data_dir"] = dataDir;
    return c.dump();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits until the running server has finished its start-up writes (its
// automatic backup is the last), so that what it holds stays put.
void waitSettled(const test::ServerProcess& server) {
    const std::string log = server.dataDir() + "/mavlet.log";
    ASSERT_TRUE(test::waitUntil([&] { return countOf(test::readFile(log), "auto-backup created") == 1; }, 30s))
        << server.stderrText();
}

}  // namespace

// The same configuration started twice, or another one naming the same
// folder (as it is, through a link, with a detour): the second process ends
// with status 1 and one line naming the directory and the first server's pid,
// before any migration, backup, scan, log line or port.
TEST(DataDirLock, ASecondServerOnTheSameDataDirectoryStopsBeforeWritingAnything) {
    test::ServerProcess first(kConfig.dump());
    ASSERT_TRUE(first.start()) << first.stderrText();
    waitSettled(first);
    const std::string linked = first.dir() + "/linked-data";
    fs::create_directory_symlink(first.dataDir(), linked);

    struct Case {
        const char* name;
        std::function<std::unique_ptr<test::ServerProcess>()> make;
        std::string named;  // the data directory as the second one names it
    };
    const Case cases[] = {
        {"the same configuration",
         [&] {
             auto second = std::make_unique<test::ServerProcess>(kConfig.dump());
             // Its executable is the first one's: the same folder, config.json and data.
             fs::remove(second->dir() + "/mavlet");
             fs::create_symlink(first.dir() + "/mavlet", second->dir() + "/mavlet");
             return second;
         },
         first.dataDir()},
        {"another configuration naming the folder",
         [&] { return std::make_unique<test::ServerProcess>(withDataDir(first.dataDir())); }, first.dataDir()},
        {"through a link", [&] { return std::make_unique<test::ServerProcess>(withDataDir(linked)); }, linked},
        {"with a detour",
         [&] { return std::make_unique<test::ServerProcess>(withDataDir(first.dataDir() + "/../data/.")); },
         first.dataDir() + "/../data/."},
    };
    const std::string backups = first.dataDir() + "/backups", log = first.dataDir() + "/mavlet.log";
    const auto backupsBefore = test::entryNames(backups);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto second = c.make();
        ASSERT_TRUE(second->launch());
        EXPECT_EQ(second->waitExit(20s), 1);
        // Only what reading the configuration warns of comes before it.
        auto lines = linesOf(second->stderrText());
        ASSERT_FALSE(lines.empty());
        const std::string refusal = lines.back();
        lines.pop_back();
        for (const auto& line : lines) EXPECT_NE(line.find(" config: "), std::string::npos) << line;
        EXPECT_NE(refusal.find("data directory " + c.named + " "), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("(pid " + std::to_string(first.pid()) + ")"), std::string::npos) << refusal;
        EXPECT_EQ(test::entryNames(backups), backupsBefore);
        EXPECT_EQ(countOf(test::readFile(log), "config loaded"), 1u) << "the component log was opened once";
        EXPECT_FALSE(http::test::request(second->port(), "GET", "/api/version").has_value());
    }
    auto r = http::test::request(first.port(), "GET", "/api/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(), 0);
}

// The kernel drops the lock with its holder: after a kill -9 the next start
// on the same directory serves at once, and holds the directory in turn.
TEST(DataDirLock, AHolderKilledHardLeavesNoStaleLock) {
    test::ServerProcess first(kConfig.dump());
    ASSERT_TRUE(first.start()) << first.stderrText();
    test::ServerProcess second(withDataDir(first.dataDir()));
    ASSERT_TRUE(second.launch());
    ASSERT_EQ(second.waitExit(), 1) << second.stderrText();

    first.signal(SIGKILL);
    ASSERT_NE(first.waitExit(), -1);
    ASSERT_TRUE(second.start()) << second.stderrText();
    auto r = http::test::request(second.port(), "GET", "/api/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    ASSERT_TRUE(first.launch());
    EXPECT_EQ(first.waitExit(), 1);
    EXPECT_NE(first.stderrText().find("pid " + std::to_string(second.pid())), std::string::npos) << first.stderrText();
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitExit(), 0);
}
