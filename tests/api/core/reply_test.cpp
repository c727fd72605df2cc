// The reply helpers, request decoding and the shared Handler pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "api/api_server.h"
#include "api/core/reply.h"
#include "api/core/sse.h"
#include "db/transaction.h"
#include "db/writer.h"
#include "taskprogress/registry.h"

namespace mavlet::api::test {
namespace {

// Serves small routes, each built around one reply helper, so the tests can check status, headers
// and exact bytes as a client receives them. The base SetUp() calls addRoutes() before it adds its
// catch-all, which would otherwise answer these paths with "reached".
class ReplyTest : public ApiServerTest {
protected:
    void addRoutes(http::Router& r) override {
        r.get("/api/test/text", [](http::Request& req, http::ResponseWriter& w) {
            // Given out of order, `text` before `a`, so that the reply shows the sorting.
            writeJSON(w, {{"text", req.query("v")}, {"a", 1}});
        });
        r.get("/api/test/record", [](http::Request&, http::ResponseWriter& w) {
            // An ordered_json keeps its members as they were inserted, where json sorts them by
            // key.
            ordered_json rec;
            rec["zeta"] = 1;
            rec["alpha"] = json::array();
            rec["mid"] = json{{"y", 2}, {"b", 1}};  // a map inside a record stays sorted
            writeJSON(w, rec);
        });
        r.get("/api/test/bytes", [](http::Request&, http::ResponseWriter& w) {
            // A valid two-byte character followed by 0xFF and 0xFE, two bytes that occur nowhere
            // in UTF-8.
            writeJSON(w, {{"name", std::string("caf\xc3\xa9 \xff\xfe end")}});
        });
        r.get("/api/test/nan", [](http::Request& req, http::ResponseWriter& w) {
            // JSON has no notation for NaN or infinity. The bad number is put inside an object
            // inside an array, so looking at the top-level members alone would not find it.
            const double bad = req.query("v") == "inf" ? std::numeric_limits<double>::infinity() : std::nan("");
            ordered_json rec;
            rec["ok"] = 1;
            rec["nested"] = json::array({1.5, json{{"score", bad}}});
            writeJSON(w, rec);
        });
        r.get("/api/test/created", [](http::Request&, http::ResponseWriter& w) {
            writeJSONStatus(w, 201, json{{"id", 3}, {"status", "created"}});
        });
        r.get("/api/test/internal", [](http::Request&, http::ResponseWriter& w) {
            internalError(w, "ListThings/query", Error("no such table: secret_things"));
        });
        r.get("/api/test/events", [](http::Request& req, http::ResponseWriter& w) {
            const bool off = req.query("buffering") == "off";
            // Without a started stream there is nothing to write events to.
            if (!startSSE(w, off ? SSEProxyBuffering::Off : SSEProxyBuffering::Default)) return;
            ordered_json first;
            first["type"] = "progress";
            first["text"] = "<b>";
            writeSSEEvent(w, first);
            // A value that cannot be encoded is not sent, the stream goes on.
            EXPECT_FALSE(writeSSEEvent(w, json{{"bad", std::nan("")}}));
            writeSSEEvent(w, json{{"type", "complete"}, {"percent", 100}});
        });
        r.get("/api/test/id/{id}", [](http::Request& req, http::ResponseWriter& w) {
            // When pathID() returns nothing it has already sent the 400 reply, so the handler only
            // has to stop; writing more would add to that reply.
            auto id = pathID(req, w);
            if (!id) return;
            writeJSON(w, {{"id", *id}});
        });
    }
};

// Three events are written but two frames arrive, since the one holding NaN is dropped whole. The
// first event is an ordered record and keeps `type` before `text`; the last is a map, so `percent`
// moves ahead of `type`. A frame consists of `data: `, the JSON on one line and an empty line that
// ends it.
TEST_F(ReplyTest, EventStreamSendsOneEscapedFramePerEvent) {
    Response r = get("/api/test/events?buffering=off");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r.body,
              "data: {\"type\":\"progress\",\"text\":\"\\u003cb\\u003e\"}\n\n"
              "data: {\"percent\":100,\"type\":\"complete\"}\n\n");
    // Default buffering must not give the header a value.
    EXPECT_EQ(get("/api/test/events").header("X-Accel-Buffering"), "");
}

TEST_F(ReplyTest, MapsAreSortedAndEscapedWithTheJSONHeaders) {
    // The query decodes to a script tag and an ampersand. Angle brackets and ampersand come back
    // as unicode escapes, so the reply holds no markup even if it were shown as a page.
    Response r = get("/api/test/text?v=%3Cscript%3E%26");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"a\":1,\"text\":\"\\u003cscript\\u003e\\u0026\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(ReplyTest, RecordsKeepTheirFieldOrder) {
    // The record keeps zeta, alpha, mid as inserted, while the map under `mid` comes out with b
    // before y.
    EXPECT_EQ(get("/api/test/record").body, "{\"zeta\":1,\"alpha\":[],\"mid\":{\"b\":1,\"y\":2}}\n");
}

// By default nlohmann's dump() throws on invalid UTF-8. Here each stray byte becomes one
// replacement character, EF BF BD, so two bytes give two of them, and the valid character before
// them stays as it is.
TEST_F(ReplyTest, InvalidUTF8IsReplacedNotThrown) {
    Response r = get("/api/test/bytes");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"name\":\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd end\"}\n");
}

