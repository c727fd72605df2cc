// The AI job queue with substitute components: order, pause, resume, stop,
// the bounded queue with its timed enqueue, the per-type progress tasks, the
// batch CLIP analysis, the suggestion rule and the start-up recovery.
#include <gtest/gtest.h>

#include <future>

#include "ai/ai_testkit.h"
#include "ai/worker_testkit.h"
#include "db/writer.h"

namespace mavlet::test {
namespace {

// Builds a worker from fakes whose gates let a test hold a job in the middle of its work. The
// fixture keeps its own shared pointers to the fakes, so a test can change their answers or read
// their calls while the worker uses them.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg->DataDir = data.path();
        std::filesystem::create_directories(cfg->ThumbDir());
        std::filesystem::create_directories(cfg->TmpDir());
        // The jobs read only files under a media root.
        cfg->MediaPaths.set({media.path()});
        db.keepFilesIn(media.path());
    }
    // The real path of a file of the media root, as the jobs hand it on.
    std::string mediaFile(const std::string& name) const {
        return std::filesystem::canonical(media.path()).string() + "/" + name;
    }

    // Creates the worker without starting its thread, for tests that call its methods directly. A
    // capacity of 0 does not mean a queue without room: tests using it queue nine jobs behind a
    // running one.
    ai::AIWorker& make(int capacity = 0) {
        cfg->Concurrent.ai_job_queue = capacity;
        ai::WorkerOptions opts;
        // The hook runs while the test thread may be reading the list, so both sides take
        // startedMu.
        opts.onJobStart = [this](const ai::AIJobStatus& s) {
            std::lock_guard lock(startedMu);
            started.push_back(s);
        };
        // The new worker is built before the old one is destroyed. A test that calls this twice
        // has to shut down and join the first worker beforehand.
        worker = std::make_unique<ai::AIWorker>(
            reg, db.handle(), cfg, nullptr, ai::WorkerComponents{clip, text, whisper, scenes, vision}, nullptr, opts);
        return *worker;
    }
    // Options and capacity are settled before Start, so the thread never runs with a half-prepared
    // worker.
    ai::AIWorker& startWorker(int capacity = 0) {
        auto& w = make(capacity);
        w.Start();
        return w;
    }

    // The file holds only the word "video", enough for jobs whose component is a fake. The chiffre
    // is made from the name, "talk" giving "Vtalk0000", so each video of a test needs its own
    // name.
    int64_t addVideo(const std::string& name, std::optional<double> duration) {
        writeFile(media.file(name + ".mp4"), "video");
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds) "
            "VALUES (?, ?, 'video', ?, ?)",
            "V" + name + "0000", name, media.file(name + ".mp4"), duration);
        // Throwing ends the test here; otherwise it would go on with an id that belongs to no row.
        if (!r) throw std::runtime_error(r.error().message);
        return r->lastInsertId;
    }

    // The limit of five seconds turns a queue that never gets room into a failed test instead of
    // one that hangs.
    Status enqueue(const std::string& type, int64_t id, std::chrono::milliseconds wait = 5s) {
        return worker->EnqueueJob(type, id, ai::kPrioritySingle, wait);
    }

    // Returns a copy, so the caller can walk through it while the worker starts further jobs.
    std::vector<ai::AIJobStatus> startedJobs() {
        std::lock_guard lock(startedMu);
        return started;
    }

    // Compares the whole status with a default one. A paused worker is therefore not idle, even
    // with nothing to do.
    bool idle() { return worker->GetStatus() == ai::AIJobStatus{}; }

    AIDB db;
    TempDir data, media;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    // The scheduling function drops what it is given, so nothing put off for later ever runs and a
    // test can still look at a task after it has ended.
    taskprogress::Registry reg{[] { return taskprogress::Clock::now(); },
                               [](std::chrono::milliseconds, std::function<void()>) {}};
    std::shared_ptr<FakeCLIP> clip = std::make_shared<FakeCLIP>();
    std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
    std::shared_ptr<FakeTranscriber> whisper = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakeScenes> scenes = std::make_shared<FakeScenes>();
    std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
    std::mutex startedMu;
    std::vector<ai::AIJobStatus> started;
    // Declared last and so destroyed first, while the registry, database, fakes and started list
    // that it refers to still exist.
    std::unique_ptr<ai::AIWorker> worker;
};

TEST(AIJobStatus, JSONKeysInOrderWithoutAZeroMediaId) {
    ai::AIJobStatus s{true, "clip_analysis", 7, 2, 10, "running", "", 100};
    EXPECT_EQ(ai::ToJSON(s).dump(), R"({"active":true,"job_type":"clip_analysis","media_id":7,"current":2,"total":10,)"
                                    R"("status":"running","message":"","priority":100})");
    // A default status is the idle one; media_id is left out because it is zero, while the other
    // zero and empty fields stay.
    EXPECT_EQ(ai::ToJSON(ai::AIJobStatus{}).dump(),
              R"({"active":false,"job_type":"","current":0,"total":0,"status":"idle","message":"","priority":0})");
}

TEST(AIJobStatus, LabelsOfTheJobTypes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"thumbnail_select", "Thumbnail-Auswahl"}, {"clip_analysis", "CLIP-Analyse"},
        {"scene_detect", "Szenen-Erkennung"},      {"semantic_dedup", "Duplikat-Erkennung"},
        {"tag_recommend", "Tag-Empfehlungen"},     {"transcribe", "Untertitel erzeugen"},
        {"caption", "Beschreibung generieren"},    {"auto_tag", "Auto-Tagging (Ollama)"},
        {"face_scan_extra", "face scan extra"},    {"", ""},
    };
    // The last two cases cover types without a label of their own: underscores turn into spaces,
    // and an empty type stays empty.
    for (const auto& [type, label] : cases) EXPECT_EQ(ai::jobTypeLabel(type), label) << type;
}

