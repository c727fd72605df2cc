// The job handlers with the real components: ffmpeg on generated media, the
// whisper.cpp stand-in, the Ollama stand-in, real SQLite; and the shutdown
// that ends a running job's program or request.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "ai/ai_testkit.h"
#include "ai/clip.h"
#include "ai/jobs.h"
#include "ai/models.h"
#include "ai/worker_testkit.h"
#include "db/writer.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/standin.h"

namespace mavlet::test {
namespace {

namespace fs = std::filesystem;

// Puts the script where the app looks for its whisper program, under that program's name, with the
// control JSON beside it. A later call overwrites both files, so a test can change the answer
// between two jobs of the same worker.
void installFakeWhisper(const std::string& appDir, const nlohmann::json& control) {
    fs::create_directories(appDir + "/bin");
    std::string script = readFile(mavlet::test::SourceDir() + "/tests/ai/fake_whisper.py");
    // Only the text before the first newline is replaced, so the rest of the script keeps its
    // lines. The absolute interpreter path means starting it needs no lookup in PATH.
    script.replace(0, script.find('\n'), "#!/usr/bin/python3");
    writeFile(appDir + "/bin/whisper-cpp", script);
    // A freshly written file normally carries no execute bit, and without it the program could not
    // be started.
    fs::permissions(appDir + "/bin/whisper-cpp", fs::perms::owner_all);
    writeFile(appDir + "/bin/fake_whisper.json", control.dump());
}

// Shared ground for the job tests: a temporary data, app and media tree, a database, and a worker
// whose finished jobs are collected in `results`. The worker is not started in SetUp, so a test
// can first place model files or point the config at a server, then call start(), then queue jobs
// through run().
class JobsTest : public ::testing::Test {
public:
    void SetUp() override {
        cfg->DataDir = root.file("data");
        cfg->AppDir = root.file("app");
        cfg->MediaPaths.set({root.file("media")});
        for (const auto& d : {cfg->ThumbDir(), cfg->TmpDir(), cfg->ModelDir(), root.file("media")}) {
            fs::create_directories(d);
        }
        cfg->OllamaURL = "http://127.0.0.1:" + std::to_string(freePort());
    }
    void TearDown() override {
        // The end-of-job callback captures `this`, and `results`, `cv` and `mu` are declared after
        // `worker`, so they are destroyed before it. Joining here keeps a late callback from
        // touching dead members. The shutdown test has already made both calls by then, so
        // repeating them has to be harmless.
        if (worker) {
            worker->Shutdown();
            worker->Join();
        }
    }

    // Builds a new model manager and worker from the current `cfg`. A test that calls it twice
    // first ends the old worker with Shutdown and Join. `results` is not cleared, so counts run on
    // across workers.
    ai::AIWorker& start() {
        models = std::make_shared<ai::ModelManager>(db.handle(), cfg, ai::Catalogue{});
        ai::WorkerOptions opts;
        // Each entry is keyed as type and id, for example "caption:3" for a type named caption.
        // The lock is needed because the test thread reads the same vector while it waits.
        opts.onJobEnd = [this](const std::string& type, int64_t id, const Status& result) {
            std::lock_guard lock(mu);
            results.push_back({type + ":" + std::to_string(id), result});
            cv.notify_all();
        };
        worker = ai::NewAIWorker(reg, db.handle(), cfg, models, opts);
        worker->Start();
        return *worker;
    }

    // Queues one job and waits for its result.
    Status run(const std::string& type, int64_t id) {
        // The count is taken before queueing, so a job that ends before the wait begins is still
        // noticed: the predicate compares sizes and does not depend on catching the notification.
        const size_t before = resultCount();
        Status queued = worker->EnqueueJob(type, id, ai::kPrioritySingle, 5s);
        if (!queued) return queued;
        std::unique_lock lock(mu);
        // The generous limit turns a hanging job into an error the test can report instead of a
        // test run that never ends.
        if (!cv.wait_for(lock, 120s, [&] { return results.size() > before; })) return Error("job did not end");
        // The last entry belongs to this job only because the tests queue one job at a time
        // through run(). Code that queues several at once has to look in `results` itself.
        return results.back().second;
    }
    // Takes `mu`, which is not recursive, so it must not be called while the caller holds that
    // lock. run() therefore calls it before locking.
    size_t resultCount() {
        std::lock_guard lock(mu);
        return results.size();
    }

    // Inserts only the row and creates no file; a test that needs the picture or clip makes it
    // with media() or thumb(). `file` is relative to the media root, and `thumb` is a bare name in
    // the thumbnail folder. The running number keeps `chiffre` distinct: the first row gets
    // "K10000", the second "K20000".
    int64_t addMedia(const std::string& type, const std::string& file, std::optional<double> duration,
                     std::optional<std::string> thumb = std::nullopt) {
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds, thumb_path) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            "K" + std::to_string(++serial) + "0000", file, type, file, duration, thumb);
        // ASSERT macros work only in functions returning void, so a failed insert is thrown;
        // GoogleTest reports the exception as a failure of the running test.
        if (!r) throw std::runtime_error(r.error().message);
        return r->lastInsertId;
    }
    std::string media(const std::string& file) const { return root.file("media/" + file); }
    std::string thumb(const std::string& file) const { return cfg->ThumbDir() + "/" + file; }