// Left to itself, nlohmann's dump() writes null for NaN and infinity. The 500 shows that the
// helper looks for such numbers and sends none of the record, not even the valid `ok` member.
TEST_F(ReplyTest, NonFiniteNumbersAnswer500) {
    for (const char* v : {"nan", "inf"}) {
        Response r = get(std::string("/api/test/nan?v=") + v);
        EXPECT_EQ(r.status, 500) << v;
        EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n") << v;
        // The body reads like JSON, yet error replies go out as plain text.
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(ReplyTest, OtherStatuses) {
    Response r = get("/api/test/created");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "{\"id\":3,\"status\":\"created\"}\n");
}

// The handler logs to the stderr of this same process, so the capture has to begin before the
// request and end after it. The place and the cause belong in the log; the client gets the general
// message only.
TEST_F(ReplyTest, InternalErrorLogsTheCauseAndHidesIt) {
    ::testing::internal::CaptureStderr();
    Response r = get("/api/test/internal");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.find("secret_things"), std::string::npos);
    EXPECT_NE(log.find("ERROR [ListThings/query]: no such table: secret_things"), std::string::npos) << log;
}

// Ids are signed 64-bit numbers: 9223372036854775807 is the largest and passes, while one more is
// refused instead of wrapping round. A single leading sign is allowed, and the whole segment has
// to be the number, so `4a`, `1.0` and an encoded space before the 1 are refused.
TEST_F(ReplyTest, PathIDs) {
    struct Case {
        const char* segment;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"42", 200, "{\"id\":42}\n"},
        {"-3", 200, "{\"id\":-3}\n"},
        {"+7", 200, "{\"id\":7}\n"},
        {"9223372036854775807", 200, "{\"id\":9223372036854775807}\n"},
        {"9223372036854775808", 400, "invalid id\n"},
        {"abc", 400, "invalid id\n"},
        {"4a", 400, "invalid id\n"},
        {"1.0", 400, "invalid id\n"},
        {"+-1", 400, "invalid id\n"},
        {"%20"
         "1",
         400, "invalid id\n"},
    };
    for (const auto& c : cases) {
        Response r = get(std::string("/api/test/id/") + c.segment);
        EXPECT_EQ(r.status, c.status) << c.segment;
        EXPECT_EQ(r.body, c.body) << c.segment;
    }
}

