// The batch filename analysis over a real socket: what names, resolutions,
// durations and NSFW scores become (suggestions, pennants, persons) under
// each style, the portraits cut with real ffmpeg around the face that the
// inference-server stand-in reports, and runs that follow one another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "ai/ai_standin.h"
#include "api/ai/filename_analysis.h"
#include "api/core/progress.h"
#include "api/routes_fixture.h"
#include "app/routes.h"
#include "db/writer.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;

std::string sid(int64_t id) { return std::to_string(id); }

// ---- the route ----

class FilenameAnalysisTest : public RoutesTest {
protected:
    void attach() override {
        handler->inferenceURL = standin.url();
        handler->inferenceSecret = "run-secret";
        ai = NewAIHandler(taskRuns.tasks, taskRuns.runs, db, cfg, nullptr, nullptr);
        ai->core = handler;
        handler->ai = ai.get();
    }
    // The order matters: with the server shut down, no request can start another run, and Stop
    // then ends the runs before the base tears down its own part. The null checks cover a set-up
    // that ended early.
    void TearDown() override {
        if (server) server->shutdown(0ms);
        if (ai) ai->filenameRuns->Stop();
        RoutesTest::TearDown();
    }

    // An empty resolution and a duration of 0 are stored as NULL, as are an absent score and
    // thumbnail. The name is stored as given, so an empty one becomes an empty string, not NULL.
    struct Item {
        std::string name;
        std::string resolution;
        double duration = 0;
        std::optional<double> nsfw;
        std::optional<std::string> thumb;
        bool trashed = false;
    };
    // Returns the new row's id, or 0 after recording a failure. Rows are always videos, with a
    // path derived from the running number, such as FN000001.mp4; the number keeps rising after
    // clearLibrary, so no chiffre repeats within a test.
    int64_t addItem(const Item& item) {
        const std::string chiffre = strprintf("FN%06d", ++count_);
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, path, original_name, media_type, resolution, duration_seconds, nsfw_score, "
            "thumb_path, deleted_at) VALUES (?, ?, ?, 'video', ?, ?, ?, ?, ?)",
            chiffre, chiffre + ".mp4", item.name,
            item.resolution.empty() ? std::nullopt : std::optional<std::string>(item.resolution),
            item.duration > 0 ? std::optional<double>(item.duration) : std::nullopt, item.nsfw, item.thumb,
            item.trashed ? std::optional<std::string>("2024-06-01T00:00:00Z") : std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }

    // Starts a run and waits until it (and any before it) ended.
    void analyse(const std::string& body) {
        // A failed ASSERT leaves only this helper, not the test that called it; the caller carries
        // on with whatever the tables hold.
        Response r = call("POST", "/api/ai/batch/parse-filenames", body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "{\"status\":\"started\",\"job\":\"parse_filenames\"}\n");
        // The reply comes when the run is started, not when it has ended, so reading the tables
        // without this wait would race with the run.
        ai->filenameRuns->WaitIdle();
    }
    void analyse(int64_t id) { analyse("{\"media_ids\":[" + sid(id) + "]}"); }

