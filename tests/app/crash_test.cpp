// Hard kills (SIGKILL) of the real binary in the middle of its long writes:
// a password change, the batch renames, an emptying of the trash, a bulk
// edit, a backup, a restore and a chapter write. The kill
// comes either from a crash point the environment names (the exact moment
// between two steps) or from outside at a moment picked by watching the
// files. After the restart the library must be whole: every vector opens,
// each file has exactly one row with its metadata, no temporary is left.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include "../http/http_client.h"
#include "ai/embedding.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "db/writer.h"
#include "library/bulk.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/proc_files.h"
#include "support/server_database.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace mavlet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kKilled = 128 + SIGKILL;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every = 20ms) {
    return test::waitUntil(done, timeout, every);
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A running server beside which the test reads and writes the database.
class CrashTest : public ::testing::Test {
protected:
    explicit CrashTest(const json& config = json::object()) : server(withDefaults(config).dump()) {}

    static json withDefaults(json config) {
        config["ollama_url"] = "http://127.0.0.1:1";
        return config;
    }

    void TearDown() override { closeDB(); }

    void start() { ASSERT_TRUE(server.start()) << server.stderrText(); }
    void stop() {
        closeDB();
        if (!server.running()) return;
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
    }
    // Starts with the crash point set, runs `act` (which the kill cuts short),
    // expects the kill and starts again without it.
    void crashAt(const std::string& point, const std::function<void()>& act) {
        stop();
        server.setEnv("MAVLET_CRASH_POINT", point);
        start();
        act();
        EXPECT_EQ(server.waitExit(20s), kKilled) << "the crash point " << point << " was not reached\n"
                                                 << server.stderrText();
        server.setEnv("MAVLET_CRASH_POINT", "");
        closeDB();
    }
    // Waits until the start-up scan (after the start-up repairs) has finished.
    void waitForScan() {
        ASSERT_TRUE(waitFor([&] { return server.stderrText().find("Scan complete:") != std::string::npos; }, 30s))
            << server.stderrText();
    }

    std::optional<http::test::Response> post(const std::string& target, const std::string& body = "{}") {
        return http::test::request(server.port(), "POST", target,
                                   {"Authorization: Bearer " + server.token(), "Content-Type: application/json"}, body);
    }

    db::Database& db() {
        if (!database) database = test::openServerDatabase(server);
        return *database;
    }
    void closeDB() {
        if (database) database->Close();
        database.reset();
    }
    int64_t count(const std::string& sql) {
        auto n = db().QueryInt(sql);
        return n.ok() ? n->value_or(-1) : -1;
    }

    test::ServerProcess server;
    db::DB database;
};

// ---------------------------------------------------------------- key change

class KeyChangeCrash : public CrashTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string keyFolder() const { return server.homeDir() + "/.config/mavlet"; }
    std::string keyFile() const { return keyFolder() + "/" + crypto::CredentialName(server.dataDir()); }
    crypto::Key storedKey() {
        const std::string hex = test::readFile(keyFile());
        crypto::Key key;
        EXPECT_EQ(hex.size(), 64u) << hex;
        for (size_t i = 0; i < crypto::kKeyBytes && hex.size() == 64; ++i) {
            key.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        return key;
    }
    // Sealed CLIP and MiniLM vectors of `n` media items under the key in use.
    std::map<std::pair<std::string, int64_t>, std::string> storeVectors(int n) {
        const crypto::Key key = storedKey();
        std::map<std::pair<std::string, int64_t>, std::string> plain;
        Status st = db().Writer().WriteTx([&](db::Connection& c) -> Status {
            for (int i = 0; i < n; ++i) {
                auto media =
                    c.Exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, ?, 'photo', ?)",
                           strprintf("KEYC%04d", i), strprintf("v%d", i), strprintf("v%d.jpg", i));
                if (!media) return media.error();
                const int64_t id = media->lastInsertId;
                for (const auto& [table, dim] : {std::pair<std::string, int>{"clip_embeddings", ai::kCLIPDim},
                                                 std::pair<std::string, int>{"minilm_embeddings", ai::kMiniLMDim}}) {
                    std::vector<float> v(static_cast<size_t>(dim), static_cast<float>(i) / 7.0f);
                    const std::string blob = ai::EmbeddingToBlob(v);
                    plain[{table, id}] = blob;
                    auto r = c.Exec("INSERT INTO " + table + " (media_id, embedding) VALUES (?, ?)", id,
                                    db::Blob{*crypto::EncryptWithKey(key, blob)});
                    if (!r) return r.error();
                }
            }
            return OkStatus();
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        return plain;
    }
    // The vectors that open with the key file's key and give the stored floats.
    size_t openingVectors(const std::map<std::pair<std::string, int64_t>, std::string>& plain) {
        const crypto::Key key = storedKey();
        size_t opened = 0;
        for (const auto& [where, floats] : plain) {
            std::optional<std::string> sealed;
            (void)db().Query(
                "SELECT embedding FROM " + where.first + " WHERE media_id = ?",
                [&](const db::Row& r) { sealed = r.blob(0); }, where.second);
            if (!sealed) continue;
            auto open = crypto::DecryptWithKey(key, *sealed);
            if (open && *open == floats) ++opened;
        }
        return opened;
    }
};