// The chained get() calls copy members of `body` into variables. An absent or null member leaves a
// plain variable as it was and an optional empty, and neither counts as an error. A wrong type
// does not throw either; it shows in ok() afterwards, so a caller can read all fields first and
// check once.
TEST(JSONFields, TypesAbsentAndNullMembers) {
    // `big` is the largest unsigned 64-bit number, which the parser can hold but an int64_t
    // cannot.
    json body = json::parse(R"({"s":"x","i":7,"big":18446744073709551615,"f":1.5,"b":true,"n":null,
                               "list":["a",null,"c"],"ids":[1,2],"bad":[1,"2"]})");
    // Preset to `keep`, so a variable left alone can be told from one overwritten with an empty
    // string.
    std::string s = "keep", absent = "keep", fromNull = "keep";
    int64_t i = 0;
    double f = 0, fromInt = 0;
    bool b = false;
    std::vector<std::string> list;
    std::vector<int64_t> ids;
    std::optional<std::string> optAbsent, optNull, optSet;
    JSONFields fields(body);
    fields.get("s", s)
        .get("absent", absent)
        .get("n", fromNull)
        .get("i", i)
        .get("f", f)
        .get("i", fromInt)
        .get("b", b)
        .get("list", list)
        .get("ids", ids)
        .get("absent", optAbsent)
        .get("n", optNull)
        .get("s", optSet);
    EXPECT_TRUE(fields.ok());
    EXPECT_EQ(s, "x");
    EXPECT_EQ(absent, "keep");
    EXPECT_EQ(fromNull, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f, 1.5);
    // The same member is read as an integer and as a double. A whole number may become a double,
    // but 1.5 into an int64_t is refused below.
    EXPECT_EQ(fromInt, 7);
    EXPECT_TRUE(b);
    // A null in a list of strings becomes an empty string and keeps its place, so the entries
    // after it do not shift.
    EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(optAbsent);
    EXPECT_FALSE(optNull);
    EXPECT_EQ(optSet, "x");

    struct Bad {
        const char* name;
        std::function<void(JSONFields&)> read;
    };
    const Bad bad[] = {
        {"number as text",
         [](JSONFields& f) {
             std::string v;
             f.get("i", v);
         }},
        {"text as number",
         [](JSONFields& f) {
             int64_t v;
             f.get("s", v);
         }},
        {"fraction as integer",
         [](JSONFields& f) {
             int64_t v;
             f.get("f", v);
         }},
        {"beyond int64",
         [](JSONFields& f) {
             int64_t v;
             f.get("big", v);
         }},
        {"number as flag",
         [](JSONFields& f) {
             bool v;
             f.get("i", v);
         }},
        {"text as list",
         [](JSONFields& f) {
             std::vector<std::string> v;
             f.get("s", v);
         }},
        {"mixed list",
         [](JSONFields& f) {
             // The first entry fits and the second is text: one wrong entry is enough to fail the
             // read.
             std::vector<int64_t> v;
             f.get("bad", v);
         }},
        {"optional of wrong type",
         [](JSONFields& f) {
             // An optional accepts a missing or null member, but not one of another type.
             std::optional<bool> v;
             f.get("s", v);
         }},
    };
    for (const auto& c : bad) {
        // A new reader for each case, so that one case's failure cannot carry over into the next.
        JSONFields f(body);
        c.read(f);
        EXPECT_FALSE(f.ok()) << c.name;
    }
}

using HandlerPiecesTest = ApiServerTest;

TEST_F(HandlerPiecesTest, HasConsent) {
    EXPECT_FALSE(handler->hasConsent("usage_stats"));
    exec("INSERT INTO consent_log (consent_type, granted, granted_at) VALUES ('usage_stats', 1, datetime('now'))");
    EXPECT_TRUE(handler->hasConsent("usage_stats"));
    EXPECT_FALSE(handler->hasConsent("other"));
    // Revoking fills revoked_at and leaves `granted` at 1, so the check cannot rely on `granted`
    // alone.
    exec("UPDATE consent_log SET revoked_at = datetime('now')");
    EXPECT_FALSE(handler->hasConsent("usage_stats"));
    // With the table gone the lookup itself fails, and a failure has to count as no consent.
    exec("DROP TABLE consent_log");
    EXPECT_FALSE(handler->hasConsent("usage_stats"));
}

// The roots change twice without a new handler, so they have to be read from the config at each
// call. A relative path goes to the root that holds the file, rootB here, although rootA is listed
// first. Once rootB is dropped no root holds it, and the result is the path under rootA, where no
// such file exists. An absolute path comes back as it is.
TEST_F(HandlerPiecesTest, ResolvePathUsesTheCurrentRoots) {
    const std::string rootA = dir.file("rootA"), rootB = dir.file("rootB");
    mavlet::test::writeFile(rootB + "/film/a.mp4", "x");
    cfg->MediaPaths.set({rootA, rootB});
    EXPECT_EQ(handler->resolvePath("film/a.mp4"), rootB + "/film/a.mp4");
    EXPECT_EQ(handler->resolvePath("/abs/b.mp4"), "/abs/b.mp4");
    cfg->MediaPaths.set({rootA});
    EXPECT_EQ(handler->resolvePath("film/a.mp4"), rootA + "/film/a.mp4");
}

