// What one scanned image leads to: the model's answer read as untrusted text,
// placeholders, suggestions, reference photos, the pre-filter and the video
// frame interval.
#include "facescan/scan_testkit.h"

#include <filesystem>

namespace mavlet::facescan::test {
namespace {

// Checks face scanning from its single steps up to a whole scan. The first tests give tables of
// inputs straight to the answer parser, the activity text, the frame interval and the search for a
// reference photo. The FaceScanImage tests set what the vision model and the detector answer, add
// a photo, run ScanSingle and then read the persons, suggestions, log entries and counters it
// left. Their tables run through one fixture, so each case first clears the rows that the case
// before it would otherwise leave in its counts.
TEST(FaceScanAnswer, EntitiesAreReadAsUntrustedText) {
    const std::string longText(300, 'x');
    std::string umlauts;
    // Each ä takes two bytes, so this is 500 bytes. The expected 400 bytes are 200 characters,
    // which shows that the limit on a description counts code points and never splits one.
    for (int i = 0; i < 250; ++i) umlauts += "\xC3\xA4";
    std::string many = R"({"entities": [)";
    for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + R"({"type": "person", "description": "p"})";
    many += "]}";
    // Fields of the wrong type read as empty text, while list elements that are not objects are
    // dropped. Of two JSON objects in the prose the first one counts. In a description a newline
    // and a tab each become a space, other control characters vanish, the ends are trimmed, and a
    // byte that is not UTF-8 becomes U+FFFD.
    struct Case {
        std::string answer;
        std::vector<AnalysisEntity> entities;
    } cases[] = {
        {R"({"entities": [{"type": "animal", "description": "dog", "position": "left"}]})",
         {{"animal", "dog", "left"}}},
        {"Here is what I see:\n```json\n{\"entities\": [{\"type\": \"person\", \"description\": \"woman\"}]}\n```",
         {{"person", "woman", ""}}},
        {"I see {\"entities\": [{\"type\": \"animal\", \"description\": \"\"}]} and {\"entities\": []}",
         {{"animal", "", ""}}},
        {R"({"entities": [{"type": 3, "description": ["x"], "position": null}, 7, "text"]})", {{"", "", ""}}},
        {"{\"entities\": [{\"type\": \"person\", \"description\": \"  red\\u0001 hair\\n\\tand hat \\u0085 \"}]}",
         {{"person", "red hair  and hat", ""}}},
        {"{\"entities\": [{\"type\": \"person\", \"description\": \"bad \xFF byte\"}]}",
         {{"person", "bad \xEF\xBF\xBD byte", ""}}},
        {R"({"entities": [{"type": "person", "description": ")" + longText + R"("}]})",
         {{"person", std::string(200, 'x'), ""}}},
        {R"({"entities": [{"type": "person", "description": ")" + umlauts + R"("}]})",
         {{"person", umlauts.substr(0, 400), ""}}},
        {R"({"entities": {"type": "person"}})", {}},
        {R"({"things": []})", {}},
        {"I cannot tell.", {}},
        {"{\"entities\": [", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = ParseAnalysis(c.answer);
        // This must stop the test on a mismatch, because the loop below indexes the expected
        // entities by the parsed count.
        ASSERT_EQ(got.size(), c.entities.size()) << c.answer;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Type, c.entities[i].Type) << c.answer;
            EXPECT_EQ(got[i].Description, c.entities[i].Description) << c.answer;
            EXPECT_EQ(got[i].Position, c.entities[i].Position) << c.answer;
        }
    }
    EXPECT_EQ(ParseAnalysis(many).size(), kMaxEntities);
}

TEST(FaceScanAnswer, ActivityTextIsCutOnACodePointBoundary) {
    // One byte of room is left before a two-byte ä. Cutting at the byte limit would keep half of
    // it, so the whole character goes and the text ends one byte short of the limit.
    std::string answer(kMaxActivityBytes - 1, 'a');
    answer += "\xC3\xA4 and more";
    const std::string kept = ActivityText(answer);
    EXPECT_EQ(kept, std::string(kMaxActivityBytes - 1, 'a'));
    EXPECT_EQ(ActivityText("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(FaceScanVideo, FrameIntervalInWholeSeconds) {
    // A clip under 60 seconds gets a third of its length, in whole seconds: 59.9 gives 19, while
    // 60 uses the configured 30. A configured 0 means 30, fractions are cut off (12.7 gives 12),
    // and no result falls below 5, not even for a negative setting or a length of 0.
    struct Case {
        double configured, duration;
        int64_t seconds;
    } cases[] = {
        {30, 45, 15}, {100, 45, 15}, {30, 9, 5},   {0, 600, 30},   {12.7, 600, 12}, {30, 0, 5},
        {0, 0, 5},    {3, 600, 5},   {-4, 600, 5}, {30, 59.9, 19}, {30, 60, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameIntervalSeconds(c.configured, c.duration), c.seconds) << c.configured << " " << c.duration;
    }
    // One frame for every 12 seconds, 640 pixels wide; the -2 makes ffmpeg keep the aspect ratio
    // with an even height.
    EXPECT_EQ(FrameFilter(12), "fps=1/12,scale=640:-2");
}

TEST(FaceScanReferences, OnlyTheNamedFolderIsLookedInByListing) {
    mavlet::test::TempDir data;
    const std::string faces = data.file("faces");
    auto put = [&](const std::string& rel) {
        ASSERT_TRUE(platform::MakeDirs(std::filesystem::path(faces + "/" + rel).parent_path().string(), 0755).ok());
        mavlet::test::writeFile(faces + "/" + rel, "jpeg");
    };
    // The files are written out of order, and 0.png would sort first: the expected a.jpg shows
    // that the choice goes by name and passes over other types.
    put("Anna/b.JPG");
    put("Anna/a.jpg");
    put("Anna/0.png");
    put("Bert/Z.JPG");
    put("[ab]/x.jpg");
    // This folder does hold a photo, so the empty result for its name below comes from the
    // backslash and not from a missing file.
    put("a\\b/x.jpg");
    put("top.jpg");                                        // in faces itself: the folder of "."
    mavlet::test::writeFile(data.file("up.jpg"), "jpeg");  // beside faces: the folder of ".."
    ASSERT_TRUE(platform::MakeDirs(faces + "/Dir/sub.jpg", 0755).ok());
    // A real photo one level further down: subfolders are not searched, so Dir still has none.
    put("Dir/Sub/deep.jpg");
    put("Empty/readme.txt");
    // Several of the refused names would lead to a real photo if they were simply joined to the
    // path, such as Anna/../Anna. The name with a null byte is built with its length of 6, since a
    // plain literal would end at the null and become Anna, which has a photo.
    struct Case {
        std::string name, photo;
    } cases[] = {
        {"Anna", faces + "/Anna/a.jpg"},
        {"Bert", faces + "/Bert/Z.JPG"},
        {"[ab]", faces + "/[ab]/x.jpg"},  // wildcards mean nothing
        {"*", ""},
        {"A*", ""},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"Anna/../Anna", ""},
        {"../faces/Anna", ""},
        {"a\\b", ""},
        {std::string("Anna\0x", 6), ""},
        {"Dir", ""},  // a folder named like a photo is none
        {"Empty", ""},
        {"Nobody", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReferencePhoto(faces, c.name), c.photo) << c.name;
}

using FaceScanImage = ScanTest;

// The defaulted comparison lets a test compare whole lists of persons at once.
struct PersonRow {
    std::string name, notes, portrait;
    bool operator==(const PersonRow&) const = default;
};

// Returns the placeholders in the order they were made. A person counts only with both its own
// automatic mark and an automatic link to an item, so a placeholder left without its link would be
// missed here and fail the comparison.
std::vector<PersonRow> autoPersons(db::Database& d) {
    std::vector<PersonRow> out;
    EXPECT_TRUE(d.Query("SELECT p.name, COALESCE(p.notes, ''), COALESCE(p.profile_image_path, '') FROM persons p "
                        "JOIN media_persons mp ON mp.person_id = p.id "
                        "WHERE p.auto_detected = 1 AND mp.auto_tagged = 1 ORDER BY p.id",
                        [&](const db::Row& r) {
                            out.push_back({r.text(0), r.text(1), r.text(2)});
                        })
                    .ok());
    return out;
}

TEST_F(FaceScanImage, PlaceholdersOnlyWhenTheItemHasNoSuggestionAndNoLink) {
    const std::string dash = " \xE2\x80\x94 ";
    const std::string base = "Automatisch erkannt per Gesichtsscan";
    // An animal carries its description in the name, or Unbekannt without one; a person is always
    // Unbenannt and carries it in the notes. An answer without usable entities still makes one
    // unnamed person, but an empty answer makes none. A rejected suggestion holds placeholders
    // back just as a link does.
    struct Case {
        std::string answer;
        std::string before;  // SQL run first; $ID is the item
        std::vector<PersonRow> created;
    } cases[] = {
        {"Sure! {\"entities\": [{\"type\": \"animal\", \"description\": \"\"}]}",
         "",
         {{"Tier: Unbekannt", base + " (Tier)", "7.jpg"}}},
        {R"({"entities": [{"type": "animal", "description": "black cat"}, {"type": "person", "description": "man"},)"
         R"( {"type": "person"}]})",
         "",
         {{"Tier: black cat", base + " (Tier)", "7.jpg"},
          {"Unbenannt", base + dash + "man", "7.jpg"},
          {"Unbenannt", base, "7.jpg"}}},
        {R"({"entities": []})", "", {{"Unbenannt", base, "7.jpg"}}},
        {"I cannot see anyone.", "", {{"Unbenannt", base, "7.jpg"}}},
        {"", "", {}},
        {R"({"entities": []})",
         "INSERT INTO persons (name) VALUES ('Known');"
         "INSERT INTO media_persons (media_id, person_id) VALUES ($ID, last_insert_rowid());",
         {}},
        {R"({"entities": []})",
         "INSERT INTO persons (name) VALUES ('Known');"
         "INSERT INTO tag_suggestions (media_id, person_id, confidence, status) "
         "VALUES ($ID, last_insert_rowid(), 0.9, 'rejected');",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        exec("DELETE FROM media_persons; DELETE FROM tag_suggestions; DELETE FROM persons; DELETE FROM activity_log;");
        const int64_t id = addPhoto("p.jpg", "7.jpg");
        std::string before = c.before;
        // The loop ends because the digits put in can never contain the token again.
        for (size_t at; (at = before.find("$ID")) != std::string::npos;) before.replace(at, 3, std::to_string(id));
        if (!before.empty()) exec(before);
        vision->listing.clear();
        vision->listing.emplace("*", c.answer);

        ASSERT_TRUE(scanner->ScanSingle(id).ok());
        EXPECT_EQ(autoPersons(*db), c.created);
        // The log keeps the model's answer as it came, even an empty one. The check stands before
        // the second scan so that it sees the entry of the first alone.
        EXPECT_EQ(texts("SELECT details FROM activity_log WHERE action = 'face_scan' AND object_type = 'media' "
                        "AND object_id = " +
                        std::to_string(id)),
                  std::vector<std::string>{c.answer});
        // A second look at the same item finds the links and makes no twins.
        ASSERT_TRUE(scanner->ScanSingle(id).ok());
        EXPECT_EQ(autoPersons(*db), c.created);
    }
}

TEST_F(FaceScanImage, AtMostTwentyPlaceholdersWithCleanNamesAndABoundedActivityEntry) {
    std::string answer = R"({"entities": [)";
    for (int i = 0; i < 25; ++i) {
        // The bell character is dropped, the newline becomes a space and the trailing space is
        // trimmed, so the first description ends as "cat 0".
        answer += std::string(i ? "," : "") + R"({"type": "animal", "description": "\u0007cat\n)" + std::to_string(i) +
                  R"( "})";
    }
    // The padding makes the answer longer than the log's limit, and the bad byte lies beyond the
    // cut. The kept entry must therefore equal the start of the raw answer byte for byte.
    answer += "]}" + std::string(20000, ' ') + "\xFF";
    vision->listing.emplace("*", answer);
    const int64_t id = addPhoto("p.jpg");
    ASSERT_TRUE(scanner->ScanSingle(id).ok());
    auto names = texts("SELECT name FROM persons ORDER BY id");
    ASSERT_EQ(names.size(), kMaxEntities);
    EXPECT_EQ(names.front(), "Tier: cat 0");
    EXPECT_EQ(names.back(), "Tier: cat 19");
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE profile_image_path IS NOT NULL"), 0)
        << "no thumbnail, no portrait";
    auto details = texts("SELECT details FROM activity_log");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].size(), kMaxActivityBytes);
    EXPECT_EQ(details[0], answer.substr(0, kMaxActivityBytes));
}

