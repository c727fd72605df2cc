// The face-scan routes over a real socket, with the scanner as start-up
// builds it: the real Ollama client against the Ollama stand-in and the real
// face detector against the inference-server stand-in, on real media.
#include <filesystem>
#include <thread>

#include "ai/ai_standin.h"
#include "api/ai/face_scan.h"
#include "api/routes_fixture.h"
#include "app/routes.h"
#include "db/writer.h"
#include "facescan/facescan.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/standin.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;

// Both ways of starting a scan must refuse with this same body.
const char* const kRefused = "{\"error\":\"face_recognition consent not granted\"}\n";

class FaceScanRoutes : public RoutesTest {
protected:
    void configure(config::Config& c) override {
        c.MediaPaths.set(std::vector<std::string>{media.path()});
        c.OllamaURL = ollama.url();
    }
    void attach() override {
        // The fixture keeps its own reference to the scanner besides the handler's, because
        // TearDown has to stop it.
        scanner = facescan::NewFaceScanner(taskRuns.tasks, db, cfg, "", ai.url(), "run-secret");
        handler->faceScan = std::make_shared<FaceScanHandler>(scanner, db);
    }
    void TearDown() override {
        // A scan may still be running when a test ends, so it is stopped before the base class
        // takes down what it works on. The pointer is null if set-up ended before attach.
        if (scanner) scanner->Shutdown();
        RoutesTest::TearDown();
    }

    Response post(const std::string& target) { return call("POST", target); }
    void grantConsent() {
        exec(
            "INSERT INTO consent_log (consent_type, granted, granted_at) VALUES "
            "('face_recognition', 1, '2026-01-01T00:00:00Z')");
    }
    // The counter gives every item its own chiffre, FR000001, FR000002 and so on; the row written
    // by hand in the first test uses FR000099 to stay clear of them. The name doubles as the path
    // relative to the media folder.
    int64_t addMedia(const std::string& name, const std::string& type, std::optional<double> duration) {
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds) "
            "VALUES (?, ?, ?, ?, ?)",
            strprintf("FR%06d", ++rows_), name, type, name, duration);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    void script(const nlohmann::json& value) { mavlet::test::writeFile(scriptPath(), value.dump()); }
    std::string scriptPath() const { return scriptDir.file("script.json"); }
    // The script and the recorded requests identify an image by the hash of its bytes, so tests
    // use this to name a picture in both.
    static std::string sha(const std::string& path) { return platform::SHA256File(path).value(); }

    // Keeps only the model calls, in the order they arrived, so that other requests the client
    // sends do not disturb the counts.
    std::vector<nlohmann::json> generates() {
        std::vector<nlohmann::json> out;
        for (const auto& r : ollama.requests()) {
            if (r["path"] == "/api/generate") out.push_back(r);
        }
        return out;
    }
    // The value must be matched exactly, so wait for a state that lasts, such as a number of
    // finished jobs. A count that moves past the value between two looks would run into the time
    // limit.
    bool waitFor(const std::string& sql, int64_t value, std::chrono::milliseconds limit = 60s) {
        return mavlet::test::waitUntil([&] { return queryInt(sql) == value; }, limit);
    }

    mavlet::test::TempDir media;
    // Must stay declared before ollama: members are initialised in this order, and the initialiser
    // of ollama calls scriptPath(), which reads this folder. In reverse, the server is destroyed
    // before its folder.
    mavlet::test::TempDir scriptDir;
    // Two models are offered so that the choice matters; the full scan test expects every generate
    // call to use qwen2.5vl:7b.
    mavlet::test::StandInServer ollama{"tests/ollama/ollama_server.py",
                                       {"--model", "llama3", "--model", "qwen2.5vl:7b", "--script", scriptPath()}};
    mavlet::test::AIStandIn ai;
    std::shared_ptr<facescan::FaceScanner> scanner;

private:
    int rows_ = 0;
};