    // Folds each suggestion into one string, such as "23 0.8 filename_age pending", so a mismatch
    // prints readably. The rows are sorted by tag name: "1:35" comes before "23", and expected
    // lists must follow that order.
    std::vector<std::string> suggestions(int64_t id) {
        return queryTexts(
            "SELECT t.name || ' ' || s.confidence || ' ' || s.source || ' ' || s.status "
            "FROM ai_tag_suggestions s JOIN tags t ON t.id = s.tag_id WHERE s.media_id = " +
            sid(id) + " ORDER BY t.name");
    }
    // Each row reads name, short label, colour, text colour. The flag sorts after ASCII names,
    // which is why the country pennant stands last in the expected lists.
    std::vector<std::string> pennants(int64_t id) {
        return queryTexts(
            "SELECT p.name || ' ' || p.short_label || ' ' || p.color || ' ' || p.text_color "
            "FROM media_pennants mp JOIN pennants p ON p.id = mp.pennant_id WHERE mp.media_id = " +
            sid(id) + " ORDER BY p.name");
    }
    // The two digits are the person's auto_detected and the link's auto_tagged: "Lisa 1 1" was
    // created by the run, "Lisa 0 1" existed before and was only linked. Without COALESCE a NULL
    // auto_detected would turn the whole concatenated row into NULL.
    std::vector<std::string> persons(int64_t id) {
        return queryTexts(
            "SELECT p.name || ' ' || COALESCE(p.auto_detected, 0) || ' ' || mp.auto_tagged "
            "FROM media_persons mp JOIN persons p ON p.id = mp.person_id WHERE mp.media_id = " +
            sid(id) + " ORDER BY p.name");
    }
    void setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(db->Writer().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value).ok());
    }
    // Link tables are emptied before the tables they refer to, so the order also holds where
    // foreign keys are enforced. Only the database is cleared; files in the thumbnail directory
    // stay.
    void clearLibrary() {
        exec(
            "DELETE FROM ai_tag_suggestions; DELETE FROM media_pennants; DELETE FROM media_persons; "
            "DELETE FROM media; DELETE FROM persons; DELETE FROM tags; DELETE FROM pennants; "
            "DELETE FROM settings WHERE key LIKE 'tagStyle_%';");
    }
    std::string thumbDir() { return cfg->ThumbDir(); }

    mavlet::test::AIStandIn standin;
    std::shared_ptr<AIHandler> ai;

private:
    int count_ = 0;
};

const std::string kFR = "\U0001F1EB\U0001F1F7";  // the French flag

