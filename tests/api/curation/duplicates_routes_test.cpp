// Listing, resolving and scanning duplicate pairs over a real socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/idle_thumbnailer.h"
#include "api/duplicates_fixture.h"
#include "duplicates/duplicates.h"
#include "platform/json_text.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;

class DuplicatesListTest : public DuplicatesRoutesTest {
protected:
    void SetUp() override {
        DuplicatesRoutesTest::SetUp();
        a = addMedia({.name = "Strand", .fileSize = 1200, .thumb = "1.jpg"});
        b = addMedia({.name = "Strand Kopie", .fileSize = 1300});
        c = addMedia({.name = "Berg", .fileSize = 10, .thumb = "3.jpg", .trashed = true});
    }
    int64_t a = 0, b = 0, c = 0;
};

TEST_F(DuplicatesListTest, ListsOnePerStatusMostSimilarFirstWithBothItems) {
    const int64_t low = addPair(a, b, 5, 0.90625);
    const int64_t high = addPair(a, c, 2, 0.953125);
    const int64_t skipped = addPair(b, c, 3, 0.9, "skipped");

    const std::string expected =
        "[{\"id\":" + std::to_string(high) + ",\"media_id_a\":" + std::to_string(a) +
        ",\"media_id_b\":" + std::to_string(c) +
        ",\"detection_level\":2,\"similarity\":95.31,\"status\":\"open\",\"filename_a\":\"Strand\","
        "\"thumb_a\":\"1.jpg\",\"size_a\":1200,\"filename_b\":\"Berg\",\"thumb_b\":\"3.jpg\",\"size_b\":10},"
        "{\"id\":" +
        std::to_string(low) + ",\"media_id_a\":" + std::to_string(a) + ",\"media_id_b\":" + std::to_string(b) +
        ",\"detection_level\":5,\"similarity\":90.63,\"status\":\"open\",\"filename_a\":\"Strand\","
        "\"thumb_a\":\"1.jpg\",\"size_a\":1200,\"filename_b\":\"Strand Kopie\",\"thumb_b\":\"\",\"size_b\":1300}]\n";
    EXPECT_EQ(get("/api/duplicates").body, expected);
    EXPECT_EQ(get("/api/duplicates?status=").body, expected);

    json list = getJSON("/api/duplicates?status=skipped");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], skipped);
    EXPECT_EQ(list[0]["similarity"], 90.0);
    EXPECT_EQ(get("/api/duplicates?status=kept_a").body, "[]\n");
    EXPECT_EQ(get("/api/duplicates?status=nonsense").body, "[]\n");
}

// The reply as a whole JSON value would give it, from the same query.
std::string builtReply(db::Database& database, const std::string& status) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    Status st = database.Query(
        "SELECT d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM duplicates d LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b "
        "WHERE d.status = ? ORDER BY d.similarity DESC",
        [&](const db::Row& r) {
            nlohmann::ordered_json p;
            p["id"] = r.int64(0);
            p["media_id_a"] = r.int64(1);
            p["media_id_b"] = r.int64(2);
            p["detection_level"] = r.int64(3);
            p["similarity"] = std::round(r.real(4) * 10000) / 100;
            p["status"] = r.text(5);
            p["filename_a"] = r.text(6);
            p["thumb_a"] = r.text(7);
            p["size_a"] = r.int64(8);
            p["filename_b"] = r.text(9);
            p["thumb_b"] = r.text(10);
            p["size_b"] = r.int64(11);
            list.push_back(std::move(p));
        },
        status);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return platform::DumpJSON(list) + "\n";
}