    AIDB db;
    TempDir root;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<ai::ModelManager> models;
    // The second function drops the callback it is given, so nothing the registry wants to do
    // after a delay ever runs and alters a task before a test looks at it.
    taskprogress::Registry reg{[] { return taskprogress::Clock::now(); },
                               [](std::chrono::milliseconds, std::function<void()>) {}};
    std::shared_ptr<ai::AIWorker> worker;
    std::mutex mu;
    std::condition_variable cv;
    // In the order in which the jobs ended, guarded by `mu` while a worker runs.
    std::vector<std::pair<std::string, Status>> results;
    int serial = 0;
};

// Separates the items that are passed over with success (a photo, a video of zero length) from
// those that fail (an unknown duration, a missing row), and then checks what a real selection
// changes.
TEST_F(JobsTest, ThumbnailSelectionOnlyForVideosWithADuration) {
    start();
    makeImage(media("p.jpg"));
    makeClip(media("v.mp4"), 2);
    // The photo gets a duration as well, so that its media type alone is the reason for passing it
    // over.
    const int64_t photo = addMedia("photo", "p.jpg", 2);
    const int64_t zero = addMedia("video", "v.mp4", 0);
    const int64_t nullDuration = addMedia("video", "v.mp4", std::nullopt);
    // "old.jpg" is only a name in the row, no such file exists. It lets the test see that the
    // selection replaces an earlier value.
    const int64_t video = addMedia("video", "v.mp4", 2, "old.jpg");
    (void)db->Writer().Exec("UPDATE media SET phash = 1234");

    EXPECT_TRUE(run(ai::kJobThumbnailSelect, photo).ok());
    EXPECT_TRUE(run(ai::kJobThumbnailSelect, zero).ok());
    Status failed = run(ai::kJobThumbnailSelect, nullDuration);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("duration_seconds"), std::string::npos) << failed.error().message;
    Status missing = run(ai::kJobThumbnailSelect, 9999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, ai::noRowError().message);
    // The one row counted is the video with its preset "old.jpg"; the four runs so far must not
    // have touched any thumbnail.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL"), 1) << "nothing written yet";

    ASSERT_TRUE(run(ai::kJobThumbnailSelect, video).ok());
    const std::string name = std::to_string(video) + ".jpg";
    EXPECT_TRUE(platform::IsRegularFile(thumb(name)));
    EXPECT_EQ(*db->QueryText("SELECT thumb_path FROM media WHERE id = ?", video), name);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media WHERE id = " + std::to_string(video) + " AND phash IS NULL"), 1)
        << "the old picture's hash goes with it";
    // All four rows were given 1234 and the selected video lost its value, which leaves three: the
    // reset must be limited to the one item.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media WHERE phash = 1234"), 3);
    EXPECT_TRUE(fs::is_empty(cfg->TmpDir()));
}

// Checks which picture is embedded by embedding the candidates again with the worker's own CLIP
// object and comparing the vectors, so no expected numbers are written down here.
TEST_F(JobsTest, CLIPAnalysisStoresTheVectorOfTheThumbnailOrOfTheFile) {
    writeFile(cfg->ModelDir() + "/clip-vit-b32-visual.onnx", "x");
    writeFile(cfg->ModelDir() + "/clip-vit-b32-text.onnx", "x");
    start();
    // The two pictures differ in size so that their vectors can differ; the row with a thumbnail
    // points to both, and only the vector tells which one was used.
    makeImage(media("p.jpg"), 64, 48);
    makeImage(thumb("t.jpg"), 32, 32);
    makeClip(media("v.mp4"), 2);
    const int64_t withThumb = addMedia("photo", "p.jpg", std::nullopt, "t.jpg");
    const int64_t bare = addMedia("photo", "p.jpg", std::nullopt);
    const int64_t video = addMedia("video", "v.mp4", 2);
    for (int64_t id : {withThumb, bare, video}) ASSERT_TRUE(run(ai::kJobCLIPAnalysis, id).ok()) << id;

    auto clip = worker->GetCLIP();
    auto stored = [&](int64_t id) { return ai::LoadEmbedding(*db, nullptr, id)->values; };
    EXPECT_EQ(stored(withThumb), clip->EmbedImage(thumb("t.jpg"))->values);
    EXPECT_EQ(stored(bare), clip->EmbedImage(media("p.jpg"))->values);
    // Without this, the two comparisons above would also hold if every picture gave the same
    // vector.
    EXPECT_NE(stored(withThumb), stored(bare));
    // For a video just the length is checked, because there is no single known picture file to
    // embed for comparison.
    EXPECT_EQ(stored(video).size(), static_cast<size_t>(ai::kCLIPDim));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions"), 0) << "no tag, no suggestion";
    EXPECT_TRUE(fs::is_empty(cfg->TmpDir()));
}

