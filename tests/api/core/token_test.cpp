// The API token: its store, the token check over a real socket, the
// token-to-cookie exchange and rotation.
#include <gtest/gtest.h>

#include <regex>

#include "api/api_server.h"
#include "db/writer.h"

namespace mavlet::api::test {
namespace {

// regex_match tests the whole string, so just a run of exactly 64 lower-case hex digits passes: 63
// digits, a capital A or a trailing newline fail.
bool isTokenText(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

// Runs the store straight on a migrated database in a temporary directory, with no server between.
// Each test gets its own directory, so a token stored by one test is not seen by the next.
class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok());
        db = *opened;
        ASSERT_TRUE(db::Migrate(*db).ok());
    }
    void TearDown() override { db->Close(); }
    // Reads the row past the store, so a test can tell what was persisted from what the store
    // holds in memory. With no row the optional is empty and compares unequal to any string, so a
    // missing token fails the comparison instead of passing as "".
    std::optional<std::string> stored() { return *db->QueryText("SELECT value FROM settings WHERE key = 'api_token'"); }

    // Declared before db and therefore destroyed after it: the directory outlives the handle to
    // the database inside it.
    mavlet::test::TempDir dir;
    db::DB db;
};

TEST_F(TokenStoreTest, FirstStartStoresATokenThatTheNextStartReuses) {
    auto first = TokenStore::New(db);
    ASSERT_TRUE(first.ok());
    const std::string token = (*first)->Get();
    EXPECT_TRUE(isTokenText(token)) << token;
    EXPECT_EQ(stored(), token);

    // A second store on the same database plays the part of the next start. It must take the row
    // the first one wrote; making a fresh token here would lock out clients that hold the old one.
    auto second = TokenStore::New(db);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)->Get(), token);
}

TEST_F(TokenStoreTest, AnEmptyStoredTokenIsReplaced) {
    // The row exists but holds no token, so finding a row is not enough for the store to reuse it.
    // The last check makes sure the new token also reaches the table and does not live in memory
    // alone.
    ASSERT_TRUE(db->Writer().Exec("INSERT INTO settings (key, value) VALUES ('api_token', '')").ok());
    auto store = TokenStore::New(db);
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(isTokenText((*store)->Get()));
    EXPECT_EQ(stored(), (*store)->Get());
}

TEST_F(TokenStoreTest, RotateMakesAndStoresANewToken) {
    auto store = TokenStore::New(db);
    ASSERT_TRUE(store.ok());
    // Copied before the rotation, since Get() gives the new token afterwards. The new value has to
    // agree in three places: the result of Rotate(), Get() and the settings row.
    const std::string before = (*store)->Get();
    auto rotated = (*store)->Rotate();
    ASSERT_TRUE(rotated.ok()) << rotated.error().message;
    const std::string after = *rotated;
    EXPECT_NE(after, before);
    EXPECT_TRUE(isTokenText(after));
    EXPECT_EQ((*store)->Get(), after);
    EXPECT_EQ(stored(), after);
}

// Calls the rule directly, without a server. Method and path count together: GET on the subtitles
// route is exempt while DELETE on the same path is not, and HEAD does not pass as GET.
TEST(TokenExemption, OnlyGetOfTheFixedPathsAndTheStreamingRoutes) {
    struct Case {
        const char* method;
        const char* path;
        bool exempt;
    };
    // The near misses fix the shape of a streaming route: one non-empty id segment, then the exact
    // last word. So "streams", a trailing slash, an extra segment and the empty id in
    // "/api/media//stream" are all refused.
    const Case cases[] = {
        {"GET", "/api/health", true},
        {"GET", "/api/eula", true},
        {"GET", "/api/version", true},
        {"POST", "/api/eula/accept", false},
        {"POST", "/api/health", false},
        {"HEAD", "/api/health", false},
        {"GET", "/api/health/x", false},
        {"GET", "/api/media/7/stream", true},
        {"GET", "/api/media/7/subtitles", true},
        {"DELETE", "/api/media/7/subtitles", false},
        {"GET", "/api/media/7/preview-clip", true},
        {"GET", "/api/media/7/trickplay", true},
        {"GET", "/api/ai/jobs/stream", true},
        {"GET", "/api/media/7/streams", false},
        {"GET", "/api/media/7/stream/", false},
        {"GET", "/api/config", false},
        // Only the streaming routes themselves pass, not any path that ends alike.
        {"GET", "/api/settings/stream", false},
        {"GET", "/api/ai/models/download/trickplay", false},
        {"GET", "/api/ai/transcript/subtitles", false},
        {"GET", "/api/media/7/x/stream", false},
        {"GET", "/api/media//stream", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTokenExempt(c.method, c.path), c.exempt) << c.method << " " << c.path;
    }
}

using TokenCheckTest = ApiServerTest;

// The same rule seen through the running server. Paths outside /api, such as the thumbnails and
// the root page, are served without a token too.
TEST_F(TokenCheckTest, PathsAndMethodsWithoutAToken) {
    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/health", 200},
        {"GET", "/api/eula", 200},
        {"GET", "/api/version", 200},
        {"POST", "/api/eula/accept", 401},
        {"GET", "/api/media/7/stream", 200},
        {"GET", "/api/media/7/subtitles", 200},
        {"GET", "/api/media/7/preview-clip", 200},
        {"GET", "/api/media/7/trickplay", 200},
        {"DELETE", "/api/media/7/subtitles", 401},
        {"GET", "/api/config", 401},
        {"GET", "/api/settings", 401},
        {"GET", "/api/media-paths", 401},
        {"GET", "/api/browse-dirs", 401},
        {"POST", "/api/scan", 401},
        {"GET", "/api/media", 401},
        {"GET", "/api/auth/token", 401},
        {"GET", "/thumbs/1.jpg", 200},
        {"GET", "/", 200},
    };
    for (const auto& c : cases) {
        // Turning off withToken keeps the fixture from adding a valid token, which would hide a
        // missing check.
        Response r = call(c.method, c.target, "", {}, /*withToken=*/false);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n") << c.target;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
        } else if (std::string_view(c.target) != "/api/health") {  // the health report is a bound core route
            // This body shows that the request got past the check to a handler, which the status
            // alone would not prove.
            EXPECT_EQ(r.body, "reached") << c.target;
        }
    }
}

