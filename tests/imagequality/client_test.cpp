#include "imagequality/client.h"

#include <gtest/gtest.h>

#include "imagequality/quality_server.h"

namespace mavlet::imagequality {
namespace {

using test::QualityServer;

TEST(QualityClient, ScoresAPictureAndSendsTheSecret) {
    QualityServer server({"--secret", "s3cret", "--score", "a.jpg=0.875"});
    Client client = NewClient(server.url(), "s3cret");
    EXPECT_EQ(client.HTTP.Timeout, std::chrono::seconds(30));

    auto score = client.Assess("/pictures/a.jpg");
    ASSERT_TRUE(score.ok()) << score.error().message;
    // Only this value comes from the --score option above; the other expected figures and names
    // have to agree with what quality_server.py replies.
    EXPECT_DOUBLE_EQ(score->overall, 0.875);
    EXPECT_DOUBLE_EQ(score->sharpness, 0.25);
    EXPECT_DOUBLE_EQ(score->technical, 0.75);
    EXPECT_DOUBLE_EQ(score->aesthetic, 0);
    ASSERT_TRUE(score->per_model.has_value());
    EXPECT_DOUBLE_EQ(score->per_model->at("stand-in"), 0.875);
    ASSERT_TRUE(score->models_used.has_value());
    EXPECT_EQ(*score->models_used, std::vector<std::string>{"stand-in"});
    EXPECT_EQ(score->model_family, "stand-in");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["route"], "/quality/score");
    // Compared as text, so the body must be compact JSON with the path as its only field.
    EXPECT_EQ(reqs[0]["body"], R"({"path":"/pictures/a.jpg"})");
    EXPECT_EQ(reqs[0]["secret"], "s3cret");
    EXPECT_EQ(reqs[0]["content_type"], "application/json");
}

TEST(QualityClient, EmptySecretSendsNoHeader) {
    QualityServer server;
    auto score = NewClient(server.url(), "").Assess("/x.png");
    ASSERT_TRUE(score.ok()) << score.error().message;
    EXPECT_DOUBLE_EQ(score->overall, 0.5);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Null stands for a header that was not sent at all, which differs from one sent with an empty
    // value.
    EXPECT_TRUE(reqs[0]["secret"].is_null());
}

TEST(QualityClient, ErrorReplies) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;
        std::string wantPrefix;
        bool notAvailable;
    };
    // Only the 503 reply counts as not available; the other failures keep their own text. In the
    // wrong secret case the server expects "other" while the client below sends "s".
    const std::vector<Case> cases = {
        {"capability missing", {"--status", "503", "--body", "no model"}, kNotAvailableText, true},
        {"server failure", {"--status", "500", "--body", "boom"}, "ai server returned 500: boom", false},
        {"wrong secret", {"--secret", "other"}, "ai server returned 403: forbidden", false},
        {"not JSON", {"--body", "{nope"}, "decode quality response: ", false},
        {"wrong type", {"--body", R"({"overall":"high"})"}, "decode quality response: field overall", false},
        {"not an object", {"--body", "[1,2]"}, "decode quality response: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QualityServer server(c.serverArgs);
        auto score = NewClient(server.url(), "s").Assess("/x.jpg");
        ASSERT_FALSE(score.ok());
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with the prefix. The parser's own wording after it is left open.
        EXPECT_EQ(score.error().message.rfind(c.wantPrefix, 0), 0u) << score.error().message;
        EXPECT_EQ(IsNotAvailable(score.error()), c.notAvailable);
    }
}

TEST(QualityClient, TransportFailuresComeBackUnchanged) {
    // The port was bound and released again, so the connection fails before any HTTP reply exists.
    int port = test::UnusedPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto score = NewClient(url, "s").Assess("/x.jpg");
    ASSERT_FALSE(score.ok());
    EXPECT_EQ(score.error().message.rfind("Post \"" + url + "/quality/score\": ", 0), 0u) << score.error().message;
    EXPECT_FALSE(IsNotAvailable(score.error()));
}

TEST(QualityClient, RequestsEndAtTheTimeLimit) {
    QualityServer server({"--delay", "5"});
    Client client = NewClient(server.url(), "");
    // Replaces the 30 seconds that NewClient sets, so the limit runs out before the delayed reply
    // arrives.
    client.HTTP.Timeout = std::chrono::milliseconds(300);
    auto score = client.Assess("/x.jpg");
    ASSERT_FALSE(score.ok());
    EXPECT_NE(score.error().message.find("timed out"), std::string::npos) << score.error().message;
}

TEST(QualityScore, JSONLeavesOutZeroSubScores) {
    Score s;
    s.overall = 0.5;
    s.aesthetic = 0.25;
    // Sub-scores left at zero are dropped, while overall, per_model, models_used and model_family
    // are written even when unset, the two optionals as null.
    EXPECT_EQ(ToJSON(s).dump(), R"({"overall":0.5,"aesthetic":0.25,"per_model":null,"models_used":null,"model_family":""})");
    // The map orders its keys, so "a" comes out before "b". Its zero is kept, since only the
    // sub-scores are left out at zero.
    s.per_model = std::map<std::string, double>{{"b", 1}, {"a", 0}};
    // A list that is set but empty is written as [], not as null.
    s.models_used = std::vector<std::string>{};
    s.sharpness = 0.125;
    s.perceptual = 0.5;
    s.technical = 1;
    s.model_family = "x";
    EXPECT_EQ(ToJSON(s).dump(),
              R"({"overall":0.5,"sharpness":0.125,"aesthetic":0.25,"perceptual":0.5,"technical":1.0,)"
              R"("per_model":{"a":0.0,"b":1.0},"models_used":[],"model_family":"x"})");
}

TEST(QualityScore, ParseKeepsWhatTheServerSent) {
    // An integer is accepted for a score, an unknown field is ignored, a null sub-score reads as 0
    // and a null list stays unset.
    auto s = ParseScore(R"({"overall":1,"extra":{"x":1},"sharpness":null,"per_model":{"m":0.5},"models_used":null})");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_DOUBLE_EQ(s->overall, 1);
    EXPECT_DOUBLE_EQ(s->sharpness, 0);
    ASSERT_TRUE(s->per_model.has_value());
    EXPECT_DOUBLE_EQ(s->per_model->at("m"), 0.5);
    EXPECT_FALSE(s->models_used.has_value());
    EXPECT_EQ(ToJSON(*s).dump(), R"({"overall":1.0,"per_model":{"m":0.5},"models_used":null,"model_family":""})");

    // A field of the wrong type is refused, and so is a bare null as the whole document, although
    // null was accepted for single fields above.
    for (const char* bad : {R"({"per_model":[1]})", R"({"models_used":[1]})", R"({"model_family":3})", "null"}) {
        EXPECT_FALSE(ParseScore(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace mavlet::imagequality
