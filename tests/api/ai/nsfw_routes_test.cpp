#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/ai/inference_fixture.h"
#include "support/media_fixtures.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

class NSFWRoutes : public InferenceRoutesTest {
protected:
    // Builds the request target and sends nothing; the cast makes the argument match %lld on
    // platforms where int64_t is a plain long.
    std::string classify(int64_t id) { return strprintf("/api/media/%lld/nsfw-classify", static_cast<long long>(id)); }

    // Waits until `done` holds (the batch runs in the background).
    template <typename F>
    bool eventually(F done) {
        // Ten seconds is the upper bound for a failing wait; a condition that holds sooner ends it
        // sooner.
        return mavlet::test::waitUntil(done, std::chrono::seconds(10));
    }

    // Flattens each suggestion to name|source|status|confidence, for example
    // "explicit|clip_auto|rejected|0.3". Ordering by suggestion id gives insertion order, so
    // callers can compare whole vectors and notice extra rows as well as wrong ones.
    std::vector<std::string> suggestions(int64_t id) {
        return queryTexts(
            strprintf("SELECT t.name || '|' || s.source || '|' || s.status || '|' || s.confidence "
                      "FROM ai_tag_suggestions s JOIN tags t ON t.id = s.tag_id WHERE s.media_id = %lld "
                      "ORDER BY s.id",
                      static_cast<long long>(id)));
    }
};

// The 0.8 for explicit is the top score and becomes the overall value in the tests that use this
// reply. The integer 0 for drawing is deliberate input too: the route's reply must print it as
// 0.0.
constexpr const char* kExplicitReply = R"({"neutral":0.1,"drawing":0,"suggestive":0.1,"explicit":0.8,"hentai":0.1,)"
                                       R"("model_name":"m1","model_family":"fam"})";

// The switch counts as on for the exact text "true" and not for the near misses here. The two
// routes refuse with different texts, so both bodies are compared in full.
TEST_F(NSFWRoutes, ClassificationNeedsTheSwitch) {
    const int64_t id = addMedia({});
    for (const char* value : {"", "True", "1", "false"}) {
        exec("DELETE FROM settings");
        // The empty string stands for a setting with no row at all, so nothing is inserted for it
        // after the delete.
        if (*value) setting("nsfwClassificationEnabled", value);
        Response one = post(classify(id));
        EXPECT_EQ(one.status, 403) << value;
        EXPECT_EQ(one.body, "nsfw classification disabled in settings\n");
        Response batch = post("/api/nsfw/batch-classify");
        EXPECT_EQ(batch.status, 403);
        EXPECT_EQ(batch.body, "nsfw classification disabled\n");
    }
    // The refusal has to come before any call to the AI server, not after a wasted classification.
    EXPECT_TRUE(ai.requests().empty());
}

