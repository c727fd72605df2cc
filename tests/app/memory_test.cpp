// The real binary after a burst of clients, each on a thread of its own
// (and so on a heap arena of its own): what the burst took goes back, also
// while an open page polls the server on its kept-alive connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// An open page of the web UI: one kept-alive connection that asks for the
// task list every 2 s, as the page does, from construction until destroyed.
class PollingPage {
public:
    explicit PollingPage(const test::ServerProcess& server)
        : thread_([this, &server] {
              http::test::Connection c(server.port());
              std::unique_lock lock(mu_);
              while (!stop_) {
                  lock.unlock();
                  const bool sent =
                      c.sendRequest("GET", "/api/tasks/progress", {"Cookie: velko_token=" + server.token()});
                  auto reply = sent ? c.readResponse(30s) : std::nullopt;
                  if (!reply || reply->status != 200) ++failed_;
                  ++polls_;
                  lock.lock();
                  wake_.wait_for(lock, 2s, [this] { return stop_; });
              }
          }) {}
    ~PollingPage() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    int polls() const { return polls_.load(); }
    // Polls not answered 200 on the one connection (one cut by the server too).
    int failed() const { return failed_.load(); }

private:
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> polls_{0}, failed_{0};
    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace

TEST(ServerMemory, ABurstOfLargePagesGivesItsMemoryBackWhileAPagePolls) {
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
    // The page stays open, and so its connection, until the end.
    PollingPage page(server);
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
    // more, for good; now it goes back once the burst is over, although the
    // page's connection stays open.
    size_t after = 0;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            after = server.statusKiB("RssAnon");
            return after <= before + 8 * 1024;
        },
        15s))
        << "RssAnon " << before << " KiB before the burst, " << after << " KiB after it";
    // The page's one connection answered before and after: it stayed open.
    const int polled = page.polls();
    EXPECT_TRUE(test::waitUntil([&] { return page.polls() > polled; }, 10s));
    EXPECT_EQ(page.failed(), 0) << "the page's connection did not stay open";
}