TEST_F(WorkerTest, PauseWhileIdleHoldsTheNextJobUntilResume) {
    auto& w = startWorker();
    const int64_t id = db.addMedia("a");
    w.Pause();
    auto s = w.GetStatus();
    EXPECT_EQ(s.Status, "paused");
    EXPECT_FALSE(s.Active);
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, id).ok());
    // A held job has already left the queue, so a length of 0 means that the worker has it in
    // hand, not that it has run.
    ASSERT_TRUE(waitUntil([&] { return w.QueueLength() == 0; })) << "the worker takes the job and holds it";
    // A held job gives no sign; a real pause gives a wrong start the time to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clip->calls.size(), 0u);
    w.Resume();
    EXPECT_EQ(w.GetStatus().Status, "running");
    // The call is recorded before the job is over, so the wait asks for the idle status too.
    ASSERT_TRUE(waitUntil([&] { return clip->calls.size() == 1 && idle(); }));
}

TEST_F(WorkerTest, PauseDuringAJobLetsItEndAndHoldsTheNext) {
    auto& w = startWorker();
    const int64_t a = db.addMedia("a"), b = db.addMedia("b");
    // The gate is closed before anything is queued; otherwise the first job could be over before
    // Pause is called.
    clip->gate.close();
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, b).ok());
    ASSERT_TRUE(clip->gate.waitEntered(1));
    w.Pause();
    auto s = w.GetStatus();
    EXPECT_EQ(s.Status, "paused");
    EXPECT_TRUE(s.Active) << "only the status changes";
    EXPECT_EQ(s.MediaID, a);
    clip->gate.openAll();
    // With the first job released, the second leaves the queue and is held in its turn.
    ASSERT_TRUE(waitUntil([&] { return w.QueueLength() == 0; }));
    // A held job gives no sign; a real pause gives a wrong start the time to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clip->calls.size(), 1u) << "the second job waits for Resume";
    w.Resume();
    ASSERT_TRUE(waitUntil([&] { return clip->calls.size() == 2 && idle(); }));
}

TEST_F(WorkerTest, PauseTwoQueuedThenStopRunsExactlyTheHeldOne) {
    auto& w = startWorker();
    const int64_t a = db.addMedia("a"), b = db.addMedia("b");
    w.Pause();
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, b).ok());
    // Stop must find one job held and one still queued, as it treats the two differently; without
    // this wait both might still be in the queue.
    ASSERT_TRUE(waitUntil([&] { return w.QueueLength() == 1; })) << "one job taken and held";
    // Stop empties the queue and also ends the pause, so the held job runs without a Resume while
    // the queued one is lost.
    w.Stop();
    ASSERT_TRUE(waitUntil([&] { return clip->calls.size() == 1; }));
    // Nothing follows a job that must not run; a real pause gives it the time to show.
    std::this_thread::sleep_for(300ms);
    // This test adds no tags, and the job makes just the image call. The handler test further down
    // adds two and sees a suggest call after each image.
    EXPECT_EQ(clip->calls.all(), std::vector<std::string>{"image:" + mediaFile("a.jpg")});
    EXPECT_TRUE(waitUntil([&] { return idle(); }));
    // The held job had not begun when Stop came, so its task ends as Done. A job already under way
    // at the stop leaves its task Stopped, as the next test shows.
    auto task = findTask(reg, "ai_clip_analysis");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Done) << "done 1 of queued 0 finishes the task";
}

// Lists what the registry still shows as running; the copies let a test compare the same tasks
// before and after a stop.
std::vector<taskprogress::Task> runningTasks(const taskprogress::Registry& reg) {
    std::vector<taskprogress::Task> out;
    for (const auto& t : reg.All()) {
        if (t.Status == taskprogress::TaskStatus::Running) out.push_back(t);
    }
    return out;
}

// The tasks of every type the stopped run had begun end with the stop, and
// the job under way at the stop does not turn its task into a finished one.
TEST_F(WorkerTest, StopEndsTheTaskOfEveryTypeOfTheRun) {
    auto& w = startWorker();
    vision->health = {true, "1", {"llava"}, "llava"};
    const int64_t a = db.addMedia("a"), b = db.addMedia("b");
    clip->gate.close();
    // One permit lets the first item's CLIP job through the closed gate, so the second item's is
    // the one that blocks.
    clip->gate.permit(1);
    ASSERT_TRUE(w.EnqueueFullAnalysis(a, 5s).ok());
    ASSERT_TRUE(w.EnqueueFullAnalysis(b, 5s).ok());
    ASSERT_TRUE(clip->gate.waitEntered(2)) << "the second item's CLIP job is under way";
    // The thumbnail choice of both items is over; the seven other types are
    // half way.
    const auto running = runningTasks(reg);
    // Eight types per item, less the thumbnail choice, which has finished for both.
    EXPECT_EQ(running.size(), 7u);

    w.Stop();
    EXPECT_TRUE(runningTasks(reg).empty());
    // Goes by the copy taken before the stop, so a task that merely vanished from the registry
    // would not pass for a stopped one.
    for (const auto& t : running) EXPECT_EQ(findTask(reg, t.ID)->Status, taskprogress::TaskStatus::Stopped) << t.ID;
    EXPECT_EQ(findTask(reg, "ai_tag_recommend")->Current, 1) << "one of two items done when it stopped";

    clip->gate.openAll();
    // Ten starts are the eight jobs of the first item plus the thumbnail and CLIP jobs of the
    // second. Its other six were dropped by Stop.
    ASSERT_TRUE(waitUntil([&] { return idle() && startedJobs().size() == 10; }));
    // The released job now ends after the stop. It must neither revive its task nor raise the
    // count from 1 to 2.
    EXPECT_TRUE(runningTasks(reg).empty());
    EXPECT_EQ(findTask(reg, "ai_clip_analysis")->Status, taskprogress::TaskStatus::Stopped);
    EXPECT_EQ(findTask(reg, "ai_clip_analysis")->Current, 1);

    // The next run has tasks of its own.
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    // The task id is the same as before, so Done can only come from a new run that replaced the
    // stopped one.
    ASSERT_TRUE(waitUntil([&] { return findTask(reg, "ai_clip_analysis")->Status == taskprogress::TaskStatus::Done; }));
}