TEST_F(NSFWRoutes, APhotoIsScoredSuggestedAndAudited) {
    setting("nsfwClassificationEnabled", "true");
    const int64_t id = addMedia({.name = "p.jpg"});
    // The item carries NSFW already; a rejected suggestion stays rejected.
    const int64_t nsfwTag = addTag("NSFW");
    // With the tag already on the item, NSFW must still appear in the reply's tag list but must
    // not become a suggestion.
    exec(strprintf("INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld)", static_cast<long long>(id),
                   static_cast<long long>(nsfwTag)));
    const int64_t explicitTag = addTag("explicit");
    exec(
        strprintf("INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                  "VALUES (%lld, %lld, 0.3, 'clip_auto', 'rejected')",
                  static_cast<long long>(id), static_cast<long long>(explicitTag)));
    // Replies are keyed by route and then by file name, so this answer is given for p.jpg on the
    // classify route.
    ai.control({{"replies", {{"/nsfw/classify", {{"p.jpg", {{"json", json::parse(kExplicitReply)}}}}}}}});

    Response r = post(classify(id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              "{\"status\":\"classified\",\"scores\":{\"neutral\":0.1,\"drawing\":0.0,\"suggestive\":0.1,"
              "\"explicit\":0.8,\"hentai\":0.1,\"model_name\":\"m1\",\"model_family\":\"fam\"},"
              "\"tags\":[\"NSFW\",\"explicit\"],\"overall\":0.8}\n");
    // A single photo is sent as its original media file; the batch test below expects thumbnail
    // paths instead.
    EXPECT_EQ(posted(), std::vector<std::string>{media.file("p.jpg")});
    EXPECT_EQ(queryText("SELECT nsfw_score FROM media WHERE id = " + std::to_string(id)), "0.8");
    // Twenty characters is the length of a UTC time to the second, such as 2024-05-01T00:00:00Z,
    // so this checks the shape without knowing the clock.
    EXPECT_EQ(queryText("SELECT length(nsfw_classified_at) FROM media WHERE id = " + std::to_string(id)), "20");
    EXPECT_EQ(suggestions(id), std::vector<std::string>{"explicit|clip_auto|rejected|0.3"});
    // The audit row carries every tag the scores gave, including the two that led to no new
    // suggestion.
    EXPECT_EQ(queryTexts("SELECT object_type || '|' || object_id || '|' || details FROM audit_log "
                         "WHERE action = 'nsfw_classified'"),
              std::vector<std::string>{strprintf(
                  "media|%lld|{\"family\":\"fam\",\"model\":\"m1\",\"overall\":0.8,\"tags\":[\"NSFW\",\"explicit\"]}",
                  static_cast<long long>(id))});

    // New tag names are made; a second run keeps the suggestions single.
    ai.control({{"body", {{"/nsfw/classify", R"({"neutral":0.2,"suggestive":0.9})"}}}});
    // The first run creates the missing "suggestive" tag with a pending suggestion, and the second
    // must reuse both. The confidence is half the raw score: 0.9 becomes 0.45. The rejected
    // "explicit" row stays untouched throughout.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(post(classify(id)).status, 200);
    EXPECT_EQ(suggestions(id),
              (std::vector<std::string>{"explicit|clip_auto|rejected|0.3", "suggestive|nsfw|pending|0.45"}));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags WHERE name = 'suggestive'"), 1);
}

// A neutral score of 0.5 alone yields no tag. The tag list is then null and not an empty array, in
// the reply and in the audit details, and model fields absent from the backend's answer are
// recorded as empty strings.
TEST_F(NSFWRoutes, NoTagGivesNullAndNoSuggestion) {
    setting("nsfwClassificationEnabled", "true");
    const int64_t id = addMedia({});
    ai.control({{"body", {{"/nsfw/classify", R"({"neutral":0.5})"}}}});
    Response r = post(classify(id));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"tags\":null"), std::string::npos) << r.body;
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ai_tag_suggestions"), 0);
    EXPECT_EQ(queryText("SELECT details FROM audit_log"),
              "{\"family\":\"\",\"model\":\"\",\"overall\":0.0,\"tags\":null}");
}

