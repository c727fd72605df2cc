// The real executable updating itself from a stand-in release server: the
// download, the swap, the restart in place on the same port, and the
// rollback when the new executable is not the version it should be.
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

#include "http/http_client.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "updater/test_key.h"
#include "support/wait.h"

namespace mavlet::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mavlet::test::ServerProcess;
using mavlet::test::StandInServer;

std::string sha256Of(const std::string& path) {
    auto h = platform::SHA256File(path);
    return h ? *h : "";
}

void setSetting(const std::string& dbPath, const std::string& key, const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

bool waitForLog(const ServerProcess& srv, const std::string& text, std::chrono::seconds timeout = 60s) {
    return mavlet::test::waitUntil([&] { return srv.stderrText().find(text) != std::string::npos; }, timeout);
}

std::optional<http::test::Response> call(const ServerProcess& srv, const std::string& method,
                                         const std::string& target) {
    // The server may be restarting: ask again until it answers.
    std::optional<http::test::Response> reply;
    (void)mavlet::test::waitUntil(  // the caller checks the reply
        [&] {
            http::test::Connection c(srv.port());
            if (c.connected() && c.sendRequest(method, target, {"Authorization: Bearer " + srv.token()})) {
                reply = c.readResponse(60s);
            }
            return reply.has_value();
        },
        30s, 50ms);
    return reply;
}

// The restarted image holds the data directory as the one before it did: a
// second server there is refused, naming the same process.
void expectDataDirHeld(const ServerProcess& srv) {
    ServerProcess second(nlohmann::json{{"data_dir", srv.dataDir()}}.dump());
    ASSERT_TRUE(second.launch());
    EXPECT_EQ(second.waitExit(20s), 1);
    EXPECT_NE(second.stderrText().find("(pid " + std::to_string(srv.pid()) + ")"), std::string::npos)
        << second.stderrText();
}

// A release folder with the new executable and a manifest signed by the test key.
class SelfUpdateTest : public ::testing::Test {
protected:
    void publish(const std::string& version) {
        fs::copy_file(UPDATE_NEW_BINARY, release.file("mavlet-linux"), fs::copy_options::overwrite_existing);
        test::TestRelease r;
        r.version = version;
        r.notes = "test release";
        r.urlLinux = standin.url() + "/mavlet-linux";
        r.urlWindows = "";
        r.shaLinux = sha256Of(release.file("mavlet-linux"));
        r.shaWindows = "";
        mavlet::test::writeFile(release.file("manifest.json"), test::signedManifest(r, test::TestKey(UPDATE_TEST_KEY)));
    }

    // Starts the old build once to create its database, points it at the stand-in, starts it again.
    void startOldServer() {
        ASSERT_TRUE(srv.start()) << srv.stderrText();
        srv.signal(SIGTERM);
        ASSERT_EQ(srv.waitExit(), 0);
        setSetting(srv.dataDir() + "/mavlet.db", "updater_url", standin.url() + "/manifest.json");
        ASSERT_TRUE(srv.start()) << srv.stderrText();
    }

    nlohmann::json apply() {
        auto r = call(srv, "POST", "/api/update/apply");
        EXPECT_TRUE(r.has_value());
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        return nlohmann::json::parse(r->body);
    }

    mavlet::test::TempDir release;
    StandInServer standin{"tests/updater/release_server.py", {"--root", release.path()}};
    ServerProcess srv{"{}", UPDATE_OLD_BINARY};
};

TEST_F(SelfUpdateTest, InstallsAndRestartsInPlace) {
    publish("v2605.5");
    startOldServer();
    const nlohmann::json reply = apply();
    EXPECT_EQ(reply["status"], "restarting") << reply.dump();
    EXPECT_EQ(reply["messages"], nlohmann::json({"Downloading update...", "Binary hash verified", "Creating backup...",
                                                 "Installing update...", "Update installed. Restarting..."}));
    ASSERT_TRUE(waitForLog(srv, "Update to v2605.5 successful")) << srv.stderrText();
    auto version = call(srv, "GET", "/api/version");  // the same port answers again
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->status, 200);
    EXPECT_TRUE(srv.running());  // the same process, a new image
    expectDataDirHeld(srv);

    EXPECT_EQ(sha256Of(srv.dir() + "/mavlet"), sha256Of(UPDATE_NEW_BINARY));
    EXPECT_FALSE(platform::PathExists(srv.dir() + "/.update_pending"));
    EXPECT_FALSE(platform::PathExists(srv.dir() + "/mavlet.new"));
    for (const char* f : {"mavlet.backup", "mavlet.db.backup", "config.json.backup"}) {
        EXPECT_TRUE(platform::IsRegularFile(srv.dir() + "/update_backup/" + f)) << f;
    }
    EXPECT_EQ(sha256Of(srv.dir() + "/update_backup/mavlet.backup"), sha256Of(UPDATE_OLD_BINARY));
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/manifest.json");
    EXPECT_EQ(requests[1]["path"], "/mavlet-linux");
}

TEST_F(SelfUpdateTest, ANewExecutableOfTheWrongVersionIsRolledBack) {
    publish("2605.6");  // the served executable reports 2605.5
    startOldServer();
    EXPECT_EQ(apply()["status"], "restarting");
    ASSERT_TRUE(waitForLog(srv, "WARNING: Expected v2605.6 but running v2605.5 — triggering rollback"))
        << srv.stderrText();
    ASSERT_TRUE(waitForLog(srv, "ROLLBACK: Rollback complete. Previous version restored.")) << srv.stderrText();
    auto version = call(srv, "GET", "/api/version");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(sha256Of(srv.dir() + "/mavlet"), sha256Of(UPDATE_OLD_BINARY));
    expectDataDirHeld(srv);
    // The restored executable put the pre-update database in place as it opened it.
    EXPECT_FALSE(platform::PathExists(srv.dataDir() + "/restore_pending.db"));
    EXPECT_TRUE(platform::PathExists(srv.dataDir() + "/mavlet.db.before-restore"));
    EXPECT_FALSE(platform::PathExists(srv.dir() + "/.update_pending"));
}

TEST_F(SelfUpdateTest, NothingNewerMeansNoUpdate) {
    publish("2605.4");
    startOldServer();
    auto r = call(srv, "POST", "/api/update/apply");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "no update available\n");
    auto check = call(srv, "GET", "/api/update/check");
    ASSERT_TRUE(check.has_value());
    const auto info = nlohmann::json::parse(check->body);
    EXPECT_EQ(info["available"], false);
    EXPECT_EQ(info["signed"], true);
    EXPECT_EQ(info["current_version"], "2605.4");
}

}  // namespace
}  // namespace mavlet::updater
