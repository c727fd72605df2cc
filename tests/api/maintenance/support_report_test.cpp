#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "api/maintenance/fake_programs.h"
#include "api/routes_fixture.h"
#include "app/routes.h"
#include "applog/applog.h"
#include "netaudit/netaudit.h"
#include "platform/files.h"
#include "support/server_process.h"
#include "support/standin.h"

namespace mavlet::api::test {
namespace {

// The version is the third word here and the fourth in the VLC banner, so the two programs need
// different handling.
constexpr const char* kFFmpegBanner = "ffmpeg version 9.9.9-test Copyright (c) 2000-2024 the FFmpeg developers";
constexpr const char* kVLCBanner = "VLC media player 3.0.18 Vetinari (revision 3.0.18-0-gc5e7e8e)";

class SupportReportTest : public RoutesTest {
protected:
    void SetUp() override {
        netaudit::Reset();
        RoutesTest::SetUp();
        // Without this, an Ollama running on the developer's machine could answer the probe and
        // change the report.
        cfg->OllamaURL = closedURL();
        // An empty folder means no log file, so tests that want one have to call useLog.
        applog::Init("", false);
    }
    // Undoes SetUp in reverse: the log leaves the test folder before the base fixture is taken
    // down.
    void TearDown() override {
        applog::Init("", false);
        RoutesTest::TearDown();
        netaudit::Reset();
    }

    // Picks a port that was free a moment ago, so a connection to it should be refused at once.
    static std::string closedURL() { return "http://127.0.0.1:" + std::to_string(mavlet::test::freePort()); }

    // Each call makes the server build a new report, which runs the programs and the Ollama probe
    // again. Tests that count starts or audit entries must therefore watch how often they call it,
    // also through programs and logSection.
    std::string report() {
        Response r = get("/api/support-report");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"mavlet-support.txt\"");
        return r.body;
    }
    // The lines of the section under `heading`, up to its empty line.
    static std::vector<std::string> section(const std::string& text, const std::string& heading) {
        std::vector<std::string> out;
        std::istringstream in(text);
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (inside && line.empty()) return out;
            if (inside) out.push_back(line);
            if (line == heading) inside = true;
        }
        EXPECT_TRUE(inside) << "no section " << heading;
        return out;
    }
    std::vector<std::string> programs() { return section(report(), "--- Externe Abhaengigkeiten ---"); }
    std::vector<std::string> logSection() {
        return section(report(), "--- Letzte Log-Eintraege (max. 200 Zeilen) ---");
    }

    // Opens the component log in the test folder and replaces its content.
    std::string useLog(const std::string& content) {
        // Init has to come first, since it decides the folder that LogFilePath then names. Writing
        // afterwards also removes anything Init itself may have logged.
        applog::Init(dir.path(), false);
        const std::string path = applog::LogFilePath();
        mavlet::test::writeFile(path, content);
        return path;
    }
};

TEST_F(SupportReportTest, ProgramVersionsFromTheSearchPathAndTheOllamaProbe) {
    mavlet::test::StandInServer ollama("tests/ollama/ollama_server.py", {});
    cfg->OllamaURL = ollama.url();
    {
        FakePrograms fake(false);
        fake.add("ffmpeg", kFFmpegBanner);
        fake.add("vlc", kVLCBanner);
        // ffprobe was not added and must be reported as not found, even on a machine that has it
        // installed.
        EXPECT_EQ(programs(), (std::vector<std::string>{"  ffmpeg:      9.9.9-test", "  ffprobe:     NICHT GEFUNDEN",
                                                        "  vlc:         3.0.18", "  ollama:      erreichbar"}));
        // One report starts ffmpeg once.
        EXPECT_EQ(fake.starts("ffmpeg"), 1);
    }
    ASSERT_FALSE(ollama.requests().empty());
    EXPECT_EQ(ollama.requests().back()["path"], "/api/tags");
    const auto entries = netaudit::Entries();
    // One report has been made so far, so the probe must appear exactly once in the network audit.
    // The count is taken before the second report further down.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Purpose, "ollama-check");
    EXPECT_EQ(entries[0].URL, ollama.url() + "/api/tags");

    cfg->OllamaURL = closedURL();
    FakePrograms fake(false);
    // All three programs can be found, but none yields a version: ffmpeg fails in spite of its
    // intact banner, ffprobe prints a single word and vlc prints nothing. The report then says
    // "vorhanden" instead of a number.
    fake.add("ffmpeg", kFFmpegBanner, 1);
    fake.add("ffprobe", "ffprobe");
    fake.add("vlc", "");
    EXPECT_EQ(programs(), (std::vector<std::string>{"  ffmpeg:      vorhanden", "  ffprobe:     vorhanden",
                                                    "  vlc:         vorhanden", "  ollama:      nicht erreichbar"}));
}

