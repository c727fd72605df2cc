/*
 * Brings up the AI side of the test server and takes it down again. attach() builds a worker whose
 * callback appends each started job to `jobs`, then ties the AI handler and the core handler to
 * each other. That list is shared between the callback and startedJobs(), both under jobsMu. The
 * remaining helpers write consent, media and trash state straight into the database, past the
 * routes.
 */
#include "api/ai_fixture.h"

#include <thread>

#include "db/writer.h"
#include "support/wait.h"

namespace mavlet::api::test {

void AIRoutesTest::attach() {
    models = std::make_shared<ai::ModelManager>(db, cfg, ai::Catalogue{{}, catalogue()});
    ai::WorkerComponents parts{clip, std::make_shared<NoMiniLM>(), std::make_shared<FailingWhisper>(),
                               std::make_shared<NoScenes>(), std::make_shared<FailingVision>()};
    ai::WorkerOptions options;
    options.onJobStart = [this](const ai::AIJobStatus& s) {
        std::lock_guard lock(jobsMu);
        jobs.push_back({s.JobType, s.MediaID, s.Priority});
    };
    worker = std::make_shared<ai::AIWorker>(taskRuns.tasks, db, cfg, models, parts, nullptr, options);
    worker->Start();
    ai = NewAIHandler(taskRuns.tasks, taskRuns.runs, db, cfg, worker, models);
    ai->core = handler;
    // The core handler gets a bare pointer, so the fixture's `ai` member has to keep the object
    // alive as long as requests can arrive.
    handler->ai = ai.get();
}

void AIRoutesTest::TearDown() {
    // The server stops before the worker, so no request can hand work to a worker that is shutting
    // down. Either pointer is null if set-up ended early.
    if (server) {
        server->shutdown(std::chrono::milliseconds(0));
        server.reset();
    }
    if (worker) {
        worker->Shutdown();
        worker->Join();
    }
    RoutesTest::TearDown();
}

std::vector<StartedJob> AIRoutesTest::startedJobs(size_t count, std::chrono::milliseconds limit) {
    // Short of `count` the caller sees what came and says so.
    (void)mavlet::test::waitUntil(
        [&] {
            std::lock_guard lock(jobsMu);
            return jobs.size() >= count;
        },
        limit);
    // Locked anew after the wait, so the copy can hold more than `count` jobs. With `count` 0 the
    // wait ends at once.
    std::lock_guard lock(jobsMu);
    return jobs;
}

void AIRoutesTest::grantConsent() {
    exec(
        "INSERT INTO consent_log (consent_type, granted, granted_at) "
        "VALUES ('ai_analysis', 1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))");
}

int64_t AIRoutesTest::addMedia(const std::string& name, std::optional<std::string> displayTitle) {
    // Raised before use: the first row gets CH100001, the next CH100002.
    const std::string chiffre = "CH" + std::to_string(100000 + ++mediaCount);
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, path, original_name, display_title, media_type, file_size) "
        "VALUES (?, ?, ?, ?, 'video', 1000)",
        chiffre, "videos/" + name, name, displayTitle);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

void AIRoutesTest::trash(int64_t mediaId) {
    exec("UPDATE media SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = " + std::to_string(mediaId));
}

ai::ModelSpec testModel(const std::string& name, const std::string& url, int64_t size) {
    ai::ModelSpec s;
    s.Name = name;
    s.Filename = name + ".bin";
    s.URL = url;
    s.Size = "1 KB";
    s.SizeBytes = size;
    s.Description = "test model " + name;
    s.License = "MIT";
    s.Source = "test";
    return s;
}

}  // namespace mavlet::api::test
