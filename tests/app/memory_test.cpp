// The real binary after a burst of clients, each on a thread of its own
// (and so on a heap arena of its own): what the burst took goes back.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../http/http_client.h"
#include "db/writer.h"
#include "support/server_database.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// Reads `pages` pages of 2,000 items (about a megabyte of reply each) on one
// connection; false when a reply is not 200.
bool readPages(const test::ServerProcess& server, int first, int pages) {
    http::test::Connection c(server.port());
    for (int i = 0; i < pages; ++i) {
        const std::string target = "/api/media?limit=2000&offset=" + std::to_string(2000 * ((first + i) % 10));
        if (!c.sendRequest("GET", target, {"Authorization: Bearer " + server.token()})) return false;
        auto reply = c.readResponse(30s);
        if (!reply || reply->status != 200) return false;
    }
    return true;
}

}  // namespace

TEST(ServerMemory, ABurstOfLargePagesGivesItsMemoryBack) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    {
        db::DB database = test::openServerDatabase(server);
        ASSERT_TRUE(database);
        auto filled = database->Writer().Exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path) "
            "SELECT printf('M%07d', i), printf('clip M%07d.mp4', i), 'a title of some length for item ' || i, "
            "'video', printf('M%07d.mp4', i) FROM n");
        ASSERT_TRUE(filled.ok()) << filled.error().message;
        database->Close();
    }
    // Every page once on one connection: the caches of the reads are filled.
    ASSERT_TRUE(readPages(server, 0, 10));
    const size_t before = server.statusKiB("RssAnon");
    ASSERT_GT(before, 0u);

    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            if (!readPages(server, c, 4)) ++failed;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Each of the 16 arenas kept the free space at its end, a megabyte or
    // more, for good; now it goes back once the last connection closed.
    size_t after = 0;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            after = server.statusKiB("RssAnon");
            return after <= before + 8 * 1024;
        },
        15s))
        << "RssAnon " << before << " KiB before the burst, " << after << " KiB after it";
}
