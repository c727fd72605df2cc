/*
 * Runs the installation of an update on real files in a temporary folder, from the refusals before
 * the download to the restart, and then the check made at the next start. A FakeRelease serves the
 * new binary, and a replaced exec call records the restart and reports failure, so the test
 * process lives on and the undoing of an installation can be observed. The restart runs on its own
 * thread, so tests that install successfully wait for it before they look at the final state.
 */
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "support/testsupport.h"
#include "updater/fake_release.h"
#include "updater/test_key.h"
#include "updater/updater.h"
#include "support/wait.h"

namespace mavlet::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRelease;

constexpr const char* kBinaryURL = "http://127.0.0.1:1/mavlet-linux";

// A file that cannot be read gives an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
    auto r = platform::ReadFile(path);
    return r ? *r : std::string();
}

// The struct starts zeroed, so a missing file yields mode 0 and fails a comparison with a real
// mode.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// An install folder with a copy of this test program as the "running
// executable", a data directory with a database file and a config.json.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        exe = dir.path() + "/mavlet";
        fs::copy_file("/proc/self/exe", exe);
        originalExe = readAll(exe);
        dataDir = dir.path() + "/data";
        fs::create_directories(dataDir);
        mavlet::test::writeFile(dataDir + "/mavlet.db", "database bytes");
        mavlet::test::writeFile(dir.path() + "/config.json", "{\"port\": 1}");
        // Bytes added after the end of an ELF leave its header as it was, so this still counts as
        // an executable but differs from the original in content and hash.
        newBinary = originalExe + "new build";  // an ELF of this machine, larger than 1 MiB
    }

    std::shared_ptr<Updater> makeUpdater() {
        UpdaterOptions opts;
        opts.updateURL = "https://release.test/manifest.json";
        opts.installation.exePath = exe;
        opts.installation.version = "2605.4";
        // A real exec returns only on failure, and this one returns ENOEXEC to stay in that case.
        // The count is raised last, so a waiting thread that sees it above zero can read the path
        // and arguments.
        opts.installation.restart.exec = [this](const std::string& path, const std::vector<std::string>& argv) {
            execPath = path;
            execArgs = argv;
            execCalls++;
            return ENOEXEC;
        };
        opts.installation.restart.args = {"--debug"};
        opts.send = release.sender();
        opts.snapshotDatabase = [this](const std::string& target) -> Status {
            mavlet::test::writeFile(target, readAll(dataDir + "/mavlet.db"));
            return OkStatus();
        };
        opts.restartDelay = 0ms;
        auto updater = Updater::NewWithURL(runs, opts);
        // Held weakly, so this does not keep the updater alive and waitForUndoneRestart can see
        // when its last owner lets go.
        lastUpdater = updater;
        return updater;
    }

    // Builds what a check of a signed release would return, with the hash of exactly the bytes
    // served. Tests then alter single members to provoke a refusal.
    UpdateInfo offer(const std::string& body) {
        release.serve(kBinaryURL, 200, body);
        UpdateInfo info;
        info.Available = true;
        info.Latest = "2605.9";
        info.DownloadURL = kBinaryURL;
        info.SHA256 = platform::SHA256Hex(body);
        info.Signed = true;
        return info;
    }

    // Uses a new updater each time and keeps no reference to it after the call, which
    // waitForUndoneRestart depends on.
    Status apply(const UpdateInfo& info) {
        messages.clear();
        return makeUpdater()->ApplyUpdate(info, dataDir, [&](const std::string& m) { messages.push_back(m); });
    }

    // The restart runs on its own thread; with the failing exec seam it ends
    // by putting the previous executable back and removing the marker. The
    // thread holds the updater to its end, so the updater's end is the thread's.
    void waitForUndoneRestart() {
        EXPECT_TRUE(mavlet::test::waitUntil([&] {
            return execCalls.load() > 0 && !platform::PathExists(dir.path() + "/.update_pending") &&
                   !platform::PathExists(exe + ".old") && lastUpdater.expired();
        })) << "the restart thread did not end";
    }

    // The original bytes are in place and no new file, marker or set-aside executable remains
    // beside them.
    void expectUntouched() {
        EXPECT_EQ(readAll(exe), originalExe);
        EXPECT_FALSE(platform::PathExists(dir.path() + "/mavlet.new"));
        EXPECT_FALSE(platform::PathExists(dir.path() + "/.update_pending"));
        EXPECT_FALSE(platform::PathExists(exe + ".old"));
    }

    mavlet::test::TempDir dir;
    std::string exe, originalExe, dataDir, newBinary;
    FakeRelease release;
    std::vector<std::string> messages;
    // Atomic because the restart thread raises it while the test polls it.
    std::atomic<int> execCalls{0};
    std::weak_ptr<Updater> lastUpdater;  // the one makeUpdater made last
    std::string execPath;
    std::vector<std::string> execArgs;
    // Last: the restart runs are asked to stop and joined first.
    taskprogress::BackgroundRuns runs;
};

