// The full and the single scan on real media: frames of videos, the state
// tables, progress and task, pause, stop, consent and the shutdown.
#include "facescan/scan_testkit.h"

#include <filesystem>
#include <set>

namespace mavlet::facescan::test {
namespace {

// Counts the direct entries of a folder, not what lies deeper. With the error_code forms a missing
// folder does not throw: ec is set, the loop body does not run and the result is 0. A check for 0
// therefore passes for an emptied folder as well as for one that was not made.
size_t entriesIn(const std::string& folder) {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

using FaceScanVideos = ScanTest;

// The number of listings tells the interval, with a started interval counting as a frame: 45 / 15
// = 3, 9 / 5 = 1.8 gives 2, 600 / 30 = 20, 14 / 5 = 2.8 gives 3 and 60 / 12 = 5. At the configured
// 30 s the first clip would give 2 frames, so its 3 show that the setting was passed over.
TEST_F(FaceScanVideos, OneListingPerFrameAtTheVideosInterval) {
    struct Case {
        double seconds;                // the file's length
        std::optional<double> stored;  // duration_seconds of the row
        double configured;             // facescan_interval
        size_t listings;
    } cases[] = {
        {45, 45, 30, 3},            // every 15 s, whatever is configured
        {9, 9, 30, 2},              // every 5 s
        {600, 600, 0, 20},          // every 30 s
        {14, std::nullopt, 30, 3},  // no duration: every 5 s
        {60, 60, 12.7, 5},          // every 12 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, interval " << c.configured);
        cfg->Video.facescan_interval = c.configured;
        // The fake keeps its listings across the cases, so a case looks just at those added after
        // this count.
        const size_t before = vision->listings().size();
        const int64_t id = addVideo(strprintf("v%g.mp4", c.seconds), c.seconds, c.stored);
        // The single scan runs on this thread and has ended when it returns, so the checks below
        // need no wait.
        ASSERT_TRUE(scanner->ScanSingle(id).ok());
        auto listed = vision->listings();
        ASSERT_EQ(listed.size() - before, c.listings);
        for (size_t k = before; k < listed.size(); ++k) {
            // Frame numbers start again at 1 for each video. In the second case `before` is 3, so
            // its first listing has k = 3 and must be frame_0001.jpg.
            EXPECT_EQ(fileName(listed[k].image), strprintf("frame_%04zu.jpg", k - before + 1));
            EXPECT_EQ(listed[k].model, "qwen2.5vl:7b");
        }
        EXPECT_EQ(texts("SELECT status FROM scan_queue WHERE media_id = " + std::to_string(id)),
                  std::vector<std::string>{"done"});
        EXPECT_EQ(entriesIn(cfg->DataDir + "/frames"), 0u) << "the frame folder goes with the video";
    }
}

// A 9 s video gives two frames. The detector reports no face in the first and one in the second,
// so both go to the detector but just the second goes on to the vision model.
TEST_F(FaceScanVideos, ThePreFilterIsAskedPerFrame) {
    setting("faceScanFastPreFilter", "true");
    detector->merged = {{"frame_0001.jpg", 0}, {"frame_0002.jpg", 1}};
    vision->listing.emplace("*", R"({"entities": []})");
    const int64_t id = addVideo("v.mp4", 9, 9);
    ASSERT_TRUE(scanner->ScanSingle(id).ok());
    EXPECT_EQ(detector->asked, (std::vector<std::string>{"frame_0001.jpg", "frame_0002.jpg"}));
    ASSERT_EQ(vision->listings().size(), 1u);
    EXPECT_EQ(fileName(vision->listings()[0].image), "frame_0002.jpg");
    // A frame the pre-filter drops still counts as processed: two frames processed, one of them
    // skipped.
    EXPECT_EQ(scanner->ProcessedCount(), 2u);
    EXPECT_EQ(scanner->SkippedCount(), 1u);
}

// Sets apart two kinds of failure. When the frames of a video can be cut but the model fails on
// them, the video is done; when no frames come out, because the file is broken or missing, it is
// an error. A photo has no such middle step, so the same model failure makes it an error.
TEST_F(FaceScanVideos, AVideoIsDoneOnceItsFramesExistWhateverTheirAnalysis) {
    vision->listing.emplace("*", Error("ollama error 500: model crashed"));
    const int64_t analysed = addVideo("ok.mp4", 9, 9);
    mavlet::test::writeFile(media.file("broken.mp4"), "not a video");
    // The row stores a duration of 9 s although the file holds no video, so the scan learns of the
    // damage when it turns to the file, not from the row.
    const int64_t broken = addRow("broken.mp4", "video", 9, std::nullopt);
    const int64_t missing = addRow("gone.mp4", "video", 9, std::nullopt);
    const int64_t photo = addPhoto("p.jpg");

    ASSERT_TRUE(scanner->ScanAll().ok());
    EXPECT_EQ(scanStates(),
              (std::vector<std::string>{std::to_string(analysed) + ":done", std::to_string(broken) + ":error",
                                        std::to_string(missing) + ":error", std::to_string(photo) + ":error"}));
    EXPECT_EQ(entriesIn(cfg->DataDir + "/frames"), 0u);
    // With the model failing on all images, no analysis has a result to log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 0);
}

// Runs the background scan and a single scan over the same video. Holding the model keeps both
// inside their first frame, so their temporary folders exist side by side and one scan removing
// its own must not take the other's frames away.
TEST_F(FaceScanVideos, AFullAndASingleScanOfOneVideoAtOnceEachUseTheirOwnFrames) {
    vision->listing.emplace("*", R"({"entities": [{"type": "person", "description": "child"}]})");
    const int64_t id = addVideo("v.mp4", 9, 9);
    vision->hold();
    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    ASSERT_TRUE(scanner->StartSingle(id));
    // Both hold their first frame at the same time.
    ASSERT_TRUE(vision->waitListings(2));
    EXPECT_EQ(entriesIn(cfg->DataDir + "/frames"), 2u);
    vision->release();
    // Two scans of two frames make four listings. This wait must come before the shutdown:
    // waitIdle watches the full scan alone, and a shutdown before the single scan reached its
    // second frame would cut it short.
    ASSERT_TRUE(vision->waitListings(4));
    ASSERT_TRUE(waitIdle());
    scanner->Shutdown();  // joins the single scan too

    auto listed = vision->listings();
    ASSERT_EQ(listed.size(), 4u);
    std::set<std::string> folders;
    // Reduces the four image paths to their parent folders; two distinct ones mean that the scans
    // shared no frame file.
    for (const auto& l : listed) folders.insert(std::filesystem::path(l.image).parent_path().string());
    EXPECT_EQ(folders.size(), 2u);
    EXPECT_EQ(entriesIn(cfg->DataDir + "/frames"), 0u);
    // Whichever wrote last, the item counts as scanned.
    EXPECT_GE(count("SELECT COUNT(*) FROM scan_queue WHERE media_id = " + std::to_string(id)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_queue WHERE status != 'done'"), 0);
    // Only one of them made the placeholder.
    EXPECT_EQ(texts("SELECT name FROM persons"), std::vector<std::string>{"Unbenannt"});
    // The log takes an entry for each of the four listings, although both scans looked at the same
    // two frames.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 4);
}

using FaceScanFull = ScanTest;

// Follows one full scan from its first held item to its end, then scans again for the failed item
// and a third time with nothing left. Four rows go in, but the total is 2: the trashed row and the
// one already marked done are left out.
TEST_F(FaceScanFull, EveryStepLeavesItsStateInTheTablesTheProgressAndTheTask) {
    const int64_t a = addPhoto("sub/a.jpg");
    const int64_t b = addPhoto("b.jpg");
    // Its queue row is written before the scan starts, so it has the lowest queue id and comes
    // first in the state lists below, ahead of items with lower media ids.
    const int64_t scanned = addPhoto("c.jpg");
    addRow("t.jpg", "photo", std::nullopt, std::nullopt, /*trashed=*/true);
    exec("INSERT INTO scan_queue (media_id, status) VALUES (" + std::to_string(scanned) + ", 'done')");
    vision->listing.emplace("b.jpg", Error("ollama error 404: no model"));
    vision->hold();

    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    ASSERT_TRUE(vision->waitListings(1));
    Progress p = scanner->GetProgress();
    EXPECT_EQ(p.Status, "running");
    // The progress record counts the item being worked on, so it says 1 while that item is held.
    // The job row further down counts finished items and still says 0 of 2.
    EXPECT_EQ(p.Current, 1);
    EXPECT_EQ(p.Total, 2);
    // The message shows the bare file name, although the row's name and path are both sub/a.jpg.
    EXPECT_EQ(p.Message, "Scanning 1/2: a.jpg");
    EXPECT_EQ(ToJSON(p).dump(), R"({"job_type":"face_scan","current":1,"total":2,"status":"running",)"
                                R"("message":"Scanning 1/2: a.jpg"})");
    EXPECT_TRUE(scanner->IsRunning());
    EXPECT_TRUE(tasks.IsRunning("face_scan"));
    // The second photo has no row yet: an item enters the queue when its turn comes, not when the
    // scan starts.
    EXPECT_EQ(texts("SELECT media_id || ':' || status FROM scan_queue ORDER BY id"),
              (std::vector<std::string>{std::to_string(scanned) + ":done", std::to_string(a) + ":processing"}));
    EXPECT_EQ(texts("SELECT status || ' ' || progress_current || '/' || progress_total || ' ' || "
                    "COALESCE(finished_at, '-') FROM job_queue WHERE job_type = 'face_scan'"),
              std::vector<std::string>{"active 0/2 -"});
    vision->release();
    ASSERT_TRUE(waitIdle());

    p = scanner->GetProgress();
    EXPECT_EQ(p.Status, "done");
    EXPECT_EQ(p.Message, "Face scan complete");
    EXPECT_EQ(p.Current, 2);
    EXPECT_EQ(scanStates(), (std::vector<std::string>{std::to_string(scanned) + ":done", std::to_string(a) + ":done",
                                                      std::to_string(b) + ":error"}));
    // In LIKE an underscore matches exactly one character, so the pattern checks the shape of a
    // UTC time such as 2026-01-01T00:00:00Z without fixing its value.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_queue WHERE status = 'done' AND progress_current = 2 AND "
                    "progress_total = 2 AND finished_at LIKE '____-__-__T__:__:__Z'"),
              1);
    auto task = tasks.All();
    ASSERT_EQ(task.size(), 1u);
    EXPECT_EQ(task[0].ID, "face_scan");
    EXPECT_EQ(task[0].Label, "Face Scan");
    EXPECT_EQ(task[0].Status, taskprogress::TaskStatus::Done);
    EXPECT_EQ(task[0].Current, 2);

    // The failed item is the only one left; with nothing left the record stays.
    vision->listing.clear();
    // An item in state error is picked up again, one in state done is not, so the total of this
    // scan is 1. The retry adds a second queue row for the item, and both rows end as done.
    ASSERT_TRUE(scanner->ScanAll().ok());
    // Every row of the item takes the new state.
    EXPECT_EQ(texts("SELECT status FROM scan_queue WHERE media_id = " + std::to_string(b)),
              (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(scanner->GetProgress().Total, 1);
    // The pause and the stop turn the record from done to idle. A scan with items would leave done
    // again, so idle afterwards shows that the empty scan did not touch the record; the job table
    // likewise stays at the two rows of the earlier scans.
    scanner->Pause();
    scanner->Stop();
    ASSERT_TRUE(scanner->ScanAll().ok());
    EXPECT_EQ(scanner->GetProgress().Status, "idle");
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_queue"), 2);
}

// Takes away first the model and then the server. In both cases the refusal comes before any job
// or queue row is written, and the progress record stays idle.
TEST_F(FaceScanFull, NoScanBeginsWithoutAModel) {
    addPhoto("a.jpg");
    vision->health.BestModel = "";
    Status st = scanner->ScanAll();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "no vision model available");
    // With the server up but no model, the single scan words its refusal differently from the full
    // scan.
    EXPECT_EQ(scanner->ScanSingle(1).error().message, "ollama not available");
    vision->health.Available = false;
    EXPECT_EQ(scanner->ScanAll().error().message, "ollama not available");
    EXPECT_FALSE(scanner->IsRunning());
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_queue"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_queue"), 0);
    EXPECT_EQ(scanner->GetProgress().Status, "idle");
}

// An exception from the model client is turned into the error state of the item at hand. The scan
// goes on to the next photo and still ends as done.
TEST_F(FaceScanFull, AThrowFailsOnlyItsItem) {
    const int64_t a = addPhoto("a.jpg");
    const int64_t b = addPhoto("b.jpg");
    vision->throwFor = "a.jpg";
    ASSERT_TRUE(scanner->ScanAll().ok());
    EXPECT_EQ(scanStates(), (std::vector<std::string>{std::to_string(a) + ":error", std::to_string(b) + ":done"}));
    EXPECT_EQ(scanner->GetProgress().Status, "done");
}

// A photo or video that is a link out of the media roots is not read: its
// item fails, nothing of it reaches the model; a link inside a root is
// scanned through the file it leads to.
TEST_F(FaceScanFull, AFileLinkedFromOutsideTheRootsFailsItsItemUnread) {
    mavlet::test::TempDir outside;
    mavlet::test::makeImage(outside.file("secret.jpg"), 64, 48);
    mavlet::test::makeClip(outside.file("secret.mp4"), 2);
    std::filesystem::create_symlink(outside.file("secret.jpg"), media.file("away.jpg"));
    std::filesystem::create_symlink(outside.file("secret.mp4"), media.file("away.mp4"));
    // The links already stand in the media folder, so just the rows are added; addPhoto would draw
    // a picture at that path.
    const int64_t photo = addRow("away.jpg", "photo", std::nullopt, std::nullopt);
    const int64_t video = addRow("away.mp4", "video", 2, std::nullopt);
    const int64_t inner = addPhoto("sub/real.jpg");
    std::filesystem::create_symlink(media.file("sub/real.jpg"), media.file("inner.jpg"));
    // Points the existing row at the link and keeps its id. The listing must then name real.jpg,
    // which shows that the scanner hands on the resolved path and not the link.
    exec("UPDATE media SET path = 'inner.jpg' WHERE id = " + std::to_string(inner));

    ASSERT_TRUE(scanner->ScanAll().ok());
    EXPECT_EQ(scanStates(),
              (std::vector<std::string>{std::to_string(photo) + ":error", std::to_string(video) + ":error",
                                        std::to_string(inner) + ":done"}));
    // The full scan leaves just the error state behind; the single scan also returns the reason,
    // so the text is checked here.
    Status single = scanner->ScanSingle(photo);
    ASSERT_FALSE(single.ok());
    EXPECT_NE(single.error().message.find("outside the media roots"), std::string::npos) << single.error().message;
    // Holds the listings of both scans, so the one entry also proves that the single scan did not
    // send the outside photo.
    const auto listed = vision->listings();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(fileName(listed[0].image), "real.jpg");
}

// A pause given while no scan runs holds the next scan before its first
// item, shown as running at 0, until a start resumes it or a stop ends it.
TEST_F(FaceScanFull, APauseWhileIdleHoldsTheStartedScanUntilResumedOrStopped) {
    addPhoto("a.jpg");
    addPhoto("b.jpg");
    // Brings the scanner into the held state and checks it. It is run twice: the first round ends
    // by a stop before any item, so both photos are still unscanned and the second round again
    // finds a total of 2.
    const auto heldAtTheFirstItem = [&] {
        scanner->Pause();
        EXPECT_EQ(scanner->GetProgress().Status, "paused");
        // The pause outlives this call. A start with no scan running launches one but does not
        // lift the pause; a further start is what resumes it.
        EXPECT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
        EXPECT_TRUE(waitProgress([](const Progress& p) { return p.Total == 2; }));
        // A held scan gives no sign; a real pause gives an item taken by mistake the time to show.
        std::this_thread::sleep_for(200ms);
        const Progress p = scanner->GetProgress();
        EXPECT_EQ(p.Status, "running");
        EXPECT_EQ(p.Current, 0);
        EXPECT_EQ(p.Message, "Scanning 2 files...");
        EXPECT_TRUE(scanner->IsRunning());
        EXPECT_TRUE(vision->listings().empty()) << "no item while paused";
    };

    heldAtTheFirstItem();
    // A stop has to end the wait of a paused scan too, otherwise waitIdle would run into its
    // limit. No item was begun, so the queue stays empty, yet the scan closes its record as done.
    scanner->Stop();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(vision->listings().empty());
    EXPECT_EQ(scanner->GetProgress().Status, "done");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_queue"), 0);

    heldAtTheFirstItem();
    // The answer is AlreadyRunning even though this call lifts the pause, so the return value
    // alone does not tell a resume from a call without effect.
    EXPECT_EQ(scanner->Start(), FaceScanner::StartResult::AlreadyRunning);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(vision->listings().size(), 2u);
    EXPECT_EQ(scanner->GetProgress().Status, "done");
    EXPECT_EQ(scanner->GetProgress().Current, 2);
}

// Pauses in the middle of an item. The held item is still finished, and the scan then waits with
// Current at 1 while it keeps counting as running.
TEST_F(FaceScanFull, APausedScanWaitsBeforeItsNextItemUntilAStartResumesIt) {
    addPhoto("a.jpg");
    addPhoto("b.jpg");
    vision->hold();
    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    // Without a pause to lift, a second start changes nothing and just reports the running scan.
    EXPECT_EQ(scanner->Start(), FaceScanner::StartResult::AlreadyRunning);
    ASSERT_TRUE(vision->waitListings(1));
    scanner->Pause();
    vision->release();
    ASSERT_TRUE(waitProgress([](const Progress& p) { return p.Status == "paused"; }));
    // A held scan gives no sign; a real pause gives an item taken by mistake the time to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(vision->listings().size(), 1u) << "no item while paused";
    EXPECT_EQ(scanner->GetProgress().Current, 1);
    EXPECT_TRUE(scanner->IsRunning());

    // The second item is held, so the resumed scan is seen running.
    vision->hold();
    EXPECT_EQ(scanner->Start(), FaceScanner::StartResult::AlreadyRunning);
    EXPECT_EQ(scanner->GetProgress().Status, "running");
    // The count runs over the whole test, so 2 means that the second photo has been begun.
    ASSERT_TRUE(vision->waitListings(2));
    vision->release();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(vision->listings().size(), 2u);
    EXPECT_EQ(scanner->GetProgress().Status, "done");
}

// A stop takes effect between items. The photo in work is finished and marked done, the other gets
// no queue row and is thereby left for the next start.
TEST_F(FaceScanFull, AStoppedScanEndsAfterItsItemAndTheNextStartGoesOnWithTheRest) {
    const int64_t a = addPhoto("a.jpg");
    const int64_t b = addPhoto("b.jpg");
    vision->hold();
    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    ASSERT_TRUE(vision->waitListings(1));
    scanner->Stop();
    // The record says idle at once, while the worker is still inside its item. When the worker
    // ends it writes done over it, as checked below.
    EXPECT_EQ(scanner->GetProgress().Status, "idle");
    // This refused start must not take the stop back: at the end the first photo alone has been
    // scanned.
    EXPECT_EQ(scanner->Start(), FaceScanner::StartResult::AlreadyRunning) << "the stop has not taken effect yet";
    vision->release();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(scanner->GetProgress().Status, "done");
    EXPECT_EQ(scanStates(), std::vector<std::string>{std::to_string(a) + ":done"});
    // The job row has no state of its own for a stop; it is done with 1 item finished. The task is
    // what tells a stopped scan from a complete one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_queue WHERE status = 'done' AND progress_current = 1"), 1);
    const auto task = tasks.Find("face_scan");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->Status, taskprogress::TaskStatus::Stopped) << "a stopped scan is not shown as finished";
    EXPECT_EQ(task->Current, 1);
    EXPECT_EQ(task->Total, 2);

    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(scanStates(), (std::vector<std::string>{std::to_string(a) + ":done", std::to_string(b) + ":done"}));
    EXPECT_EQ(scanner->GetProgress().Total, 1);
}

// Consent is looked up again before an item, not just at the start. The photo already with the
// model is finished, the next is not begun, and the scan closes its job as done instead of
// failing.
TEST_F(FaceScanFull, ARevokedConsentEndsTheScanBeforeItsNextItem) {
    const int64_t a = addPhoto("a.jpg");
    addPhoto("b.jpg");
    vision->hold();
    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    // The revocation must come after the first item has begun; earlier, the scan would end without
    // a listing.
    ASSERT_TRUE(vision->waitListings(1));
    revokeConsent();
    vision->release();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(vision->listings().size(), 1u);
    EXPECT_EQ(scanStates(), std::vector<std::string>{std::to_string(a) + ":done"});
    EXPECT_EQ(scanner->GetProgress().Status, "done");
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_queue WHERE status = 'done'"), 1);

    // Without consent a new scan ends before its first item.
    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(vision->listings().size(), 1u);
}

// Two scans are held at the same time, one in a photo and one in the first of a video's two
// frames. The shutdown has to end both without a release from the test, and remove the frame
// folder as well.
TEST_F(FaceScanFull, TheShutdownEndsTheRunningScansAndRefusesNewOnes) {
    const int64_t a = addPhoto("a.jpg");
    const int64_t v = addVideo("v.mp4", 9, 9);
    vision->hold();
    ASSERT_EQ(scanner->Start(), FaceScanner::StartResult::Started);
    ASSERT_TRUE(scanner->StartSingle(v));
    ASSERT_TRUE(vision->waitListings(2));
    scanner->Shutdown();  // the held listings give up once the flag is raised
    EXPECT_FALSE(scanner->IsRunning());
    EXPECT_EQ(scanner->Start(), FaceScanner::StartResult::ShuttingDown);
    EXPECT_FALSE(scanner->StartSingle(a));
    EXPECT_EQ(entriesIn(cfg->DataDir + "/frames"), 0u);
    // The cut-short video is not taken for scanned.
    EXPECT_EQ(texts("SELECT status FROM scan_queue WHERE media_id = " + std::to_string(v)),
              std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace mavlet::facescan::test