TEST_F(FaceScanRoutes, ConsentIdsAndStaticPathsBeforeTheMediaId) {
    EXPECT_EQ(get("/api/face-scan/progress").body,
              R"({"job_type":"face_scan","current":0,"total":0,"status":"idle","message":"",)"
              R"("prefilter_processed":0,"prefilter_skipped":0})"
              "\n");
    // No media row with id 12 exists, yet the answer is 403, so consent is checked first for a
    // single scan too.
    for (const char* target : {"/api/face-scan/start", "/api/face-scan/12"}) {
        Response r = post(target);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, kRefused) << target;
    }
    // Progress, pause, stop and the reset ask for no consent, and each
    // reaches its own handler, not the single scan of {mediaId}.
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('FR000099', 'x.jpg', 'photo', 'x.jpg');"
        "INSERT INTO scan_queue (media_id, status) VALUES (last_insert_rowid(), 'done')");
    // Pausing is accepted with no scan running, and progress then shows paused until a stop brings
    // it back to idle.
    EXPECT_EQ(post("/api/face-scan/pause").body, "{\"status\":\"paused\"}\n");
    EXPECT_EQ(parse(get("/api/face-scan/progress"))["status"], "paused");
    EXPECT_EQ(post("/api/face-scan/stop").body, "{\"status\":\"stopped\"}\n");
    EXPECT_EQ(parse(get("/api/face-scan/progress"))["status"], "idle");
    Response reset = post("/api/face-scan/rescan");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, "{\"status\":\"queue_cleared\"}\n");
    EXPECT_EQ(reset.header("Content-Type"), "application/json");
    // The finished row inserted above gives the reset something to remove; with an empty table
    // this check would prove nothing.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM scan_queue"), 0);
    // A scan started by mistake gives no sign before its first request; a
    // real pause gives that request the time to come.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ollama.requests().empty()) << "no scan was started";

    grantConsent();
    Response bad = post("/api/face-scan/abc");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid id\n");
    // The item is not looked up before the answer.
    EXPECT_EQ(post("/api/face-scan/9999").body, "{\"status\":\"started\"}\n");
}