// The request count stays at 0, so these refusals come before the download, whatever the server
// would have sent.
TEST_F(InstallTest, RefusalsBeforeAnyDownload) {
    UpdateInfo info = offer(newBinary);
    struct Case {
        const char* name;
        UpdateInfo info;
        const char* error;
    };
    UpdateInfo noURL = info, unsigned_ = info, noHash = info;
    noURL.DownloadURL.clear();
    unsigned_.Signed = false;
    noHash.SHA256.clear();
    const Case cases[] = {
        {"no url", noURL, "no download URL for this platform"},
        {"unsigned", unsigned_, "update is not cryptographically signed — refusing to install"},
        {"no hash", noHash, "signed update has no binary hash — refusing to install"},
    };
    for (const auto& c : cases) {
        Status st = apply(c.info);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_EQ(release.calls(), 0);
    }
    expectUntouched();
}

TEST_F(InstallTest, DownloadFailuresLeaveTheExecutableAsItWas) {
    // One byte below 1 MiB and exactly 1 MiB, to pin the limit: the first is refused for its size,
    // the second gets as far as the executable check.
    const std::string tooSmall(1048575, 'x');
    const std::string oneMiB(1048576, 'x');
    struct Case {
        const char* name;
        std::string served;
        std::string hash;  // empty: the served bytes' own
        std::string error;
    };
    const Case cases[] = {
        {"too small", tooSmall, "", "downloaded file too small or missing (1048575 bytes)"},
        {"hash mismatch", newBinary, std::string(64, '0'),
         "binary hash mismatch — expected " + std::string(64, '0') + ", got " + platform::SHA256Hex(newBinary) +
             " (aborting to protect integrity)"},
        // Exactly 1 MiB passes the size check and is refused as no executable.
        {"not an ELF", oneMiB, "", "not an executable for this machine"},
    };
    for (const auto& c : cases) {
        UpdateInfo info = offer(c.served);
        if (!c.hash.empty()) info.SHA256 = c.hash;
        Status st = apply(info);
        ASSERT_FALSE(st.ok()) << c.name;
        // Only the beginning is compared, so an error may carry further detail after it.
        EXPECT_TRUE(startsWith(st.error().message, c.error)) << c.name << ": " << st.error().message;
        expectUntouched();
    }
    UpdateInfo gone = offer(newBinary);
    release.forget(kBinaryURL);  // now answered 404
    Status st = apply(gone);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "download failed: HTTP 404");
    expectUntouched();
}