// A job whose peer is missing ends its type's run at once: the waiting jobs
// of the type are dropped, the task fails with the reason, once, however many
// such jobs come while it is shown; once the peer is back a run counts again.
TEST_F(WorkerTest, AMissingPeerEndsTheRunOfItsTypeWithTheReason) {
    auto& w = startWorker();
    whisper->ready = false;
    const int64_t a = addVideo("a", 2), b = addVideo("b", 2), c = addVideo("c", 2);
    testing::internal::CaptureStderr();
    // The pause gets all four jobs queued before the first one fails. Without it a later
    // transcription could arrive after the finding, and the number of dropped jobs would vary.
    w.Pause();
    for (int64_t id : {a, b, c}) ASSERT_TRUE(enqueue(ai::kJobTranscribe, id).ok());
    ASSERT_TRUE(enqueue(ai::kJobTagRecommend, a).ok());
    w.Resume();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    auto count = [](const std::vector<ai::AIJobStatus>& jobs, const std::string& type) {
        return std::count_if(jobs.begin(), jobs.end(), [&](const ai::AIJobStatus& s) { return s.JobType == type; });
    };
    EXPECT_EQ(count(startedJobs(), ai::kJobTranscribe), 1) << "the other two were dropped, not counted through";
    EXPECT_EQ(count(startedJobs(), ai::kJobTagRecommend), 1) << "other types go on";
    auto task = findTask(reg, "ai_transcribe");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Error);
    EXPECT_EQ(task->Message, "whisper.cpp not available: bin/whisper-cpp or its model is missing");

    // More jobs while the report is shown: neither a new task nor a log line.
    for (int64_t id : {a, b}) {
        // The count is taken before the enqueue, since the job may start as soon as it is queued.
        // Each such job does start once and then finds the peer missing again.
        const auto before = count(startedJobs(), ai::kJobTranscribe);
        ASSERT_TRUE(enqueue(ai::kJobTranscribe, id).ok());
        ASSERT_TRUE(waitUntil([&] { return idle() && count(startedJobs(), ai::kJobTranscribe) == before + 1; }));
    }
    // An unchanged start time shows that it is still the first report and not a new task with the
    // same text.
    EXPECT_EQ(findTask(reg, "ai_transcribe")->StartedAt, task->StartedAt);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "AI jobs transcribe not run: whisper.cpp not available";
    // Three were queued: the first one found the peer missing and the two behind it were dropped.
    EXPECT_NE(log.find(line + ": bin/whisper-cpp or its model is missing (2 waiting jobs dropped)"), std::string::npos)
        << log;
    // Searches on from just after the first hit, so npos means that the line was written exactly
    // once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    // The missing peer is reported per type; the usual error line for a single media item must not
    // come on top of it.
    EXPECT_EQ(log.find("AI job transcribe (media="), std::string::npos) << log;

    whisper->ready = true;
    ASSERT_TRUE(enqueue(ai::kJobTranscribe, c).ok());
    ASSERT_TRUE(waitUntil([&] { return findTask(reg, "ai_transcribe")->Status == taskprogress::TaskStatus::Done; }));
    EXPECT_TRUE(findTask(reg, "ai_transcribe")->Message.empty());
    // The fake was called once, for the last job alone: the earlier ones were turned away before
    // they reached it.
    EXPECT_EQ(whisper->calls.size(), 1u);
}