TEST_F(HandlerPiecesTest, TaskProgressRoute) {
    // The handler lists the registry it was given, the test's own: empty at first.
    Response idle = get("/api/tasks/progress");
    ASSERT_EQ(idle.status, 200);
    EXPECT_EQ(idle.body, "[]\n");

    const std::string id = "regen_thumbs_test";
    taskRuns.tasks.Start(id, "thumbnails", "Regenerating <Thumbnails>", 10);
    taskRuns.tasks.Update(id, 3);
    json tasks = parse(get("/api/tasks/progress"));
    // Finished only after the fetch, so the reply still shows the task as running, and before the
    // ASSERTs, so a failed one cannot leave it open.
    taskRuns.tasks.Finish(id);
    ASSERT_TRUE(tasks.is_array());
    json task;
    // Found by id and not by position. `task` stays null if the id is not listed, which the ASSERT
    // below catches before any member is read.
    for (const auto& t : tasks) {
        if (t["id"] == id) task = t;
    }
    ASSERT_TRUE(task.is_object()) << tasks.dump();
    EXPECT_EQ(task["label"], "Regenerating <Thumbnails>");
    EXPECT_EQ(task["type"], "thumbnails");
    EXPECT_EQ(task["current"], 3);
    EXPECT_EQ(task["total"], 10);
    EXPECT_EQ(task["status"], "running");
}

// Adds media rows last updated in the year 2000, so a row the migration rewrote can be told from
// one it left alone.
class MigratePathsTest : public ApiServerTest {
protected:
    int64_t addMedia(const std::string& path, bool trashed = false) {
        const std::string chiffre = "CH" + std::to_string(++count_) + "xyz";
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, deleted_at, updated_at) "
            "VALUES (?, 'n', 'video', ?, ?, '2000-01-01T00:00:00Z')",
            chiffre, path, trashed ? std::optional<std::string>("2024-01-01") : std::nullopt);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r->lastInsertId : 0;
    }
    // Gives `?` where the row or its path is missing, which no expected path equals.
    std::string pathOf(int64_t id) { return db->QueryText("SELECT path FROM media WHERE id = ?", id)->value_or("?"); }
    int count_ = 0;
};

// Two of the five media rows move, the direct one and the nested one. `/OLD` differs in case and
// `/o_d` is another name. The trashed row keeps its media path, while the original path noted in
// the trash table is rewritten.
TEST_F(MigratePathsTest, RewritesLiteralPrefixesOfLiveMediaAndTrash) {
    const int64_t moved = addMedia("/old/x.mp4");
    const int64_t nested = addMedia("/old/sub/y.mp4");
    const int64_t otherCase = addMedia("/OLD/z.mp4");
    const int64_t lookalike = addMedia("/o_d/w.mp4");
    const int64_t trashed = addMedia("/old/t.mp4", true);
    exec("INSERT INTO trash (media_id, original_path) VALUES (99, '/old/t.mp4'), (98, '/elsewhere/u.mp4')");

    Response r = post("/api/admin/migrate-paths", R"({"old_prefix":"/old","new_prefix":"/new"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"media_updated\":2,\"trash_updated\":1}\n");
    EXPECT_EQ(pathOf(moved), "/new/x.mp4");
    EXPECT_EQ(pathOf(nested), "/new/sub/y.mp4");
    EXPECT_EQ(pathOf(otherCase), "/OLD/z.mp4");
    EXPECT_EQ(pathOf(trashed), "/old/t.mp4");
    // A changed row gets a new updated_at; a row that does not match keeps its old one, so the
    // update must not touch all rows.
    EXPECT_NE(db->QueryText("SELECT updated_at FROM media WHERE id = ?", moved)->value_or(""), "2000-01-01T00:00:00Z");
    EXPECT_EQ(db->QueryText("SELECT updated_at FROM media WHERE id = ?", otherCase)->value_or(""),
              "2000-01-01T00:00:00Z");
    EXPECT_EQ(*db->QueryText("SELECT original_path FROM trash WHERE media_id = 99"), "/new/t.mp4");

    // A wildcard character in the prefix is a literal: nothing else moves.
    Response wild = post("/api/admin/migrate-paths", R"({"old_prefix":"/o_d","new_prefix":"/p"})");
    EXPECT_EQ(wild.body, "{\"media_updated\":1,\"trash_updated\":0}\n");
    EXPECT_EQ(pathOf(lookalike), "/p/w.mp4");
    // As a pattern `%` would match every path; as plain text no path here begins with it.
    Response percent = post("/api/admin/migrate-paths", R"({"old_prefix":"%","new_prefix":"/q"})");
    EXPECT_EQ(percent.body, "{\"media_updated\":0,\"trash_updated\":0}\n");
}

