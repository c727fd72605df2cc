// The generic settings routes and the configuration routes.
#include <gtest/gtest.h>

#include "api/api_server.h"
#include "api/core/settings.h"

namespace mavlet::api::test {
namespace {

using nlohmann::json;

using SettingsRoutesTest = ApiServerTest;

TEST_F(SettingsRoutesTest, ListHidesSecurityKeysAndNullValues) {
    // Drops whatever rows are already there, so the replies below can be compared as whole texts.
    exec("DELETE FROM settings");
    EXPECT_EQ(get("/api/settings").body, "{}\n");

    putSetting("theme", "dark");
    putSetting("a_first", "<b>");
    putSetting("totp_secret", "SECRET");
    putSetting("auth_password_hash", "hash");
    putSetting("encryption_seed", "seed");
    exec("INSERT INTO settings (key, value) VALUES ('nothing', NULL)");
    // Puts a real token row back after the DELETE, so that its absence from the list shows
    // filtering and not an empty table.
    ASSERT_TRUE(tokens->Rotate().ok());  // stores api_token again

    Response r = get("/api/settings");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"a_first\":\"\\u003cb\\u003e\",\"theme\":\"dark\"}\n");
}

TEST_F(SettingsRoutesTest, SingleKeyReads) {
    putSetting("theme", "dark");
    putSetting("totp_secret", "SECRET");
    exec("INSERT INTO settings (key, value) VALUES ('nothing', NULL)");
    struct Case {
        const char* key;
        const char* value;
    };
    // A missing key, a NULL value and a hidden key all give status 200 with an empty value, so the
    // reply does not reveal that a security key is set.
    for (const Case& c : {Case{"theme", "dark"}, Case{"missing", ""}, Case{"nothing", ""}, Case{"totp_secret", ""},
                          Case{"api_token", ""}}) {
        Response r = get(std::string("/api/settings/") + c.key);
        EXPECT_EQ(r.status, 200) << c.key;
        EXPECT_EQ(r.body, json({{"key", c.key}, {"value", c.value}}).dump() + "\n") << c.key;
    }
}

TEST_F(SettingsRoutesTest, SetStoresAndRefuses) {
    struct Case {
        const char* body;
        int status;
        const char* reply;
    };
    // Key and value must be strings, and a wrong type is refused, not converted. An absent value
    // is stored as an empty string, and a security key gets 403 even when the body is well formed.
    const Case cases[] = {
        {R"({"key":"theme","value":"light"})", 200, "{\"status\":\"saved\"}\n"},
        {R"({"key":"no_value"})", 200, "{\"status\":\"saved\"}\n"},
        {R"({"key":"theme2","value":5})", 400, "invalid json\n"},
        {R"({"key":"theme2","value":true})", 400, "invalid json\n"},
        {R"({"key":7,"value":"x"})", 400, "invalid json\n"},
        {R"(["theme","x"])", 400, "invalid json\n"},
        {"not json", 400, "invalid json\n"},
        {R"({"key":"totp_secret","value":"MINE"})", 403, "access denied\n"},
        {R"({"key":"api_token","value":"MINE"})", 403, "access denied\n"},
        {R"({"key":"webauthn_public_key","value":"MINE"})", 403, "access denied\n"},
    };
    // Gives the refused write something to overwrite, so the check at the end can tell a refusal
    // from a write that slipped through.
    putSetting("totp_secret", "KEEP");
    const std::string token = tokens->Get();
    for (const auto& c : cases) {
        Response r = post("/api/settings", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(setting("theme"), "light");
    EXPECT_EQ(setting("no_value"), "");
    EXPECT_FALSE(setting("theme2").has_value());
    EXPECT_EQ(setting("totp_secret"), "KEEP");
    EXPECT_EQ(setting("api_token"), token);
}

TEST_F(SettingsRoutesTest, AFailingWriteIsReportedNotAnsweredAsSaved) {
    // The trigger makes SQLite abort an insert of this one key, which produces a real database
    // error while the other keys can still be written.
    exec(
        "CREATE TRIGGER refuse_locked BEFORE INSERT ON settings WHEN NEW.key = 'locked' "
        "BEGIN SELECT RAISE(ABORT, 'locked key'); END");
    Response r = post("/api/settings", R"({"key":"locked","value":"x"})");
    EXPECT_EQ(r.status, 500);
    // The single route hides the database's message behind a general error; the batch route below
    // does pass it on.
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
    EXPECT_FALSE(setting("locked").has_value());
}

TEST_F(SettingsRoutesTest, BatchIsAllOrNothing) {
    putSetting("keep_a", "old a");
    putSetting("keep_b", "old b");
    exec(
        "CREATE TRIGGER refuse_locked BEFORE INSERT ON settings WHEN NEW.key = 'locked' "
        "BEGIN SELECT RAISE(ABORT, 'locked key'); END");

    // keep_a comes before locked and zz after it, both in the body and in alphabetical order. In
    // either order at least one good write precedes the failing one and has to be rolled back.
    Response failing = post("/api/settings/batch", R"({"keep_a":"new a","locked":"x","keep_b":"new b","zz":"z"})");
    EXPECT_EQ(failing.status, 500);
    EXPECT_NE(failing.body.find("locked key"), std::string::npos) << failing.body;
    EXPECT_EQ(setting("keep_a"), "old a");
    EXPECT_EQ(setting("keep_b"), "old b");
    EXPECT_FALSE(setting("zz").has_value());

    // The trigger is still in place but does not match these keys. A null is accepted and stored
    // as an empty string, while numbers and objects are refused in the next test.
    Response ok = post("/api/settings/batch", R"({"keep_a":"new a","keep_b":"new b","nul":null})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(setting("keep_a"), "new a");
    EXPECT_EQ(setting("keep_b"), "new b");
    EXPECT_EQ(setting("nul"), "");
}

TEST_F(SettingsRoutesTest, BatchRefusals) {
    putSetting("totp_enabled", "true");
    struct Case {
        const char* body;
        int status;
        const char* reply;
    };
    // One bad value or one security key refuses the whole batch. In the last case theme is
    // harmless and comes first, yet it must not be stored either.
    const Case cases[] = {
        {R"(["a","b"])", 400, "invalid JSON\n"},
        {R"({"a":1})", 400, "invalid JSON\n"},
        {R"({"a":{"b":"c"}})", 400, "invalid JSON\n"},
        {"{", 400, "invalid JSON\n"},
        {R"({"theme":"x","totp_enabled":"false"})", 403, "access denied\n"},
    };
    for (const auto& c : cases) {
        Response r = post("/api/settings/batch", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_FALSE(setting("theme").has_value());
    EXPECT_FALSE(setting("a").has_value());
    EXPECT_EQ(setting("totp_enabled"), "true");
}

TEST(SecurityKeys, TheFixedList) {
    // These names cover more than secrets: the user name and the enabled flags belong to the list
    // too.
    for (const char* key : {"api_token", "auth_password_hash", "auth_password_salt", "auth_username", "totp_secret",
                            "totp_secret_pending", "totp_enabled", "webauthn_challenge", "webauthn_credential_id",
                            "webauthn_public_key", "webauthn_enabled", "encryption_seed", "encryption_salt"}) {
        EXPECT_TRUE(isSecurityKey(key)) << key;
    }
    // The match is exact, so other letter case or a trailing space makes a different key, and the
    // empty key is not on the list.
    for (const char* key : {"", "theme", "API_TOKEN", "api_token ", "require_login_on_start", "fixityLastReport"}) {
        EXPECT_FALSE(isSecurityKey(key)) << key;
    }
}

class ConfigRoutesTest : public ApiServerTest {
protected:
    json savedFile() {
        auto text = mavlet::test::readFile(cfg->ConfigPath);
        // With exceptions turned off, bad text gives a discarded value, and the check below can
        // then print the file's content.
        auto j = json::parse(text, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text;
        return j;
    }
};

TEST_F(ConfigRoutesTest, GetListsTheLiveValues) {
    // These values are set in memory only and never saved, so the reply has to come from the live
    // configuration and not from the file.
    cfg->MediaPaths.set({"/media/a", "/media/<b>"});
    cfg->VLCPath.set("/usr/bin/vlc");
    cfg->PlayerPath.set("/usr/bin/mpv");
    cfg->ImageViewerPath.set("/usr/bin/eog");
    cfg->OllamaURL = "http://127.0.0.1:11434";
    Response r = get("/api/config");
    ASSERT_EQ(r.status, 200);
    // Compares the whole text, which fixes the sorted keys and the escaped brackets. The
    // application folder is inserted unescaped, so its path must hold no character that JSON would
    // escape.
    EXPECT_EQ(r.body,
              "{\"app_dir\":\"" + cfg->AppDir +
                  "\",\"image_viewer_path\":\"/usr/bin/eog\",\"media_paths\":[\"/media/a\",\"/media/\\u003cb\\u003e\"],"
                  "\"ollama_url\":\"http://127.0.0.1:11434\",\"player_path\":\"/usr/bin/mpv\",\"port\":" +
                  std::to_string(port()) + ",\"vlc_path\":\"/usr/bin/vlc\"}\n");
    cfg->MediaPaths.set({});
    // No roots must come out as an empty array, not as null, so a client can loop over the value
    // without a special case.
    EXPECT_EQ(parse(get("/api/config"))["media_paths"], json::array());
}

TEST_F(ConfigRoutesTest, UpdateReplacesPresentValuesAndSaves) {
    cfg->MediaPaths.set({"/media/a"});
    cfg->VLCPath.set("/usr/bin/vlc");
    cfg->PlayerPath.set("/usr/bin/mpv");

    // Empty paths keep the current ones; null media paths keep the roots.
    Response keep = call("PUT", "/api/config", R"({"vlc_path":"","player_path":"/opt/player","media_paths":null})");
    ASSERT_EQ(keep.status, 200);
    EXPECT_EQ(keep.body, "{\"status\":\"saved\"}\n");
    EXPECT_EQ(cfg->VLCPath.get(), "/usr/bin/vlc");
    EXPECT_EQ(cfg->PlayerPath.get(), "/opt/player");
    EXPECT_EQ(cfg->MediaPaths.get(), std::vector<std::string>{"/media/a"});
    // The value reaches both memory and the file: the checks above read the live configuration,
    // this one reads what was written.
    EXPECT_EQ(savedFile()["player_path"], "/opt/player");
    EXPECT_EQ(savedFile()["media_paths"], json({"/media/a"}));

    // An empty list removes every root, in memory and in the file.
    ASSERT_EQ(call("PUT", "/api/config", R"({"media_paths":[]})").status, 200);
    // Here an empty list differs from null: null leaves the roots alone, while [] is a real value
    // that replaces them. An empty path string, in contrast, means no change.
    EXPECT_TRUE(cfg->MediaPaths.get().empty());
    EXPECT_EQ(savedFile()["media_paths"], json::array());

    ASSERT_EQ(call("PUT", "/api/config", R"({"media_paths":["/x","/y"],"image_viewer_path":"/v"})").status, 200);
    EXPECT_EQ(cfg->MediaPaths.get(), (std::vector<std::string>{"/x", "/y"}));
    EXPECT_EQ(cfg->ImageViewerPath.get(), "/v");
    // Two plain strings in braces make a JSON array; an object would need each element to be a
    // pair that starts with a string.
    EXPECT_EQ(savedFile()["media_paths"], json({"/x", "/y"}));
}

TEST_F(ConfigRoutesTest, BadBodiesChangeNothing) {
    cfg->MediaPaths.set({"/media/a"});
    cfg->VLCPath.set("/usr/bin/vlc");
    // The body with a numeric vlc_path also holds a valid media_paths. The roots must stay as they
    // were, so the good half of a bad body has no effect.
    for (const char* body :
         {"{", R"({"media_paths":"/x"})", R"({"media_paths":[1]})", R"({"vlc_path":3,"media_paths":["/x"]})", "[]"}) {
        Response r = call("PUT", "/api/config", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid json\n") << body;
    }
    EXPECT_EQ(cfg->MediaPaths.get(), std::vector<std::string>{"/media/a"});
    EXPECT_EQ(cfg->VLCPath.get(), "/usr/bin/vlc");
    // No file exists at all, which shows that a refused body does not lead to a save even of
    // unchanged values.
    EXPECT_FALSE(mavlet::test::exists(cfg->ConfigPath));
}

TEST_F(ConfigRoutesTest, SaveFailures) {
    // The parent folders do not exist, so the write itself fails, and the client gets the general
    // error without the reason.
    cfg->ConfigPath = dir.file("no/such/folder/config.json");
    Response failed = call("PUT", "/api/config", R"({"vlc_path":"/new/vlc"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"internal server error\"}\n");

    cfg->ConfigPath.clear();
    // An empty path is a case of its own with its own message. The value differs from the first
    // request's, so the final check can be met only by this one.
    Response noPath = call("PUT", "/api/config", R"({"vlc_path":"/newer/vlc"})");
    EXPECT_EQ(noPath.status, 500);
    EXPECT_EQ(noPath.body, "config path not configured\n");
    EXPECT_EQ(cfg->VLCPath.get(), "/newer/vlc");  // in effect in memory only
}

}  // namespace
}  // namespace mavlet::api::test