// The missing model has to show up in three places with the same reason: the job's result, the log
// and the message of the task.
TEST_F(JobsTest, CLIPAnalysisWithoutTheModelFailsNamingIt) {
    start();
    makeImage(media("p.jpg"));
    const int64_t id = addMedia("photo", "p.jpg", std::nullopt);
    testing::internal::CaptureStderr();
    Status st = run(ai::kJobCLIPAnalysis, id);
    // The capture is closed before the first ASSERT, since a failing one leaves the test at once
    // and GoogleTest allows only one stderr capture at a time.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "CLIP model not available (not downloaded into the models folder)");
    EXPECT_NE(log.find("AI jobs clip_analysis not run: CLIP model not available"), std::string::npos) << log;
    // Tasks are registered under "ai_" followed by the job type.
    EXPECT_EQ(findTask(reg, "ai_clip_analysis")->Message, st.error().message);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM clip_embeddings"), 0);
}

TEST_F(JobsTest, SceneDetectionNeedsAVideoAndAddsItsRowsAtEveryRun) {
    start();
    makeImage(media("p.jpg"));
    makeClip(media("v.mp4"), ClipSpec{.seconds = 6});
    const int64_t photo = addMedia("photo", "p.jpg", 2);
    const int64_t video = addMedia("video", "v.mp4", 6);
    Status refused = run(ai::kJobSceneDetect, photo);
    ASSERT_FALSE(refused.ok());
    // A photo gets the same error as an id that does not exist, so for this job only a video
    // counts as a row.
    EXPECT_EQ(refused.error().message, ai::noRowError().message);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(run(ai::kJobSceneDetect, video).ok());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("changes found for media " + std::to_string(video)), std::string::npos) << log;
    // Counts the rows that deviate from the expected status and source, so the check does not
    // depend on how many changes ffmpeg finds in the generated clip.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM marker_suggestions WHERE status != 'pending' OR source != 'clip_scene'"),
              0);
    EXPECT_TRUE(fs::is_empty(cfg->TmpDir()));
}

// A missing vector is an ordinary state, not a failure: the job ends well and leaves a log line,
// so that it can be run again once the vector exists. No media files are made, as the job works on
// stored vectors alone.
TEST_F(JobsTest, SemanticDuplicatesBeforeAnyVectorAreSkippedAndLaterFound) {
    start();
    const int64_t a = addMedia("photo", "a.jpg", std::nullopt);
    const int64_t b = addMedia("photo", "b.jpg", std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(run(ai::kJobSemanticDedup, a).ok());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Semantic dedup skipped for media " + std::to_string(a) + ": no CLIP embedding yet"),
              std::string::npos);

    // Both items get the vector of the same text, which makes them as alike as possible; the test
    // relies on vectorFor giving equal vectors for equal texts.
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, a, vectorFor("same")).ok());
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, b, vectorFor("same")).ok());
    EXPECT_TRUE(run(ai::kJobSemanticDedup, b).ok());
    // Running the job for `b` finds `a` as its partner, and the pair is stored as one row, not
    // once in each direction.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM duplicates WHERE detection_level = 5"), 1);
}

// An item without tags succeeds as well but stores no vector, as there is no tag text to embed.
// The pictures named in the rows do not exist, and the job does not need them.
TEST_F(JobsTest, TagRecommendationsStoreTheTagVectorOnlyForATaggedItem) {
    start();
    const int64_t bare = addMedia("photo", "a.jpg", std::nullopt);
    const int64_t tagged = addMedia("photo", "b.jpg", std::nullopt);
    db.link(tagged, db.addTag("Strand"));
    EXPECT_TRUE(run(ai::kJobTagRecommend, bare).ok());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM minilm_embeddings"), 0);
    EXPECT_TRUE(run(ai::kJobTagRecommend, tagged).ok());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM minilm_embeddings WHERE media_id = " + std::to_string(tagged)), 1);
}

// Adds what a transcription needs: a model file, a short clip with its row, and a category of flag
// tags for the language suggestions. The whisper program itself is left out until whisperSays(),
// so that a test can also start without it.
class TranscribeTest : public JobsTest {
public:
    void SetUp() override {
        JobsTest::SetUp();
        writeFile(cfg->ModelDir() + "/whisper-small.bin", "ggml");
        makeClip(media("talk.mp4"), 1);
        flaggen = *db->Writer().Exec("INSERT INTO tag_categories (name) VALUES ('Flaggen')");
        const int64_t group = db->Writer()
                                  .Exec("INSERT INTO tag_groups (name, number, category_id) VALUES ('Europa', 1, ?)",
                                        flaggen.lastInsertId)
                                  ->lastInsertId;
        // The key is the last two bytes of the name, which are plain ASCII. "🇩🇪 DE" has 8 bytes of
        // flag, a blank and 2 letters, 11 in all, so substr(9) yields "DE".
        for (const char* name : {"🇩🇪 DE", "🇦🇹 AT", "🇬🇧 GB", "🇺🇸 US"}) {
            flagTags[std::string(name).substr(std::string(name).size() - 2)] =
                db->Writer().Exec("INSERT INTO tags (name, tag_group_id) VALUES (?, ?)", name, group)->lastInsertId;
        }
        db.addTag("Team CH");  // ends like a flag but lies outside the category
        video = addMedia("video", "talk.mp4", 1);
    }
    // Takes the control by value because it adds the log path to it. It may be called after
    // start(), as long as no transcription is running: the next job starts the program anew and
    // meets the new files.
    void whisperSays(nlohmann::json control) {
        control["log"] = root.file("whisper.jsonl");
        installFakeWhisper(cfg->AppDir, control);
    }
    // Maps the country letters to the confidence of the pending suggestions for `video`. Rejected
    // rows are filtered out, so a test sees whether a rejected flag was brought back.
    std::map<std::string, double> suggested() {
        std::map<std::string, double> out;
        (void)db->Query(
            "SELECT t.name, s.confidence FROM ai_tag_suggestions s JOIN tags t ON t.id = s.tag_id "
            "WHERE s.media_id = ? AND s.source = 'whisper_language' AND s.status = 'pending'",
            [&](const db::Row& r) { out[r.text(0).substr(r.text(0).size() - 2)] = r.real(1); }, video);
        return out;
    }
    std::string srt() const { return media("talk.srt"); }

