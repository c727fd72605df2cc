#include "api/ai/inference_fixture.h"
#include <algorithm>

#include "api/core/auth.h"

namespace mavlet::api::test {
namespace {

using FaceQualityRoutes = InferenceRoutesTest;

TEST_F(FaceQualityRoutes, FacesOfAPhotoAreAnsweredAndNotStored) {
    const int64_t id = addMedia({.name = "a.jpg"});
    Response r = post(strprintf("/api/media/%lld/detect-faces", static_cast<long long>(id)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"faces":[{"x":10,"y":20,"width":30,"height":40,"confidence":0.9,"source":"stand-in"}],)"
              R"("image_width":160,"image_height":120,"models_used":["stand-in"],"raw_count":2,"merged_count":1})"
              "\n");
    EXPECT_EQ(posted(), std::vector<std::string>{media.file("a.jpg")});
    // The secret has to travel with the request; the refusals test shows that a server expecting a
    // different one leads to a 500.
    EXPECT_EQ(ai.requests().at(0)["secret"], "run-secret");

    // Arrays the server left out are written as null.
    reply("/face/detect", 200, R"({"merged_count":0})");
    r = post(strprintf("/api/media/%lld/detect-faces", static_cast<long long>(id)));
    // Only merged_count was in the reply: the missing numbers become 0, while the missing arrays
    // become null and not empty lists.
    EXPECT_EQ(r.body,
              R"({"faces":null,"image_width":0,"image_height":0,"models_used":null,"raw_count":0,"merged_count":0})"
              "\n");
}

TEST_F(FaceQualityRoutes, QualityIsStoredAsAHundredTimesOverall) {
    const int64_t id = addMedia({});
    const std::string target = strprintf("/api/media/%lld/quality", static_cast<long long>(id));
    // The score is scaled by 100 and then held between 0 and 100: 0.5 gives 50, 1.5 would give 150
    // and is stored as 100, and -2 is stored as 0.
    struct Case {
        std::string reply;
        double stored;
    } cases[] = {
        {R"({"overall":0.5})", 50}, {R"({"overall":1})", 100}, {R"({"overall":1.5})", 100}, {R"({"overall":-2})", 0}};
    for (const auto& c : cases) {
        reply("/quality/score", 200, c.reply);
        Response r = post(target);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_DOUBLE_EQ(
            std::stod(queryText("SELECT quality_score FROM media WHERE id = " + std::to_string(id)).value()), c.stored)
            << c.reply;
    }
    ai.control(json::object());
    Response r = post(target);
    EXPECT_EQ(r.body, R"({"overall":0.5,"sharpness":0.25,"technical":0.75,"per_model":{"stand-in":0.5},)"
                      R"("models_used":["stand-in"],"model_family":"stand-in"})"
                      "\n");
}

TEST_F(FaceQualityRoutes, RefusalsAndFailures) {
    const int64_t photo = addMedia({});
    const int64_t video = addMedia({.type = "video"});
    const int64_t trashed = addMedia({.trashed = true});
    // Both routes refuse in the same way and differ only in the endpoint they call and in the
    // message for a server that lacks the model.
    struct Route {
        std::string path, endpoint, missing, tag;
    } routes[] = {
        {"detect-faces", "/face/detect",
         "face detection not available \xE2\x80\x94 install opencv-python or mediapipe"},
        {"quality", "/quality/score", "quality assessment not available \xE2\x80\x94 install opencv-python"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        auto target = [&](const std::string& id) { return "/api/media/" + id + "/" + route.path; };
        // The first four cases fail because of the id or the media row. In the rest the photo is
        // fine and the server fails: only a 503 produces the message about installing something,
        // while a 500, broken JSON and a wrong secret all give the same general error.
        struct Case {
            std::string id;
            int status;
            std::string body;
            json control;
        } cases[] = {
            {"abc", 400, "invalid id\n", json::object()},
            {std::to_string(video), 400, "only photos supported\n", json::object()},
            {std::to_string(trashed), 404, "media not found\n", json::object()},
            {"9999", 404, "media not found\n", json::object()},
            {std::to_string(photo), 503, route.missing + "\n", {{"status", {{route.endpoint, 503}}}}},
            {std::to_string(photo),
             500,
             "{\"error\":\"internal server error\"}\n",
             {{"status", {{route.endpoint, 500}}}}},
            {std::to_string(photo),
             500,
             "{\"error\":\"internal server error\"}\n",
             {{"body", {{route.endpoint, "{bad"}}}}},
            {std::to_string(photo), 500, "{\"error\":\"internal server error\"}\n", {{"secret", "other"}}},
        };
        for (const auto& c : cases) {
            // Each case sets the control anew, so a failure scripted for one case does not carry
            // over to the next.
            ai.control(c.control);
            Response r = post(target(c.id));
            EXPECT_EQ(r.status, c.status) << c.id << " " << c.control.dump();
            EXPECT_EQ(r.body, c.body) << c.id << " " << c.control.dump();
        }
    }
    // One check after both routes is enough, because no request in this test may store a score.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE quality_score IS NOT NULL"), 0);
}

TEST_F(FaceQualityRoutes, AScoreThatCannotBeStoredIsNotReported) {
    const int64_t id = addMedia({});
    // The server answers normally and only the write is refused, so a score in the response would
    // claim something the database does not hold.
    exec("CREATE TRIGGER no_scores BEFORE UPDATE OF quality_score ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Response r = post(strprintf("/api/media/%lld/quality", static_cast<long long>(id)));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
}

TEST_F(FaceQualityRoutes, BatchWithNothingToDo) {
    // Each of the three items is passed over for a different reason: a video, a trashed photo and
    // a photo that already has a score.
    addMedia({.type = "video"});
    addMedia({.trashed = true});
    const int64_t scored = addMedia({});
    exec("UPDATE media SET quality_score = 10 WHERE id = " + std::to_string(scored));
    Response r = post("/api/media/batch-quality");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"assessed\":0,\"failed\":0,\"status\":\"completed\"}\n");
    EXPECT_TRUE(ai.requests().empty());
}

TEST_F(FaceQualityRoutes, BatchScoresTheNewestUnscoredPhotos) {
    const int64_t oldest = addMedia({.name = "old.jpg", .createdAt = "2024-01-01T00:00:00Z"});
    const int64_t middle = addMedia({.name = "mid.jpg", .createdAt = "2024-02-01T00:00:00Z"});
    const int64_t newest = addMedia({.name = "new.jpg", .createdAt = "2024-03-01T00:00:00Z"});
    // Its date lies between old.jpg and mid.jpg although it is added last, so the expected order
    // new, mid, locked, old can only come from the dates.
    const int64_t unstorable = addMedia({.name = "locked.jpg", .createdAt = "2024-01-15T00:00:00Z"});
    addMedia({.type = "video", .name = "v.mp4"});
    exec(
        strprintf("CREATE TRIGGER locked BEFORE UPDATE OF quality_score ON media WHEN OLD.id = %lld "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                  static_cast<long long>(unstorable)));
    // new.jpg scores 0.75 and mid.jpg fails at the server; the other two get the default 0.5.
    ai.control(
        {{"replies",
          {{"/quality/score",
            {{"mid.jpg", {{"status", 500}, {"text", "boom"}}}, {"new.jpg", {{"json", {{"overall", 0.75}}}}}}}}}});
    Response r = post("/api/media/batch-quality");
    ASSERT_EQ(r.status, 200);
    // mid.jpg failed at the server and locked.jpg at the database. Both count as failed, neither
    // stops the batch, and the status is still completed.
    EXPECT_EQ(r.body, "{\"assessed\":2,\"failed\":2,\"status\":\"completed\"}\n");
    EXPECT_EQ(posted(), (std::vector<std::string>{media.file("new.jpg"), media.file("mid.jpg"),
                                                  media.file("locked.jpg"), media.file("old.jpg")}));
    auto score = [&](int64_t id) {
        return queryText("SELECT quality_score FROM media WHERE id = " + std::to_string(id));
    };
    // The column holds a real number, so its text has a decimal point: 0.75 becomes 75.0.
    EXPECT_EQ(score(newest), "75.0");
    EXPECT_EQ(score(oldest), "50.0");
    // Failed photos keep a null score, which leaves them among the unscored photos a later batch
    // looks for.
    EXPECT_EQ(score(middle), std::nullopt);
    EXPECT_EQ(score(unstorable), std::nullopt);
}

TEST_F(FaceQualityRoutes, BatchStopsWhenTheServerLacksTheModel) {
    addMedia({.name = "a.jpg", .createdAt = "2024-03-01T00:00:00Z"});
    addMedia({.name = "b.jpg", .createdAt = "2024-02-01T00:00:00Z"});
    addMedia({.name = "c.jpg", .createdAt = "2024-01-01T00:00:00Z"});
    // The newest photo, a.jpg, is scored, b.jpg meets the 503, and c.jpg is not sent, hence one
    // assessed photo and two requests. A 500 costs a single photo, but a 503 ends the whole batch.
    ai.control({{"replies", {{"/quality/score", {{"b.jpg", {{"status", 503}, {"text", "no"}}}}}}}});
    Response r = post("/api/media/batch-quality");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"error\":\"quality assessment not available\",\"assessed\":1}\n");
    EXPECT_EQ(ai.requests().size(), 2u);

    // Clearing the scores makes a.jpg due again, so this time the very first photo meets the 503
    // and the count is 0.
    exec("UPDATE media SET quality_score = NULL");
    reply("/quality/score", 503, "");
    r = post("/api/media/batch-quality");
    EXPECT_EQ(r.body, "{\"error\":\"quality assessment not available\",\"assessed\":0}\n");
}

TEST_F(FaceQualityRoutes, BatchTakesAtMostTwoHundred) {
    // Makes 201 photos, one more than a batch takes. Minutes and seconds come from i, so photo 75
    // is dated 00:01:15; all dates differ and photo 1 is the oldest.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
        "INSERT INTO media (chiffre, original_name, media_type, path, created_at) "
        "SELECT printf('BQ%06d', i), printf('p%d.jpg', i), 'photo', printf('p%d.jpg', i), "
        "printf('2024-01-01T00:%02d:%02dZ', i / 60, i % 60) FROM n;");
    Response r = post("/api/media/batch-quality");
    EXPECT_EQ(r.body, "{\"assessed\":200,\"failed\":0,\"status\":\"completed\"}\n");
    // Newest first means that the oldest photo is the one left over.
    EXPECT_EQ(queryText("SELECT original_name FROM media WHERE quality_score IS NULL"), "p1.jpg");
}

}  // namespace
}  // namespace mavlet::api::test

namespace mavlet::api::test {
namespace {

TEST_F(FaceQualityRoutes, TheRouterBindsEveryRouteOfTheImageServices) {
    app::RouterDeps deps;
    deps.database = db;
    deps.cfg = cfg;
    auto tokens = TokenStore::New(db);
    ASSERT_TRUE(tokens.ok());
    deps.tokens = *tokens;
    // The test reads a route's absence from this list as proof that it has a real handler. Whole
    // strings are compared, so method and pattern must be written exactly as the router has them.
    const auto open = app::placeholderRoutes(*handler);
    for (const char* route :
         {"POST /api/media/{id}/detect-faces", "POST /api/media/{id}/quality", "POST /api/media/batch-quality",
          "POST /api/faces/{id}/age", "GET /api/age-estimation/status", "POST /api/age-estimation/clear",
          "POST /api/media/{id}/nsfw-classify", "POST /api/nsfw/batch-classify", "GET /api/nsfw/status",
          "GET /api/persons/{id}/media"}) {
        EXPECT_EQ(std::count(open.begin(), open.end(), route), 0) << route;
    }
}

}  // namespace
}  // namespace mavlet::api::test