// Names that need escaping, replacement or HTML-safe forms, missing sides
// and thumbnails, ties and odd fractions: the list written row by row (in
// chunks once it is long) equals the whole value's JSON byte for byte.
TEST_F(DuplicatesListTest, TheListWrittenRowByRowEqualsTheWholeValue) {
    const char* names[] = {"Strand <b>&amp;</b>",
                           "Zitat \"ja\" \\ nein",
                           "Tab\tund\x01Steuer",
                           "kaputt \xff\xfe UTF-8",
                           "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8C\x8A",
                           "x\x7f",
                           "",
                           "IMG_20240101_1000"};
    std::vector<int64_t> ids = {a, b, c};
    for (int i = 0; i < 60; ++i) {
        CuratedMedia m{.name = std::string(names[i % std::size(names)]) + " " + std::to_string(i)};
        if (i % 3) m.thumb = "thumbs/" + std::to_string(i) + ".jpg";
        if (i % 4) m.fileSize = 1000 + i;
        ids.push_back(addMedia(m));
    }
    // A side whose row is gone (on one connection, the check back on afterwards).
    exec(
        "PRAGMA foreign_keys = OFF; INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity) "
        "VALUES (" +
        std::to_string(a) + ", 999999, 1, 0.5); PRAGMA foreign_keys = ON;");
    int pairs = 0;
    for (size_t i = 0; i < ids.size() && pairs < 1200; ++i) {
        for (size_t j = i + 1; j < ids.size() && pairs < 1200; ++j, ++pairs) {
            addPair(ids[i], ids[j], pairs % 6, static_cast<double>((pairs * 7919) % 1001) / 1000,
                    pairs % 5 ? "open" : "skipped");
        }
    }
    for (const char* status : {"open", "skipped"}) {
        SCOPED_TRACE(status);
        Response r = get(std::string("/api/duplicates?status=") + status);
        ASSERT_EQ(r.status, 200);
        if (std::string(status) == "open") {
            EXPECT_TRUE(r.chunked);  // long enough to go in pieces
        }
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, builtReply(*db, status));
    }
    // A short list goes whole.
    Response small = get("/api/duplicates?status=kept_b");
    EXPECT_FALSE(small.chunked);
    EXPECT_EQ(small.body, "[]\n");
}

TEST_F(DuplicatesListTest, AMissingMediaRowReadsAsEmpty) {
    // A row the schema would not let through: one statement batch on one
    // connection, the check back on afterwards.
    exec(
        "PRAGMA foreign_keys = OFF; INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity) "
        "VALUES (" +
        std::to_string(a) + ", 999, 0, 1.0); PRAGMA foreign_keys = ON;");
    const int64_t pair = queryInt("SELECT id FROM duplicates WHERE media_id_b = 999");
    json list = getJSON("/api/duplicates");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], pair);
    EXPECT_EQ(list[0]["filename_b"], "");
    EXPECT_EQ(list[0]["thumb_b"], "");
    EXPECT_EQ(list[0]["size_b"], 0);
}

// The ids of a listing's pairs, in its order.
std::vector<int64_t> pairIDs(const json& list) {
    std::vector<int64_t> ids;
    for (const json& p : list) ids.push_back(p["id"].get<int64_t>());
    return ids;
}

// With limit, offset or level the pairs come set by set: levels in the
// scan's order, the sets of a level by their newest item, and within a set
// the newest item's pairs first. Each pair reads as in the whole list.
TEST_F(DuplicatesListTest, AWindowListsThePairsSetBySet) {
    exec("UPDATE media SET deleted_at = NULL WHERE id = " + std::to_string(c));
    const int64_t d = addMedia({.name = "d"}), e = addMedia({.name = "e"}), f = addMedia({.name = "f"});
    const int64_t g = addMedia({.name = "g"});
    const int64_t ab = addPair(a, b, 2, 0.95);
    const int64_t de = addPair(d, e, 2, 0.99);
    const int64_t ef = addPair(e, f, 2, 0.93);
    const int64_t cg = addPair(c, g, 2, 0.97);
    const int64_t ag = addPair(a, g, 0, 1.0);
    addPair(d, f, 2, 0.96, "skipped");

    json all = getJSON("/api/duplicates?limit=100");
    EXPECT_EQ(pairIDs(all), (std::vector<int64_t>{ag, ab, ef, de, cg}));
    // A window names the number of pairs in the whole order; the whole list does not.
    EXPECT_EQ(get("/api/duplicates?limit=1&offset=2").header("X-Total-Count"), "5");
    EXPECT_EQ(get("/api/duplicates?level=2&offset=50").header("X-Total-Count"), "4");
    EXPECT_EQ(get("/api/duplicates").header("X-Total-Count"), "");
    json whole = getJSON("/api/duplicates");
    ASSERT_EQ(whole.size(), all.size());
    for (const json& p : whole) {
        auto same = std::find_if(all.begin(), all.end(), [&](const json& q) { return q["id"] == p["id"]; });
        ASSERT_NE(same, all.end());
        EXPECT_EQ(same->dump(), p.dump());
    }
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?limit=2&offset=1")), (std::vector<int64_t>{ab, ef}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?offset=3")), (std::vector<int64_t>{de, cg}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?level=2")), (std::vector<int64_t>{ab, ef, de, cg}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?level=2&limit=1&offset=3")), (std::vector<int64_t>{cg}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?level=0&offset=1")), (std::vector<int64_t>{}));
    EXPECT_EQ(get("/api/duplicates?offset=50").body, "[]\n");
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?status=skipped&level=2&limit=5")).size(), 1u);
}

