// SIGTERM to the real binary in the middle of long bulk edits: the stop
// reaches each edit between its batches, the process ends within the
// shutdown grace with "Server stopped" as its last line, and the edits,
// answered as not done, are absent, also after the next start; an emptying
// of the trash beside a bulk move to the trash takes none of its items. A
// put-back that fails is tried again while the server runs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "../http/http_client.h"
#include "db/db.h"
#include "db/writer.h"
#include "library/bulk.h"
#include "platform/text.h"
#include "support/server_database.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace mavlet {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kGraceSeconds = 10;
// Twenty batches: long enough that, without the stop between batches, the
// edit outlasts the grace by far.
constexpr int64_t kItems = 20 * static_cast<int64_t>(library::kBulkBatch);

struct StopCase {
    const char* name;
    const char* route;
    json value;  // the route's value members
    // Slows the edit's first row of each batch down (ids run from 1 in batch
    // order) by a count over fifty million row pairs, about a second; putting
    // the edit back does not fire it.
    const char* slowFirstRows;
    const char* changedSQL;  // how many items carry the edit
};

const StopCase kCases[] = {
    {"Rate",
     "/api/bulk/rate",
     {{"rating", 5}},
     "AFTER UPDATE OF rating ON media WHEN NEW.rating = 5",
     "SELECT COUNT(*) FROM media WHERE rating = 5"},
    {"Tag",
     "/api/bulk/tag",
     {{"tag_id", 1}},
     "AFTER INSERT ON media_tags WHEN NEW.media_id > 0",
     "SELECT COUNT(*) FROM media_tags"},
    {"Trash", "/api/bulk/trash", json::object(), "AFTER UPDATE OF deleted_at ON media WHEN NEW.deleted_at IS NOT NULL",
     "SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL OR id IN (SELECT media_id FROM trash)"},
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

// The real binary over a library of kItems items (ids 1..kItems).
class BulkServer : public ::testing::Test {
protected:
    explicit BulkServer(json config = json::object()) : server(withDefaults(std::move(config)).dump()) {}

    static json withDefaults(json config) {
        config["ollama_url"] = "http://127.0.0.1:1";
        config["timeouts"] = {{"shutdown_grace", kGraceSeconds}};
        return config;
    }

    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        return n.ok() ? n->value_or(-1) : -1;
    }

    // Items 1..kItems of rating 1, a tag and `sql` (triggers) run after them.
    json makeLibrary(const std::string& sql) {
        database = test::openServerDatabase(server);
        Status st = database->Writer().WriteTx([&](db::Connection& conn) -> Status {
            auto rows = conn.Exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                "INSERT INTO media (id, chiffre, original_name, media_type, path, rating) "
                "SELECT i, printf('STOP%06d', i), 'item', 'photo', printf('s%06d.jpg', i), 1 FROM n",
                kItems);
            if (!rows) return rows.error();
            if (Status tag = conn.ExecScript("INSERT OR IGNORE INTO tags (id, name) VALUES (1, 'Strand')"); !tag) {
                return tag;
            }
            return conn.ExecScript(sql);
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        json ids = json::array();
        for (int64_t id = 1; id <= kItems; ++id) ids.push_back(id);
        return ids;
    }

    // A trigger of `when` that slows the first row of each batch down (ids
    // run from 1 in batch order) by a count over fifty million row pairs,
    // about a second.
    static std::string slowTrigger(const std::string& when, const char* idColumn = "NEW.id") {
        return "CREATE TRIGGER slow_batches " + when + " AND (" + idColumn + " - 1) % " +
               std::to_string(library::kBulkBatch) +
               " = 0 BEGIN SELECT COUNT(*) FROM media a, media b WHERE a.id <= 1250; END";
    }

    // The bulk tasks that have done at least one batch.
    int busyEdits() {
        auto r = http::test::request(server.port(), "GET", "/api/tasks/progress",
                                     {"Authorization: Bearer " + server.token()});
        if (!r || r->status != 200) return 0;
        int busy = 0;
        for (const auto& task : json::parse(r->body, nullptr, false)) {
            if (task.value("type", "") == "bulk" && task.value("current", int64_t{0}) >= 1) ++busy;
        }
        return busy;
    }

    // Sends the edit on a thread of its own; its reply lands in `reply`.
    std::thread send(const std::string& route, const json& body, std::optional<http::test::Response>& reply) {
        return std::thread([this, route, text = body.dump(), &reply] {
            http::test::Connection conn(server.port());
            if (conn.sendRequest("POST", route,
                                 {"Authorization: Bearer " + server.token(), "Content-Type: application/json"}, text)) {
                reply = conn.readResponse(120s);
            }
        });
    }

    static std::string lastLine(const std::string& log) {
        std::string text = log;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const size_t cut = text.rfind('\n');
        return cut == std::string::npos ? text : text.substr(cut + 1);
    }

    // SIGTERM; the process ends within the grace, "Server stopped" last.
    void stopWithinTheGrace() {
        server.signal(SIGTERM);
        // Within the grace, and the moment after it that the drain allows.
        const int code = server.waitExit(std::chrono::seconds(kGraceSeconds + 2));
        const std::string log = server.stderrText();
        EXPECT_EQ(code, 0) << log;
        EXPECT_TRUE(endsWith(lastLine(log), "Server stopped")) << log;
    }

    test::ServerProcess server;
    db::DB database;
};

class BulkStop : public BulkServer, public ::testing::WithParamInterface<StopCase> {};

TEST_P(BulkStop, TheStopReachesTheEditWhichEndsAbsentWithinTheGrace) {
    const StopCase& c = GetParam();
    ASSERT_TRUE(server.start()) << server.stderrText();
    json body = c.value;
    body["media_ids"] =
        makeLibrary(slowTrigger(c.slowFirstRows, std::string(c.route) == "/api/bulk/tag" ? "NEW.media_id" : "NEW.id"));

    std::optional<http::test::Response> reply;
    std::thread edit = send(c.route, body, reply);
    ASSERT_TRUE(test::waitUntil([&] { return busyEdits() >= 1; }, 60s)) << server.stderrText();
    server.signal(SIGTERM);
    // Within the grace, and the moment after it that the drain allows.
    const int code = server.waitExit(std::chrono::seconds(kGraceSeconds + 2));
    edit.join();
    const std::string log = server.stderrText();
    EXPECT_EQ(code, 0) << log;
    ASSERT_TRUE(reply.has_value()) << log;
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "server is shutting down\n");
    EXPECT_TRUE(endsWith(lastLine(log), "Server stopped")) << log;
    EXPECT_EQ(count(c.changedSQL), 0) << "the edit was not answered as made, so none of it stays";
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
    database->Close();
    database.reset();

    // The next start finds the database free and the edit still absent.
    ASSERT_TRUE(server.start()) << server.stderrText();
    database = test::openServerDatabase(server);
    EXPECT_EQ(count(c.changedSQL), 0);
    database->Close();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, BulkStop, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two edits over the same items, the rating 5 and then 3, both under way
// when the stop comes: whichever reaches the stop first, the later edit goes
// back first, so every item keeps the rating it had.
TEST_F(BulkServer, TwoEditsStoppedTogetherArePutBackTheNewestFirst) {
    ASSERT_TRUE(server.start()) << server.stderrText();
    // Fires for the edits' own changes only, never for their put-backs.
    const json ids = makeLibrary(
        slowTrigger("AFTER UPDATE OF rating ON media WHEN OLD.rating IN (1, 5) AND NEW.rating IN (3, 5) AND "
                    "OLD.rating <> NEW.rating"));
    std::optional<http::test::Response> first, second;
    std::thread five = send("/api/bulk/rate", json{{"media_ids", ids}, {"rating", 5}}, first);
    ASSERT_TRUE(test::waitUntil([&] { return busyEdits() >= 1; }, 60s)) << server.stderrText();
    std::thread three = send("/api/bulk/rate", json{{"media_ids", ids}, {"rating", 3}}, second);
    ASSERT_TRUE(test::waitUntil([&] { return busyEdits() >= 2; }, 60s)) << server.stderrText();
    EXPECT_GT(count("SELECT COUNT(*) FROM media WHERE rating = 3"), 0);
    stopWithinTheGrace();
    five.join();
    three.join();
    for (const auto* reply : {&first, &second}) {
        ASSERT_TRUE(reply->has_value()) << server.stderrText();
        EXPECT_EQ((*reply)->status, 503);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating = 1"), kItems) << server.stderrText();
    EXPECT_EQ(count("SELECT COUNT(*) FROM bulk_edit_batches"), 0);
    database->Close();
}

// A put-back that fails (here a trigger refuses it until told otherwise) is
// tried again while the server runs, not left for the next start.
TEST_F(BulkServer, AFailedPutBackIsTriedAgainWhileTheServerRuns) {
    server.setEnv("MAVLET_TEST_PERIOD_DIVISOR", "10");
    ASSERT_TRUE(server.start()) << server.stderrText();
    const json ids =
        makeLibrary("CREATE TRIGGER fail_edit BEFORE UPDATE OF rating ON media WHEN NEW.rating = 5 AND NEW.id = " +
                    std::to_string(3 * library::kBulkBatch + 1) +
                    " BEGIN SELECT RAISE(ABORT, 'edit failed'); END;"
                    "CREATE TABLE blocked (x); INSERT INTO blocked VALUES (1);"
                    "CREATE TRIGGER no_way_back BEFORE UPDATE OF rating ON media WHEN NEW.rating = 1 AND "
                    "EXISTS (SELECT 1 FROM blocked) BEGIN SELECT RAISE(ABORT, 'no way back'); END");
    std::optional<http::test::Response> reply;
    send("/api/bulk/rate", json{{"media_ids", ids}, {"rating", 5}}, reply).join();
    ASSERT_TRUE(reply.has_value()) << server.stderrText();
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating = 5"), 3 * static_cast<int64_t>(library::kBulkBatch));

    ASSERT_TRUE(database->Writer().Exec("DELETE FROM blocked").ok());
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return count("SELECT COUNT(*) FROM media WHERE rating = 1") == kItems &&
                   count("SELECT COUNT(*) FROM bulk_edit_batches") == 0;
        },
        30s))
        << server.stderrText();
    EXPECT_NE(server.stderrText().find("Put back 1 bulk edits whose put-back had failed"), std::string::npos)
        << server.stderrText();
    database->Close();
    stopWithinTheGrace();
}

