#include "api/ai/inference_fixture.h"
#include "ageestim/client.h"

namespace mavlet::api::test {
namespace {

// A new test starts with neither setting stored, which counts as off, so a test that has to get
// past the gate calls enable() first.
class AgeRoutes : public InferenceRoutesTest {
protected:
    void enable() {
        setting("expertMode", "true");
        setting("ageEstimationEnabled", "true");
    }
    // The confirmation is part of the default query, so tests of the gate pass their own. The cast
    // is needed because int64_t is not long long on every platform, while %lld demands it.
    std::string target(int64_t face, const std::string& query = "?confirm=yes") {
        return strprintf("/api/faces/%lld/age", static_cast<long long>(face)) + query;
    }
};

// The tests compare whole bodies, so the closing newline of these texts matters.
constexpr const char* kConfirm = "per-invocation confirmation required (pass ?confirm=yes)\n";
constexpr const char* kExpert = "expert mode must be enabled first (Settings \xE2\x86\x92 Advanced)\n";
constexpr const char* kEnabled = "age estimation must be explicitly enabled in expert mode settings\n";

TEST_F(AgeRoutes, TheGateInItsOrder) {
    const int64_t face = addFace(addMedia({}));
    // Confirmation must be exactly "yes": other case, "1" or a trailing space are refused. The
    // settings must likewise be exactly "true". The last row misses all three conditions and gets
    // the confirmation text, and the row with no settings but a confirmation gets the expert text,
    // which together fix the order.
    struct Case {
        const char* expert;  // nullptr: no row
        const char* enabled;
        std::string query;
        const char* want;
    } cases[] = {
        {"true", "true", "", kConfirm},
        {"true", "true", "?confirm=YES", kConfirm},
        {"true", "true", "?confirm=1", kConfirm},
        {"true", "true", "?confirm=yes%20", kConfirm},
        {nullptr, nullptr, "?confirm=yes", kExpert},
        {"True", "true", "?confirm=yes", kExpert},
        {"false", "true", "?confirm=yes", kExpert},
        {"true", nullptr, "?confirm=yes", kEnabled},
        {"true", "TRUE", "?confirm=yes", kEnabled},
        {nullptr, nullptr, "", kConfirm},
    };
    for (const auto& c : cases) {
        // Without this, a setting from the row before would remain where this row expects none.
        exec("DELETE FROM settings");
        if (c.expert) setting("expertMode", c.expert);
        if (c.enabled) setting("ageEstimationEnabled", c.enabled);
        Response r = post(target(face, c.query));
        EXPECT_EQ(r.status, 403) << c.query;
        EXPECT_EQ(r.body, c.want) << c.query;
    }
    // The gate comes before the id.
    Response r = post("/api/faces/abc/age");
    // The same malformed id gives 400 once the gate is passed, so a 403 here shows that the id has
    // not been looked at yet.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kConfirm);
    // No refused request may reach the inference server or write to the audit log.
    EXPECT_TRUE(ai.requests().empty());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(AgeRoutes, FacesThatCannotBeEstimated) {
    enable();
    const int64_t inTrash = addFace(addMedia({.trashed = true}));
    const int64_t face = addFace(addMedia({}));
    // A 503 from the server is passed on with a hint about the missing model. Another error
    // status, or an answer with a negative point, becomes a plain 500 that gives no details. A
    // face whose item is in the trash is treated like an unknown one.
    struct Case {
        std::string target;
        int status;
        std::string body;
        json control;
    } cases[] = {
        {"/api/faces/abc/age?confirm=yes", 400, "invalid face id\n", json::object()},
        {target(9999), 404, "face not found\n", json::object()},
        {target(inTrash), 404, "face not found\n", json::object()},
        {target(face),
         503,
         "age model not loaded on ai server (install insightface or provide age_dex.onnx)\n",
         {{"status", {{"/age/estimate", 503}}}}},
        {target(face), 500, "{\"error\":\"internal server error\"}\n", {{"status", {{"/age/estimate", 502}}}}},
        {target(face),
         500,
         "{\"error\":\"internal server error\"}\n",
         {{"body", {{"/age/estimate", R"({"point":-3})"}}}}},
    };
    for (const auto& c : cases) {
        ai.control(c.control);
        Response r = post(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // None of the failures may leave an estimate or an audit row, not even those where the server
    // was asked.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM face_embeddings WHERE age_estimate IS NOT NULL"), 0);
    EXPECT_EQ(auditRows("age_estimated"), 0);
}

TEST_F(AgeRoutes, AnEstimateIsStoredAuditedAndShown) {
    enable();
    const int64_t mediaID = addMedia({.name = "whole.jpg"});
    const int64_t face = addFace(mediaID);
    Response r = post(target(face));
    ASSERT_EQ(r.status, 200) << r.body;
    // The display text rounds to whole years, 34.2 to 34 and 5.8 to 6, while the numeric fields
    // keep their decimals. The literal is split before "34" because a hex escape takes in every
    // hex digit that follows it.
    EXPECT_EQ(r.body, strprintf("{\"face_id\":%lld,\"point\":34.2,\"uncertainty\":5.8,\"display\":\"\xE2\x89\x88"
                                "34 \xC2\xB1 6 years\",\"model\":\"stand-in\",\"warning\":\"%s\","
                                "\"high_uncertainty\":false}\n",
                                static_cast<long long>(face), ageestim::kDefaultWarning));
    // The whole media file goes to the server.
    EXPECT_EQ(posted(), std::vector<std::string>{media.file("whole.jpg")});
    const std::string where = " FROM face_embeddings WHERE id = " + std::to_string(face);
    EXPECT_EQ(queryText("SELECT age_estimate" + where), "34.2");
    EXPECT_EQ(queryText("SELECT age_uncertainty" + where), "5.8");
    // The time must be 20 characters long, as 2024-01-01T00:00:00Z is. A missing value becomes an
    // empty string and fails the check.
    EXPECT_EQ(queryText("SELECT age_estimated_at" + where).value_or("").size(), 20u);
    EXPECT_EQ(queryTexts("SELECT object_type || '|' || object_id || '|' || details FROM audit_log WHERE action = "
                         "'age_estimated'"),
              std::vector<std::string>{strprintf("face_embedding|%lld|{\"face_id\":%lld,\"model\":\"stand-in\","
                                                 "\"point\":34.2,\"uncertainty\":5.8}",
                                                 static_cast<long long>(face), static_cast<long long>(face))});

    // The flag is set from 15 upwards and looks at the value before rounding: 14.99 is shown as 15
    // years but is not marked as high.
    struct Case {
        double uncertainty;
        bool high;
        const char* display;
    } cases[] = {{15, true,
                  "\xE2\x89\x88"
                  "40 \xC2\xB1 15 years"},
                 {14.99, false,
                  "\xE2\x89\x88"
                  "40 \xC2\xB1 15 years"}};
    for (const auto& c : cases) {
        ai.control(
            {{"replies",
              {{"/age/estimate",
                {{"*", {{"json", {{"point", 40}, {"uncertainty", c.uncertainty}, {"warning", "own words"}}}}}}}}}});
        json reply = parse(post(target(face)));
        EXPECT_EQ(reply["high_uncertainty"], c.high) << c.uncertainty;
        EXPECT_EQ(reply["display"], c.display);
        // A warning sent by the server takes the place of the default one expected above.
        EXPECT_EQ(reply["warning"], "own words");
    }
    // One row comes from the first request and two from the loop. Estimating the same face again
    // adds an audit row each time.
    EXPECT_EQ(auditRows("age_estimated"), 3);
}

TEST_F(AgeRoutes, AnEstimateThatCannotBeAuditedIsNotStored) {
    enable();
    const int64_t face = addFace(addMedia({}));
    // The trigger makes every insert into the audit log fail. The estimate and its audit row must
    // stand or fall together, so the face has to stay without an estimate.
    exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Response r = post(target(face));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM face_embeddings WHERE age_estimate IS NOT NULL"), 0);
}

// No settings exist yet and no confirmation is sent, but both routes answer 200. Existing
// estimates can therefore still be counted and removed after the feature is turned off.
TEST_F(AgeRoutes, StatusAndClearNeedNoGate) {
    Response status = get("/api/age-estimation/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body,
              "{\"expert_mode\":false,\"enabled\":false,\"estimated_count\":0,\"warning\":\"Age "
              "estimation has large error margins and must NEVER be used for any decision affecting a "
              "real person.\",\"ethics_review\":\"ER-007\",\"model_card\":\"MC-007\"}\n");
    Response cleared = post("/api/age-estimation/clear");
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, "{\"status\":\"cleared\",\"cleared\":0}\n");
    // A clear that finds nothing is audited as well, with no object id because it concerns no
    // single face.
    EXPECT_EQ(queryTexts("SELECT details FROM audit_log WHERE action = 'age_estimations_cleared' AND "
                         "object_type = 'face_embedding' AND object_id IS NULL"),
              std::vector<std::string>{"cleared=0"});

    enable();
    for (int i = 0; i < 3; ++i) addFace(addMedia({}));
    // Two of the three faces get values, so the count of 2 below cannot be the number of all
    // faces.
    exec("UPDATE face_embeddings SET age_estimate = 30, age_uncertainty = 4, age_estimated_at = 'x' WHERE id < 3");
    json s = getJSON("/api/age-estimation/status");
    EXPECT_EQ(s["estimated_count"], 2);
    EXPECT_EQ(s["expert_mode"], true);
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(post("/api/age-estimation/clear").body, "{\"status\":\"cleared\",\"cleared\":2}\n");
    // All three columns must be NULL again, not just the estimate.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM face_embeddings WHERE age_estimate IS NOT NULL OR age_uncertainty IS NOT "
                       "NULL OR age_estimated_at IS NOT NULL"),
              0);
    // The newest row is read because the first clear of this test has already left its own
    // "cleared=0".
    EXPECT_EQ(queryText("SELECT details FROM audit_log ORDER BY id DESC LIMIT 1"), "cleared=2");
}

}  // namespace
}  // namespace mavlet::api::test