    db::ExecResult flaggen;
    std::map<std::string, int64_t> flagTags;
    int64_t video = 0;
};

TEST_F(TranscribeTest, StoresTheTranscriptWritesExactCuesAndSuggestsFlags) {
    // The times cover the conversion: 3725.5 seconds are 1 hour, 2 minutes and 5.5 seconds,
    // written as 01:02:05,500. The third segment starts before the second and must stay third, as
    // cues are numbered in the order given and not sorted. The blank before "Hallo" must survive
    // too.
    whisperSays({{"language", "de"},
                 {"segments", {{1.5, 2.75, " Hallo Welt"}, {3725.5, 3727.75, "Zweite Zeile"}, {65.25, 66, "x"}}}});
    start();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(ai::kJobTranscribe, video).ok());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(readFile(srt()),
              "1\n00:00:01,500 --> 00:00:02,750\n Hallo Welt\n\n"
              "2\n01:02:05,500 --> 01:02:07,750\nZweite Zeile\n\n"
              "3\n00:01:05,250 --> 00:01:06,000\nx\n\n");
    EXPECT_NE(log.find("Whisper: 3 segments stored for media " + std::to_string(video) + " (lang=de)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Whisper: exported " + srt()), std::string::npos) << log;
    // The log lists every country tied to the language, including CH, while the table holds only
    // those for which a flag tag was found.
    EXPECT_NE(log.find("Whisper: suggested country flags for media " + std::to_string(video) +
                       " (lang=de, countries=[DE AT CH])"),
              std::string::npos)
        << log;

    EXPECT_EQ(*db->QueryText("SELECT language || '|' || model_version FROM transcripts WHERE media_id = ?", video),
              "de|whisper-small");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_segments"), 3);
    // The stored text is "Hallo Welt", so the match on lower-case letters also shows that the
    // search index was filled and ignores case.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_fts WHERE transcript_fts MATCH 'welt'"), 1);
    // DE, first in the country list, gets 0.85 and AT after it 0.65.
    EXPECT_EQ(suggested(), (std::map<std::string, double>{{"DE", 0.85}, {"AT", 0.65}})) << "CH has no flag tag";
    EXPECT_TRUE(fs::is_empty(cfg->TmpDir()));
}

// Runs several languages and starting states through one worker and one media item, comparing the
// pending suggestions after each.
TEST_F(TranscribeTest, FlagRulesForTaggedRejectedAndSpacedLanguages) {
    struct Case {
        std::string name;
        std::string language;
        // Prepares the database for the case; may be empty when nothing has to be set up.
        std::function<void(TranscribeTest&)> before;
        std::map<std::string, double> expected;
    };
    // In the first two cases DE drops out, and AT keeps the 0.65 of its place in the list instead
    // of moving up to 0.85. " EN " must be trimmed and lowered before the lookup, and a language
    // that is empty or not in the table suggests nothing but still counts as success.
    const std::vector<Case> cases = {
        {"already tagged", "de", [](TranscribeTest& t) { t.db.link(t.video, t.flagTags["DE"]); }, {{"AT", 0.65}}},
        {"rejected",
         "de",
         [](TranscribeTest& t) {
             (void)t.db->Writer().Exec(
                 "INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                 "VALUES (?, ?, 0.1, 'whisper_language', 'rejected')",
                 t.video, t.flagTags["DE"]);
         },
         {{"AT", 0.65}}},
        {"blanks and capitals", " EN ", nullptr, {{"GB", 0.85}, {"US", 0.65}}},
        {"no language detected", "", nullptr, {}},
        {"unknown language", "xx", nullptr, {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)db->Writer().Exec("DELETE FROM ai_tag_suggestions");
        (void)db->Writer().Exec("DELETE FROM media_tags");
        // An empty std::function throws when called, hence the test for it.
        if (c.before) c.before(*this);
        // The JSON library reads a brace list of pairs that each begin with a string as an object,
        // while the segment begins with a number and so stays an array of start, end and text.
        whisperSays({{"language", c.language}, {"segments", {{0, 1, "a"}}}});
        ASSERT_TRUE(run(ai::kJobTranscribe, video).ok());
        EXPECT_EQ(suggested(), c.expected);
    }
    // Transcripts are not deleted between the cases. Only the case with the empty language is
    // stored as 'auto'; "xx" keeps its own name although no country belongs to it.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcripts WHERE language = 'auto'"), 1);
}

// The job must tell a subtitle file it wrote itself from one it found: the first is replaced on
// the next run, the second is left as it is and mentioned in the log.
TEST_F(TranscribeTest, AUsersSubtitleFileIsKeptAndOurOwnReplaced) {
    start();
    writeFile(srt(), "1\n00:00:00,000 --> 00:00:01,000\nmine\n\n");
    whisperSays({{"segments", {{0, 1, "first"}}}});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(ai::kJobTranscribe, video).ok());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(srt()), "1\n00:00:00,000 --> 00:00:01,000\nmine\n\n");
    EXPECT_NE(log.find("Whisper: kept existing subtitle file " + srt()), std::string::npos) << log;

    // With the user's file gone the next run may write its own, which the run after that then
    // replaces.
    fs::remove(srt());
    ASSERT_TRUE(run(ai::kJobTranscribe, video).ok());
    EXPECT_EQ(readFile(srt()), "1\n00:00:00,000 --> 00:00:01,000\nfirst\n\n");
    whisperSays({{"segments", {{0, 2, "second"}}}});
    ASSERT_TRUE(run(ai::kJobTranscribe, video).ok());
    EXPECT_EQ(readFile(srt()), "1\n00:00:00,000 --> 00:00:02,000\nsecond\n\n") << "what we wrote is replaced";
    // One row for each of the three runs: the first run stored its transcript as well, though it
    // left the subtitle file alone.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcripts"), 3);
    // Looks for leftovers in the media folder itself, where the subtitle file is written.
    for (const auto& e : fs::directory_iterator(root.file("media"))) {
        EXPECT_FALSE(platform::IsOwnTemporary(e.path().filename().string())) << e.path();
    }
}