// Each case runs alone on an emptied library, so the three lists are complete: a finding that is
// missing, additional or stored as the wrong kind fails the case.
TEST_F(FilenameAnalysisTest, FindingsOfEveryKindUnderEachStyle) {
    struct Case {
        const char* what;
        Item item;
        // Written as rows of the settings table; a style that is not listed has no row, so the
        // analysis falls back to its default.
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> knownPersons;  // made before the run, in order
        // Compared as whole lists with the helpers' output, so they need the same sort order and
        // text form. An empty list demands that nothing of that kind was stored.
        std::vector<std::string> wantSuggestions, wantPennants, wantPersons;
    };
    // The flag serves as both name and short label of the country pennant, hence the repetition.
    const std::string fhd = "FHD FHD #78909c #ffffff", frPennant = kFR + " " + kFR + " #42a5f5 #ffffff";
    // Durations drop fractions: 95 s is 1:35, 3725 s is 1:02:05 (3600 + 120 + 5) and 0.6 s is
    // 0:00, not 0:01. A pennant's label keeps six characters, so 1:02:05 shows as 1:02:0. For
    // resolutions, 1080x1920 counts as FHD just like 1920x1080. The NSFW limit is inclusive: 0.7
    // yields a finding, 0.69 none. An unknown word becomes a person only if it is capitalised and
    // has more than two letters, while a known person is also found in lower case.
    const Case cases[] = {
        {"defaults",
         {"Lisa 23yo french", "1920x1080", 95},
         {},
         {},
         {"1:35 0.95 metadata_duration pending", "23 0.8 filename_age pending"},
         {fhd, frPennant},
         {"Lisa 1 1"}},
        {"known key lisa",
         {"Lisa 23yo french", "1920x1080", 95},
         {},
         {"Lisa"},
         {"1:35 0.95 metadata_duration pending", "23 0.8 filename_age pending"},
         {fhd, frPennant},
         {"Lisa 0 1"}},
        {"resolution off, age pennant",
         {"Lisa 23yo french", "1920x1080", 95},
         {{"tagStyle_resolution", "off"}, {"tagStyle_age", "pennant"}},
         {},
         {"1:35 0.95 metadata_duration pending"},
         {"23 23 #ff9800 #ffffff", frPennant},
         {"Lisa 1 1"}},
        {"country as tag, everything else off",
         {"lisa 23yo french", "1920x1080", 95, 0.9},
         {{"tagStyle_country", "tag"},
          {"tagStyle_age", "off"},
          {"tagStyle_duration", "off"},
          {"tagStyle_resolution", "off"},
          {"tagStyle_nsfw", "off"}},
         {},
         {kFR + " 0.9 filename_country pending"},
         {},
         {}},
        {"empty style means the default",
         {"clip", "720x480"},
         {{"tagStyle_resolution", ""}},
         {},
         {},
         {"SD SD #78909c #ffffff"},
         {}},
        {"portrait FHD", {"clip", "1080x1920"}, {}, {}, {}, {fhd}, {}},
        {"no x, no class", {"clip", "1920"}, {}, {}, {}, {}, {}},
        {"0.6 s", {"clip", "", 0.6}, {}, {}, {"0:00 0.95 metadata_duration pending"}, {}, {}},
        {"3725 s as a pennant: six characters",
         {"clip", "", 3725},
         {{"tagStyle_duration", "pennant"}},
         {},
         {},
         {"1:02:05 1:02:0 #5c6bc0 #ffffff"},
         {}},
        {"NSFW at 0.7 as pennant", {"clip", "", 0, 0.7}, {}, {}, {}, {"NSFW NSFW #e53935 #ffffff"}, {}},
        {"NSFW suggestion carries the score",
         {"clip", "", 0, 0.75},
         {{"tagStyle_nsfw", "suggest"}},
         {},
         {"NSFW 0.75 nsfw_auto pending"},
         {},
         {}},
        {"NSFW below 0.7", {"clip", "", 0, 0.69}, {}, {}, {}, {}, {}},
        {"lower-case word", {"beach"}, {}, {}, {}, {}, {}},
        {"capitalised word", {"Beach"}, {}, {}, {}, {}, {"Beach 1 1"}},
        {"two letters", {"Al Jo"}, {}, {"Al"}, {}, {}, {}},
        {"first word of a longer name",
         {"anna at home"},
         {},
         {"Anna Maria Schmidt"},
         {},
         {},
         {"Anna Maria Schmidt 0 1"}},
        {"short first word, whole name with a space", {"al bundy Bundy"}, {}, {"Al Bundy"}, {}, {}, {"Bundy 1 1"}},
        {"bracket keeps the word from becoming a person",
         {"[Mia] (Eva) Tom_Rio.Kai-Ben"},
         {},
         {},
         {},
         {},
         {"Ben 1 1", "Eva 1 1", "Kai 1 1", "Rio 1 1", "Tom 1 1"}},
        {"later person owns the key", {"carla"}, {}, {"Carla", "carla Smith"}, {}, {}, {"carla Smith 0 1"}},
        {"lower-cased per code point", {"ÉLODIE am Strand"}, {}, {"Élodie"}, {}, {}, {"Strand 1 1", "Élodie 0 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before the settings, because it deletes the tagStyle_ rows along with the
        // library.
        clearLibrary();
        for (const auto& [key, value] : c.settings) setting(key, value);
        // The order of insertion counts: "Carla" and "carla Smith" share the key carla, and the
        // case expects the one added later to be linked.
        for (const auto& name : c.knownPersons) addPerson(name);
        const int64_t id = addItem(c.item);
        analyse(id);
        EXPECT_EQ(suggestions(id), c.wantSuggestions);
        EXPECT_EQ(pennants(id), c.wantPennants);
        EXPECT_EQ(persons(id), c.wantPersons);
    }
}

TEST_F(FilenameAnalysisTest, ExistingTagsAndPennantsAreReused) {
    // Tags are found without regard to the case of ASCII letters.
    const int64_t nsfwTag = addTag("nsfw");
    // Seeded in lower case so that it differs from the pennant the run wants only by case.
    exec("INSERT INTO pennants (name, short_label) VALUES ('fhd', 'fhd')");
    setting("tagStyle_nsfw", "tag");
    // Without a duration, and with the resolution going to a pennant, the NSFW score of 0.8 is the
    // one source of a suggestion; the query below can therefore read a single tag_id.
    const int64_t id = addItem({"clip", "1920x1080", 0, 0.8});
    analyse(id);
    EXPECT_EQ(queryInt("SELECT tag_id FROM ai_tag_suggestions WHERE media_id = " + sid(id)), nsfwTag);
    // A count of one shows that the run took the seeded "nsfw" and did not add an "NSFW" beside
    // it.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 1);
    // The pennant name is compared exactly: a new "FHD" beside "fhd".
    EXPECT_EQ(pennants(id), std::vector<std::string>{"FHD FHD #78909c #ffffff"});
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pennants"), 2);
}

// Repeats the analysis over unchanged items and compares row counts, so a second run that inserts
// links, tags, pennants or persons again is caught.
TEST_F(FilenameAnalysisTest, RunningTwiceAddsNothing) {
    const int64_t a = addItem({"Lisa 23yo french", "1920x1080", 95, 0.9});
    const int64_t b = addItem({"Lisa and Beach", "720x480", 3725});
    setting("tagStyle_nsfw", "tag");
    // Six counts in one string, in this order: suggestions, pennant links, person links, persons,
    // tags, pennants. One comparison then covers all six tables.
    const std::string counts =
        "SELECT (SELECT COUNT(*) FROM ai_tag_suggestions) || ' ' || (SELECT COUNT(*) FROM media_pennants) || ' ' || "
        "(SELECT COUNT(*) FROM media_persons) || ' ' || (SELECT COUNT(*) FROM persons) || ' ' || "
        "(SELECT COUNT(*) FROM tags) || ' ' || (SELECT COUNT(*) FROM pennants)";
    // An empty body selects both items. They share Lisa, so there are three person links but only
    // two persons, whereas each of the four suggestions has a tag of its own.
    analyse("");
    const auto first = queryText(counts);
    // Suggestions 23, 1:35, NSFW and 1:02:05; pennants FR and FHD on a, SD on
    // b; Lisa on both, Beach on b.
    EXPECT_EQ(first, "4 3 3 2 4 3");
    analyse("");
    EXPECT_EQ(queryText(counts), first);
    EXPECT_EQ(persons(a), (std::vector<std::string>{"Lisa 1 1"}));
    EXPECT_EQ(persons(b), (std::vector<std::string>{"Beach 1 1", "Lisa 1 1"}));
}

// Each item name is a single capitalised word, so the persons created tell exactly which items the
// run picked.
TEST_F(FilenameAnalysisTest, BodyChoosesTheItems) {
    const int64_t live = addItem({"Anton"});
    const int64_t trashed = addItem({"Berta", "", 0, std::nullopt, std::nullopt, true});
    const int64_t unnamed = addItem({""});
    struct Case {
        std::string body;
        std::vector<std::string> want;  // persons created
    };
    // The first four bodies name no usable ids: empty, not JSON, a string in place of the list, an
    // empty list. They all fall back to the items that are not trashed, which leaves out Berta;
    // the unnamed item yields no person either way.
    const Case cases[] = {
        {"", {"Anton"}},
        {"nope", {"Anton"}},
        {R"({"media_ids":"x"})", {"Anton"}},
        {R"({"media_ids":[]})", {"Anton"}},
        // Named ids are taken trashed or not; an item without name never.
        {"{\"media_ids\":[" + sid(trashed) + "," + sid(unnamed) + "]}", {"Berta"}},
        {"{\"media_ids\":[" + sid(live) + "," + sid(trashed) + "]}", {"Anton", "Berta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Persons left from the previous case would pass for results of this one. The media rows
        // stay, because the bodies were built with their ids.
        exec("DELETE FROM media_persons; DELETE FROM persons;");
        analyse(c.body);
        EXPECT_EQ(queryTexts("SELECT name FROM persons ORDER BY name"), c.want);
    }
}

// ---- portraits ----

void runTool(std::vector<std::string> argv) {
    auto r = platform::RunProcess({.argv = argv, .timeout = 60s});
    ASSERT_TRUE(r.ok() && r->success()) << argv[0] << ": " << (r ? r->describe() : r.error().message);
}

// Returns the tool's standard output. It uses EXPECT because gtest's ASSERT macros need a function
// returning void; when the process could not be run, the result is an empty string.
std::string runOutput(std::vector<std::string> argv) {
    auto r = platform::RunProcess({.argv = argv, .timeout = 60s});
    EXPECT_TRUE(r.ok() && r->success()) << argv[0] << ": " << (r ? r->describe() : r.error().message);
    return r ? r->out : "";
}

// The channels are int, so the subtraction in the colour comparison can go below zero without
// wrapping.
struct RGB {
    int r, g, b;
};

// 640x480 red; a lime 400x300 window at (120, 90), the crop of zoom 1.6
// around the centre; inside it a blue 320x240 at (160, 120), the crop of zoom 2.
void makeTargetPicture(const std::string& path) {
    // The windows follow from the zoom: 640/1.6 = 400 and 480/1.6 = 300, centred at (640-400)/2 =
    // 120 and (480-300)/2 = 90. Changing the zoom means changing these numbers and the sample
    // points of the crop test together.
    runTool({"ffmpeg",
             "-hide_banner",
             "-loglevel",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             "color=c=red:s=640x480:d=1",
             "-f",
             "lavfi",
             "-i",
             "color=c=0x00FF00:s=400x300:d=1",
             "-f",
             "lavfi",
             "-i",
             "color=c=blue:s=320x240:d=1",
             "-filter_complex",
             "[0][1]overlay=120:90[a];[a][2]overlay=160:120",
             "-frames:v",
             "1",
             path});
}

class FilenamePortraitTest : public FilenameAnalysisTest {
protected:
    // The person the item "Lisa" makes, with the item's thumbnail.
    int64_t analyseLisa(const std::string& thumb) {
        // No resolution, duration or score, so the name and the thumbnail are all the run has to
        // work on.
        const int64_t id = addItem({"Lisa", "", 0, std::nullopt, thumb});
        analyse(id);
        return queryInt("SELECT id FROM persons WHERE name = 'Lisa'");
    }
    // The reply is filed under endpoint and file name, so it applies only to a detection request
    // for that thumbnail. It holds either "json" or a "status" with "text".
    void detectReply(const std::string& file, const json& reply) {
        standin.control({{"replies", {{"/face/detect", {{file, reply}}}}}});
    }
    // The full path on disk; the database stores just the file name, person_<id>.jpg, without the
    // directory.
    std::string portrait(int64_t person) { return thumbDir() + "/person_" + sid(person) + ".jpg"; }
    std::optional<std::string> storedPortrait(int64_t person) {
        return queryText("SELECT profile_image_path FROM persons WHERE id = " + sid(person));
    }
};

TEST_F(FilenamePortraitTest, CropAroundTheLargestFace) {
    ASSERT_TRUE(platform::MakeDirs(thumbDir(), 0755).ok());
    makeTargetPicture(thumbDir() + "/7.jpg");
    // The small face comes first on purpose: taking the first entry would centre the crop near
    // (20, 20). The second has 200x200 pixels against 20x20, and its centre, (220+100, 140+100) =
    // (320, 240), is the middle of the picture.
    detectReply("7.jpg", {{"json",
                           {{"faces",
                             {{{"x", 10}, {"y", 10}, {"width", 20}, {"height", 20}},
                              {{"x", 220}, {"y", 140}, {"width", 200}, {"height", 200}}}},
                            {"image_width", 640},
                            {"image_height", 480}}}});
    const int64_t person = analyseLisa("7.jpg");
    ASSERT_GT(person, 0);
    EXPECT_EQ(storedPortrait(person), "person_" + sid(person) + ".jpg");
    // The detection request must carry the full path of the thumbnail, although the item's row
    // holds only "7.jpg", and the secret set in attach.
    EXPECT_EQ(standin.requests().back()["posted"], thumbDir() + "/7.jpg");
    EXPECT_EQ(standin.requests().back()["secret"], "run-secret");

    EXPECT_EQ(runOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                         "-of", "csv=p=0:s=x", portrait(person)}),
              "480x360\n");
    const std::string rgb =
        runOutput({"ffmpeg", "-v", "error", "-i", portrait(person), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // An ASSERT, because the lambda below indexes the buffer without a bounds check. 480 x 360
    // pixels of three bytes make 518400.
    ASSERT_EQ(rgb.size(), 480u * 360 * 3);
    auto at = [&](int x, int y) {
        // Pixels lie row by row, three bytes each: (14, 14) starts at (14*480+14)*3 = 20202.
        const size_t i = (static_cast<size_t>(y) * 480 + x) * 3;
        // char may be signed, in which case a full channel of 255 would read as -1 without the
        // cast.
        return RGB{static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                   static_cast<unsigned char>(rgb[i + 2])};
    };
    // The tolerance of 70 per channel absorbs JPEG loss and colour conversion, yet keeps red, lime
    // and blue well apart.
    auto near = [](RGB a, RGB b) {
        return std::abs(a.r - b.r) < 70 && std::abs(a.g - b.g) < 70 && std::abs(a.b - b.b) < 70;
    };
    // Zoom 1.6: lime reaches every corner (1.5 would show red), blue the middle.
    const RGB lime{0, 255, 0}, blue{0, 0, 255};
    // The points lie 14 pixels inside each corner. At zoom 1.5 the crop would be about 427 wide
    // and include 13 pixels of red on each side, scaled by 1.125 to about 15 pixels, so x = 14
    // would hit red. At zoom 2 the corners would be blue.
    for (auto [x, y] : {std::pair{14, 14}, {465, 14}, {14, 345}, {465, 345}}) {
        EXPECT_TRUE(near(at(x, y), lime)) << x << "," << y;
    }
    EXPECT_TRUE(near(at(240, 180), blue));
    // Only the thumbnail and the portrait: no temporary stays.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(thumbDir())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

TEST_F(FilenamePortraitTest, WithoutAFaceTheThumbnailIsCopied) {
    ASSERT_TRUE(platform::MakeDirs(thumbDir(), 0755).ok());
    mavlet::test::makeImage(thumbDir() + "/8.jpg", 64, 48);
    // Three ways to have no usable face: an empty list, a face without the image size that its
    // coordinates relate to, and an error status from the server. Each must end in the same plain
    // copy.
    const json noFace = {{"json", {{"faces", json::array()}, {"image_width", 64}, {"image_height", 48}}}};
    const json noSize = {{"json", {{"faces", {{{"x", 1}, {"y", 1}, {"width", 9}, {"height", 9}}}}}}};
    const json notInstalled = {{"status", 503}, {"text", "face detection not available on AI server"}};
    for (const json& reply : {noFace, noSize, notInstalled}) {
        SCOPED_TRACE(reply.dump());
        // Removes the Lisa of the previous reply; a person who already has a portrait keeps it,
        // and the new reply would not be tried.
        clearLibrary();
        detectReply("8.jpg", reply);
        const int64_t person = analyseLisa("8.jpg");
        ASSERT_GT(person, 0);
        EXPECT_EQ(storedPortrait(person), "person_" + sid(person) + ".jpg");
        auto copy = platform::ReadFile(portrait(person));
        ASSERT_TRUE(copy.ok());
        // Byte equality proves a copy of the file, not a re-encoded picture that merely looks the
        // same.
        EXPECT_EQ(*copy, *platform::ReadFile(thumbDir() + "/8.jpg"));
        // Masked to the permission bits and compared exactly, so a portrait left with the tighter
        // mode of a temporary file would fail.
        EXPECT_EQ(std::filesystem::status(portrait(person)).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0644));
    }
}

TEST_F(FilenamePortraitTest, NoPortraitWithoutAThumbnailFile) {
    // The stand-in reports a face for any path; neither crop nor copy can read the file.
    const int64_t person = analyseLisa("gone.jpg");
    ASSERT_GT(person, 0);
    EXPECT_EQ(storedPortrait(person), std::nullopt);
    EXPECT_FALSE(platform::PathExists(portrait(person)));

    // A person with a portrait keeps it; an item without thumbnail asks nobody.
    exec("UPDATE persons SET profile_image_path = 'mine.jpg' WHERE id = " + sid(person));
    // Taken before the second run, so that the comparison afterwards counts that run's requests
    // alone.
    const size_t asked = standin.requests().size();
    addItem({"Lisa again", "", 0, std::nullopt, std::string("other.jpg")});
    addItem({"Nora"});
    // The empty body takes in all three items, including the first Lisa, whose person now has a
    // portrait.
    analyse("");
    EXPECT_EQ(storedPortrait(person), "mine.jpg");
    EXPECT_EQ(standin.requests().size(), asked);
    EXPECT_EQ(storedPortrait(queryInt("SELECT id FROM persons WHERE name = 'Nora'")), std::nullopt);
}

// ---- runs one after the other ----

TEST_F(FilenameAnalysisTest, ConcurrentRequestsMakeNoTwinPersons) {
    // Each portrait takes a while, so the first run is still busy when the
    // second request arrives.
    standin.control({{"delay", {{"/face/detect", 0.3}}}});
    ASSERT_TRUE(platform::MakeDirs(thumbDir(), 0755).ok());
    mavlet::test::makeImage(thumbDir() + "/t.jpg");
    for (int i = 0; i < 3; ++i) addItem({strprintf("Mia %d", i), "", 0, std::nullopt, std::string("t.jpg")});
    for (int i = 0; i < 3; ++i) addItem({strprintf("Uwe Mia %d", i), "", 0, std::nullopt, std::string("t.jpg")});

    // Each call gets a thread of its own, since one after the other the requests could not
    // overlap.
    auto first = std::async(std::launch::async, [&] { return call("POST", "/api/ai/batch/parse-filenames"); });
    auto second = std::async(std::launch::async, [&] { return call("POST", "/api/ai/batch/parse-filenames"); });
    for (auto* reply : {&first, &second}) {
        Response r = reply->get();
        EXPECT_EQ(r.body, "{\"status\":\"started\",\"job\":\"parse_filenames\"}\n");
    }
    // The task shows the running analysis with the item count as total.
    json task;
    // Has to happen before WaitIdle, while the delayed face detection still holds the run in the
    // running state. task stays null until a matching entry is seen, which is what ends the
    // polling.
    ASSERT_TRUE(mavlet::test::waitUntil([&] {
        for (const auto& t : getJSON("/api/tasks/progress")) {
            if (t["id"] == "parse_filenames" && t["status"] == "running") task = t;
        }
        return !task.is_null();
    })) << "the analysis shows as running";
    EXPECT_EQ(task["type"], "ai_tagging");
    EXPECT_EQ(task["label"], "Dateinamen-Analyse");
    EXPECT_EQ(task["total"], 6);

    ai->filenameRuns->WaitIdle();
    EXPECT_EQ(queryTexts("SELECT name FROM persons ORDER BY name"), (std::vector<std::string>{"Mia", "Uwe"}));
    // Three "Mia" items give one link each and three "Uwe Mia" items two each: 3 + 6 = 9. The
    // second run adds none.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_persons"), 9);
    // Both runs finished; the entry stays done for a while.
    bool done = false;
    for (const auto& t : getJSON("/api/tasks/progress")) {
        if (t["id"] == "parse_filenames") done = t["status"] == "done" && t["current"] == 6 && t["total"] == 6;
    }
    EXPECT_TRUE(done);
}

TEST_F(FilenameAnalysisTest, StopEndsTheRunsAndRefusesNewOnes) {
    standin.control({{"delay", {{"/face/detect", 0.3}}}});
    ASSERT_TRUE(platform::MakeDirs(thumbDir(), 0755).ok());
    mavlet::test::makeImage(thumbDir() + "/t.jpg");
    const char* names[] = {"Ada", "Bea", "Cid", "Dan", "Eli", "Fay", "Gus", "Hal"};
    // Eight persons, each with a portrait delayed by 0.3 s, stretch the run to over two seconds,
    // enough for Stop to arrive in the middle.
    for (const char* name : names) addItem({name, "", 0, std::nullopt, std::string("t.jpg")});
    Response r = call("POST", "/api/ai/batch/parse-filenames");
    ASSERT_EQ(r.status, 200);
    // Stopping before anything is stored would prove little, so the test waits for the first
    // person.
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return queryInt("SELECT COUNT(*) FROM persons") >= 1; }))
        << "the run stores its first person";
    ai->filenameRuns->Stop();
    // Read right after Stop and compared again at the end: this holds only if Stop returns after
    // the run's last write.
    const int64_t made = queryInt("SELECT COUNT(*) FROM persons");
    EXPECT_GE(made, 1);
    // Fewer than eight shows that the run was cut short and Stop did not simply wait for it to
    // finish.
    EXPECT_LT(made, 8);
    // A request after the stop still answers, and writes nothing.
    r = call("POST", "/api/ai/batch/parse-filenames");
    EXPECT_EQ(r.status, 200);
    // WaitIdle must also return once the runs are stopped. TearDown then calls Stop a second time,
    // so a repeated call has to be harmless.
    ai->filenameRuns->WaitIdle();
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM persons"), made);
}

}  // namespace
}  // namespace mavlet::api::test