// Each moment of the change: before the commit (pending key written, half
// the tables re-sealed inside the open transaction), right after it and
// after the key file was replaced.
TEST_P(KeyChangeCrash, EveryVectorOpensAfterAKillAtThisMoment) {
    start();
    const auto plain = storeVectors(150);
    ASSERT_EQ(plain.size(), 300u);
    const crypto::Key before = storedKey();

    crashAt(GetParam(), [&] { (void)post("/api/encryption/change-password", R"({"new_password":"kill me"})"); });
    ASSERT_TRUE(test::exists(keyFile()));

    start();
    EXPECT_EQ(openingVectors(plain), plain.size()) << "the key file must open what the database holds";
    EXPECT_EQ(filesIn(keyFolder()), std::vector<std::string>{fs::path(keyFile()).filename().string()})
        << "the pending key is settled at the start";
    const bool committed =
        std::string(GetParam()) != "key-change:pending-stored" && std::string(GetParam()) != "key-change:resealed";
    EXPECT_EQ(storedKey() == before, !committed);

    // The server itself opens them: a further change re-seals every one.
    auto changed = post("/api/encryption/change-password", R"({"new_password":"again"})");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM clip_embeddings") + count("SELECT COUNT(*) FROM minilm_embeddings"), 300);
    EXPECT_EQ(openingVectors(plain), plain.size());
    stop();
}