// A pair with an item in the trash has nothing left to review: the open
// windows and their count leave it out until the item comes back, while the
// whole list and the decided pairs keep it.
TEST_F(DuplicatesListTest, OpenWindowsAndTheirCountLeaveOutPairsWithAnItemInTheTrash) {
    const int64_t d = addMedia({.name = "d"});
    const int64_t ab = addPair(a, b, 2, 0.95);
    const int64_t ac = addPair(a, c, 2, 0.97);  // c is in the trash
    const int64_t cd = addPair(c, d, 3, 0.9);
    const int64_t bcSkipped = addPair(b, c, 4, 1.0, "skipped");

    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?limit=100")), (std::vector<int64_t>{ab}));
    EXPECT_EQ(get("/api/duplicates?offset=9999&limit=1").header("X-Total-Count"), "1");
    EXPECT_EQ(get("/api/duplicates?level=3&limit=10").header("X-Total-Count"), "0");
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?status=skipped&limit=10")), (std::vector<int64_t>{bcSkipped}));
    EXPECT_EQ(getJSON("/api/duplicates").size(), 3u);

    exec("UPDATE media SET deleted_at = NULL WHERE id = " + std::to_string(c));
    EXPECT_EQ(get("/api/duplicates?offset=9999&limit=1").header("X-Total-Count"), "3");
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?level=2&limit=10")), (std::vector<int64_t>{ac, ab}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?level=3&limit=10")), (std::vector<int64_t>{cd}));
}

// The open pairs of items in the trash leave the windows of open pairs and
// their count, so the count is 0 once no set is left to review; they come
// back when the items are restored. The whole list and the decided pairs
// keep them, as before.
TEST_F(DuplicatesListTest, TrashedItemsLeaveTheOpenWindowsAndTheirCount) {
    const int64_t d = addMedia({.name = "d"});
    const int64_t ab = addPair(a, b, 2, 0.95), ac = addPair(a, c, 2, 0.97), bd = addPair(b, d, 0, 1.0);
    const int64_t cd = addPair(c, d, 3, 0.9, "skipped");
    const std::string count = "/api/duplicates?limit=1&offset=9007199254740991";
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?limit=100")), (std::vector<int64_t>{bd, ab}));
    EXPECT_EQ(get(count).header("X-Total-Count"), "2");
    EXPECT_EQ(get("/api/duplicates?level=2&offset=5").header("X-Total-Count"), "1");
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?status=skipped&limit=100")), (std::vector<int64_t>{cd}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates")), (std::vector<int64_t>{bd, ac, ab}));

    Response trashed = call("POST", "/api/bulk/trash", "{\"media_ids\":[" + std::to_string(b) + "]}");
    ASSERT_EQ(trashed.status, 200) << trashed.body;
    EXPECT_EQ(get("/api/duplicates?limit=100").body, "[]\n");
    EXPECT_EQ(get(count).header("X-Total-Count"), "0");
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates")), (std::vector<int64_t>{bd, ac, ab}));

    // Back from the trash (the restore route wants the file, which this item has not).
    exec("UPDATE media SET deleted_at = NULL WHERE id = " + std::to_string(b));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?limit=100")), (std::vector<int64_t>{bd, ab}));
    EXPECT_EQ(get(count).header("X-Total-Count"), "2");
}

// With set_pairs a set of more pairs than that comes as one fewer pairs than
// its items that still join them: 40 near-identical items, every two of them
// a pair, list as the 39 pairs of the newest item, which name all 40; the
// other sets, and a window without set_pairs, list every pair.
TEST_F(DuplicatesListTest, AWindowCanListALargeSetByItsItems) {
    std::vector<int64_t> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(addMedia({.name = "dark frame " + std::to_string(i)}));
    for (size_t x = 0; x < frames.size(); ++x) {
        for (size_t y = x + 1; y < frames.size(); ++y) addPair(frames[x], frames[y], 2, 0.95 + (x % 3) / 100.0);
    }
    const int64_t later = addMedia({.name = "later"});
    const int64_t small = addPair(later, frames[0], 0, 1.0);

    Response capped = get("/api/duplicates?level=2&set_pairs=100&limit=1000");
    ASSERT_EQ(capped.status, 200);
    const json pairs = parse(capped);
    ASSERT_EQ(pairs.size(), 39u);
    EXPECT_EQ(capped.header("X-Total-Count"), "39");
    std::set<int64_t> items;
    for (const json& p : pairs) {
        EXPECT_EQ(p["media_id_b"], frames.back());
        items.insert(p["media_id_a"].get<int64_t>());
        items.insert(p["media_id_b"].get<int64_t>());
    }
    EXPECT_EQ(items, std::set<int64_t>(frames.begin(), frames.end()));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?level=0&set_pairs=1")), (std::vector<int64_t>{small}));
    EXPECT_EQ(getJSON("/api/duplicates?level=2&limit=1000").size(), 780u);
    EXPECT_EQ(get("/api/duplicates?set_pairs=780&limit=1").header("X-Total-Count"), "781");
}