TEST_F(TokenCheckTest, TheThreeCarriersInTheirOrder) {
    const std::string t = tokens->Get();
    // Has the length and alphabet of a real token, so it is refused for its value and not for its
    // form.
    const std::string wrong(64, 'a');
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> headers;
        int status;
    };
    // A wrong token in one carrier does not end the check; the next carrier still gets its turn,
    // so a stale header or query does no harm beside a good cookie. The "Bearer " prefix is
    // matched by case, and the token must match in full: one extra character or upper-case digits
    // give 401.
    const Case cases[] = {
        {"bearer header", "", {"Authorization: Bearer " + t}, 200},
        {"query parameter", "?token=" + t, {}, 200},
        {"cookie", "", {"Cookie: velko_token=" + t}, 200},
        {"cookie among others", "", {"Cookie: a=1; velko_token=" + t + "; b=2"}, 200},
        {"wrong bearer, right query", "?token=" + t, {"Authorization: Bearer " + wrong}, 200},
        {"wrong query, right cookie", "?token=" + wrong, {"Cookie: velko_token=" + t}, 200},
        {"lower-case prefix", "", {"Authorization: bearer " + t}, 401},
        {"lower-case prefix, right cookie", "", {"Authorization: bearer " + t, "Cookie: velko_token=" + t}, 200},
        {"token without prefix", "", {"Authorization: " + t}, 401},
        {"token with a tail", "", {"Authorization: Bearer " + t + "x"}, 401},
        {"token in upper case",
         "?token=" +
             [&] {
                 std::string u = t;
                 for (auto& c : u) c = std::toupper(c);
                 return u;
             }(),
         {},
         401},
        {"empty query token", "?token=", {}, 401},
        {"wrong cookie", "", {"Cookie: velko_token=" + wrong}, 401},
        {"nothing", "", {}, 401},
    };
    for (const auto& c : cases) {
        // The query brings its own "?", so an empty one leaves the bare path.
        Response r = call("GET", "/api/media" + c.query, "", c.headers, /*withToken=*/false);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n") << c.name;
        }
    }
}

// The exchange wants the token in the query even from a caller the cookie has already admitted.
// The two refusals differ in their body: JSON comes from the token check, "invalid token" from the
// exchange route behind it.
TEST_F(TokenCheckTest, ExchangeSetsTheCookieFromTheQueryToken) {
    const std::string t = tokens->Get();
    Response r = call("GET", "/api/auth?token=" + t, "", {}, /*withToken=*/false);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse(r), nlohmann::json({{"status", "ok"}}));
    EXPECT_EQ(r.header("Set-Cookie"), "velko_token=" + t + "; Path=/; HttpOnly; SameSite=Lax");

    // Admitted by the cookie but without the query token: refused by the exchange itself.
    Response cookieOnly = call("GET", "/api/auth", "", {"Cookie: velko_token=" + t}, false);
    EXPECT_EQ(cookieOnly.status, 401);
    EXPECT_EQ(cookieOnly.body, "invalid token\n");
    EXPECT_FALSE(cookieOnly.hasHeader("Set-Cookie"));

    Response none = call("GET", "/api/auth", "", {}, false);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "{\"error\":\"unauthorized\"}\n");
}

TEST_F(TokenCheckTest, ShowAndRotate) {
    const std::string old = tokens->Get();
    EXPECT_EQ(parse(get("/api/auth/token")), nlohmann::json({{"token", old}}));

    Response rotated = call("POST", "/api/auth/rotate-token", "", {"Authorization: Bearer " + old}, false);
    ASSERT_EQ(rotated.status, 200);
    // A reply without the field yields "", which the next check rejects, so a missing token cannot
    // slip through.
    const std::string fresh = parse(rotated).value("token", "");
    EXPECT_TRUE(isTokenText(fresh));
    EXPECT_NE(fresh, old);
    // Rotation sets a Strict cookie where the exchange sets a Lax one. The reply carries a live
    // token in its body, hence no-store.
    EXPECT_EQ(rotated.header("Set-Cookie"), "velko_token=" + fresh + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(rotated.header("Cache-Control"), "no-store");
    EXPECT_EQ(setting("api_token"), fresh);

    // The old token must stop working at once in all three carriers, the query one being checked
    // after the loop. A token still accepted in one of them would make the rotation worthless.
    for (const std::vector<std::string>& carrier :
         {std::vector<std::string>{"Authorization: Bearer " + old}, {"Cookie: velko_token=" + old}}) {
        EXPECT_EQ(call("GET", "/api/auth/token", "", carrier, false).status, 401);
    }
    EXPECT_EQ(call("GET", "/api/auth/token?token=" + old, "", {}, false).status, 401);
    Response withNew = call("GET", "/api/auth/token", "", {"Cookie: velko_token=" + fresh}, false);
    EXPECT_EQ(withNew.status, 200);
    EXPECT_EQ(parse(withNew), nlohmann::json({{"token", fresh}}));
}

}  // namespace
}  // namespace mavlet::api::test