INSTANTIATE_TEST_SUITE_P(Moments, KeyChangeCrash,
                         ::testing::Values("key-change:pending-stored", "key-change:resealed", "key-change:committed",
                                           "key-change:key-replaced"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// ------------------------------------------------------------- batch renames

constexpr int kItems = 200;

struct BatchCase {
    const char* name;
    const char* route;
    std::function<std::string(const std::vector<int64_t>&)> body;
    bool chiffredFirst;      // the files carry their chiffre names before the batch
    const char* crashPoint;  // empty: a kill from outside
};

std::string idsBody(const char* key, const std::vector<int64_t>& ids, json extra = json::object()) {
    extra[key] = ids;
    return extra.dump();
}

const BatchCase kBatchCases[] = {
    {"RenameKilledAfterAFileMoved", "/api/media/batch-rename",
     [](const auto& ids) {
         return idsBody("ids", ids, {{"pattern", "{name}-renamed-{n}"}});
     },
     true, "media-move:renamed@40"},
    {"RenameKilledAfterItsSidecarsMoved", "/api/media/batch-rename",
     [](const auto& ids) {
         return idsBody("ids", ids, {{"pattern", "{name}-renamed-{n}"}});
     },
     true, "media-move:sidecars-moved@41"},
    {"DechiffreKilledAfterAFileMoved", "/api/media/batch-dechiffre", [](const auto&) { return R"({"all":true})"; },
     true, "media-move:renamed@40"},
    {"DechiffreKilledFromOutside", "/api/media/batch-dechiffre", [](const auto&) { return R"({"all":true})"; }, true,
     ""},
    {"ChiffreAllKilledAfterAFileMoved", "/api/chiffre-all", [](const auto&) { return "{}"; }, false,
     "media-move:sidecars-moved@40"},
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

// The media root, made before the server that is configured with it.
struct MediaRoot {
    test::TempDir media;
};

class BatchCrash : protected MediaRoot, public CrashTest, public ::testing::WithParamInterface<BatchCase> {
protected:
    BatchCrash() : CrashTest({{"media_paths", {media.path()}}}) {}

    // Rows with a tag each and their files (every tenth with a subtitle),
    // written long ago, so that a scan would import any file no row knows.
    std::vector<int64_t> makeLibrary(bool chiffred) {
        std::vector<int64_t> ids;
        Status st = db().Writer().WriteTx([&](db::Connection& c) -> Status {
            auto tag = c.Exec("INSERT INTO tags (name) VALUES ('kept through the crash')");
            if (!tag) return tag.error();
            for (int i = 0; i < kItems; ++i) {
                const std::string chiffre = strprintf("CRSH%04d", i), original = strprintf("photo_%03d", i);
                const std::string file = (chiffred ? chiffre : original) + ".jpg";
                auto row = c.Exec(
                    "INSERT INTO media (chiffre, original_name, media_type, path, thumb_path) "
                    "VALUES (?, ?, 'photo', ?, 'none.jpg')",
                    chiffre, original, file);
                if (!row) return row.error();
                ids.push_back(row->lastInsertId);
                (void)c.Exec("INSERT INTO media_tags (media_id, tag_id) VALUES (?, ?)", row->lastInsertId,
                             tag->lastInsertId);
                writeOld(media.file(file), "jpeg bytes " + chiffre);
                if (i % 10 == 0) writeOld(media.file(chiffred ? chiffre : original) + ".srt", "1\n");
            }
            return OkStatus();
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        return ids;
    }
    static void writeOld(const std::string& path, const std::string& data) {
        test::writeFile(path, data);
        const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
        const struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // Files other than the original names, i.e. the ones the batch moved.
    int movedFiles(bool chiffred) {
        int moved = 0;
        for (const auto& name : filesIn(media.path())) {
            if (!endsWith(name, ".jpg")) continue;
            moved += (startsWith(name, "CRSH") != chiffred) ? 1 : 0;
        }
        return moved;
    }
};

TEST_P(BatchCrash, EachFileKeepsExactlyOneRowWithItsTags) {
    const BatchCase& c = GetParam();
    start();
    const auto ids = makeLibrary(c.chiffredFirst);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kItems));
    const std::string body = c.body(ids);

    if (*c.crashPoint) {
        crashAt(c.crashPoint, [&] { (void)post(c.route, body); });
    } else {
        std::thread batch([&] { (void)post(c.route, body); });
        // Watched closely: the whole batch takes well under a second.
        const bool begun = waitFor([&] { return movedFiles(c.chiffredFirst) >= kItems / 4; }, 20s, 1ms);
        server.signal(SIGKILL);
        EXPECT_EQ(server.waitExit(), kKilled);
        batch.join();
        ASSERT_TRUE(begun) << server.stderrText();
        closeDB();
    }
    const int moved = movedFiles(c.chiffredFirst);
    ASSERT_GT(moved, 0);
    ASSERT_LT(moved, kItems) << "the kill came before the end";

    start();
    waitForScan();
    std::map<std::string, int> rowsOfFile;
    (void)db().Query("SELECT path FROM media", [&](const db::Row& r) { ++rowsOfFile[r.text(0)]; });
    std::set<std::string> mediaFiles, subtitles;
    for (const auto& name : filesIn(media.path())) (endsWith(name, ".srt") ? subtitles : mediaFiles).insert(name);

    EXPECT_EQ(mediaFiles.size(), static_cast<size_t>(kItems));
    EXPECT_EQ(rowsOfFile.size(), static_cast<size_t>(kItems));
    for (const auto& file : mediaFiles) EXPECT_EQ(rowsOfFile[file], 1) << file;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media m JOIN media_tags mt ON mt.media_id = m.id"), kItems);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
    // The subtitles stay with their files.
    EXPECT_EQ(subtitles.size(), static_cast<size_t>(kItems / 10));
    for (const auto& srt : subtitles) {
        EXPECT_TRUE(mediaFiles.count(srt.substr(0, srt.size() - 4) + ".jpg")) << srt;
    }
    stop();
}

INSTANTIATE_TEST_SUITE_P(Routes, BatchCrash, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A kill right after a file took its new name, before its subtitle followed;
// by the next start another file's subtitle holds the subtitle's new name.
// The start sends the file back to the name its row has, with its own
// subtitle, instead of giving it the other file's.
class SidecarCrash : protected MediaRoot, public CrashTest {
protected:
    SidecarCrash() : CrashTest({{"media_paths", {media.path()}}}) {}
};

TEST_F(SidecarCrash, AFileWhoseSubtitleCannotFollowGoesBackAtTheStart) {
    start();
    auto row = db().Writer().Exec(
        "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('SIDE0001', 'trip', 'photo', "
        "'SIDE0001.jpg')");
    ASSERT_TRUE(row.ok()) << row.error().message;
    const int64_t id = row->lastInsertId;
    test::writeFile(media.file("SIDE0001.jpg"), "jpeg bytes");
    test::writeFile(media.file("SIDE0001.srt"), "own subtitles");

    crashAt("media-move:renamed", [&] { (void)post("/api/media/" + std::to_string(id) + "/dechiffre"); });
    ASSERT_TRUE(test::exists(media.file("trip.jpg")));
    test::writeFile(media.file("trip.srt"), "another file's");

    start();
    waitForScan();
    EXPECT_EQ(filesIn(media.path()), (std::vector<std::string>{"SIDE0001.jpg", "SIDE0001.srt", "trip.srt"}));
    EXPECT_EQ(test::readFile(media.file("SIDE0001.srt")), "own subtitles");
    EXPECT_EQ(test::readFile(media.file("trip.srt")), "another file's");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE path = 'SIDE0001.jpg' AND original_name = 'trip'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_renames"), 0);
    EXPECT_NE(server.stderrText().find("interrupted rename of media " + std::to_string(id) + " undone"),
              std::string::npos)
        << server.stderrText();
    stop();
}

// ---------------------------------------------------------- backup, restore

class LeftoverCrash : public CrashTest {
protected:
    std::string backupDir() const { return server.dataDir() + "/backups"; }
    // Files that are neither a complete backup nor the database's own.
    std::vector<std::string> leftovers(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& name : filesIn(dir)) {
            const std::string path = dir + "/" + name;
            if (name.find(".tmp") != std::string::npos || endsWith(name, "-journal")) out.push_back(name);
            if (startsWith(name, "mavlet_") && endsWith(name, ".db") && fs::file_size(path) == 0) out.push_back(name);
        }
        return out;
    }
};

TEST_F(LeftoverCrash, ABackupCutByAKillLeavesNothingAfterTheRestart) {
    start();
    stop();
    // The next start makes its own backup again, in this same minute.
    fs::remove_all(backupDir());

    // The start's own backup meets the crash point.
    server.setEnv("MAVLET_CRASH_POINT", "backup:written");
    ASSERT_TRUE(server.launch());
    EXPECT_EQ(server.waitExit(20s), kKilled) << server.stderrText();
    server.setEnv("MAVLET_CRASH_POINT", "");
    ASSERT_EQ(leftovers(backupDir()).size(), 2u) << "the kill left the reservation and the temporary";
    // What an earlier version left when a kill cut a backup written in place.
    test::writeFile(backupDir() + "/mavlet_2020-01-01_00-00.db", std::string(4096, 'x'));
    test::writeFile(backupDir() + "/mavlet_2020-01-01_00-00.db-journal", std::string(512, 'j'));

    start();
    // The restart's own backup, in the same minute, completes.
    ASSERT_TRUE(
        waitFor([&] { return server.stdoutText().find("auto-backup created and verified") != std::string::npos; }, 20s))
        << server.stderrText() << server.stdoutText();
    EXPECT_EQ(leftovers(backupDir()), std::vector<std::string>{});
    EXPECT_FALSE(test::exists(backupDir() + "/mavlet_2020-01-01_00-00.db"));
    auto listed =
        http::test::request(server.port(), "GET", "/api/backups", {"Authorization: Bearer " + server.token()});
    ASSERT_TRUE(listed);
    for (const auto& item : json::parse(listed->body)) {
        EXPECT_GT(item["file_size"].get<int64_t>(), 0) << listed->body;
    }
    auto verified = post("/api/backups/verify");
    ASSERT_TRUE(verified);
    EXPECT_EQ(json::parse(verified->body)["status"], "ok") << verified->body;
    stop();
}

TEST_F(LeftoverCrash, ARestoreCutByAKillLeavesNothingAfterTheRestart) {
    server.setEnv("MAVLET_CRASH_POINT", "restore:copied");
    start();
    ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM backups WHERE is_auto = 1") == 1; }, 20s));
    auto path = db().QueryText("SELECT file_path FROM backups");
    ASSERT_TRUE(path.ok() && *path);
    closeDB();
    (void)post("/api/backups/restore", json{{"backup_path", **path}}.dump());
    EXPECT_EQ(server.waitExit(20s), kKilled) << server.stderrText();
    server.setEnv("MAVLET_CRASH_POINT", "");
    ASSERT_EQ(leftovers(server.dataDir()).size(), 1u) << "the kill left the staged copy's temporary";

    start();
    EXPECT_EQ(leftovers(server.dataDir()), std::vector<std::string>{});
    EXPECT_FALSE(test::exists(server.dataDir() + "/restore_pending.db"));
    EXPECT_EQ(server.stderrText().find("Staged database restore applied"), std::string::npos);
    stop();
}

// ----------------------------------------------------- trash and bulk edits

constexpr int kTrashed = 1200;  // more than two of the emptying's batches

class TrashCrash : protected MediaRoot, public CrashTest, public ::testing::WithParamInterface<const char*> {
protected:
    TrashCrash() : CrashTest({{"media_paths", {media.path()}}}) {}

    // Trashed items, each with its file.
    void makeTrash() {
        Status st = db().Writer().WriteTx([&](db::Connection& c) -> Status {
            for (int i = 0; i < kTrashed; ++i) {
                const std::string file = strprintf("TRSH%04d.jpg", i);
                auto row = c.Exec(
                    "INSERT INTO media (chiffre, original_name, media_type, path, file_size, deleted_at) "
                    "VALUES (?, ?, 'photo', ?, 5, strftime('%Y-%m-%dT%H:%M:%SZ','now'))",
                    file.substr(0, 8), file, file);
                if (!row) return row.error();
                auto entry = c.Exec(
                    "INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, '2099-01-01T00:00:00Z')",
                    row->lastInsertId, file);
                if (!entry) return entry.error();
                test::writeFile(media.file(file), "photo");
            }
            return OkStatus();
        });
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    std::set<std::string> entryFiles() {
        std::set<std::string> paths;
        (void)db().Query("SELECT m.path FROM trash t JOIN media m ON m.id = t.media_id",
                         [&](const db::Row& r) { paths.insert(r.text(0)); });
        return paths;
    }
};

// A kill at a moment of the emptying: after a batch's items were recorded,
// after their files went, or from outside once files began to go. After the
// restart every trash entry has its file and every file its entry.
TEST_P(TrashCrash, NoTrashEntryOutlivesItsFile) {
    start();
    makeTrash();
    closeDB();
    if (*GetParam()) {
        crashAt(GetParam(), [&] { (void)post("/api/trash/empty"); });
    } else {
        std::thread emptying([&] { (void)post("/api/trash/empty"); });
        const bool begun = waitFor([&] { return filesIn(media.path()).size() < kTrashed; }, 20s, 1ms);
        server.signal(SIGKILL);
        EXPECT_EQ(server.waitExit(), kKilled);
        emptying.join();
        ASSERT_TRUE(begun) << server.stderrText();
    }
    ASSERT_LT(filesIn(media.path()).size(), static_cast<size_t>(kTrashed)) << "files went before the kill";
    ASSERT_GT(count("SELECT COUNT(*) FROM trash"), 0) << "the kill came before the end";
    closeDB();

    start();
    const auto files = filesIn(media.path());
    EXPECT_EQ(entryFiles(), std::set<std::string>(files.begin(), files.end()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), static_cast<int64_t>(files.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);
    // What is left can be restored.
    auto left = db().QueryInt("SELECT media_id FROM trash LIMIT 1");
    ASSERT_TRUE(left.ok() && *left);
    auto restored = post("/api/media/" + std::to_string(**left) + "/restore");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 200) << restored->body;
    stop();
}

INSTANTIATE_TEST_SUITE_P(Moments, TrashCrash,
                         ::testing::Values("trash-empty:recorded@2", "trash-empty:files-removed@2", ""),
                         [](const auto& info) {
                             std::string name = *info.param ? info.param : "from_outside";
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// A kill after two batches of a bulk edit committed: the start puts them
// back, so the edit is absent, as its request was never answered.
TEST_F(CrashTest, ABulkEditCutByAKillIsPutBackAtTheStart) {
    start();
    constexpr int kItems = 5 * static_cast<int>(library::kBulkBatch);
    ASSERT_TRUE(db().Writer()
                    .Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                          "INSERT INTO media (chiffre, original_name, media_type, path, rating) "
                          "SELECT printf('BULK%05d', i), 'b', 'photo', printf('b%05d.jpg', i), 1 FROM n",
                          kItems)
                    .ok());
    json ids = json::array();
    (void)db().Query("SELECT id FROM media", [&](const db::Row& r) { ids.push_back(r.int64(0)); });
    closeDB();

    crashAt("bulk-edit:batch-committed@2", [&] {
        (void)post("/api/bulk/rate", json{{"media_ids", ids}, {"rating", 5}}.dump());
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating = 5"), 2 * static_cast<int64_t>(library::kBulkBatch));
    closeDB();

    start();
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating = 1"), kItems);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
    EXPECT_NE(server.stderrText().find("Put back 1 bulk edits cut short by the last stop"), std::string::npos)
        << server.stderrText();
    stop();
}

// ---------------------------------------------------------------- chapters

// The first ffmpeg on the test's PATH.
std::string realFFmpeg() {
    std::stringstream dirs(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/ffmpeg").c_str(), X_OK) == 0) return dir + "/ffmpeg";
    }
    return "/usr/bin/ffmpeg";
}

// Processes whose command line names the file.
int processesNaming(const std::string& path) {
    int found = 0;
    for (const pid_t pid : test::processIds()) {
        if (test::readProcFile(pid, "cmdline").find(path) != std::string::npos) ++found;
    }
    return found;
}

class ChapterCrash : protected MediaRoot, public CrashTest {
protected:
    ChapterCrash() : CrashTest({{"media_paths", {media.path()}}}) {}

    // Puts the real ffmpeg first on the server's PATH, reading the video at
    // its own pace when it writes chapters: the write then lasts as long as
    // the video plays, long enough to be cut.
    void slowChapterWrites() {
        const std::string wrapper = server.dir() + "/stub/ffmpeg";
        test::writeFile(wrapper, "#!/bin/sh\nfor a in \"$@\"; do\n  [ \"$a\" = -map_chapters ] && exec " +
                                     realFFmpeg() + " -re \"$@\"\ndone\nexec " + realFFmpeg() + " \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
    }
};

TEST_F(ChapterCrash, AKillDuringAChapterWriteLeavesTheVideoAndNoTemporaries) {
    slowChapterWrites();
    test::TempDir systemTemp;
    server.setEnv("TMPDIR", systemTemp.path());
    start();
    waitForScan();
    const std::string video = media.file("CHAP0001.mp4");
    test::makeClip(video, test::ClipSpec{.seconds = 30});
    const auto original = platform::SHA256File(video);
    ASSERT_TRUE(original.ok());
    auto row = db().Writer().Exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds) "
        "VALUES ('CHAP0001', 'talk.mp4', 'video', 'CHAP0001.mp4', 30)");
    ASSERT_TRUE(row.ok());
    closeDB();

    auto marker = post("/api/media/" + std::to_string(row->lastInsertId) + "/markers",
                       R"({"timestamp_start": 5, "label": "Intro"})");
    ASSERT_TRUE(marker && marker->status == 200) << (marker ? marker->body : "no reply");
    // ffmpeg writes the copy through the folder's descriptor, so its command
    // line names the copy by file name only.
    const std::string copy = video + ".tmp.mp4";
    const std::string copyName = fs::path(copy).filename().string();
    auto writing = [&] {
        std::error_code ec;
        const auto size = fs::file_size(copy, ec);
        return !ec && size > 0 && processesNaming(copyName) > 0;
    };
    ASSERT_TRUE(waitFor(writing, 20s)) << server.stderrText();
    server.signal(SIGKILL);
    EXPECT_EQ(server.waitExit(), kKilled);
    EXPECT_TRUE(waitFor([&] { return processesNaming(copyName) == 0; }, 5s)) << "ffmpeg outlived the server";

    start();
    waitForScan();
    EXPECT_EQ(filesIn(media.path()), std::vector<std::string>{"CHAP0001.mp4"});
    for (const auto& name : filesIn(server.dataDir())) {
        EXPECT_TRUE(name.find(".tmp") == std::string::npos && name.find("chapters") == std::string::npos) << name;
    }
    EXPECT_EQ(filesIn(systemTemp.path()), std::vector<std::string>{});
    EXPECT_EQ(*platform::SHA256File(video), *original) << "the video is the one it was";
    stop();
}

}  // namespace
}  // namespace mavlet