// With after the order starts after the set of that level and newest item:
// deciding the sets before it and trashing their items moves nothing after it.
TEST_F(DuplicatesListTest, AWindowGoesOnAfterASet) {
    const int64_t d = addMedia({.name = "d"}), e = addMedia({.name = "e"}), f = addMedia({.name = "f"});
    const int64_t g = addMedia({.name = "g"});
    const int64_t ab = addPair(a, b, 2, 0.95), de = addPair(d, e, 2, 0.99), ef = addPair(e, f, 2, 0.93);
    const int64_t bg = addPair(b, g, 0, 1.0), dg = addPair(d, g, 5, 0.9);
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?limit=100")), (std::vector<int64_t>{bg, ab, ef, de, dg}));
    const std::string afterFirst = "/api/duplicates?limit=100&after=2:" + std::to_string(b);
    EXPECT_EQ(pairIDs(getJSON(afterFirst)), (std::vector<int64_t>{ef, de, dg}));
    EXPECT_EQ(get(afterFirst).header("X-Total-Count"), "3");
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?after=0:0&level=2")), (std::vector<int64_t>{ab, ef, de}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?after=2:" + std::to_string(g))), (std::vector<int64_t>{dg}));

    // Keep b of the first sets: a and g go to the trash, the pairs with b are decided.
    ASSERT_EQ(
        call("POST", "/api/bulk/trash", "{\"media_ids\":[" + std::to_string(a) + "," + std::to_string(g) + "]}").status,
        200);
    ASSERT_EQ(call("PUT", "/api/duplicates/" + std::to_string(ab), R"({"status":"kept_b"})").status, 200);
    EXPECT_EQ(pairIDs(getJSON(afterFirst)), (std::vector<int64_t>{ef, de}));
    EXPECT_EQ(pairIDs(getJSON("/api/duplicates?limit=100")), (std::vector<int64_t>{ef, de}));
}

TEST_F(DuplicatesListTest, AWindowOfBadValuesIsRefused) {
    addPair(a, b, 2, 0.95);
    const std::pair<const char*, const char*> cases[] = {
        {"limit=abc", "invalid limit"},
        {"limit=", "invalid limit"},
        {"limit=0", "invalid limit"},
        {"limit=-3", "invalid limit"},
        {"limit=100001", "invalid limit"},
        {"limit=2.5", "invalid limit"},
        {"offset=-1", "invalid offset"},
        {"offset=x", "invalid offset"},
        {"level=6", "invalid level"},
        {"level=-1", "invalid level"},
        {"level=two", "invalid level"},
        {"after=", "invalid after"},
        {"after=2", "invalid after"},
        {"after=6:1", "invalid after"},
        {"after=-1:4", "invalid after"},
        {"after=2:-4", "invalid after"},
        {"after=2:x", "invalid after"},
        {"after=2:3:4", "invalid after"},
        {"set_pairs=0", "invalid set_pairs"},
        {"set_pairs=100001", "invalid set_pairs"},
        {"set_pairs=many", "invalid set_pairs"},
    };
    for (const auto& [query, reply] : cases) {
        Response r = get(std::string("/api/duplicates?") + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body, std::string(reply) + "\n") << query;
    }
    EXPECT_EQ(getJSON("/api/duplicates?limit=100000&offset=0").size(), 1u);
}

struct ResolveCase {
    std::string target;
    std::string body;
    int status;
    std::string reply;
};