// The trigger lets the first segment in and refuses the second, so the failure comes with a
// transcript half stored. All of it has to be undone, and neither the subtitle file nor a
// suggestion may appear.
TEST_F(TranscribeTest, AFailedSegmentLeavesNoTranscriptAtAll) {
    (void)db->ExecScript(
        "CREATE TRIGGER refuse_segment BEFORE INSERT ON transcript_segments "
        "WHEN new.text = 'bad' BEGIN SELECT RAISE(ABORT, 'segment refused'); END");
    whisperSays({{"segments", {{0, 1, "good"}, {1, 2, "bad"}}}});
    start();
    testing::internal::CaptureStderr();
    Status st = run(ai::kJobTranscribe, video);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("segment refused"), std::string::npos) << st.error().message;
    EXPECT_NE(log.find("Whisper: failed to insert segment for transcript "), std::string::npos) << log;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcripts"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_segments"), 0);
    EXPECT_FALSE(platform::PathExists(srt()));
    EXPECT_TRUE(suggested().empty());
}

TEST_F(TranscribeTest, PhotosMissingItemsAndAMissingProgramFail) {
    start();
    const int64_t photo = addMedia("photo", "p.jpg", std::nullopt);
    // SetUp has written the model file, so here it is the program that is absent; the message
    // names both, as either one makes the job impossible.
    Status notReady = run(ai::kJobTranscribe, video);
    ASSERT_FALSE(notReady.ok());
    EXPECT_EQ(notReady.error().message, "whisper.cpp not available: bin/whisper-cpp or its model is missing");
    // The empty braces give a JSON null, which becomes an object when whisperSays() sets the log
    // path in it. The running worker finds the program without a restart.
    whisperSays({});
    // The braces around 9999 give both values the type int64_t; a list of mixed types would not
    // compile in this loop.
    for (int64_t id : {photo, int64_t{9999}}) {
        Status st = run(ai::kJobTranscribe, id);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, ai::noRowError().message);
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcripts"), 0);
}

// A media file that is a link out of the media roots is read by no job:
// each fails with the refusal and stores nothing, while a link whose target
// lies inside a root works as the file itself does.
TEST_F(TranscribeTest, JobsReadNoMediaFileThroughALinkOutOfTheRoots) {
    writeFile(cfg->ModelDir() + "/clip-vit-b32-visual.onnx", "x");
    writeFile(cfg->ModelDir() + "/clip-vit-b32-text.onnx", "x");
    whisperSays({{"language", "de"}, {"segments", {{0, 1, "secret words"}}}});
    fs::create_directories(root.file("outside"));
    fs::create_directories(media("sub"));
    makeClip(root.file("outside/secret.mp4"), 2);
    makeClip(media("sub/real.mp4"), ClipSpec{.seconds = 6});  // long enough for scene changes
    fs::create_symlink(root.file("outside/secret.mp4"), media("away.mp4"));
    fs::create_symlink(media("sub/real.mp4"), media("inner.mp4"));
    const int64_t away = addMedia("video", "away.mp4", 2);
    const int64_t inner = addMedia("video", "inner.mp4", 6);
    start();

    // Thumbnail selection comes first on purpose of coverage: as it is refused for `away`, that
    // item still has no thumbnail, and the CLIP job has to turn to the media file itself.
    for (const char* job : {ai::kJobThumbnailSelect, ai::kJobCLIPAnalysis, ai::kJobSceneDetect, ai::kJobTranscribe}) {
        SCOPED_TRACE(job);
        Status refused = run(job, away);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message.find("outside the media roots"), std::string::npos)
            << refused.error().message;
        EXPECT_TRUE(run(job, inner).ok());
    }
    auto rowsOf = [&](const std::string& table, int64_t id) {
        return db.count("SELECT COUNT(*) FROM " + table + " WHERE media_id = " + std::to_string(id));
    };
    for (const char* table : {"transcripts", "clip_embeddings", "marker_suggestions"}) {
        EXPECT_EQ(rowsOf(table, away), 0) << table;
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL AND id = " + std::to_string(away)), 0);
    // Neither place may get a subtitle file: not the one beside the link, and not the one beside
    // its target outside the root.
    EXPECT_FALSE(platform::PathExists(media("away.srt")));
    EXPECT_FALSE(platform::PathExists(root.file("outside/secret.srt")));

    EXPECT_EQ(rowsOf("transcripts", inner), 1);
    EXPECT_EQ(rowsOf("clip_embeddings", inner), 1);
    EXPECT_EQ(*db->QueryText("SELECT thumb_path FROM media WHERE id = ?", inner), std::to_string(inner) + ".jpg");
    EXPECT_EQ(readFile(media("inner.srt")), "1\n00:00:00,000 --> 00:00:01,000\nsecret words\n\n")
        << "the subtitle file sits beside the name the item is stored under";
}

