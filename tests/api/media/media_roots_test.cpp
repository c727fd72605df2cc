/*
 * Exercises the routes that add, remove and list media roots, and the folder picker that browses
 * directories. An added root is expected in the media_paths table, in the media_paths array of the
 * config file and in cfg->MediaPaths in memory, so the tests compare these after a request.
 * MediaRootsTest gives the handler a scanner that only counts, which shows that a request led to a
 * scan without a folder being walked. The reply does not wait for that scan, so the tests poll the
 * counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/fileops_fixture.h"
#include "support/wait.h"

using namespace mavlet;
using api::test::FileopsTest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Counts the scans; the scan slot is taken by the base class as in production.
class CountingScanner : public scanner::Scanner {
public:
    using scanner::Scanner::ScanAll;
    // Takes a guard, so the caller must already hold the scan slot and a scan still waiting for it
    // is not counted. The using-declaration above keeps the base class overloads visible, which
    // this override would otherwise hide.
    Result<int64_t> ScanAll(const scanner::ScanGuard&) override {
        ++calls;
        return int64_t{0};
    }
    // Atomic because the test polls it while a scan may be raising it on another thread.
    std::atomic<int> calls{0};
};

class MediaRootsTest : public FileopsTest {
protected:
    // The base set-up runs first, since handler and cfg are used right after it.
    void SetUp() override {
        FileopsTest::SetUp();
        handler->scan = scans;
        // Starting from no roots lets the tests compare the whole list instead of looking for one
        // entry.
        cfg->MediaPaths.set({});
    }
    // Reads the config file afresh on each call, so it shows what was written and not what is in
    // memory. Unparsable text, a missing key and a null all come back as an empty list.
    std::vector<std::string> savedRoots() {
        auto text = mavlet::test::readFile(cfg->ConfigPath);
        // With the last argument false, bad text gives a discarded value instead of an exception.
        auto j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.contains("media_paths") || j["media_paths"].is_null()) return {};
        return j["media_paths"].get<std::vector<std::string>>();
    }
    // n is the total since the fixture was built, not the number of new scans: after a first scan,
    // the next one is awaited with 2.
    bool waitScans(int n) {
        return mavlet::test::waitUntil([&] { return scans->calls >= n; }, 5s);
    }
    std::shared_ptr<CountingScanner> scans = std::make_shared<CountingScanner>();
};

}  // namespace

TEST_F(MediaRootsTest, AddSavesTheRootInBothPlacesAndScans) {
    // With no roots the reply is an empty array, not null.
    EXPECT_EQ(get("/api/media-paths").body, "[]\n");
    auto r = post("/api/media-paths", "{\"path\":\"" + media.path() + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t id = parse(r)["id"];
    EXPECT_GT(id, 0);
    EXPECT_EQ(cfg->MediaPaths.get(), std::vector<std::string>{media.path()});
    EXPECT_EQ(savedRoots(), std::vector<std::string>{media.path()});
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_paths"), 1);
    EXPECT_TRUE(waitScans(1));

    // Again: the same id, no second row, the file untouched, and a scan all the same.
    const auto before = std::filesystem::last_write_time(cfg->ConfigPath);
    std::this_thread::sleep_for(20ms);  // real time passes, so a rewrite would change the file's time
    auto again = post("/api/media-paths", "{\"path\":\"" + media.path() + "\"}");
    // Comparing the whole body pins the key and the closing newline as well as the repeated id.
    EXPECT_EQ(again.body, "{\"id\":" + std::to_string(id) + "}\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_paths"), 1);
    EXPECT_EQ(std::filesystem::last_write_time(cfg->ConfigPath), before);
    EXPECT_TRUE(waitScans(2));

    // A folder that does not exist is stored as given.
    auto absent = post("/api/media-paths", "{\"path\":\"/no/such/folder\"}");
    EXPECT_EQ(absent.status, 200);
    // A new root goes to the end of the saved list, so the order of adding is kept.
    EXPECT_EQ(savedRoots(), (std::vector<std::string>{media.path(), "/no/such/folder"}));
}

TEST_F(MediaRootsTest, AddRefusesBadBodies) {
    // In turn: no body, text that is not JSON, a path of the wrong type, and an array where an
    // object is expected. They share one message.
    for (const char* body : {"", "nope", "{\"path\":3}", "[]"}) {
        auto r = post("/api/media-paths", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid json\n") << body;
    }
    // This body is valid JSON, so it is the empty path itself that is refused.
    auto empty = post("/api/media-paths", "{\"path\":\"\"}");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_paths"), 0);
    EXPECT_TRUE(cfg->MediaPaths.get().empty());
}

TEST_F(MediaRootsTest, AScanAfterAddWaitsForARunningScan) {
    // The test takes the scan slot itself, so the scan that the request asks for has to wait.
    auto held = scanner::TryBeginScan(scans->slot());
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(post("/api/media-paths", "{\"path\":\"/x\"}").status, 200);
    // A waiting scan gives no sign; a real pause gives one that wrongly ran the time to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(scans->calls, 0);
    // Dropping the guard gives the slot back, and the waiting scan can run.
    held.reset();
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return scans->calls >= 1; }, 5s));
    // The wait accepts one scan or more; this asks for exactly one.
    EXPECT_EQ(scans->calls, 1);
}

TEST_F(MediaRootsTest, AFailedSaveIsReportedAndChangesNoConfiguredRoot) {
    // The folder is never created, so the config file cannot be written there.
    cfg->ConfigPath = dir.file("missing-folder/config.json");
    auto r = post("/api/media-paths", "{\"path\":\"/x\"}");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(cfg->MediaPaths.get().empty());
    EXPECT_EQ(get("/api/media-paths").body, "[]\n");
    // A retry once the file can be written saves the root.
    cfg->ConfigPath = dir.file("config.json");
    // The same path is sent again, so anything left over from the failed attempt would show as a
    // root missing from the file.
    EXPECT_EQ(post("/api/media-paths", "{\"path\":\"/x\"}").status, 200);
    EXPECT_EQ(savedRoots(), std::vector<std::string>{"/x"});
}

TEST_F(MediaRootsTest, RemoveTakesTheRootOutOfBothPlaces) {
    const int64_t a = parse(post("/api/media-paths", "{\"path\":\"/roots/a\"}"))["id"];
    // The second root shows that a removal takes out only the root named by the id.
    parse(post("/api/media-paths", "{\"path\":\"/roots/b\"}"));
    auto r = call("DELETE", "/api/media-paths/" + std::to_string(a));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"removed\"}\n");
    EXPECT_EQ(cfg->MediaPaths.get(), std::vector<std::string>{"/roots/b"});
    EXPECT_EQ(savedRoots(), std::vector<std::string>{"/roots/b"});
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_paths WHERE path = '/roots/a'"), 0);

    // A well-formed id that no root has gives 404, while text that is not a number gives 400.
    auto missing = call("DELETE", "/api/media-paths/999");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");
    EXPECT_EQ(savedRoots(), std::vector<std::string>{"/roots/b"});
    auto bad = call("DELETE", "/api/media-paths/abc");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid id\n");
}

TEST_F(MediaRootsTest, ListCountsEachLiveItemUnderTheRootHoldingIt) {
    mavlet::test::TempDir other;
    std::filesystem::create_directories(other.file("sub"));
    mavlet::test::writeFile(other.file("sub/b.mkv"), "b");
    mavlet::test::writeFile(media.file("a.mkv"), "a");
    cfg->MediaPaths.set({media.path(), other.path()});
    // Inserted in the opposite order to the configured roots, so the second root gets id 1, which
    // the expected JSON below relies on.
    exec("INSERT INTO media_paths (path) VALUES ('" + other.path() + "'), ('" + media.path() + "')");
    exec("UPDATE media_paths SET online = 0, last_scan_at = '2024-05-01T10:00:00Z' WHERE path = '" + other.path() +
         "'");
    const auto add = [&](const std::string& path, int64_t size, bool trashed = false) {
        const int64_t id = addMedia({.path = path});
        exec("UPDATE media SET file_size = " + std::to_string(size) +
             (trashed ? ", deleted_at = '2024-01-01T00:00:00Z'" : "") + " WHERE id = " + std::to_string(id));
    };
    add("a.mkv", 100);                        // relative, lies under the first root
    add("sub/b.mkv", 20);                     // relative, found under the second
    add(other.file("sub/c.mkv"), 3);          // absolute under the second
    add(media.file("gone.mkv"), 4000, true);  // trashed: not counted
    add("/elsewhere/d.mkv", 50000);           // under no root

    auto r = get("/api/media-paths");
    ASSERT_EQ(r.status, 200);
    const auto rows = parse(r);
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, json> byPath;
    for (const auto& row : rows) byPath[row["path"]] = row;
    // The sizes are far apart so that a wrong total points to its cause: 4100 here would mean that
    // the trashed item was counted. The other root holds 20 + 3 = 23.
    EXPECT_EQ(byPath[media.path()]["media_count"], 1);
    EXPECT_EQ(byPath[media.path()]["total_size"], 100);
    EXPECT_EQ(byPath[other.path()]["media_count"], 2);
    EXPECT_EQ(byPath[other.path()]["total_size"], 23);
    // Ordered by path; the fields in their record order.
    EXPECT_LT(rows[0]["path"].get<std::string>(), rows[1]["path"].get<std::string>());
    const std::string otherJSON = "{\"id\":1,\"path\":\"" + other.path() +
                                  "\",\"active\":true,\"online\":false,\"recursive\":true,\"watch_mode\":true,"
                                  "\"last_scan_at\":\"2024-05-01T10:00:00Z\",\"media_count\":2,\"total_size\":23}";
    EXPECT_NE(r.body.find(otherJSON), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"last_scan_at\":null"), std::string::npos) << r.body;
}

// ---- folder picker ----

TEST_F(FileopsTest, FolderPickerListsVisibleSubfoldersWithoutRegardToCase) {
    mavlet::test::TempDir tree;
    // Plain byte order would put Zed before b; the expected list ignores case and leaves out
    // .hidden.
    for (const char* d : {"b", "A", "c", ".hidden", "Zed"}) std::filesystem::create_directories(tree.file(d));
    mavlet::test::writeFile(tree.file("file.txt"), "x");
    std::filesystem::create_directory_symlink(tree.file("c"), tree.file("link-to-c"));

    // The dots, the step into b and back, and the doubled slash must all collapse to the tree's
    // own path.
    auto r = get("/api/browse-dirs?path=" + tree.path() + "/./b/..//");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = parse(r);
    EXPECT_EQ(j["current"], tree.path());
    EXPECT_EQ(j["parent"], std::filesystem::path(tree.path()).parent_path().string());
    std::vector<std::string> names, paths;
    for (const auto& d : j["dirs"]) {
        names.push_back(d["name"]);
        paths.push_back(d["path"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "link-to-c", "Zed"}));
    EXPECT_EQ(paths.front(), tree.file("A"));
    EXPECT_FALSE(j.contains("error"));
    // Keys in ascending order; entries in their field order.
    EXPECT_EQ(r.body.rfind("{\"current\":", 0), 0u);
    EXPECT_NE(r.body.find("{\"name\":\"/\",\"path\":\"/\",\"kind\":\"drive\"}"), std::string::npos) << r.body;
}

TEST_F(FileopsTest, FolderPickerStartsAtTheFirstRoot) {
    auto j = parse(get("/api/browse-dirs"));
    EXPECT_EQ(j["current"], "/");
    EXPECT_EQ(j["parent"], "");
    ASSERT_FALSE(j["roots"].empty());
    EXPECT_EQ(j["roots"][0]["path"], "/");
    bool usr = false;
    // The other entries of / differ between machines, so only /usr is looked for.
    for (const auto& d : j["dirs"]) usr = usr || d["path"] == "/usr";
    EXPECT_TRUE(usr);
}

TEST_F(FileopsTest, FolderPickerRefusesTheSystemFolders) {
    mavlet::test::TempDir tree;
    std::filesystem::create_directory_symlink("/etc", tree.file("config-link"));
    // /VAR/log shows that case is ignored, /etcetera that a name merely beginning with a refused
    // one is refused too, and the last two that dots and links are resolved before the check.
    const std::vector<std::string> denied{"/etc",  "/etc/ssl",   "/VAR/log",    "/var",
                                          "/root", "/proc/self", "/sys",        "/dev",
                                          "/boot", "/etcetera",  "/usr/../etc", tree.file("config-link")};
    for (const auto& path : denied) {
        auto r = get("/api/browse-dirs?path=" + path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "access denied\n") << path;
    }
    EXPECT_EQ(get("/api/browse-dirs?path=/usr").status, 200);
}

TEST_F(FileopsTest, FolderPickerReportsAFolderItCannotRead) {
    // A folder that cannot be read still gives 200, with the reason in the error field. The roots
    // stay filled in, so a client can move on from there.
    auto r = get("/api/browse-dirs?path=/no/such/folder");
    ASSERT_EQ(r.status, 200);
    auto j = parse(r);
    EXPECT_EQ(j["current"], "/no/such/folder");
    EXPECT_EQ(j["parent"], "");
    EXPECT_EQ(j["dirs"], json::array());
    EXPECT_FALSE(j["error"].get<std::string>().empty());
    EXPECT_FALSE(j["roots"].empty());
}