TEST_F(FaceScanRoutes, AFullScanThroughTheRealClientsAndARescan) {
    grantConsent();
    // Turns on the detection step that runs before an image goes to Ollama. The detector requests
    // and the two prefilter counts checked below depend on it.
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('faceScanFastPreFilter', 'true')");
    mavlet::test::makeImage(media.file("p.jpg"), 64, 48);
    // The scan takes two frames from this nine-second clip, so together with the photo the
    // detector sees three images.
    mavlet::test::makeClip(media.file("v.mp4"), {.seconds = 9,
                                                 .size = "32x24",
                                                 .rate = 1,
                                                 .tone = false,
                                                 .codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"}});
    const int64_t photo = addMedia("p.jpg", "photo", std::nullopt);
    const int64_t video = addMedia("v.mp4", "video", 9);
    const int64_t anna = addPerson("Anna");
    addPerson("Bert");  // no reference folder
    // Reference pictures lie in a folder named after the person. Only Anna has one, which is why
    // each analysed image leads to one comparison and not two.
    ASSERT_TRUE(platform::MakeDirs(cfg->DataDir + "/faces/Anna", 0755).ok());
    const std::string reference = cfg->DataDir + "/faces/Anna/ref.jpg";
    mavlet::test::makeImage(reference, 32, 24);
    // The second frame is reported as having no face and is dropped before it costs a model call.
    ai.control(json::parse(R"({"replies": {"/face/detect": {"frame_0002.jpg": {"json": {"merged_count": 0}}}}})"));
    json plan = json::object();
    // The JSON is wrapped in a sentence and a code fence, so the scanner has to find the object
    // within free text.
    plan["listing"][sha(media.file("p.jpg"))] =
        "Here you go:\n```json\n{\"entities\": [{\"type\": \"animal\", \"description\": \"grey cat\"}]}\n```";
    // Any other image gets a reply without JSON. The scan must carry on from there, still compare
    // the frame with Anna and finish.
    plan["listing"]["*"] = "I am not sure what I see";
    // A comparison is looked up by the hash of the image, a colon and the hash of the reference.
    plan["compare"][sha(media.file("p.jpg")) + ":" + sha(reference)] =
        "Yes! {\"same_person\": true, \"confidence\": 0.9}";
    // The fallback is more confident than the real match, 0.95 against 0.9, but says that the
    // persons differ. A scanner that looked at the confidence alone would suggest Anna for the
    // video.
    plan["compare"]["*"] = "{\"same_person\": false, \"confidence\": 0.95}";
    script(plan);

    EXPECT_EQ(post("/api/face-scan/start").body, "{\"status\":\"started\"}\n");
    ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM job_queue WHERE status = 'done'", 1));
    json progress = parse(get("/api/face-scan/progress"));
    // current and total count media items, while the prefilter numbers count images: three were
    // checked, the photo and two frames, and one was skipped.
    EXPECT_EQ(progress, json({{"job_type", "face_scan"},
                              {"current", 2},
                              {"total", 2},
                              {"status", "done"},
                              {"message", "Face scan complete"},
                              {"prefilter_processed", 3},
                              {"prefilter_skipped", 1}}));

    // The photo matched Anna; the video matched nobody and got a placeholder
    // from its first frame; its second frame had no face and was not sent.
    EXPECT_EQ(
        queryTexts("SELECT media_id || ' ' || person_id || ' ' || confidence || ' ' || status FROM tag_suggestions"),
        std::vector<std::string>{
            strprintf("%lld %lld 0.9 open", static_cast<long long>(photo), static_cast<long long>(anna))});
    EXPECT_EQ(
        queryTexts("SELECT mp.media_id || ' ' || p.name FROM persons p JOIN media_persons mp ON mp.person_id = p.id "
                   "WHERE p.auto_detected = 1"),
        std::vector<std::string>{std::to_string(video) + " Unbenannt"});
    EXPECT_EQ(queryTexts("SELECT media_id || ':' || status FROM scan_queue ORDER BY media_id"),
              (std::vector<std::string>{std::to_string(photo) + ":done", std::to_string(video) + ":done"}));

    auto sent = generates();
    ASSERT_EQ(sent.size(), 4u);  // per analysed image: one listing, one comparison with Anna
    std::vector<size_t> imageCounts;
    for (const auto& g : sent) {
        EXPECT_EQ(g["body"]["model"], "qwen2.5vl:7b");
        imageCounts.push_back(g["image_hashes"].size());
        // A single image marks a listing, which is sent with a low temperature. Two images mark a
        // comparison, which has no options and carries the reference second.
        if (g["image_hashes"].size() == 1) {
            EXPECT_EQ(g["options"], json({{"temperature", 0.1}}));
        } else {
            EXPECT_TRUE(g["options"].is_null());
            EXPECT_EQ(g["image_hashes"][1], sha(reference));
        }
    }
    // Listing and comparison alternate, so the photo is finished before the frame of the video is
    // begun.
    EXPECT_EQ(imageCounts, (std::vector<size_t>{1, 2, 1, 2}));
    EXPECT_EQ(sent[0]["image_hashes"][0], sha(media.file("p.jpg")));

    auto detections = ai.requests();
    ASSERT_EQ(detections.size(), 3u);
    EXPECT_EQ(detections[0]["posted"], media.file("p.jpg"));
    EXPECT_EQ(detections[0]["secret"], "run-secret");
    // The photo was checked first, so the second detection is the first frame. Frames are written
    // to a folder under frames in the data directory whose name starts with the video id and a
    // dash, and that folder must be gone once the scan is over.
    const std::filesystem::path frame = detections[1]["posted"].get<std::string>();
    EXPECT_EQ(frame.filename(), "frame_0001.jpg");
    EXPECT_EQ(frame.parent_path().parent_path(), cfg->DataDir + "/frames");
    EXPECT_TRUE(frame.parent_path().filename().string().starts_with(std::to_string(video) + "-"));
    EXPECT_FALSE(std::filesystem::exists(frame.parent_path()));

    // The reset makes the next full scan cover the whole library again.
    EXPECT_EQ(post("/api/face-scan/rescan").body, "{\"status\":\"queue_cleared\"}\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM scan_queue"), 0);
    EXPECT_EQ(post("/api/face-scan/start").body, "{\"status\":\"started\"}\n");
    // The job row of the first scan stays in the table, so the second one is finished when the
    // count reaches 2.
    ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM job_queue WHERE status = 'done'", 2));
    // Both items are counted again because the queue was emptied.
    EXPECT_EQ(parse(get("/api/face-scan/progress"))["total"], 2);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tag_suggestions"), 1) << "an open suggestion is not made twice";
}

TEST_F(FaceScanRoutes, TwoStartsAndASingleScan) {
    grantConsent();
    mavlet::test::makeImage(media.file("p.jpg"), 64, 48);
    const int64_t photo = addMedia("p.jpg", "photo", std::nullopt);
    // An empty listing for every image is enough, as this test is about starting scans and not
    // about their findings.
    script(json::parse(R"({"listing": {"*": "{\"entities\": []}"}})"));
    // The stand-in answers slowly, so the first scan still runs at the second start.
    ai.control(json::parse(R"({"delay": {"/face/detect": 0.5}})"));
    // Without this setting the detector would not be asked, and its half-second delay could not
    // keep the first scan busy. It must be set before the start.
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('faceScanFastPreFilter', 'true')");
    EXPECT_EQ(post("/api/face-scan/start").body, "{\"status\":\"started\"}\n");
    // The second request is turned away and not queued, so only one job row may appear.
    EXPECT_EQ(post("/api/face-scan/start").body, "{\"status\":\"already_running\"}\n");
    ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM job_queue WHERE status = 'done'", 1));

    EXPECT_EQ(post("/api/face-scan/" + std::to_string(photo)).body, "{\"status\":\"started\"}\n");
    // A single scan has no job row to wait for, so its end is read from the activity log: one
    // entry from the full scan and one from this.
    ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM activity_log WHERE action = 'face_scan'", 2));
    ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM scan_queue WHERE status = 'done'", 1));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM job_queue"), 1) << "a single scan has no job row";
    // The full scan checked the one photo and the single scan checked it again. The count goes on
    // from 1 to 2 and does not start over.
    EXPECT_EQ(parse(get("/api/face-scan/progress"))["prefilter_processed"], 2) << "the single scan added its image";
}

}  // namespace
}  // namespace mavlet::api::test