// Only a dot in the last path component starts an extension. The folders "a.b" and "v.x" would
// lose their ending if the last dot of the whole path were taken, and both kinds of slash have to
// count as separators.
TEST(SubtitleText, PathsAndTimes) {
    EXPECT_EQ(ai::subtitlePathFor("/m/a.b/clip.mp4"), "/m/a.b/clip.srt");
    EXPECT_EQ(ai::subtitlePathFor("/m/a.b/clip"), "/m/a.b/clip.srt");
    EXPECT_EQ(ai::subtitlePathFor("C:\\v.x\\clip"), "C:\\v.x\\clip.srt");
    EXPECT_EQ(ai::srtTime(0), "00:00:00,000");
    // 65.25 seconds are 1 minute, 5 seconds and 250 milliseconds; the comma before the
    // milliseconds belongs to the SRT format.
    EXPECT_EQ(ai::srtTime(65.25), "00:01:05,250");
    EXPECT_EQ(ai::srtTime(3725.5), "01:02:05,500");
    EXPECT_EQ(ai::srtTime(3727.75), "01:02:07,750");
    // 360000 seconds are 100 hours: the hours grow to three digits instead of being cut or
    // starting again.
    EXPECT_EQ(ai::srtTime(360000), "100:00:00,000");
    // The two totals pin the size of the table, 59 languages with 94 country codes between them,
    // so an entry lost or added by accident is noticed. A deliberate change has to adjust them.
    EXPECT_EQ(ai::langToCountryCodes().size(), 59u);
    size_t codes = 0;
    for (const auto& [lang, list] : ai::langToCountryCodes()) codes += list.size();
    EXPECT_EQ(codes, 94u);
}

class VisionJobsTest : public JobsTest {
protected:
    // Call it before start(). Two vision models are offered each time, so that the choice between
    // them can be checked; `args` adds the answers a test wants.
    void useOllama(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--model", "llava:7b", "--model", "qwen2.5vl:7b"};
        all.insert(all.end(), args.begin(), args.end());
        ollama = std::make_unique<StandInServer>("tests/ollama/ollama_server.py", all);
        cfg->OllamaURL = ollama->url();
    }
    // The bodies of the generation requests in the order they arrived; requests to other paths are
    // left out, so a count means model runs only.
    std::vector<nlohmann::json> generates() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : ollama->requests()) {
            if (r["path"] == "/api/generate") out.push_back(r["body"]);
        }
        return out;
    }
    // The placeholder keeps a NULL apart from an empty text, which the caption tests treat as
    // different outcomes.
    std::string notes(int64_t id) {
        return db->QueryText("SELECT notes FROM media WHERE id = ?", id)->value_or("<null>");
    }

    std::unique_ptr<StandInServer> ollama;
};

// Covers three starting points: existing notes are kept and the caption follows after a blank line
// with the "AI: " mark, empty notes are replaced by the bare caption, and an item without
// thumbnail succeeds untouched. The blanks and the newline around the answer must be gone in both
// stored texts.
TEST_F(VisionJobsTest, CaptionsJoinTheNotesOrStandAlone) {
    useOllama({"--answer", "one sentence=  A dog on a beach.\n"});
    start();
    makeImage(thumb("t.jpg"));
    const int64_t withNotes = addMedia("photo", "a.jpg", std::nullopt, "t.jpg");
    const int64_t emptyNotes = addMedia("photo", "b.jpg", std::nullopt, "t.jpg");
    const int64_t noThumb = addMedia("photo", "c.jpg", std::nullopt);
    (void)db->Writer().Exec("UPDATE media SET notes = 'Strand' WHERE id = ?", withNotes);
    (void)db->Writer().Exec("UPDATE media SET notes = '' WHERE id = ?", emptyNotes);

    testing::internal::CaptureStderr();
    for (int64_t id : {withNotes, emptyNotes, noThumb}) ASSERT_TRUE(run(ai::kJobCaption, id).ok()) << id;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notes(withNotes), "Strand\n\nAI: A dog on a beach.");
    EXPECT_EQ(notes(emptyNotes), "A dog on a beach.");
    EXPECT_EQ(notes(noThumb), "<null>");
    EXPECT_NE(log.find("Caption generated for media " + std::to_string(emptyNotes) + ": A dog on a beach."),
              std::string::npos)
        << log;
    auto bodies = generates();
    ASSERT_EQ(bodies.size(), 2u) << "no request for the item without thumbnail";
    EXPECT_EQ(bodies[0]["model"], "qwen2.5vl:7b") << "the best vision model";
    EXPECT_EQ(bodies[0]["prompt"], ai::kCaptionPrompt);
    EXPECT_EQ(bodies[0]["images"].size(), 1u);
    Status missing = run(ai::kJobCaption, 9999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, ai::noRowError().message);
}

