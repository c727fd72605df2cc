// The real executable: the AI worker's start-up recovery of interrupted
// face-scan rows, and a clean exit with the worker stopped first.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "ai/ai_testkit.h"
#include "db/db.h"
#include "db/writer.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

// The first run creates the database, the test then plants rows as a killed server would leave
// them, and the second run must reset them. The server has to have exited before the test opens
// the same database.
TEST(WorkerStartup, InterruptedFaceScanRowsArePendingAgainAfterARestart) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start());
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), 0);
    EXPECT_EQ(server.stderrText().find("Job recovery"), std::string::npos) << "nothing to reset on a fresh start";
    {
        auto database = db::OpenTuned(server.dataDir(), config::DBTuning{});
        ASSERT_TRUE(database.ok()) << database.error().message;
        auto media = (*database)->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('ABCDE123', 'a.jpg', 'photo', 'a.jpg')");
        ASSERT_TRUE(media.ok()) << media.error().message;
        // The done row is the control: of the three, only active and paused count as interrupted,
        // hence the 2 in the log and in the final count.
        for (const char* s : {"active", "paused", "done"}) {
            ASSERT_TRUE(
                (*database)->Writer().Exec("INSERT INTO job_queue (job_type, status) VALUES ('face_scan', ?)", s).ok());
        }
        ASSERT_TRUE((*database)
                        ->Writer()
                        .Exec("INSERT INTO scan_queue (media_id, status) VALUES (?, 'processing')", media->lastInsertId)
                        .ok());
        (*database)->Close();
    }
    ASSERT_TRUE(server.start());
    // Waits for the scan_queue line and then takes one copy of the log, so the job_queue line must
    // have been written by that time as well.
    EXPECT_TRUE(
        test::waitUntil([&] { return server.stderrText().find("interrupted scan_queue") != std::string::npos; }));
    const std::string log = server.stderrText();
    EXPECT_NE(log.find("Job recovery: reset 2 interrupted job_queue entries to pending"), std::string::npos) << log;
    EXPECT_NE(log.find("Job recovery: reset 1 interrupted scan_queue entries to pending"), std::string::npos) << log;
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << "the worker thread ends before the database closes";

    // The rows are read after the exit, which shows that the reset was stored and not just
    // reported.
    auto database = db::OpenTuned(server.dataDir(), config::DBTuning{});
    ASSERT_TRUE(database.ok());
    // A query without a value yields -1, which can't be mistaken for a count.
    EXPECT_EQ((*database)->QueryInt("SELECT COUNT(*) FROM job_queue WHERE status = 'pending'")->value_or(-1), 2);
    EXPECT_EQ((*database)->QueryInt("SELECT COUNT(*) FROM scan_queue WHERE status = 'pending'")->value_or(-1), 1);
    (*database)->Close();
}