TEST_F(NSFWRoutes, RefusalsAndFailures) {
    setting("nsfwClassificationEnabled", "true");
    const int64_t photo = addMedia({});
    // Expert mode is never set in this test, which is why the video is refused even though
    // classification is on.
    const int64_t video = addMedia({.type = "video"});
    const int64_t trashed = addMedia({.trashed = true});
    const std::string err500 = "{\"error\":\"internal server error\"}\n";
    // Each case carries its own backend control, empty where the refusal is not the backend's
    // doing. A 503 from the backend keeps its meaning and gets a specific text, while a 500 or a
    // score of the wrong type both end as the generic internal error.
    struct Case {
        std::string target;
        int status;
        std::string body;
        json control;
    } cases[] = {
        {"/api/media/x/nsfw-classify", 400, "invalid id\n", json::object()},
        {classify(trashed), 404, "media not found\n", json::object()},
        {classify(video), 403, "video classification requires expert mode\n", json::object()},
        {classify(photo),
         503,
         "nsfw model not loaded \xE2\x80\x94 install transformers package on ai server\n",
         {{"status", {{"/nsfw/classify", 503}}}}},
        {classify(photo), 500, err500, {{"status", {{"/nsfw/classify", 500}}}}},
        {classify(photo), 500, err500, {{"body", {{"/nsfw/classify", R"({"hentai":"x"})"}}}}},
    };
    for (const auto& c : cases) {
        ai.control(c.control);
        Response r = post(c.target);
        EXPECT_EQ(r.status, c.status) << c.target << c.control.dump();
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE nsfw_score IS NOT NULL"), 0);

    // A result that cannot be stored whole is not reported, and nothing of it stays.
    ai.control({{"body", {{"/nsfw/classify", kExplicitReply}}}});
    // The trigger makes the audit insert fail. Score, suggestions and audit row must therefore be
    // written as one unit: if the score were committed on its own, the counts below would not be
    // zero.
    exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Response r = post(classify(photo));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE nsfw_score IS NOT NULL"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ai_tag_suggestions"), 0);
}