TEST_F(FaceScanImage, ConfidentMatchesBecomeOneOpenSuggestion) {
    // The threshold itself is enough: 0.75 passes and 0.749 does not. A setting of 85 is not read
    // as a percentage, so even 0.99 stays below it. A confidence of 1.5 or NaN gives nothing,
    // although 1.5 lies above the threshold. An open suggestion is not doubled, and a rejected one
    // does not prevent an open one.
    struct Case {
        double configured;  // face_confidence; 0 selects 0.75
        double confidence;
        std::string before;  // SQL run first; $ID the item, $P the person
        int64_t open;        // open suggestions of the person afterwards
    } cases[] = {
        {0, 0.75, "", 1},
        {0, 0.749, "", 0},
        {0, 1.0, "", 1},
        {0, 0.9, "INSERT INTO media_persons (media_id, person_id) VALUES ($ID, $P)", 0},
        {0, 0.9, "INSERT INTO tag_suggestions (media_id, person_id, confidence, status) VALUES ($ID, $P, 0.8, 'open')",
         1},
        {0, 0.9,
         "INSERT INTO tag_suggestions (media_id, person_id, confidence, status) VALUES ($ID, $P, 0.8, 'rejected')", 1},
        {85, 0.99, "", 0},
        {0.5, 0.6, "", 1},
        {0, 1.5, "", 0},
        {0, std::numeric_limits<double>::quiet_NaN(), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.configured << " " << c.confidence << " " << c.before);
        exec("DELETE FROM media_persons; DELETE FROM tag_suggestions; DELETE FROM persons; DELETE FROM media;");
        cfg->AI.face_confidence = c.configured;
        const int64_t id = addPhoto("p.jpg");
        const int64_t anna = addPerson("Anna");
        addReference("Anna", "anna.jpg");
        std::string before = c.before;
        for (size_t at; (at = before.find("$ID")) != std::string::npos;) before.replace(at, 3, std::to_string(id));
        for (size_t at; (at = before.find("$P")) != std::string::npos;) before.replace(at, 2, std::to_string(anna));
        if (!before.empty()) exec(before);
        vision->confidence["anna.jpg"] = c.confidence;

        ASSERT_TRUE(scanner->ScanSingle(id).ok());
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM tag_suggestions WHERE status = 'open' AND person_id = " + std::to_string(anna)),
            c.open);
        // Either way nothing is made up for an item that has a person or a suggestion.
        if (c.open > 0 || !c.before.empty()) {
            // Cases with neither, such as 0.749 on a fresh item, are left out because the
            // placeholder rule may apply to them.
            EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE auto_detected = 1"), 0);
        }
    }
    // All cases use the same photo and reference names, so it does not matter which of them made
    // the last comparison.
    auto last = vision->comparisons().back();
    EXPECT_EQ(last.model, "qwen2.5vl:7b");
    EXPECT_EQ(last.image, media.file("p.jpg"));
    EXPECT_EQ(last.reference, cfg->DataDir + "/faces/Anna/anna.jpg");
}