TEST_F(SupportReportTest, CopiesTheEndOfTheLog) {
    // Numbering the lines lets the checks tell which part of the log was copied.
    auto numbered = [](int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += "2026-01-01 10:00:00 [INFO] test: line " + std::to_string(i) + "\n";
        return text;
    };
    useLog(numbered(50));
    auto lines = logSection();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front(), "  2026-01-01 10:00:00 [INFO] test: line 1");

    // The last 200 of 5000 lines start at 5000 - 200 + 1 = 4801 and keep their order.
    useLog(numbered(5000));
    lines = logSection();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "  2026-01-01 10:00:00 [INFO] test: line 4801");
    EXPECT_EQ(lines.back(), "  2026-01-01 10:00:00 [INFO] test: line 5000");

    // The middle line is one byte longer than 64 KiB. Copying ends there, so neither that line nor
    // the one after it appears.
    useLog("first\n" + std::string(64 * 1024 + 1, 'x') + "\nafter\n");
    EXPECT_EQ(logSection(), std::vector<std::string>{"  first"});

    // A log that is configured but gone gives a different note from one that was never configured,
    // which is checked next.
    const std::string path = useLog("x\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(logSection(), std::vector<std::string>{"  (Log-Datei nicht verfuegbar)"});

    applog::Init("", false);
    EXPECT_EQ(logSection(), std::vector<std::string>{"  (Kein Log-File konfiguriert)"});
}