// A batch that feeds the queue leaves out the jobs of a type whose peer a
// job found missing since the batch began, until a job of the type reaches
// its peer again; a batch begun after the finding, and a single request,
// still queue the type.
TEST_F(WorkerTest, ABatchLeavesOutTheTypeWhosePeerWasFoundMissingSinceItBegan) {
    auto& w = startWorker();
    whisper->ready = false;
    const int64_t a = addVideo("a", 2), b = addVideo("b", 2), c = addVideo("c", 2);
    // Narrower than the fixture's list, whose place the name takes here: it counts the starts of
    // one type for one item.
    auto started = [&](const std::string& type, int64_t id) {
        const auto jobs = startedJobs();
        return std::count_if(jobs.begin(), jobs.end(),
                             [&](const ai::AIJobStatus& s) { return s.JobType == type && s.MediaID == id; });
    };
    const uint64_t generation = w.StopGeneration();
    // The mark has to be taken before the first job runs. It records what was known when the batch
    // began, and the finding below must come later than that.
    const ai::PeerMark batch = w.MarkPeers();
    // Accepted, because no job has found the peer missing yet; this is the job that does.
    ASSERT_TRUE(w.EnqueueJob(ai::kJobTranscribe, a, 10, 1s, generation, batch).ok());
    ASSERT_TRUE(waitUntil([&] { return idle() && started(ai::kJobTranscribe, a) == 1; }));

    Status left = w.EnqueueJob(ai::kJobTranscribe, b, 10, 1s, generation, batch);
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error().message, ai::kPeerMissingError);
    // Leaving a type out is no failure of the full analysis: it reports success and queues the
    // rest.
    ASSERT_TRUE(w.EnqueueFullAnalysis(b, 1s, generation, batch).ok());
    // The duplicate job is the last of a full analysis. Once it has started and the worker is
    // idle, a transcription for this item would have shown up already.
    ASSERT_TRUE(waitUntil([&] { return idle() && started(ai::kJobSemanticDedup, b) == 1; }));
    EXPECT_EQ(started(ai::kJobTranscribe, b), 0) << "left out of the batch";
    EXPECT_EQ(started(ai::kJobCaption, b), 1) << "the other types go on";

    // A single request, and a batch begun after the finding, queue it.
    ASSERT_TRUE(enqueue(ai::kJobTranscribe, b).ok());
    ASSERT_TRUE(waitUntil([&] { return idle() && started(ai::kJobTranscribe, b) == 1; }));
    ASSERT_TRUE(w.EnqueueJob(ai::kJobTranscribe, c, 10, 1s, generation, w.MarkPeers()).ok());
    ASSERT_TRUE(waitUntil([&] { return idle() && started(ai::kJobTranscribe, c) == 1; }));
    // Refused although the call just above was accepted for the same item: the older mark decides,
    // not the media id or the generation.
    Status stillLeft = w.EnqueueJob(ai::kJobTranscribe, c, 10, 1s, generation, batch);
    ASSERT_FALSE(stillLeft.ok());
    EXPECT_EQ(stillLeft.error().message, ai::kPeerMissingError);

    // The peer is back: once a job reached it, the first batch queues the type again.
    whisper->ready = true;
    // The flag on the fake is not enough. The finding is cleared by a job that reaches the peer,
    // so a single request has to go first.
    ASSERT_TRUE(enqueue(ai::kJobTranscribe, a).ok());
    ASSERT_TRUE(waitUntil([&] { return idle() && whisper->calls.size() == 1; }));
    ASSERT_TRUE(w.EnqueueJob(ai::kJobTranscribe, c, 10, 1s, generation, batch).ok());
    ASSERT_TRUE(waitUntil([&] { return idle() && whisper->calls.size() == 2; }));
}

TEST_F(WorkerTest, TenCLIPJobsShareOneTaskThatEndsAtTen) {
    auto& w = startWorker();
    std::vector<int64_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(db.addMedia("m" + std::to_string(i)));
    clip->gate.close();
    // The first job is queued alone and held, so that its task begins with a total of 1 and the
    // growth to 10 can be seen.
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, ids[0]).ok());
    ASSERT_TRUE(clip->gate.waitEntered(1));
    auto first = findTask(reg, "ai_clip_analysis");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Type, "ai_tagging");
    EXPECT_EQ(first->Label, "CLIP-Analyse");
    EXPECT_EQ(first->Total, 1) << "the queued count seen when the first job started";
    for (int i = 1; i < 10; ++i) ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, ids[static_cast<size_t>(i)]).ok());
    clip->gate.permit(1);
    // The second job can enter only after the first has ended, so at this point exactly one of ten
    // is done.
    ASSERT_TRUE(clip->gate.waitEntered(2));
    auto second = findTask(reg, "ai_clip_analysis");
    EXPECT_EQ(second->Total, 10);
    EXPECT_EQ(second->Current, 1);
    auto s = w.GetStatus();
    // For queued jobs Current counts the finished ones, here 1 while the second is under way. In
    // the batch analysis it is the number of the item under way.
    EXPECT_EQ(s.Current, 1);
    EXPECT_EQ(s.Total, 10);
    clip->gate.openAll();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    auto last = findTask(reg, "ai_clip_analysis");
    EXPECT_EQ(last->Status, taskprogress::TaskStatus::Done);
    EXPECT_EQ(last->Current, 10);
    EXPECT_EQ(last->Total, 10);
}

TEST_F(WorkerTest, ATranscriptionAloneShowsNoKnownEnd) {
    startWorker();
    const int64_t id = addVideo("talk", 2);
    // The gate holds the transcription so that its task can be read while it runs.
    whisper->gate.close();
    ASSERT_TRUE(enqueue(ai::kJobTranscribe, id).ok());
    ASSERT_TRUE(whisper->gate.waitEntered(1));
    auto task = findTask(reg, "ai_transcribe");
    ASSERT_TRUE(task);
    // Other types show the number of queued jobs here, 1 for a lone CLIP job. A single
    // transcription shows 0 instead.
    EXPECT_EQ(task->Total, 0);
    EXPECT_EQ(task->Label, "Untertitel erzeugen");
    whisper->gate.openAll();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_EQ(findTask(reg, "ai_transcribe")->Status, taskprogress::TaskStatus::Done);
}

TEST_F(WorkerTest, FullAnalysisRunsEightJobsInOrderWithTheirPriorities) {
    auto& w = startWorker();
    const int64_t id = addVideo("clip", 2);
    ASSERT_TRUE(w.EnqueueFullAnalysis(id, 5s).ok());
    // Eight jobs, several of them ffmpeg runs: slow on a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return startedJobs().size() == 8 && idle(); }, 90s));
    // Seven jobs carry priority 100 and the duplicate search 10, and it also runs last.
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"thumbnail_select", 100}, {"clip_analysis", 100}, {"transcribe", 100},    {"scene_detect", 100},
        {"auto_tag", 100},         {"caption", 100},       {"tag_recommend", 100}, {"semantic_dedup", 10},
    };
    auto jobs = startedJobs();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(jobs[i].JobType, expected[i].first) << i;
        EXPECT_EQ(jobs[i].Priority, expected[i].second) << i;
        EXPECT_EQ(jobs[i].MediaID, id);
        EXPECT_EQ(jobs[i].Status, "running");
        // The total is counted per type, so each of the eight jobs is one of one.
        EXPECT_EQ(jobs[i].Total, 1);
    }
    EXPECT_EQ(w.GetStatus(), ai::AIJobStatus{});
}

