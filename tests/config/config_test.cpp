/*
 * Checks how the program's settings are found, read, corrected and written back. The fixture
 * replaces the two lookup functions that config::Load relies on, so the settings file and the data
 * folder lie in a temporary folder and the player does not depend on the machine. A test writes
 * config.json, loads it and looks at the resulting object, at warnings on stderr or at the file
 * that Save produces. Further tests cover the rules for the Ollama address and the renaming of an
 * older database.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/testsupport.h"

using namespace mavlet;
using json = nlohmann::ordered_json;

namespace {

// Points the program folder at a temporary folder for the test's lifetime.
class ConfigTest : public ::testing::Test {
protected:
    // Both are replaceable functions shared by the whole program, so they have to be set before
    // the first Load of each test.
    void SetUp() override {
        config::FindAppDir = [this] { return Result<std::string>(dir.path()); };
        config::FindPlayer = [] { return std::pair<std::string, std::vector<std::string>>{"/usr/bin/vlc", {}}; };
    }
    void writeConfig(const std::string& text) { test::writeFile(dir.file("config.json"), text); }

    // Gives null after a failed load, with the error already recorded, so tests check the pointer
    // before using it.
    std::shared_ptr<config::Config> load() {
        auto r = config::Load();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : nullptr;
    }

    test::TempDir dir;
};

}  // namespace

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesTheDataFolders) {
    auto cfg = load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Port, 9999);
    EXPECT_TRUE(cfg->MediaPaths.get().empty());
    EXPECT_EQ(cfg->OllamaURL, "http://localhost:11434");
    EXPECT_EQ(cfg->DataDir, dir.file("data"));
    EXPECT_EQ(cfg->PlayerPath.get(), "/usr/bin/vlc");
    // The empty entry stands for the data folder itself. Mode 0700 keeps the folders closed to
    // other users of the machine.
    for (const char* sub : {"", "/thumbs", "/previews", "/backups", "/models", "/tmp", "/faces"}) {
        EXPECT_EQ(test::modeOf(dir.file(std::string("data") + sub)), 0700) << sub;
    }
    // Loading alone does not write a settings file; that is left to Save.
    EXPECT_FALSE(test::exists(dir.file("config.json")));
    // Accessors give the defaults for zero values.
    EXPECT_EQ(cfg->Timeout.Read(), 30);
    EXPECT_EQ(cfg->Timeout.Write(), 60);
    EXPECT_EQ(cfg->DB.Busy(), 10000);
    EXPECT_EQ(cfg->Video.Thumb(), "480:-2");
    EXPECT_GE(cfg->Concurrent.HeavyOps(), 2);
    EXPECT_DOUBLE_EQ(cfg->AI.NSFWExplicit(), 0.7);
}

TEST_F(ConfigTest, PortRules) {
    struct Case {
        const char* value;
        int64_t expect;
        bool warns;
    };
    // A port of 0 counts as not set and gives the default without a warning. The value -1e18 is
    // whole and fits int64, so it is read as a number and then replaced for being out of range,
    // unlike the values in the next test that make the load fail.
    for (const Case& c : {Case{"70000", 9999, true}, Case{"-5", 9999, true}, Case{"0", 9999, false},
                          Case{"8123", 8123, false}, Case{"8123.0", 8123, false}, Case{"-1e18", 9999, true}}) {
        writeConfig(std::string("{\"port\": ") + c.value + "}");
        // The warning can be seen only on stderr, and the capture has to be ended in each round
        // before the next one starts.
        testing::internal::CaptureStderr();
        auto cfg = load();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->Port, c.expect) << c.value;
        EXPECT_EQ(err.find("port out of range") != std::string::npos, c.warns) << c.value;
    }
}

TEST_F(ConfigTest, MalformedOrUnreadableFileIsAnError) {
    // An empty file is not the same as a missing one: it is not valid JSON, so no defaults are
    // used.
    writeConfig("");
    EXPECT_FALSE(config::Load().ok());
    // Numbers that are not whole or lie beyond int64 are refused, not wrapped.
    for (const char* port : {"\"high\"", "80.5", "1e300", "-1e300", "9223372036854775808.0", "1e19"}) {
        writeConfig(std::string("{\"port\": ") + port + "}");
        EXPECT_FALSE(config::Load().ok()) << port;
    }
    // A folder in place of the file cannot be read: an error, never silent defaults.
    std::filesystem::remove(dir.file("config.json"));
    // A folder is used because, unlike a file without read permission, it cannot be read even when
    // the tests run as root.
    std::filesystem::create_directory(dir.file("config.json"));
    EXPECT_FALSE(config::Load().ok());
}

TEST_F(ConfigTest, EmptyMediaRootsAreDroppedAndPlayerFallsBackToVlcPath) {
    // An empty player_path counts as not set, so the older vlc_path is used before the player
    // found on the system.
    writeConfig(R"({"media_paths": ["", "/srv/media", ""], "player_path": "", "vlc_path": "/opt/vlc"})");
    auto cfg = load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->MediaPaths.get(), std::vector<std::string>{"/srv/media"});
    EXPECT_EQ(cfg->PlayerPath.get(), "/opt/vlc");
}

TEST_F(ConfigTest, OllamaAddressChecks) {
    struct Case {
        const char* url;
        bool tls;
        bool ok;
        bool warns;
    };
    // Plain HTTP is accepted for the local machine. For another host it is refused while
    // tls_enforce is on, and with it off it is accepted with a warning. HTTPS passes for any host
    // listed here.
    const Case cases[] = {
        {"http://localhost:11434", true, true, false},
        {"https://models.example.org", true, true, false},
        {"http://192.168.1.20:11434", false, true, true},
        {"http://192.168.1.20:11434", true, false, false},
        // A host that merely contains a local name is not local.
        {"http://localhost.attacker.example:11434", true, false, false},
        {"http://127.0.0.1.nip.example", true, false, false},
        {"http://[::1]:11434", true, true, false},
    };
    for (const Case& c : cases) {
        // The object is built directly, without Load, so only the address and the TLS setting
        // differ from the defaults.
        config::Config cfg;
        cfg.OllamaURL = c.url;
        cfg.TLSEnforce = c.tls;
        testing::internal::CaptureStderr();
        Status st = cfg.ValidateOllamaURL();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st.ok(), c.ok) << c.url;
        EXPECT_EQ(err.find("SECURITY WARNING") != std::string::npos, c.warns) << c.url;
        if (!c.ok) {
            EXPECT_NE(st.error().message.find("tls_enforce is enabled"), std::string::npos);
        }
    }
}

TEST_F(ConfigTest, SaveRoundTripKeepsOrderZeroRulesAndUnknownKeys) {
    // The input mixes set values, a zero, a false and keys the program does not know, both at the
    // top level and inside timeouts.
    writeConfig(R"({
      "port": 9100, "media_paths": ["/srv/a"], "future_option": {"x": 1},
      "timeouts": {"http_read": 45, "http_write": 0, "later_key": true},
      "api_limits": {"max_page_size": 50}, "tls_enforce": false
    })");
    auto cfg = load();
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(config::Save(*cfg).ok());
    const std::string text = test::readFile(dir.file("config.json"));
    EXPECT_EQ(text.substr(0, 4), "{\n  ") << "two-space indentation";
    // The file ends at the closing brace, without a line break.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(test::modeOf(dir.file("config.json")), 0644);

    json saved = json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : saved.items()) keys.push_back(k);
    // Known keys come in a fixed order whatever their order in the input, and unknown ones follow
    // at the end. Since tls_enforce is false it is not written, while vlc_path and others appear
    // although they were not set.
    const std::vector<std::string> expected = {
        "port",        "media_paths", "vlc_path",  "player_path", "player_args", "image_viewer_path",
        "ollama_url",  "data_dir",    "ai",        "video",       "timeouts",    "db",
        "concurrency", "extensions",  "retention", "fixity",      "api_limits",  "future_option"};
    EXPECT_EQ(keys, expected);
    // A group whose values are all unset is still written, as an empty object, whereas an unset
    // list becomes null.
    EXPECT_EQ(saved["ai"], json::object());
    EXPECT_TRUE(saved["player_args"].is_null());
    // The http_write value of 0 is dropped because it means the default, but later_key survives
    // inside its group.
    EXPECT_EQ(saved["timeouts"], json::parse(R"({"http_read": 45, "later_key": true})"));
    EXPECT_EQ(saved["api_limits"]["max_page_size"], 50);
    EXPECT_EQ(saved["future_option"]["x"], 1);

    // Loading the saved file gives the same object again.
    auto again = load();
    ASSERT_TRUE(again);
    // The comparison is of the full text, so saving again without a change would give the same
    // file.
    EXPECT_EQ(again->ToJSONText(), text);
}

TEST_F(ConfigTest, SaveEscapesHtmlSensitiveCharacters) {
    auto cfg = load();
    ASSERT_TRUE(cfg);
    cfg->MediaPaths.set({"/srv/<a>&b"});
    ASSERT_TRUE(config::Save(*cfg).ok());
    const std::string text = test::readFile(dir.file("config.json"));
    EXPECT_NE(text.find("/srv/\\u003ca\\u003e\\u0026b"), std::string::npos);
}

TEST_F(ConfigTest, MigrateLegacyDBMovesTheFileSet) {
    auto cfg = load();
    ASSERT_TRUE(cfg);
    test::writeFile(cfg->DataDir + "/velko.db", "db");
    // SQLite finds its write-ahead log by the name of the database. If only the main file were
    // renamed, changes still waiting in the log would be lost.
    test::writeFile(cfg->DataDir + "/velko.db-wal", "wal");
    ASSERT_TRUE(cfg->MigrateLegacyDB().ok());
    EXPECT_EQ(test::readFile(cfg->DataDir + "/mavlet.db"), "db");
    EXPECT_EQ(test::readFile(cfg->DataDir + "/mavlet.db-wal"), "wal");
    EXPECT_FALSE(test::exists(cfg->DataDir + "/velko.db"));

    // With the current file present the legacy one stays.
    test::writeFile(cfg->DataDir + "/velko.db", "old");
    // The legacy file now holds other text than the current one, so the checks below show that
    // neither was written over the other.
    ASSERT_TRUE(cfg->MigrateLegacyDB().ok());
    EXPECT_EQ(test::readFile(cfg->DataDir + "/velko.db"), "old");
    EXPECT_EQ(test::readFile(cfg->DataDir + "/mavlet.db"), "db");
}