TEST_F(SupportReportTest, LogLinesNameNoFoldersFilesOrPeople) {
    // The name has a space in it, so a path cannot simply be taken to end at the first blank. The
    // folder also lies inside the test folder, and the media placeholder has to win over the data
    // one.
    const std::string root = dir.file("Family Videos");
    ASSERT_TRUE(platform::MakeDirs(root, 0755).ok());
    cfg->MediaPaths.set({root});
    // The log line below mentions this title without its extension, and it must be hidden in that
    // form too.
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('AAAA1', 'Sommerfest am See.mp4', 'video', "
        "'x.mp4')");
    addPerson("Erika Mustermann");
    const std::string home = platform::HomeDir();
    // The first lines use folders and names the server can look up: media, data, home, a title and
    // a person. The others can only be recognised by their form, such as a quoted path, a relative
    // path with blanks, the two sides of a rename and a file URL.
    useLog("2026-01-01 10:00:00 [WARN] scanner: walk " + root +
           "/2024 Urlaub: permission denied\n"
           "2026-01-01 10:00:01 [WARN] db: backup " +
           dir.file("backups/mavlet_x.db") +
           ": disk full\n"
           "2026-01-01 10:00:02 [WARN] keys: read " +
           home +
           "/.config/mavlet/key: denied\n"
           "2026-01-01 10:00:03 [WARN] xmp: write '/var/lib/Geheimes Archiv/a.xmp' failed\n"
           "2026-01-01 10:00:04 [INFO] scanner: imported Sommerfest am See\n"
           "2026-01-01 10:00:05 [INFO] faces: matched Erika Mustermann\n"
           "2026-01-01 10:00:06 [WARN] scanner: walk Ferien/Strand 2024/IMG 7.jpg: permission denied\n"
           "2026-01-01 10:00:07 [INFO] rename: KQ7M2X9A.mp4 -> Geburtstag Oma: done\n"
           "2026-01-01 10:00:08 [WARN] import: open file://C:/Users/Hans/clip.mp4: denied\n");
    const std::string text = report();
    // The whole report is searched, not just the log section, so a name must not slip through
    // elsewhere either.
    for (const std::string& secret : {root, dir.path(), home + "/", std::string("Urlaub"), std::string("Geheimes"),
                                      std::string("Sommerfest"), std::string("Mustermann"), std::string("Strand"),
                                      std::string("KQ7M2X9A"), std::string("Geburtstag"), std::string("Hans")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
    // Component, level and error text must survive, as a log without them would be no help to
    // support.
    EXPECT_EQ(section(text, "--- Letzte Log-Eintraege (max. 200 Zeilen) ---"),
              (std::vector<std::string>{
                  "  2026-01-01 10:00:00 [WARN] scanner: walk <media>/<path>: permission denied",
                  "  2026-01-01 10:00:01 [WARN] db: backup <data>/<path>: disk full",
                  "  2026-01-01 10:00:02 [WARN] keys: read <home>/<path>: denied",
                  "  2026-01-01 10:00:03 [WARN] xmp: write '<path>' failed",
                  "  2026-01-01 10:00:04 [INFO] scanner: imported <name>",
                  "  2026-01-01 10:00:05 [INFO] faces: matched <name>",
                  "  2026-01-01 10:00:06 [WARN] scanner: walk <path>: permission denied",
                  "  2026-01-01 10:00:07 [INFO] rename: <name> -> <name>: done",
                  "  2026-01-01 10:00:08 [WARN] import: open file://<path>: denied",
              }));
}

TEST_F(SupportReportTest, ListsOnlyTheSettingsThatAreSetAndTheNewestAuditRows) {
    // The tables are emptied first so that the exact lists below hold. The key "other" is stored
    // as well but must not be listed.
    exec(
        "DELETE FROM settings; INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('other', 'x');"
        "DELETE FROM audit_log");
    // Row i gets minute i - 1, so the stamps run from 01:00 to 01:59 and action_60 is the newest.
    for (int i = 1; i <= 60; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-01-01T01:%02d:00Z", i - 1);
        exec("INSERT INTO audit_log (action, object_type, timestamp) VALUES ('action_" + std::to_string(i) +
             "', 'media', '" + stamp + "')");
    }
    const std::string text = report();
    EXPECT_EQ(section(text, "--- Einstellungen ---"),
              std::vector<std::string>{"  theme:                              dark"});
    // The newest 50 of 60 rows, newest first: action_60 down to action_11, whose minute is 10.
    const auto audit = section(text, "--- Letzte Audit-Aktionen (max. 50) ---");
    ASSERT_EQ(audit.size(), 50u);
    EXPECT_EQ(audit.front(), "  2026-01-01T01:59:00Z  action_60                 media");
    EXPECT_EQ(audit.back(), "  2026-01-01T01:10:00Z  action_11                 media");
}

// The variable values (time, tool chain, processor count, memory, database
// size) are blanked; everything else is compared byte for byte.
TEST_F(SupportReportTest, LayoutMatchesTheGoldenText) {
    exec("DELETE FROM settings; DELETE FROM audit_log; DELETE FROM consent_log");
    // Only the first medium has a thumbnail; the empty path of the second must not be counted, so
    // the report says 1.
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, thumb_path) VALUES ('AAAA1', 'a.mp4', 'video', "
        "'a.mp4', 't.jpg'), ('AAAA2', 'b.jpg', 'photo', 'b.jpg', '')");
    // A photo in the trash. It counts in the total of 3 and in the trash, but not among the active
    // media or the photos, which stay at 2 and 1.
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, deleted_at) VALUES ('AAAA3', 'c.jpg', 'photo', "
        "'c.jpg', '2026-01-01T00:00:00Z')");
    exec("INSERT INTO settings (key, value) VALUES ('language', 'de'), ('import_auto_trickplay', 'true')");
    exec(
        "INSERT INTO audit_log (action, object_type, timestamp) VALUES ('settings_changed', 'settings', "
        "'2026-02-03T04:05:06Z')");
    FakePrograms fake(false);
    fake.add("ffmpeg", kFFmpegBanner);
    fake.add("ffprobe", "ffprobe version 9.9.9-test Copyright");
    const std::string raw = report();
    std::string text;
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
        // The labels include their padding, so a shifted column is not blanked and shows up as a
        // difference. A line with nothing after its label is left as it is and fails too.
        for (const std::string_view label : {"Erstellt:   ", "Compiler:   ", "CPUs:       ", "RAM (App):  ",
                                             "  Datenbank-Groesse:                  "}) {
            if (line.starts_with(label) && line.size() > label.size()) line = std::string(label) + "*";
        }
        text += line + "\n";
    }
    const std::string rule(61, '=');
    // The version, the EULA line and the platform are not blanked. They have to be changed here
    // when the program's own values change, and the text holds on linux/amd64 only.
    const std::string golden = rule + "\n" + "  MAVLET \xE2\x80\x93 Support-Bericht / Diagnostic Report\n" + rule +
                               "\n" +
                               "\n"
                               "Tool:       MAVLET\n"
                               "Version:    2605.4\n"
                               "EULA:       1.0 (2026-04-11)\n"
                               "Erstellt:   *\n"
                               "Plattform:  linux/amd64\n"
                               "Compiler:   *\n"
                               "CPUs:       *\n"
                               "RAM (App):  *\n"
                               "\n"
                               "--- Externe Abhaengigkeiten ---\n"
                               "  ffmpeg:      9.9.9-test\n"
                               "  ffprobe:     9.9.9-test\n"
                               "  vlc:         NICHT GEFUNDEN\n"
                               "  ollama:      nicht erreichbar\n"
                               "\n"
                               "--- Datenbank-Statistiken ---\n"
                               "  Medien (gesamt):                    3\n"
                               "  Medien (aktiv):                     2\n"
                               "  Medien (Papierkorb):                1\n"
                               "  Videos:                             1\n"
                               "  Fotos:                              1\n"
                               "  Tags:                               0\n"
                               "  Personen:                           0\n"
                               "  Marker:                             0\n"
                               "  AI-Vorschlaege (ausstehend):        0\n"
                               "  AI-Vorschlaege (angenommen):        0\n"
                               "  AI-Vorschlaege (abgelehnt):         0\n"
                               "  Audit-Log-Eintraege:                1\n"
                               "  Consent-Eintraege:                  0\n"
                               "  Thumbnails:                         1\n"
                               "  Datenbank-Groesse:                  *\n"
                               "\n"
                               "--- Einstellungen ---\n"
                               "  language:                           de\n"
                               "  import_auto_trickplay:              true\n"
                               "\n"
                               "--- Letzte Log-Eintraege (max. 200 Zeilen) ---\n"
                               "  (Kein Log-File konfiguriert)\n"
                               "\n"
                               "--- Letzte Audit-Aktionen (max. 50) ---\n"
                               "  2026-02-03T04:05:06Z  settings_changed          settings\n"
                               "\n" +
                               rule + "\n" +
                               "  Dieser Bericht enthaelt KEINE Dateinamen, Pfade oder\n"
                               "  persoenliche Daten. Er kann bedenkenlos an den Support\n"
                               "  weitergeleitet werden: support@mavlet.example\n" +
                               rule + "\n\n";
    EXPECT_EQ(text, golden);
    // The blanked values are checked in the raw report by their form, since their content differs
    // from run to run.
    EXPECT_TRUE(std::regex_search(raw, std::regex("\n  Datenbank-Groesse: +[0-9]+\\.[0-9] MB\n"))) << raw;
    EXPECT_TRUE(
        std::regex_search(raw, std::regex("\nRAM \\(App\\):  [0-9]+\\.[0-9] MB alloc, [0-9]+\\.[0-9] MB sys\n")));
    EXPECT_TRUE(std::regex_search(raw, std::regex("\nCompiler:   g\\+\\+ [0-9]+\\.[0-9]+\\.[0-9]+\n")));
    // The time zone may appear as letters or as a numeric offset, depending on the machine.
    EXPECT_TRUE(std::regex_search(
        raw, std::regex("\nErstellt:   [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z+0-9-]+\n")));
}

}  // namespace
}  // namespace mavlet::api::test