TEST_F(WorkerTest, AnUnknownTypeFailsInTheDispatcherAndCountsAsDone) {
    startWorker();
    testing::internal::CaptureStderr();
    // The queue takes any type name; the error comes only when the job is run.
    ASSERT_TRUE(enqueue("bogus_type", 7).ok());
    // The task may not exist yet on the first checks, so both its presence and its end are waited
    // for.
    ASSERT_TRUE(waitUntil([&] {
        auto t = findTask(reg, "ai_bogus_type");
        return t && t->Status != taskprogress::TaskStatus::Running;
    }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("AI job bogus_type (media=7) error: unknown job type: bogus_type"), std::string::npos) << log;
    auto task = findTask(reg, "ai_bogus_type");
    EXPECT_EQ(task->Label, "bogus type");
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Error) << "a failure shows in the task list";
    EXPECT_TRUE(waitUntil([&] { return idle(); }));
}

TEST_F(WorkerTest, AFailureAmongSuccessesEndsTheTaskWithAnErrorAndTheNextRunStartsClean) {
    auto& w = startWorker();
    const int64_t a = db.addMedia("a");
    // The pause puts all three jobs into one run. Otherwise the first might finish its task before
    // the second is queued.
    w.Pause();
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, 999).ok());  // no such row
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    w.Resume();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    auto failed = findTask(reg, "ai_clip_analysis");
    EXPECT_EQ(failed->Status, taskprogress::TaskStatus::Error);
    // The failed job counts as well, 3 of 3, or the task would never reach its end. The failure
    // shows in the status alone.
    EXPECT_EQ(failed->Current, 3);

    // A later run of the same type must not inherit the error.
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    ASSERT_TRUE(waitUntil([&] {
        auto t = findTask(reg, "ai_clip_analysis");
        return t && t->Status == taskprogress::TaskStatus::Done;
    }));
}

TEST_F(WorkerTest, AFullQueueRefusesATimedEnqueueAndCountsNothing) {
    auto& w = startWorker(2);
    const int64_t a = db.addMedia("a");
    w.Pause();
    // This job is taken and held, and so does not occupy one of the two places. The wait makes
    // sure of that before the next two fill them.
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    ASSERT_TRUE(waitUntil([&] { return w.QueueLength() == 0; }));
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());

    // A limit of zero means one try and no waiting.
    Status now = w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 0ms);
    ASSERT_FALSE(now.ok());
    EXPECT_EQ(now.error().message, ai::kQueueFullError);
    const auto before = std::chrono::steady_clock::now();
    Status later = w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 150ms);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message, ai::kQueueFullError);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms) << "it waited for room first";
    EXPECT_FALSE(w.EnqueueFullAnalysis(a, 0ms).ok()) << "eight jobs never fit in two places";

    // The enqueue blocks while the queue is full, so it needs a thread of its own while the test
    // calls Resume.
    auto waiting = std::async(std::launch::async, [&] { return w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 20s); });
    // The enqueue gives no sign that it waits; it must still be waiting a while later, when room comes.
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "a full queue makes the enqueue wait";
    w.Resume();
    EXPECT_TRUE(waiting.get().ok()) << "room came within the limit";
    // Four calls are the held job, the two queued ones and the one that waited. The refused
    // enqueues add none.
    ASSERT_TRUE(waitUntil([&] { return clip->calls.size() == 4 && idle(); }));
    auto task = findTask(reg, "ai_clip_analysis");
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Done) << "a refused enqueue counted would keep it running";
}

TEST_F(WorkerTest, StopAndShutdownEndEnqueuesWaitingForRoom) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "stop");
        // Closed before the worker of this round starts, as the previous round left the gate open.
        clip->gate.close();
        auto& w = startWorker(1);
        const int64_t a = db.addMedia(shutdown ? "s" : "t");
        ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
        // The fake is shared by both rounds and its count of entries goes on, so the second
        // worker's first job is entry number 2.
        ASSERT_TRUE(clip->gate.waitEntered(shutdown ? 2 : 1));
        // Fills the single place, while the first job is already inside the fake.
        ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, a).ok());
        const uint64_t generation = w.StopGeneration();
        auto waiting =
            std::async(std::launch::async, [&] { return w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 30s, generation); });
        // The enqueue gives no sign that it waits; it must still be waiting a while later, when the stop comes.
        ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "a full queue makes the enqueue wait";
        if (shutdown)
            w.Shutdown();
        else
            w.Stop();
        Status st = waiting.get();
        ASSERT_FALSE(st.ok());
        // Both ways of ending give the same error, so a caller that feeds the queue needs to know
        // only one.
        EXPECT_EQ(st.error().message, ai::kJobsStoppedError);
        // The gate must open before Join: the job under way is still blocked in the fake, and the
        // thread could not end.
        clip->gate.openAll();
        w.Shutdown();
        w.Join();
        EXPECT_FALSE(enqueue(ai::kJobCLIPAnalysis, a, 0ms).ok()) << "a closed queue takes nothing";
    }
}

TEST_F(WorkerTest, AnEnqueueOfAnOlderStopGenerationIsRefused) {
    auto& w = startWorker();
    const int64_t a = db.addMedia("a");
    // A feeder reads the generation once before it begins; each later enqueue is checked against
    // it, which is how it learns of a stop that came between two calls.
    const uint64_t generation = w.StopGeneration();
    EXPECT_TRUE(w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 1s, generation).ok());
    w.Stop();
    // Stop raises the generation by one, so the value read earlier no longer matches even though
    // the queue has room.
    EXPECT_EQ(w.StopGeneration(), generation + 1);
    Status stale = w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 1s, generation);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, ai::kJobsStoppedError);
    EXPECT_TRUE(w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 1s).ok()) << "a single-item enqueue takes the current one";
    EXPECT_TRUE(w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 1s, generation + 1).ok());
}

