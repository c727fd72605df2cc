/*
 * Sends requests to the AI job routes and compares the replies, and the jobs the worker then
 * starts, with exact expected values. A request goes through consent and id checks into the queue,
 * the worker takes the job, and startedJobs shows it by type, media id and priority. Tests that
 * expect nothing to be queued send a marker job last and look at what started before it. Two
 * derived fixtures shrink the queue so that a paused worker leaves it full, and a third records
 * when the status stream's handler returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/ai/ai_jobs.h"
#include "api/ai_fixture.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The marker id 424242 is reserved: a test that queued a job of its own for that id would end the
// search in jobsBeforeMarker too early.
class AIJobsTest : public AIRoutesTest {
protected:
    Response post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }
    // Writes the setting straight into the database, so no route is involved. The row stays until
    // it is deleted, which is why the case loop below removes it before each case.
    void freeze() { exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('processing_frozen', 'true')"); }
    // Queues a marker job and waits for it: every job started before it is
    // in the list by then.
    std::vector<StartedJob> jobsBeforeMarker() {
        // The analyze route asks for consent, so the caller must have granted it or this fails
        // with 403. The id needs no media row, because the route does not look it up.
        EXPECT_EQ(post("/api/ai/analyze/424242").status, 200);
        std::vector<StartedJob> before;
        // Each poll takes a fresh copy of the list. The result is filled only in the poll that
        // finds the marker, so a timeout leaves it empty.
        const bool started = mavlet::test::waitUntil([&] {
            auto list = startedJobs();
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i].mediaId != 424242) continue;
                // Copies the jobs in front of the marker and leaves the marker out: found at index
                // 0 it gives an empty list, at index 2 the two jobs at 0 and 1.
                before.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
            return false;
        });
        if (started) return before;
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and the whole list returned. The caller's comparison then prints what did
        // start.
        ADD_FAILURE() << "the marker job did not start";
        return startedJobs();
    }
};

const char* const kConsentRefusal = "{\"error\":\"ai_analysis consent not granted\"}\n";
const char* const kFrozenRefusal = "{\"error\":\"processing is frozen (ISO 31700)\"}\n";

// Fixes the order of the checks. The id "abc" without consent gives 403, not 400, so a caller
// without consent learns nothing about the id. The batches do the reverse: they run without
// consent but stop at the freeze.
TEST_F(AIJobsTest, ConsentComesBeforeTheIdAndTheFreezeGuardsOnlyTheBatches) {
    struct Case {
        std::string path;
        std::string body;
        bool consent;
        bool frozen;
        int status;
        std::string reply;
    };
    const std::string started = "{\"job\":";
    // The two flags in each row are consent and freeze, in that order. Replies are compared byte
    // for byte, including the newline at the end.
    const Case cases[] = {
        {"/api/ai/analyze/abc", "", false, false, 403, kConsentRefusal},
        {"/api/ai/caption/abc", "", false, false, 403, kConsentRefusal},
        {"/api/ai/auto-tag/abc", "", false, false, 403, kConsentRefusal},
        {"/api/ai/scenes/abc", "", false, false, 403, kConsentRefusal},
        {"/api/ai/transcribe/abc", "", false, false, 403, kConsentRefusal},
        {"/api/ai/full-analyze/abc", "", false, false, 403, kConsentRefusal},
        {"/api/ai/full-analyze", "", false, false, 403, kConsentRefusal},
        {"/api/ai/analyze/7", "", false, false, 403, kConsentRefusal},
        {"/api/ai/analyze/abc", "", true, false, 400, "invalid id\n"},
        {"/api/ai/caption/abc", "", true, false, 400, "invalid id\n"},
        {"/api/ai/auto-tag/abc", "", true, false, 400, "invalid id\n"},
        {"/api/ai/scenes/abc", "", true, false, 400, "invalid id\n"},
        {"/api/ai/transcribe/abc", "", true, false, 400, "invalid id\n"},
        {"/api/ai/full-analyze/abc", "", true, false, 400, "invalid id\n"},
        {"/api/ai/full-analyze", "", true, false, 400, "ids required\n"},
        {"/api/ai/full-analyze", R"({"ids":[]})", true, false, 400, "ids required\n"},
        {"/api/ai/full-analyze", R"({"ids":["a"]})", true, false, 400, "ids required\n"},
        {"/api/ai/full-analyze", "[3]", true, false, 400, "ids required\n"},
        // Frozen processing refuses the batches even with consent; the
        // single-item routes only ask for the consent.
        {"/api/ai/batch/clip-analysis", "", true, true, 403, kFrozenRefusal},
        {"/api/ai/batch/auto-tag", "", true, true, 403, kFrozenRefusal},
        {"/api/ai/batch/tag-recommend", "", true, true, 403, kFrozenRefusal},
        {"/api/ai/analyze/abc", "", true, true, 400, "invalid id\n"},
        {"/api/ai/batch/clip-analysis", "", false, false, 200,
         R"({"status":"started","job":"clip_analysis_batch"})"
         "\n"},
        {"/api/ai/batch/auto-tag", "", false, false, 200,
         R"({"status":"started","job":"auto_tag_batch"})"
         "\n"},
        {"/api/ai/batch/tag-recommend", "", false, false, 200,
         R"({"status":"started","job":"tag_recommend_batch"})"
         "\n"},
    };
    for (const auto& c : cases) {
        // Every case must start with neither consent nor freeze. Without this, the last three rows
        // would still be frozen by the rows above them and get 403 instead of 200.
        exec("DELETE FROM consent_log; DELETE FROM settings WHERE key = 'processing_frozen'");
        if (c.consent) grantConsent();
        if (c.frozen) freeze();
        Response r = call("POST", c.path, c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
        if (c.status == 403) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.path;
        }
    }
    // No library: the batches queued nothing, and no refusal queued anything.
    grantConsent();
    // Consent had to be granted again just before this, since the last case wiped it and the
    // marker job would be refused.
    EXPECT_TRUE(jobsBeforeMarker().empty());
}

// The routes accept ids that have no media row, so a reply of "queued" says nothing about whether
// the item exists.
TEST_F(AIJobsTest, EachRouteQueuesItsJobTypeAtPriority100WithoutLookingTheIdUp) {
    grantConsent();
    struct Case {
        std::string route;
        const char* type;
    };
    const Case cases[] = {{"analyze", "clip_analysis"},
                          {"caption", "caption"},
                          {"auto-tag", "auto_tag"},
                          {"scenes", "scene_detect"},
                          {"transcribe", "transcribe"}};
    std::vector<StartedJob> expected;
    int64_t id = 900;  // no such media items
    for (const auto& c : cases) {
        // The id is raised before use, so the five requests carry 901 to 905. Distinct ids let the
        // final comparison tie each job to its request.
        Response r = post("/api/ai/" + c.route + "/" + std::to_string(++id));
        EXPECT_EQ(r.body, std::string("{\"status\":\"queued\",\"job_type\":\"") + c.type + "\"}\n") << c.route;
        expected.push_back({c.type, id, 100});
    }
    // Compares the order as well as the content: jobs of equal priority are expected to start in
    // the order they were requested.
    EXPECT_EQ(startedJobs(expected.size()), expected);
}

TEST_F(AIJobsTest, AnItemWithATranscriptIsNotTranscribedAgain) {
    grantConsent();
    int64_t m = addMedia("talk.mp4");
    // A row in transcripts is enough to count as transcribed; no segments are added.
    exec("INSERT INTO transcripts (media_id, language) VALUES (" + std::to_string(m) + ", 'de')");
    EXPECT_EQ(post("/api/ai/transcribe/" + std::to_string(m)).body, "{\"status\":\"already_transcribed\"}\n");
    EXPECT_TRUE(jobsBeforeMarker().empty());
}

// Repeated ids are not merged: two times id 3 gives a count of 2 and 2 x 8 = 16 jobs, the second
// eight following the first.
TEST_F(AIJobsTest, FullAnalysisQueuesEightJobsPerIdInOrderWithRepeats) {
    grantConsent();
    Response r = post("/api/ai/full-analyze", R"({"ids":[3,3]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"queued","count":2,"message":"2 media items queued for full analysis"})"
                      "\n");
    const char* order[] = {"thumbnail_select", "clip_analysis", "transcribe",    "scene_detect",
                           "auto_tag",         "caption",       "tag_recommend", "semantic_dedup"};
    std::vector<StartedJob> expected;
    for (int round = 0; round < 2; ++round) {
        // The low priority of semantic_dedup does not move it back. It is still expected in eighth
        // place, ahead of the second round's jobs at 100.
        for (const char* type : order) expected.push_back({type, 3, std::string(type) == "semantic_dedup" ? 10 : 100});
    }
    EXPECT_EQ(startedJobs(16), expected);

    // The form with the id in the path gives the same reply as a list of one, and the wording
    // stays "items" for a count of 1.
    EXPECT_EQ(post("/api/ai/full-analyze/5").body,
              R"({"status":"queued","count":1,"message":"1 media items queued for full analysis"})"
              "\n");
    // The list of started jobs keeps growing within a test, so the total is 16 + 8 = 24.
    EXPECT_EQ(startedJobs(24).size(), 24u);
}

// Only positive integers are ids: a list with a null, 0 or a negative number
// queues nothing; elements that are no integers at all leave the body
// undecoded, as before.
TEST_F(AIJobsTest, FullAnalysisRefusesIdsThatAreNoPositiveIntegers) {
    grantConsent();
    // The smallest 64-bit integer decodes and is refused as negative, while 18446744073709551615
    // does not fit a signed 64-bit id and counts as no integer. In [4,null] the good id is not
    // queued either: one bad element refuses the whole list.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ids":[null]})", "invalid json"},
        {R"({"ids":[0]})", "invalid json"},
        {R"({"ids":[-1]})", "invalid json"},
        {R"({"ids":[4,null]})", "invalid json"},
        {R"({"ids":[4,-9223372036854775808]})", "invalid json"},
        {R"({"ids":[1.5]})", "ids required"},
        {R"({"ids":["3"]})", "ids required"},
        {R"({"ids":[18446744073709551615]})", "ids required"},
        {R"({"ids":[]})", "ids required"},
        {R"({"ids":null})", "ids required"},
    };
    for (const auto& [body, text] : cases) {
        Response r = post("/api/ai/full-analyze", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, std::string(text) + "\n") << body;
    }
    EXPECT_TRUE(jobsBeforeMarker().empty()) << "no job was queued";
}

// Consent is never granted here, as the batch routes do not ask for it. Items are expected in the
// order they were added, and the trashed one in neither batch.
TEST_F(AIJobsTest, BatchFeedersQueueTheLiveLibraryAtPriority10) {
    int64_t a = addMedia("a.mp4");
    int64_t b = addMedia("b.mp4");
    int64_t c = addMedia("c.mp4");
    int64_t gone = addMedia("gone.mp4");
    trash(gone);
    int64_t tag = addTag("beach");
    // Any earlier suggestion keeps an item out of the auto-tag batch, even a rejected one, so b is
    // missing there. The tag-recommend batch still includes it.
    exec("INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) VALUES (" + std::to_string(b) +
         ", " + std::to_string(tag) + ", 0.9, 'ollama', 'rejected')");

    EXPECT_EQ(post("/api/ai/batch/auto-tag").status, 200);
    // Waiting for both jobs here, before the next batch is posted, keeps the two batches from
    // mixing in the list checked below.
    EXPECT_EQ(startedJobs(2), (std::vector<StartedJob>{{"auto_tag", a, 10}, {"auto_tag", c, 10}}));
    EXPECT_EQ(post("/api/ai/batch/tag-recommend").status, 200);
    EXPECT_EQ(startedJobs(5), (std::vector<StartedJob>{{"auto_tag", a, 10},
                                                       {"auto_tag", c, 10},
                                                       {"tag_recommend", a, 10},
                                                       {"tag_recommend", b, 10},
                                                       {"tag_recommend", c, 10}}));
}

// Pause and resume show in the record even though no job exists: after a resume it says "running",
// and only the stop brings back the idle record.
TEST_F(AIJobsTest, PauseResumeStopAndTheStatusRecord) {
    const std::string idle =
        R"({"active":false,"job_type":"","current":0,"total":0,"status":"idle","message":"","priority":0})"
        "\n";
    EXPECT_EQ(get("/api/ai/jobs/status").body, idle);
    EXPECT_EQ(post("/api/ai/jobs/pause").body, "{\"status\":\"paused\"}\n");
    EXPECT_EQ(getJSON("/api/ai/jobs/status")["status"], "paused");
    EXPECT_EQ(post("/api/ai/jobs/resume").body, "{\"status\":\"resumed\"}\n");
    EXPECT_EQ(getJSON("/api/ai/jobs/status")["status"], "running");
    EXPECT_EQ(post("/api/ai/jobs/stop").body, "{\"status\":\"stopped\"}\n");
    EXPECT_EQ(get("/api/ai/jobs/status").body, idle);
}

// With room for two jobs, three requests are enough to fill everything: one job held by the paused
// worker and two waiting.
class AIJobsSmallQueueTest : public AIJobsTest {
protected:
    void configure(config::Config& c) override { c.Concurrent.ai_job_queue = 2; }
};

TEST_F(AIJobsSmallQueueTest, AFullQueueRefusesARequestAfterAShortWait) {
    grantConsent();
    // This is how long a request waits for room before it gets 503. The check below asks for at
    // least 250 ms, which leaves 50 ms of slack.
    ai->enqueueWait = 300ms;
    EXPECT_EQ(post("/api/ai/jobs/pause").status, 200);
    // The paused worker holds one job; two more fill the queue.
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(post("/api/ai/analyze/" + std::to_string(id)).status, 200);
    // Three accepted requests with room for two mean that the worker has taken one out. Only from
    // here on is the next request certain to meet a full queue.
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return worker->QueueLength() == 2; })) << "the queue is full";
    const auto asked = Clock::now();
    Response full = post("/api/ai/caption/9");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "AI job queue is full\n");
    EXPECT_GE(Clock::now() - asked, 250ms);
    // Eight jobs never fit a queue of two.
    EXPECT_EQ(post("/api/ai/full-analyze/9").body, "AI job queue is full\n");

    // Stop has to come before resume. It drops the two waiting jobs, while a resume first would
    // let the worker start them.
    EXPECT_EQ(post("/api/ai/jobs/stop").status, 200);
    EXPECT_EQ(post("/api/ai/jobs/resume").status, 200);
    // Only the held job ran; the refused ones were never queued.
    EXPECT_EQ(jobsBeforeMarker(), (std::vector<StartedJob>{{"clip_analysis", 1, 100}}));
}

// A stop must reach the background run that feeds the queue as well as the queue itself; otherwise
// the feeder would go on adding jobs into the room the stop made.
TEST_F(AIJobsSmallQueueTest, StopEndsABatchFeederStartedBeforeIt) {
    grantConsent();
    // Ten items are more than the one held and two queued jobs, so the feeder still has seven to
    // place when it blocks.
    for (int i = 0; i < 10; ++i) addMedia("m" + std::to_string(i) + ".mp4");
    EXPECT_EQ(post("/api/ai/jobs/pause").status, 200);
    EXPECT_EQ(post("/api/ai/batch/tag-recommend").status, 200);
    // The feeder fills the queue and waits for room.
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return worker->QueueLength() == 2; })) << "the feeder fills the queue";
    // A job that the paused worker has only taken does not count as started.
    EXPECT_TRUE(startedJobs().empty());
    EXPECT_EQ(post("/api/ai/jobs/stop").status, 200);
    EXPECT_EQ(post("/api/ai/jobs/resume").status, 200);
    // A feeder that outlived the stop gives no sign; a real pause lets its
    // jobs reach the queue before the marker does.
    std::this_thread::sleep_for(300ms);
    auto before = jobsBeforeMarker();
    // At most the one job the paused worker held; the other nine never came.
    EXPECT_LE(before.size(), 1u);
    for (const auto& j : before) EXPECT_EQ(j.type, "tag_recommend");
    // A batch started after the stop runs in full.
    EXPECT_EQ(post("/api/ai/batch/tag-recommend").status, 200);
    // The list still holds the earlier jobs and the marker, hence the sum: with one job before the
    // marker, at least 1 + 1 + 10 = 12 are expected.
    EXPECT_GE(startedJobs(before.size() + 1 + 10, 10s).size(), before.size() + 1 + 10);
}

// Eight places are exactly one item's full analysis, so a list of two ids needs a feeder for the
// second.
class AIJobsQueueOfEightTest : public AIJobsTest {
protected:
    void configure(config::Config& c) override { c.Concurrent.ai_job_queue = 8; }
};

// Once the shutdown began no background run starts: a batch, or the rest of
// a list that did not fit the queue, is refused rather than reported started.
TEST_F(AIJobsQueueOfEightTest, WorkThatNeedsABackgroundRunIsRefusedOnceTheShutdownBegan) {
    grantConsent();
    addMedia("a.mp4");
    EXPECT_EQ(post("/api/ai/jobs/pause").status, 200);
    // Only the background runs are told to stop. The server goes on answering, so the refusals can
    // be seen.
    ai->runs.RequestStop();
    for (const char* batch : {"/api/ai/batch/clip-analysis", "/api/ai/batch/auto-tag", "/api/ai/batch/tag-recommend"}) {
        const Response refused = post(batch);
        EXPECT_EQ(refused.status, 503) << batch;
        EXPECT_EQ(refused.body, "server is shutting down\n") << batch;
    }
    // The first item's eight jobs fit; the second's would need the feeder.
    const Response list = post("/api/ai/full-analyze", R"({"ids":[1,2]})");
    // The whole request is answered with 503, although the first item alone would have fitted.
    EXPECT_EQ(list.status, 503);
    EXPECT_EQ(list.body, "server is shutting down\n");
}

// ---- the status stream -----------------------------------------------------

class AIJobStreamTest : public AIJobsTest {
protected:
    // Wraps only the stream's handler, which is recognised by its function and not by its path.
    // The inner handler runs for as long as the stream is open, so the time stored after it marks
    // the end of the stream. It is captured by value because the wrapper is called after this
    // method has returned.
    http::Handler served(const app::RouteSpec& spec, http::Handler inner) override {
        if (spec.fn != GetAIJobStatus) return inner;
        return [this, inner](http::Request& req, http::ResponseWriter& w) {
            inner(req, w);
            returnedAt.store(Clock::now().time_since_epoch().count());
        };
    }
    // Written on the thread that serves the stream and polled by the test, hence atomic. Zero
    // means that the handler has not returned yet.
    std::atomic<Clock::rep> returnedAt{0};
};

TEST_F(AIJobStreamTest, FramesComeAtOnceThenEveryTwoSecondsAndEndWhenTheClientLeaves) {
    // Held by pointer so that the test can drop the connection at a moment of its choice.
    auto c = std::make_unique<http::test::Connection>(server->port());
    const auto asked = Clock::now();
    ASSERT_TRUE(c->sendRequest("GET", "/api/ai/jobs/stream"));
    auto head = c->readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
    auto first = c->readChunk(3s);
    const auto firstAt = Clock::now();
    ASSERT_TRUE(first.has_value());
    EXPECT_LT(firstAt - asked, 1s);
    EXPECT_EQ(*first,
              "data: "
              R"({"active":false,"job_type":"","current":0,"total":0,"status":"idle","message":"","priority":0})"
              "\n\n");

    // Pausing changes the status between two frames. The new status shows in the next regular
    // frame; the lower bound of 1800 ms would catch a frame sent early because of the change.
    worker->Pause();
    auto second = c->readChunk(4s);
    const auto secondAt = Clock::now();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->find("\"status\":\"paused\""), std::string::npos) << *second;
    EXPECT_GT(secondAt - firstAt, 1800ms);
    EXPECT_LT(secondAt - firstAt, 2600ms);

    c.reset();  // the client leaves in the middle of a wait
    const auto left = Clock::now();
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return returnedAt.load() != 0; }, 3s)) << "the stream handler returns";
    const auto ended = Clock::time_point(Clock::duration(returnedAt.load()));
    // The next frame would be up to two seconds away, so a handler that noticed the closed
    // connection only when writing would miss this bound. It has to notice during its wait.
    EXPECT_LT(ended - left, 450ms);
}

}  // namespace
}  // namespace mavlet::api::test