TEST_F(FaceScanImage, OnlyPersonsWithAReferenceFolderAreCompared) {
    const int64_t id = addPhoto("p.jpg");
    // Joined to the faces folder, ".." would lead to outside.jpg, and "." and the empty name to
    // inside.jpg.
    for (const char* name : {"Anna", "..", ".", "", "faces", "Bert/../Anna"}) addPerson(name);
    addReference("Anna", "anna.jpg");
    mavlet::test::writeFile(cfg->DataDir + "/outside.jpg", "jpeg");
    mavlet::test::writeFile(cfg->DataDir + "/faces/inside.jpg", "jpeg");
    // Anna's own match is too weak for a suggestion, so any suggestion found below would have to
    // come from one of the two misplaced photos.
    vision->confidence = {{"anna.jpg", 0.1}, {"outside.jpg", 0.99}, {"inside.jpg", 0.99}};
    ASSERT_TRUE(scanner->ScanSingle(id).ok());
    auto compared = vision->comparisons();
    ASSERT_EQ(compared.size(), 1u);
    EXPECT_EQ(compared[0].reference, cfg->DataDir + "/faces/Anna/anna.jpg");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_suggestions"), 0);
}

TEST_F(FaceScanImage, ThePreFilterDropsOnlyImagesTheDetectorFindsEmpty) {
    // Only the exact text "true" turns the filter on; with "TRUE" or "1" the detector is not even
    // asked. A count of 0 spares the model its listing, while a failed detection counts as not
    // empty, so that an error never hides a photo from the scan.
    struct Case {
        std::string setting;
        std::optional<int64_t> merged;  // none: the detector fails
        size_t detections, listings;
        uint64_t skipped;
    } cases[] = {
        {"true", 0, 1, 0, 1}, {"true", 2, 1, 1, 0}, {"true", std::nullopt, 1, 1, 0},
        {"TRUE", 0, 0, 1, 0}, {"1", 0, 0, 1, 0},    {"", 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        exec("DELETE FROM media; DELETE FROM activity_log;");
        setting("faceScanFastPreFilter", c.setting);
        detector->merged.clear();
        detector->asked.clear();
        if (c.merged) detector->merged["p.jpg"] = *c.merged;
        // The counters and the recorded listings run on through all cases, so each case compares
        // the difference from its own start.
        const size_t listedBefore = vision->listings().size();
        const uint64_t skippedBefore = scanner->SkippedCount();
        const uint64_t processedBefore = scanner->ProcessedCount();
        const int64_t id = addPhoto("p.jpg");

        ASSERT_TRUE(scanner->ScanSingle(id).ok());
        EXPECT_EQ(detector->asked.size(), c.detections);
        EXPECT_EQ(vision->listings().size() - listedBefore, c.listings);
        EXPECT_EQ(scanner->SkippedCount() - skippedBefore, c.skipped);
        EXPECT_EQ(scanner->ProcessedCount() - processedBefore, 1u);
        EXPECT_EQ(scanStates(), std::vector<std::string>{std::to_string(id) + ":done"})
            << "a dropped photo counts as scanned";
        // A dropped photo leaves no log entry, since there was no model answer to keep.
        EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), static_cast<int64_t>(c.listings));
        // The check of the scan states expects exactly one entry, so this one must be gone before
        // the next case adds its own.
        exec("DELETE FROM scan_queue");
    }
}

}  // namespace
}  // namespace mavlet::facescan::test