struct MediaFolder {
    test::TempDir media;
};

// A bulk move of every item to the trash, and an emptying of the trash once
// its first batch went: the emptying takes none of the items the move holds,
// and the move, stopped, brings them all back with their files.
class BulkBesideEmptying : protected MediaFolder, public BulkServer {
protected:
    BulkBesideEmptying() : BulkServer({{"media_paths", {media.path()}}}) {}
};

TEST_F(BulkBesideEmptying, AnEmptyingTakesNoItemOfABulkMoveToTheTrashUnderWay) {
    ASSERT_TRUE(server.start()) << server.stderrText();
    const json ids = makeLibrary(slowTrigger("AFTER UPDATE OF deleted_at ON media WHEN NEW.deleted_at IS NOT NULL"));
    const int files = static_cast<int>(2 * library::kBulkBatch);
    for (int i = 1; i <= files; ++i) test::writeFile(media.file(strprintf("s%06d.jpg", i)), "photo");

    std::optional<http::test::Response> moved, emptied;
    std::thread move = send("/api/bulk/trash", json{{"media_ids", ids}}, moved);
    ASSERT_TRUE(test::waitUntil([&] { return busyEdits() >= 1; }, 60s)) << server.stderrText();
    send("/api/trash/empty", json::object(), emptied).join();
    ASSERT_TRUE(emptied.has_value()) << server.stderrText();
    EXPECT_EQ(emptied->status, 200);
    EXPECT_EQ(emptied->body, "{\"deleted\":0}\n");
    stopWithinTheGrace();
    move.join();
    ASSERT_TRUE(moved.has_value()) << server.stderrText();
    EXPECT_EQ(moved->status, 503);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"), kItems);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash_emptying"), 0);
    int left = 0;
    for (const auto& e : std::filesystem::directory_iterator(media.path())) left += e.is_regular_file();
    EXPECT_EQ(left, files);
    database->Close();
}

}  // namespace
}  // namespace mavlet