// Follows a whole installation: the messages in order, the backups readable by their owner alone,
// then the restart that fails and is undone. The backups are checked before the wait, while the
// executable is compared after it, as the restart thread may be moving it until then.
TEST_F(InstallTest, InstallsWithBackupsAndUndoesAFailedRestart) {
    UpdateInfo info = offer(newBinary);
    // The hash comparison has to ignore case, since SHA256Hex output was served as the expected
    // value and is changed here.
    for (auto& c : info.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // upper-case hex
    Status st = apply(info);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(messages, (std::vector<std::string>{"Downloading update...", "Binary hash verified", "Creating backup...",
                                                  "Installing update...", "Update installed. Restarting..."}));
    EXPECT_EQ(release.purposes(), std::vector<std::string>{"update-download"});
    const std::string backups = dir.path() + "/update_backup";
    EXPECT_EQ(modeOf(backups), 0700u);
    EXPECT_EQ(readAll(backups + "/mavlet.backup"), originalExe);
    EXPECT_EQ(readAll(backups + "/mavlet.db.backup"), "database bytes");
    EXPECT_EQ(readAll(backups + "/config.json.backup"), "{\"port\": 1}");
    for (const char* f : {"/mavlet.backup", "/mavlet.db.backup", "/config.json.backup"}) {
        EXPECT_EQ(modeOf(backups + f), 0600u) << f;
    }

    // The exec seam fails: the previous executable goes back and the marker away.
    waitForUndoneRestart();
    EXPECT_EQ(execCalls.load(), 1);
    EXPECT_EQ(execPath, exe);
    // The first argument is the executable's own path, as usual for argv, followed by the
    // configured restart arguments.
    EXPECT_EQ(execArgs, (std::vector<std::string>{exe, "--debug"}));
    EXPECT_EQ(readAll(exe), originalExe);
    EXPECT_FALSE(platform::PathExists(exe + ".old"));
    EXPECT_FALSE(platform::PathExists(dir.path() + "/.update_pending"));
}

// The second call is made from the first one's progress callback, so it surely falls within the
// running installation. It has to be refused at once; if it waited for the first to end, both
// would hang.
TEST_F(InstallTest, OneInstallationAtATime) {
    UpdateInfo info = offer(newBinary);
    auto u = makeUpdater();
    std::atomic<bool> inSecond{false};
    Status second = OkStatus();
    Status first = u->ApplyUpdate(info, dataDir, [&](const std::string& m) {
        if (m == "Creating backup..." && !inSecond.exchange(true)) {
            second = u->ApplyUpdate(info, dataDir, [](const std::string&) {});
        }
    });
    EXPECT_TRUE(first.ok());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "an update is already being installed");
    // waitForUndoneRestart waits until the updater is gone, which cannot happen while this test
    // still holds it.
    u.reset();
    waitForUndoneRestart();
}

// Calls the start-up check directly, without an Updater, for an executable that claims the given
// version.
class PostUpdateTest : public InstallTest {
protected:
    void runCheck(const std::string& running) {
        Installation inst;
        inst.exePath = exe;
        inst.version = running;
        inst.restart.exec = [this](const std::string& path, const std::vector<std::string>&) {
            execPath = path;
            execCalls++;
            return ENOEXEC;
        };
        CheckPostUpdate(dataDir, inst);
    }
};

// The marker names a version, compared here with the running 2605.4. An equal or older one, even
// with blanks around it, means no rollback; 2605.5 is newer than what runs, so the backups are put
// back. The marker is gone afterwards in each case, so it is not judged again at the next start.
TEST_F(PostUpdateTest, TheMarkerDecidesBetweenSuccessAndRollback) {
    const std::string marker = dir.path() + "/.update_pending";
    const std::string backups = dir.path() + "/update_backup";
    fs::create_directories(backups);
    mavlet::test::writeFile(backups + "/mavlet.backup", "previous executable");
    mavlet::test::writeFile(backups + "/mavlet.db.backup", "pre-update database");
    struct Case {
        const char* marker;  // nullptr: none
        bool rollsBack;
    };
    const Case cases[] = {{nullptr, false}, {"2605.4", false}, {" 2605.3\n", false}, {"2605.5", true}};
    for (const auto& c : cases) {
        // Undoes what an earlier case may have left, so the order of the cases does not matter.
        fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);
        fs::remove(dataDir + "/restore_pending.db");
        execCalls = 0;
        if (c.marker) mavlet::test::writeFile(marker, c.marker);
        runCheck("2605.4");
        EXPECT_FALSE(platform::PathExists(marker)) << (c.marker ? c.marker : "none");
        if (c.rollsBack) {
            EXPECT_EQ(readAll(exe), "previous executable");
            // The restored file has to be executable for the restart, whatever mode the backup
            // had; backups made by an installation are 0600.
            EXPECT_EQ(modeOf(exe), 0755u);
            // The database in use is not overwritten: its earlier copy is laid beside it under
            // this name.
            EXPECT_EQ(readAll(dataDir + "/restore_pending.db"), "pre-update database");
            EXPECT_EQ(modeOf(dataDir + "/restore_pending.db"), 0600u);
            EXPECT_EQ(execCalls.load(), 1);  // restarts into the restored executable
            EXPECT_EQ(execPath, exe);
        } else {
            EXPECT_EQ(readAll(exe), originalExe) << (c.marker ? c.marker : "none");
            EXPECT_FALSE(platform::PathExists(dataDir + "/restore_pending.db"));
            EXPECT_EQ(execCalls.load(), 0);
        }
    }
}

}  // namespace
}  // namespace mavlet::updater