// Goes through malformed or incomplete bodies, prefixes with forbidden content, and a database
// error in the middle of the work. The rows `kept` and `a` show afterwards whether a path has
// changed.
TEST_F(MigratePathsTest, RefusesBadBodiesAndRollsBackOnFailure) {
    struct Case {
        const char* body;
        const char* reply;
    };
    // A prefix of the wrong type is answered like broken JSON, while a missing one and an empty
    // one share their own message.
    for (const Case& c : {Case{"{", "invalid json\n"}, Case{R"({"old_prefix":1,"new_prefix":"/b"})", "invalid json\n"},
                          Case{R"({"old_prefix":"/a"})", "old_prefix and new_prefix are required\n"},
                          Case{R"({"old_prefix":"","new_prefix":"/b"})", "old_prefix and new_prefix are required\n"}}) {
        Response r = post("/api/admin/migrate-paths", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }

    // A prefix that climbs out of the roots or smuggles control characters
    // into stored paths is refused, and nothing moves.
    const int64_t kept = addMedia("m/clip.mp4");
    // The `..` cases put the segment at the start, in the middle, alone and between backslashes,
    // so both kinds of slash have to count as separators. The C++ strings are raw, which leaves
    // the escapes for NUL, newline, DEL and tab to the JSON parser; the check therefore has to
    // look at the decoded text. The last case has its tab in old_prefix, so both prefixes are
    // checked.
    for (const Case& c : {
             Case{R"({"old_prefix":"m/clip.mp4","new_prefix":"../../../../etc/passwd"})",
                  "new_prefix must not contain '..' segments\n"},
             Case{R"({"old_prefix":"m","new_prefix":"/media/../etc"})", "new_prefix must not contain '..' segments\n"},
             Case{R"({"old_prefix":"m","new_prefix":".."})", "new_prefix must not contain '..' segments\n"},
             Case{R"({"old_prefix":"m","new_prefix":"x\\..\\y"})", "new_prefix must not contain '..' segments\n"},
             Case{R"({"old_prefix":"m","new_prefix":"/a\u0000b"})", "prefixes must not contain control characters\n"},
             Case{R"({"old_prefix":"m","new_prefix":"/a\nb"})", "prefixes must not contain control characters\n"},
             Case{R"({"old_prefix":"m","new_prefix":"/a\u007fb"})", "prefixes must not contain control characters\n"},
             Case{R"({"old_prefix":"m\t","new_prefix":"/b"})", "prefixes must not contain control characters\n"},
         }) {
        Response r = post("/api/admin/migrate-paths", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(pathOf(kept), "m/clip.mp4");
    // Names that merely hold dots are fine.
    Response dots = post("/api/admin/migrate-paths", R"({"old_prefix":"m/","new_prefix":"n/..x/...y/"})");
    EXPECT_EQ(dots.status, 200) << dots.body;
    // Here `m/` is cut from `m/clip.mp4` and the new prefix put before `clip.mp4`. Only a segment
    // that is exactly `..` is refused, not `..x` or `...y`.
    EXPECT_EQ(pathOf(kept), "n/..x/...y/clip.mp4");

    const int64_t a = addMedia("/old/a.mp4");
    exec("INSERT INTO trash (media_id, original_path) VALUES (1, '/old/a.mp4')");
    // The trigger stops updates of the trash table only; the media update alone would succeed. An
    // unchanged media path afterwards therefore shows that both updates take effect together or
    // not at all.
    exec("CREATE TRIGGER refuse_trash BEFORE UPDATE ON trash BEGIN SELECT RAISE(ABORT, 'trash is locked'); END");
    Response failed = post("/api/admin/migrate-paths", R"({"old_prefix":"/old","new_prefix":"/new"})");
    EXPECT_EQ(failed.status, 500);
    // The reply carries the trigger's own message, unlike that of internalError().
    EXPECT_NE(failed.body.find("trash is locked"), std::string::npos) << failed.body;
    EXPECT_EQ(pathOf(a), "/old/a.mp4");
}

}  // namespace
}  // namespace mavlet::api::test
