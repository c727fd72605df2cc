// SIGTERM to the real binary in the middle of a long bulk edit: the stop
// reaches the edit between its batches, the process ends within the
// shutdown grace with "Server stopped" as its last line, and the edit,
// answered as not done, is absent, also after the next start.
#include <gtest/gtest.h>

#include <csignal>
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

class BulkStop : public ::testing::TestWithParam<StopCase> {
protected:
    BulkStop()
        : server(json{{"ollama_url", "http://127.0.0.1:1"}, {"timeouts", {{"shutdown_grace", kGraceSeconds}}}}.dump()) {
    }

    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        return n.ok() ? n->value_or(-1) : -1;
    }

    // Items 1..kItems, a tag, and the slowing trigger.
    json makeLibrary(const StopCase& c) {
        database = test::openServerDatabase(server);
        const std::string trigger = std::string("CREATE TRIGGER slow_batches ") + c.slowFirstRows + " AND (" +
                                    (std::string(c.route) == "/api/bulk/tag" ? "NEW.media_id" : "NEW.id") + " - 1) % " +
                                    std::to_string(library::kBulkBatch) +
                                    " = 0 BEGIN SELECT COUNT(*) FROM media a, media b WHERE a.id <= 1250; END";
        Status st = database->Writer().WriteTx([&](db::Connection& conn) -> Status {
            auto rows = conn.Exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                "INSERT INTO media (id, chiffre, original_name, media_type, path) "
                "SELECT i, printf('STOP%06d', i), 'item', 'photo', printf('s%06d.jpg', i) FROM n",
                kItems);
            if (!rows) return rows.error();
            if (Status tag = conn.ExecScript("INSERT OR IGNORE INTO tags (id, name) VALUES (1, 'Strand')"); !tag) {
                return tag;
            }
            return conn.ExecScript(trigger);
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        json ids = json::array();
        for (int64_t id = 1; id <= kItems; ++id) ids.push_back(id);
        return ids;
    }

    // The progress of the edit's task, once one batch is done.
    bool firstBatchDone() {
        auto r = http::test::request(server.port(), "GET", "/api/tasks/progress",
                                     {"Authorization: Bearer " + server.token()});
        if (!r || r->status != 200) return false;
        for (const auto& task : json::parse(r->body, nullptr, false)) {
            if (task.value("type", "") == "bulk" && task.value("current", int64_t{0}) >= 1) return true;
        }
        return false;
    }

    static std::string lastLine(const std::string& log) {
        std::string text = log;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const size_t cut = text.rfind('\n');
        return cut == std::string::npos ? text : text.substr(cut + 1);
    }

    test::ServerProcess server;
    db::DB database;
};

TEST_P(BulkStop, TheStopReachesTheEditWhichEndsAbsentWithinTheGrace) {
    const StopCase& c = GetParam();
    ASSERT_TRUE(server.start()) << server.stderrText();
    json body = c.value;
    body["media_ids"] = makeLibrary(c);

    std::optional<http::test::Response> reply;
    std::thread edit([&] {
        http::test::Connection conn(server.port());
        const std::string text = body.dump();
        if (conn.sendRequest("POST", c.route,
                             {"Authorization: Bearer " + server.token(), "Content-Type: application/json"}, text)) {
            reply = conn.readResponse(120s);
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return firstBatchDone(); }, 60s)) << server.stderrText();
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

}  // namespace
}  // namespace mavlet