TEST_F(DuplicatesListTest, ResolveRecordsTheDecisionOrRefuses) {
    const int64_t pair = addPair(a, b, 4, 1.0);
    const std::string path = "/api/duplicates/" + std::to_string(pair);
    const std::vector<ResolveCase> cases = {
        {"/api/duplicates/abc", R"({"status":"skipped"})", 400, "invalid id\n"},
        {path, "{", 400, "invalid json\n"},
        {path, R"({"status":5})", 400, "invalid json\n"},
        {path, R"({"status":"open"})", 400, "invalid status\n"},
        {path, R"({"status":"deleted"})", 400, "invalid status\n"},
        {path, R"({})", 400, "invalid status\n"},
        {path, R"({"status":"kept_a"})", 200, "{\"status\":\"resolved\"}\n"},
        {path, R"({"status":"skipped"})", 200, "{\"status\":\"resolved\"}\n"},
        {"/api/duplicates/424242", R"({"status":"kept_b"})", 200, "{\"status\":\"resolved\"}\n"},
    };
    for (const auto& c : cases) {
        Response r = call("PUT", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    }
    EXPECT_EQ(queryText("SELECT status FROM duplicates WHERE id = " + std::to_string(pair)), "skipped");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM duplicates"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 3);
}

TEST_F(DuplicatesRoutesTest, ScanStartsInTheBackgroundAndRecordsThePairs) {
    mavlet::test::writeFile(dir.file("a.mp4"), "identical");
    mavlet::test::writeFile(dir.file("b.mp4"), "identical");
    cfg->MediaPaths.set({dir.path()});
    const int64_t x = addMedia({.name = "Ferien"});
    const int64_t y = addMedia({.name = "Andere Datei"});
    exec("UPDATE media SET path = 'a.mp4' WHERE id = " + std::to_string(x) +
         "; UPDATE media SET path = 'b.mp4' "
         "WHERE id = " +
         std::to_string(y));
    const int64_t skippedAlready = addMedia({.name = "ferien"});
    addPair(skippedAlready, x, 4, 1.0, "skipped");

    Response r = call("POST", "/api/duplicates/scan");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"scan_started\"}\n");
    duplicates::WaitForScansIdle(*handler->duplicateScans);
    json open = getJSON("/api/duplicates");
    ASSERT_EQ(open.size(), 1u) << open.dump();
    EXPECT_EQ(open[0]["media_id_a"], x);
    EXPECT_EQ(open[0]["media_id_b"], y);
    EXPECT_EQ(open[0]["detection_level"], 0);
    EXPECT_EQ(open[0]["similarity"], 100.0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM duplicates WHERE status = 'skipped'"), 1);
}

// Holds the scan in its first step until released: no pairs are recorded
// while it waits.
class HeldThumbs : public mavlet::test::IdleThumbnailer {
public:
    Result<int64_t> ComputeAllPHashes() override {
        std::unique_lock lock(mu_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return int64_t{0};
    }
    bool waitEntered() {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
};

// The duplicates scan as GET /api/tasks/progress lists it ("" when not).
std::string scanTask(const json& tasks) {
    for (const json& t : tasks) {
        if (t.value("id", "") != "duplicates_scan") continue;
        return t.value("type", "") + "/" + t.value("label", "") + ": " + t.value("status", "");
    }
    return "";
}

// The scan records its pairs only at its end; its task says when that is.
TEST_F(DuplicatesRoutesTest, AScanShowsAsATaskUntilItsPairsAreRecorded) {
    mavlet::test::writeFile(dir.file("a.mp4"), "identical");
    mavlet::test::writeFile(dir.file("b.mp4"), "identical");
    cfg->MediaPaths.set({dir.path()});
    const int64_t x = addMedia({.name = "Ferien"});
    const int64_t y = addMedia({.name = "Andere Datei"});
    exec("UPDATE media SET path = CASE id WHEN " + std::to_string(x) + " THEN 'a.mp4' ELSE 'b.mp4' END");
    auto held = std::make_shared<HeldThumbs>();
    handler->thumb = held;
    EXPECT_EQ(scanTask(getJSON("/api/tasks/progress")), "");

    Response r = call("POST", "/api/duplicates/scan");
    EXPECT_EQ(r.body, "{\"status\":\"scan_started\"}\n");
    ASSERT_TRUE(held->waitEntered());
    EXPECT_EQ(scanTask(getJSON("/api/tasks/progress")), "duplicates/Duplicate scan: running");
    EXPECT_EQ(get("/api/duplicates").body, "[]\n");

    held->release();
    duplicates::WaitForScansIdle(*handler->duplicateScans);
    EXPECT_EQ(scanTask(getJSON("/api/tasks/progress")), "duplicates/Duplicate scan: done");
    json open = getJSON("/api/duplicates");
    ASSERT_EQ(open.size(), 1u) << open.dump();
    EXPECT_EQ(open[0]["media_id_b"], y);
}

}  // namespace
}  // namespace mavlet::api::test