// An answer of white space alone leaves the notes NULL and is no error. The second half checks
// that markup, quotes and SQL in an answer end up in the notes unchanged.
TEST_F(VisionJobsTest, ABlankCaptionStoresNothingAndModelTextIsStoredAsGiven) {
    useOllama({"--answer", "one sentence= \n\t "});
    start();
    makeImage(thumb("t.jpg"));
    const int64_t id = addMedia("photo", "a.jpg", std::nullopt, "t.jpg");
    ASSERT_TRUE(run(ai::kJobCaption, id).ok());
    EXPECT_EQ(notes(id), "<null>");

    ollama.reset();
    useOllama({"--answer", "one sentence=<b>x</b>'; DROP TABLE media; --"});
    // start() replaces `worker`, so the old one is ended and joined first. The new one then begins
    // with the changed URL.
    worker->Shutdown();
    worker->Join();
    start();
    ASSERT_TRUE(run(ai::kJobCaption, id).ok());
    // Reading the row back also shows that the table still exists: the answer was stored as a
    // value and not run as part of a statement.
    EXPECT_EQ(notes(id), "<b>x</b>'; DROP TABLE media; --");
}

TEST_F(VisionJobsTest, AutoTagFindsOrCreatesTagsAndSuggestsThem) {
    const std::string long51(51, 'a');
    // Six texts inside prose: blanks to trim, a repeat in other case, one that is too long, a
    // capital umlaut, and one wrapped in a no-break and an ideographic space. The doubled
    // backslashes leave those two escapes for the JSON parser to decode.
    useOllama({"--answer", "JSON array=Here are the tags: [\" Beach\", \"Sunset \", \"beach\", \"" + long51 +
                               "\", \"ÜBUNG\", \"\\u00a0Nacht\\u3000\"] hope this helps"});
    start();
    makeImage(thumb("t.jpg"));
    const int64_t id = addMedia("photo", "a.jpg", std::nullopt, "t.jpg");
    const int64_t beach = db.addTag("Beach");
    const int64_t uebung = db.addTag("Übung");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(ai::kJobAutoTag, id).ok());
    const std::string log = testing::internal::GetCapturedStderr();
    // The 6 counts the texts in the answer, with the repeat and the skipped long one, while only
    // four suggestions are stored.
    EXPECT_NE(log.find("Auto-tag: 6 tags suggested for media " + std::to_string(id)), std::string::npos) << log;

    std::vector<std::string> tags;
    (void)db->Query("SELECT name FROM tags ORDER BY id", [&](const db::Row& r) { tags.push_back(r.text(0)); });
    // Existing tags keep their spelling; newly created ones are stored trimmed and in lower case.
    EXPECT_EQ(tags, (std::vector<std::string>{"Beach", "Übung", "sunset", "nacht"}))
        << "Beach and Übung found in any case, the 51-byte text skipped";
    std::vector<std::string> rows;
    (void)db->Query(
        "SELECT t.name, s.source, s.confidence FROM ai_tag_suggestions s JOIN tags t ON t.id = s.tag_id "
        "ORDER BY s.id",
        [&](const db::Row& r) { rows.push_back(r.text(0) + "|" + r.text(1) + "|" + strprintf("%.2f", r.real(2))); });
    // Ordered by suggestion id, the rows follow the answer, which is why sunset stands before the
    // older tag Übung.
    EXPECT_EQ(rows, (std::vector<std::string>{"Beach|ollama|0.70", "sunset|ollama|0.70", "Übung|ollama|0.70",
                                              "nacht|ollama|0.70"}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions WHERE tag_id IN (" + std::to_string(beach) + ", " +
                       std::to_string(uebung) + ")"),
              2);
    auto bodies = generates();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["prompt"], ai::kAutoTagPrompt);
}

// No tag exists beforehand, so both are created here, in lower case and with the default colour.
TEST_F(VisionJobsTest, AutoTagOfTheSentenceAndThreeTexts) {
    useOllama({"--answer", "JSON array=I see a beach. [\"Beach\", \" Sunset \", \"beach\"]"});
    start();
    makeImage(thumb("t.jpg"));
    const int64_t id = addMedia("photo", "a.jpg", std::nullopt, "t.jpg");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run(ai::kJobAutoTag, id).ok());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Auto-tag: 3 tags suggested for media " + std::to_string(id)), std::string::npos) << log;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags WHERE name IN ('beach', 'sunset') AND color = '#90a4ae'"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_tag_suggestions WHERE source = 'ollama' AND status = 'pending'"), 2)
        << "the second beach meets the existing suggestion";
}