TEST_F(WorkerTest, ABatchFeedingTheQueueEndsWhenStopComes) {
    auto& w = startWorker(5);
    const int64_t a = db.addMedia("a");
    clip->gate.close();
    auto batch = std::async(std::launch::async, [&] {
        // Read once ahead of the loop. Reading it anew for each item would hide the stop, and the
        // batch would carry on.
        const uint64_t generation = w.StopGeneration();
        int queued = 0;
        for (int i = 0; i < 1000; ++i) {
            Status st = w.EnqueueJob(ai::kJobCLIPAnalysis, a, 10, 30s, generation);
            if (!st) return std::make_pair(queued, st.error().message);
            ++queued;
        }
        return std::make_pair(queued, std::string());
    });
    // With the gate closed the queue can't drain, so the batch, with far more than five items to
    // give, soon finds it full.
    ASSERT_TRUE(waitUntil([&] { return w.QueueLength() == 5; })) << "the batch waits on a full queue";
    w.Stop();
    auto [queued, error] = batch.get();
    EXPECT_EQ(error, ai::kJobsStoppedError);
    EXPECT_LT(queued, 1000);
    clip->gate.openAll();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_LE(clip->calls.size(), 2u) << "the running job and at most the one taken after Stop";
}

TEST_F(WorkerTest, BatchCLIPAnalysisCountsItsItemsAndEndsIdle) {
    // The batch does its work in the calling thread, so the worker's own thread isn't started.
    auto& w = make();
    std::vector<int64_t> ids = {db.addMedia("a"), db.addMedia("b"), db.addMedia("c"), db.addMedia("gone", true)};
    clip->gate.close();
    // The call returns only when the batch is over; it runs in a second thread so that the test
    // can look at each step.
    auto batch = std::async(std::launch::async, [&] { w.RunBatchCLIPAnalysis(); });
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(clip->gate.waitEntered(k));
        auto task = findTask(reg, "batch_clip");
        ASSERT_TRUE(task);
        // Three, not four: the trashed item is left out before the label and the total are made.
        EXPECT_EQ(task->Label, "CLIP-Analyse (3 Medien)");
        EXPECT_EQ(task->Type, "ai_tagging");
        EXPECT_EQ(task->Current, k);
        EXPECT_EQ(task->Total, 3);
        auto s = w.GetStatus();
        // The media id and priority stay 0, as this status describes a batch and not a single job
        // from the queue.
        EXPECT_EQ(s, (ai::AIJobStatus{true, "clip_analysis", 0, k, 3, "running", "", 0}));
        // Lets just the item under way finish, so the next pass sees the following one with k
        // raised by one.
        clip->gate.permit(1);
    }
    batch.get();
    EXPECT_EQ(findTask(reg, "batch_clip")->Status, taskprogress::TaskStatus::Done);
    EXPECT_EQ(w.GetStatus(), ai::AIJobStatus{});
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM clip_embeddings"), 3) << "the trashed item is left out";
}

TEST_F(WorkerTest, BatchCLIPAnalysisWithoutTheModelEndsAtOnceNamingIt) {
    auto& w = make();
    clip->ready = false;
    for (const char* n : {"a", "b", "c"}) db.addMedia(n);
    w.RunBatchCLIPAnalysis();
    auto task = findTask(reg, "batch_clip");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Error);
    // The missing model is noticed at the first of three items and ends the batch there, so the
    // task does not report 3 of 3.
    EXPECT_EQ(task->Current, 1) << "not counted through the library";
    EXPECT_EQ(task->Message, "CLIP model not available (not downloaded into the models folder)");
    // The fake is asked whether it is ready but is given no image.
    EXPECT_EQ(clip->calls.size(), 0u);
    EXPECT_EQ(w.GetStatus(), ai::AIJobStatus{});
}

TEST_F(WorkerTest, BatchCLIPAnalysisWithEverythingEmbeddedDoesNothing) {
    auto& w = make();
    const int64_t a = db.addMedia("a");
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, a, vectorFor("a")).ok());
    // Pausing gives the status a value other than the default. A batch that reset the status on
    // its way out would be caught by the comparison below.
    w.Pause();
    const auto before = w.GetStatus();
    w.RunBatchCLIPAnalysis();
    EXPECT_FALSE(findTask(reg, "batch_clip"));
    EXPECT_EQ(w.GetStatus(), before);
    EXPECT_EQ(clip->calls.size(), 0u);
}

TEST_F(WorkerTest, StopAndPauseEndABatchAfterTheItemUnderWay) {
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        // Each round has its own database, fake, registry and worker. Embeddings or a task left by
        // the first round would spoil the counts of the second.
        AIDB local;
        local.keepFilesIn(media.path());
        auto localClip = std::make_shared<FakeCLIP>();
        taskprogress::Registry localReg{[] { return taskprogress::Clock::now(); },
                                        [](std::chrono::milliseconds, std::function<void()>) {}};
        ai::AIWorker w(localReg, local.handle(), cfg, nullptr,
                       ai::WorkerComponents{localClip, text, whisper, scenes, vision});
        for (const char* n : {"a", "b", "c", "d"}) local.addMedia(n);
        localClip->gate.close();
        auto batch = std::async(std::launch::async, [&] { w.RunBatchCLIPAnalysis(); });
        ASSERT_TRUE(localClip->gate.waitEntered(1));
        // Lets the first item finish, so that the second is under way when the stop or pause
        // comes.
        localClip->gate.permit(1);
        ASSERT_TRUE(localClip->gate.waitEntered(2));
        if (pause)
            w.Pause();
        else
            w.Stop();
        localClip->gate.openAll();
        batch.get();
        // Of four items the first two are embedded. The flag is looked at between items, so the
        // one already in the fake is completed and stored.
        EXPECT_EQ(localClip->calls.size(), 2u) << "the item under way completes, the next check stops";
        EXPECT_EQ(local.count("SELECT COUNT(*) FROM clip_embeddings"), 2);
        EXPECT_EQ(findTask(localReg, "batch_clip")->Status, taskprogress::TaskStatus::Stopped);
        EXPECT_EQ(findTask(localReg, "batch_clip")->Current, 2) << "a stopped batch is no finished one";
    }
}