TEST_F(NSFWRoutes, AVideoInExpertModeIsClassifiedFromSixFrames) {
    setting("nsfwClassificationEnabled", "true");
    setting("expertMode", "true");
    mavlet::test::makeClip(media.file("clip.mp4"), 2);
    const int64_t id = addMedia({.type = "video", .name = "clip.mp4"});
    mavlet::test::TempDir tmp;
    const char* before = std::getenv("TMPDIR");
    // The value is copied because the text getenv points to may change once setenv runs;
    // afterwards the old pointer serves only as a was-it-set flag.
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    Response r = post(classify(id));
    // The variable belongs to the whole process, so it is restored before the first ASSERT, which
    // could otherwise leave the test early and pass the temporary folder on to later tests.
    if (before)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_EQ(r.status, 200) << r.body;
    json reply = parse(r);
    // The backend's model name and family come back with suffixes that tell a video result from a
    // photo result.
    EXPECT_EQ(reply["scores"]["model_name"], "stand-in [6 frames]");
    EXPECT_EQ(reply["scores"]["model_family"], "stand-in-family (video-frame-max)");
    const auto paths = posted();
    // A fatal check, because the loop below indexes six paths.
    ASSERT_EQ(paths.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(std::filesystem::path(paths[i]).filename(), strprintf("frame_%02d.jpg", i));
        // A frame path has the form <tmp>/mavlet-nsfw-frames-.../frame_00.jpg, so two steps up
        // must be the temporary folder. Finding the prefix with rfind at position 0 tests that the
        // folder name starts with it.
        EXPECT_EQ(std::filesystem::path(paths[i]).parent_path().parent_path(), tmp.path());
        EXPECT_EQ(std::filesystem::path(paths[i]).parent_path().filename().string().rfind("mavlet-nsfw-frames-", 0),
                  0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the frame folder is removed";
    // Six frames are scored but the video counts as one classification.
    EXPECT_EQ(auditRows("nsfw_classified"), 1);
}

// Without ids the batch takes items that have a thumbnail, are not in the trash and have no score
// yet. Of the six rows that leaves photo, video and failing.
TEST_F(NSFWRoutes, TheBatchClassifiesThumbnails) {
    setting("nsfwClassificationEnabled", "true");
    const int64_t photo = addMedia({.thumb = "1.jpg"});
    const int64_t video = addMedia({.type = "video", .thumb = "2.jpg"});
    const int64_t noThumb = addMedia({});
    const int64_t inTrash = addMedia({.thumb = "4.jpg", .trashed = true});
    const int64_t done = addMedia({.thumb = "5.jpg", .nsfwScore = 0.2});
    const int64_t failing = addMedia({.thumb = "6.jpg"});
    ai.control(
        {{"replies",
          {{"/nsfw/classify",
            {{"2.jpg", {{"json", json::parse(kExplicitReply)}}}, {"6.jpg", {{"status", 503}, {"text", "no"}}}}}}}});

    Response r = post("/api/nsfw/batch-classify");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"started\"}\n");
    // The "started" reply says nothing about progress, so the test waits for the three expected
    // backend calls before it looks at their paths.
    ASSERT_TRUE(eventually([&] { return ai.requests().size() == 3; }));
    const std::string thumbs = dir.path() + "/thumbs/";
    EXPECT_EQ(posted(), (std::vector<std::string>{thumbs + "1.jpg", thumbs + "2.jpg", thumbs + "6.jpg"}));
    auto score = [&](int64_t id) { return queryText("SELECT nsfw_score FROM media WHERE id = " + std::to_string(id)); };
    // A request being received does not mean its result is stored, hence this second wait. The
    // photo comes before the video in the call order, so its score can be read without a wait of
    // its own.
    ASSERT_TRUE(eventually([&] { return score(video).has_value(); }));
    EXPECT_EQ(score(photo), "0.025");
    EXPECT_EQ(score(video), "0.8");
    EXPECT_EQ(score(noThumb), std::nullopt);
    EXPECT_EQ(score(inTrash), std::nullopt);
    EXPECT_EQ(score(done), "0.2");
    EXPECT_EQ(score(failing), std::nullopt);
    EXPECT_EQ(suggestions(video), (std::vector<std::string>{"NSFW|nsfw|pending|0.8", "explicit|nsfw|pending|0.8"}));
    // Unlike the single route, the batch writes no audit rows.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 0);

    // Given ids are taken as they are, trashed ones too; an unreadable body counts as none.
    ai.control(json::object());
    // Clearing the control also removes the 503 for 6.jpg, which the last wait in this test
    // depends on.
    ASSERT_EQ(post("/api/nsfw/batch-classify", strprintf("{\"ids\":[%lld]}", static_cast<long long>(inTrash))).status,
              200);
    ASSERT_TRUE(eventually([&] { return score(inTrash).has_value(); }));
    EXPECT_EQ(post("/api/nsfw/batch-classify", "{not json").status, 200);
    ASSERT_TRUE(eventually([&] { return score(failing).has_value(); }));
}

// Status answers even with the switch off. Trashed items and videos stay out of the numbers: the
// scored video changes nothing, while the scored photo moves 0 of 10 to 1 of 11 with 10 still
// remaining.
TEST_F(NSFWRoutes, StatusCountsLivePhotos) {
    for (int i = 0; i < 10; ++i) addMedia({});
    addMedia({.trashed = true});
    Response r = get("/api/nsfw/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"enabled\":false,\"classified\":0,\"total\":10,\"remaining\":10,"
              "\"note\":\"0 of 10 photos classified\"}\n");
    addMedia({.type = "video", .nsfwScore = 0.9});
    addMedia({.nsfwScore = 0.1});
    setting("nsfwClassificationEnabled", "true");
    EXPECT_EQ(get("/api/nsfw/status").body,
              "{\"enabled\":true,\"classified\":1,\"total\":11,\"remaining\":10,"
              "\"note\":\"1 of 11 photos classified\"}\n");
}

TEST_F(NSFWRoutes, APersonsMediaByScore) {
    const int64_t person = addPerson("Ann");
    const std::string base = strprintf("/api/persons/%lld/media", static_cast<long long>(person));
    // Both settings must be exactly "true"; each pair leaves one of them missing or misspelt. The
    // first pair names its type so that the list can be deduced, and the others convert to it.
    for (auto [expert, enabled] : {std::pair{"", ""}, {"true", ""}, {"", "true"}, {"True", "true"}, {"true", "1"}}) {
        exec("DELETE FROM settings");
        if (*expert) setting("expertMode", expert);
        if (*enabled) setting("nsfwClassificationEnabled", enabled);
        Response r = get(base);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "feature requires expert mode + nsfw classification enabled\n");
    }
    setting("expertMode", "true");
    setting("nsfwClassificationEnabled", "true");
    EXPECT_EQ(get("/api/persons/x/media").status, 400);
    EXPECT_EQ(get(base).body, "{\"items\":null,\"mode\":\"all\",\"counts\":{\"all\":0,\"nsfw\":0,\"sfw\":0}}\n");

    auto link = [&](const MediaRow& row) {
        const int64_t id = addMedia(row);
        exec(strprintf("INSERT INTO media_persons (media_id, person_id) VALUES (%lld, %lld)",
                       static_cast<long long>(id), static_cast<long long>(person)));
        return id;
    };
    const int64_t unscored =
        link({.name = "u.jpg", .title = "Title", .thumb = "1.jpg", .createdAt = "2024-05-01T00:00:00Z"});
    const int64_t low = link({.name = "low.jpg", .createdAt = "2024-04-01T00:00:00Z", .nsfwScore = 0.3});
    // The score 0.6 falls on the nsfw side, as the expected lists and counts show, whereas 0.3
    // falls on the sfw side.
    const int64_t edge =
        link({.type = "video", .name = "e.mp4", .createdAt = "2024-03-01T00:00:00Z", .nsfwScore = 0.6});
    const int64_t high = link({.name = "h.jpg", .createdAt = "2024-02-01T00:00:00Z", .nsfwScore = 0.9});
    // Neither this trashed item nor the unlinked one after it may show up in a list or a count,
    // although both have high scores.
    link({.name = "t.jpg", .trashed = true, .nsfwScore = 0.95});
    addMedia({.name = "other.jpg", .nsfwScore = 0.99});

    auto ids = [&](const json& reply) {
        std::vector<int64_t> out;
        for (const auto& item : reply["items"]) out.push_back(item["id"]);
        return out;
    };
    // The sfw count includes the unscored item: unscored and low make two, edge and high the other
    // two.
    const json counts = {{"all", 4}, {"nsfw", 2}, {"sfw", 2}};
    // Lists run newest first, except the nsfw one, which runs by score, so high (0.9) precedes the
    // newer edge (0.6). An unknown filter is echoed as the mode and filters nothing. The counts
    // cover all four items whatever the filter.
    struct Case {
        std::string query, mode;
        std::vector<int64_t> want;
    } cases[] = {
        {"", "all", {unscored, low, edge, high}},
        {"?nsfw=", "all", {unscored, low, edge, high}},
        {"?nsfw=sfw", "sfw", {unscored, low}},
        {"?nsfw=nsfw", "nsfw", {high, edge}},
        {"?nsfw=whatever", "whatever", {unscored, low, edge, high}},
    };
    for (const auto& c : cases) {
        json reply = getJSON(base + c.query);
        EXPECT_EQ(ids(reply), c.want) << c.query;
        EXPECT_EQ(reply["mode"], c.mode);
        EXPECT_EQ(reply["counts"], counts);
    }
    Response r = get(base + "?nsfw=sfw");
    // The title wins over the file name, a missing score is printed as 0.0 and a missing thumbnail
    // as an empty string.
    EXPECT_EQ(
        r.body,
        strprintf("{\"items\":["
                  "{\"id\":%lld,\"name\":\"Title\",\"type\":\"photo\",\"thumb_path\":\"1.jpg\",\"nsfw_score\":0.0},"
                  "{\"id\":%lld,\"name\":\"low.jpg\",\"type\":\"photo\",\"thumb_path\":\"\",\"nsfw_score\":0.3}],"
                  "\"mode\":\"sfw\",\"counts\":{\"all\":4,\"nsfw\":2,\"sfw\":2}}\n",
                  static_cast<long long>(unscored), static_cast<long long>(low)));
}

}  // namespace
}  // namespace mavlet::api::test