// An array with a single element that is not a text is dropped whole, not reduced to its texts,
// and an answer with two arrays gives nothing rather than the first of them.
TEST(AutoTagAnswers, OnlyAnArrayOfTextsCounts) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"no brackets at all", {}},
        {"] before [", {}},
        {"[\"a\", 2]", {}},
        {"[\"a\", null]", {}},
        {"[not json]", {}},
        {"prose [\"a\"] and [\"b\"]", {}},
        {"[]", {}},
        {"Sure! [\"a\", \"b c\"]", {"a", "b c"}},
    };
    for (const auto& [answer, expected] : cases) EXPECT_EQ(ai::parseTagArray(answer), expected) << answer;
    // The no-break space, the tab and the ideographic space go from the ends, the blank between
    // the words stays, and Ä and Ü are lowered like ASCII letters.
    EXPECT_EQ(ai::normaliseTagText("\u00a0 ÄRGER Übung\t\u3000"), "ärger übung");
}

// Both jobs must end with an error, and the task must carry the same message as the result.
TEST_F(VisionJobsTest, OllamaDownFailsTheCaptionAndTheAutoTagNamingIt) {
    start();  // the configured address has no server
    makeImage(thumb("t.jpg"));
    const int64_t id = addMedia("photo", "a.jpg", std::nullopt, "t.jpg");
    for (const char* type : {ai::kJobCaption, ai::kJobAutoTag}) {
        Status st = run(type, id);
        ASSERT_FALSE(st.ok()) << type;
        EXPECT_EQ(st.error().message, "Ollama not available or no vision model found") << type;
        auto task = findTask(reg, std::string("ai_") + type);
        ASSERT_TRUE(task) << type;
        EXPECT_EQ(task->Status, taskprogress::TaskStatus::Error);
        EXPECT_EQ(task->Message, st.error().message);
    }
}

TEST_F(VisionJobsTest, AutoTagModelErrorsFailTheJob) {
    useOllama({});
    start();
    // The row names a thumbnail that was never written. Unlike a row without any thumbnail, this
    // is a failure.
    const int64_t id = addMedia("photo", "a.jpg", std::nullopt, "gone.jpg");
    Status st = run(ai::kJobAutoTag, id);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(st.error().message.rfind("read image: ", 0), 0u) << st.error().message;
}

// Tells Stop from Shutdown: Stop lets the started job go on, Shutdown ends it, be it a child
// program or a waiting HTTP request. The same is done for each kind, with a new worker for the
// second.
TEST_F(JobsTest, ShutdownEndsARunningTranscriptionAndARunningModelRequest) {
    writeFile(cfg->ModelDir() + "/whisper-small.bin", "ggml");
    const std::string whisperRuns = root.file("whisper-runs.jsonl");
    // 300 seconds is far longer than the test takes, so the job can end in time only by being
    // cancelled.
    installFakeWhisper(cfg->AppDir, {{"mode", "sleep"}, {"seconds", 300}, {"log", whisperRuns}});
    makeClip(media("talk.mp4"), 1);
    const int64_t video = addMedia("video", "talk.mp4", 1);
    start();
    // Queued directly, because run() would wait for the end of a job that is not meant to end by
    // itself.
    ASSERT_TRUE(worker->EnqueueJob(ai::kJobTranscribe, video, 100, 1s).ok());
    ASSERT_TRUE(waitUntil([&] { return exists(whisperRuns); })) << "ffmpeg done, whisper.cpp started";
    worker->Stop();
    // Nothing announces that a job goes on; a short real pause gives a Stop
    // that wrongly cut it the time to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(resultCount(), 0u) << "Stop alone lets the started job go on";
    worker->Shutdown();
    worker->Join();
    // No waiting is needed: once Join has returned, the cancelled job has already reported its
    // result.
    ASSERT_EQ(resultCount(), 1u);
    EXPECT_NE(results[0].second.error().message.find("cancelled"), std::string::npos)
        << results[0].second.error().message;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcripts"), 0);
    worker.reset();

    StandInServer slow("tests/ollama/ollama_server.py", {"--model", "llava:7b", "--delay", "300"});
    cfg->OllamaURL = slow.url();
    makeImage(thumb("t.jpg"));
    const int64_t photo = addMedia("photo", "a.jpg", std::nullopt, "t.jpg");
    start();
    ASSERT_TRUE(worker->EnqueueJob(ai::kJobCaption, photo, 100, 1s).ok());
    // Shutdown has to come while the model request is open. Waiting until the server has recorded
    // it rules out that the job is still queued or preparing.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : slow.requests()) {
            if (r["path"] == "/api/generate") return true;
        }
        return false;
    }));
    worker->Shutdown();
    worker->Join();
    // The first result comes from the earlier worker, as start() does not clear the list; the
    // caption is therefore entry 1.
    ASSERT_EQ(resultCount(), 2u);
    EXPECT_NE(results[1].second.error().message.find("cancelled"), std::string::npos)
        << results[1].second.error().message;
}

}  // namespace
}  // namespace mavlet::test