// The batch and the queued jobs share one worker status. A job that ends sets it to idle, and the
// batch must not take that for a stop.
TEST_F(WorkerTest, AQueuedJobEndingDoesNotStopABatch) {
    auto& w = startWorker();
    for (const char* n : {"a", "b", "c"}) db.addMedia(n);
    clip->gate.close();
    auto batch = std::async(std::launch::async, [&] { w.RunBatchCLIPAnalysis(); });
    ASSERT_TRUE(clip->gate.waitEntered(1));
    // 1 is the id of the first row in this test's new database.
    ASSERT_TRUE(enqueue(ai::kJobTagRecommend, 1).ok());
    // The worker reads as idle here although the batch is still blocked on its first item, which
    // is the situation under test.
    ASSERT_TRUE(waitUntil([&] { return text->calls.size() >= 1 && idle(); })) << "the queued job ended";
    clip->gate.openAll();
    batch.get();
    // All three items are still processed after the queued job reset the status.
    EXPECT_EQ(clip->calls.size(), 3u);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM clip_embeddings"), 3);
}

// Calls the rule directly on a worker that was never started, so the rows can be read as soon as
// the call returns.
class SuggestionRuleTest : public WorkerTest {
protected:
    // Deletes before it inserts, so the key has at most one row; without a value the setting is
    // absent, which is a case of its own.
    void setStyle(const std::optional<std::string>& value) {
        (void)db->Writer().Exec("DELETE FROM settings WHERE key = 'tagStyle_ai'");
        if (value) (void)db->Writer().Exec("INSERT INTO settings (key, value) VALUES ('tagStyle_ai', ?)", *value);
    }
    int64_t tag(const std::string& name, std::optional<std::string> colour) {
        auto r = db->Writer().Exec("INSERT INTO tags (name, color) VALUES (?, ?)", name, colour);
        return r->lastInsertId;
    }
};

TEST_F(SuggestionRuleTest, PennantsAreCreatedOnceWithTheTagsColourAndASixCharacterLabel) {
    auto& w = make();
    setStyle("pennant");
    const int64_t m1 = db.addMedia("a"), m2 = db.addMedia("b");
    const int64_t strand = tag("Strandurlaub", "#123456");
    // The first letter takes two bytes in UTF-8. The expected label "Ärgern" has six characters
    // but seven bytes, so a cut by bytes would fail here.
    const int64_t plain = tag("Ärgernisse", std::nullopt);
    w.assignTagOrPennant(m1, strand, "clip_auto", 0.9);
    w.assignTagOrPennant(m2, strand, "ollama", 0.1);
    w.assignTagOrPennant(m1, plain, "clip_auto", 0.9);
    w.assignTagOrPennant(m1, 9999, "clip_auto", 0.9);  // no such tag: nothing
    std::vector<std::string> rows;
    (void)db->Query("SELECT name, short_label, color, text_color FROM pennants ORDER BY id", [&](const db::Row& r) {
        rows.push_back(r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3));
    });
    // Strandurlaub keeps its own colour, and the tag without one gets the grey default. Two rows
    // for three assignments show that the pennant is made once per tag.
    EXPECT_EQ(rows,
              (std::vector<std::string>{"Strandurlaub|Strand|#123456|#ffffff", "Ärgernisse|Ärgern|#90a4ae|#ffffff"}));
    // Three links: one tag on both items and the other on the first. The unknown tag adds none.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_pennants"), 3);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_pennants mp JOIN pennants p ON p.id = mp.pennant_id "
                       "WHERE p.name = 'Strandurlaub'"),
              2)
        << "the second item reuses the pennant";
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions"), 0);
}

TEST_F(SuggestionRuleTest, EveryOtherValueMakesAPendingSuggestionAndOffNothing) {
    auto& w = make();
    const int64_t t = tag("Beach", std::nullopt);
    struct Case {
        std::optional<std::string> style;
        int64_t suggestions;
    };
    // The values are compared exactly: "Pennant" and "OFF" differ from the known ones only by case
    // and count as any other text. Just "off" yields no row.
    const std::vector<Case> cases = {{std::nullopt, 1}, {"", 1},    {"suggestion", 1},
                                     {"Pennant", 1},    {"OFF", 1}, {"off", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style.value_or("(absent)"));
        // A new item per case keeps the counts apart; the name follows the number of rows, giving
        // m0, m1 and so on.
        const int64_t m = db.addMedia("m" + std::to_string(db.count("SELECT COUNT(*) FROM media")));
        setStyle(c.style);
        w.assignTagOrPennant(m, t, "minilm_similar", 0.625);
        // The confidence 0.625 has an exact binary form, so comparing it for equality in SQL is
        // reliable.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions WHERE media_id = " + std::to_string(m) +
                           " AND status = 'pending' AND source = 'minilm_similar' AND confidence = 0.625"),
                  c.suggestions);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM pennants"), 0);
    }
}

TEST_F(SuggestionRuleTest, ARejectedSuggestionStaysAsItIs) {
    auto& w = make();
    const int64_t m = db.addMedia("a");
    const int64_t t = tag("Beach", std::nullopt);
    (void)db->Writer().Exec(
        "INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
        "VALUES (?, ?, 0.3, 'clip_auto', 'rejected')",
        m, t);
    // Both the source and the confidence differ from the stored row, so an overwrite or a return
    // to pending would show in the next count.
    w.assignTagOrPennant(m, t, "ollama", 0.9);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions WHERE status = 'rejected' AND confidence = 0.3 "
                       "AND source = 'clip_auto'"),
              1);
    // Nor may a second row for the same item and tag appear beside the rejected one.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions"), 1);
}

TEST_F(WorkerTest, RecoveryResetsInterruptedFaceScanRowsAndSaysSo) {
    auto& w = make();
    const int64_t m = db.addMedia("a");
    // Two active rows and one paused make the 3 resets expected below; done and error are final
    // states and stay.
    for (const char* s : {"active", "paused", "done", "error", "active"}) {
        (void)db->Writer().Exec("INSERT INTO job_queue (job_type, status) VALUES ('face_scan', ?)", s);
    }
    for (const char* s : {"processing", "done"}) {
        (void)db->Writer().Exec("INSERT INTO scan_queue (media_id, status) VALUES (?, ?)", m, s);
    }
    testing::internal::CaptureStderr();
    w.RecoverJobs();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Job recovery: reset 3 interrupted job_queue entries to pending"), std::string::npos) << log;
    EXPECT_NE(log.find("Job recovery: reset 1 interrupted scan_queue entries to pending"), std::string::npos) << log;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job_queue WHERE status = 'pending'"), 3);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM scan_queue WHERE status = 'pending'"), 1);

    // The first call left nothing interrupted, so a second one must be silent. A normal start
    // therefore writes no recovery line.
    testing::internal::CaptureStderr();
    w.RecoverJobs();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Job recovery"), std::string::npos) << "nothing to reset, nothing said: " << log;

    (void)db->ExecScript("DROP TABLE scan_queue");
    // With the table gone the recovery has to report the error and return, not throw.
    testing::internal::CaptureStderr();
    w.RecoverJobs();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Job recovery (scan_queue): "), std::string::npos) << log;
}

}  // namespace
}  // namespace mavlet::test

namespace mavlet::test {
namespace {

// What each handler asks of its component, with substitutes that record it.
TEST_F(WorkerTest, HandlersAskTheirComponentsForTheRightFiles) {
    startWorker();
    const int64_t t1 = db.addTag("Strand"), t2 = db.addTag("Wald");
    // The fakes get their answers before anything is queued, since the worker's thread reads them
    // as soon as a job starts.
    clip->suggestions = {{t1, "Strand", 0.5f, "clip_auto"}, {t2, "Wald", 0.3f, "clip_auto"}};
    const int64_t photoThumb = db.addMedia("a");
    (void)db->Writer().Exec("UPDATE media SET thumb_path = 'a.jpg' WHERE id = ?", photoThumb);
    const int64_t photo = db.addMedia("b");
    const int64_t video = addVideo("v", 4);
    const int64_t untagged = db.addMedia("c");
    scenes->changes = {{1.5, 0.8f}, {3.0, 0.4f}};
    text->suggestions = {{t2, "Wald", 0.6f, "minilm_similar"}};

    for (int64_t id : {photoThumb, photo, video}) ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, id).ok());
    // The same video twice, to see whether a second run replaces the markers of the first or adds
    // to them.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(enqueue(ai::kJobSceneDetect, video).ok());
    ASSERT_TRUE(enqueue(ai::kJobTagRecommend, untagged).ok());
    // The recommendation is queued last, so once it has been made and the worker is idle, the five
    // jobs before it are over as well.
    ASSERT_TRUE(waitUntil([&] { return text->calls.size() == 1 && idle(); }));

    const std::string thumb = cfg->ThumbDir() + "/a.jpg";
    // The photo with a thumb_path is read from the thumbnail folder and the one without from its
    // original. The video goes through the video call, and the suggestions are asked for the same
    // file each time.
    EXPECT_EQ(clip->calls.all(),
              (std::vector<std::string>{"image:" + thumb, "suggest:" + thumb, "image:" + mediaFile("b.jpg"),
                                        "suggest:" + mediaFile("b.jpg"), "video:" + mediaFile("v.mp4"),
                                        "suggest:" + mediaFile("v.mp4")}));
    // Two suggestions for each of three items.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions WHERE source = 'clip_auto' AND status = 'pending'"), 6);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM clip_embeddings"), 3);
    // Two scene changes from each of two runs give four rows.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM marker_suggestions WHERE media_id = " + std::to_string(video) +
                       " AND source = 'clip_scene' AND status = 'pending'"),
              4)
        << "every run adds its rows";
    EXPECT_EQ(text->calls.all(), std::vector<std::string>{"recommend:" + std::to_string(untagged)})
        << "no tag names, no tag vector; the recommendation still runs";
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions WHERE source = 'minilm_similar' AND media_id = " +
                       std::to_string(untagged)),
              1);
}

TEST_F(WorkerTest, ShutdownDropsTheHeldJobAndLetsTheThreadEnd) {
    auto& w = startWorker();
    w.Pause();
    ASSERT_TRUE(enqueue(ai::kJobCLIPAnalysis, db.addMedia("a")).ok());
    ASSERT_TRUE(waitUntil([&] { return w.QueueLength() == 0; }));
    // Shutdown wakes the worker out of the pause, or Join would wait forever. Unlike Stop, which
    // lets a held job run, it discards that job.
    w.Shutdown();
    w.Join();
    EXPECT_EQ(clip->calls.size(), 0u) << "no job starts once the queue is closed";
    EXPECT_TRUE(w.shutdownFlag()->load());
}

}  // namespace
}  // namespace mavlet::test
