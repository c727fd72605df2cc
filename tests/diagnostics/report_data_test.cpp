// The support report's figures from a real migrated database.
#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "diagnostics/report_data.h"
#include "support/testsupport.h"

namespace mavlet::diagnostics {
namespace {

// Gives each test its own migrated database in its own directory. The directory is declared before
// the handle, so it is destroyed after it.
class ReportDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok());
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
    }
    // The handle is empty when opening failed, because the ASSERT leaves SetUp early. Two tests
    // close the database themselves, so Close then runs a second time here.
    void TearDown() override {
        if (database) database->Close();
    }
    void exec(const std::string& sql) { ASSERT_TRUE(database->ExecScript(sql).ok()) << sql; }
    // An empty thumb is stored as NULL, not as an empty string, and trashed sets deleted_at to a
    // fixed time. The tests refer to the rows as 1, 2, 3 in the order they were added.
    void addMedia(const std::string& chiffre, const std::string& name, const std::string& type, bool trashed,
                  const std::string& thumb) {
        exec("INSERT INTO media (chiffre, original_name, media_type, path, thumb_path, deleted_at) VALUES ('" +
             chiffre + "', '" + name + "', '" + type + "', 'v/" + chiffre + "', " +
             (thumb.empty() ? "NULL" : "'" + thumb + "'") + ", " + (trashed ? "'2024-01-01T00:00:00Z'" : "NULL") + ")");
    }

    mavlet::test::TempDir dir;
    db::DB database;
};

TEST_F(ReportDataTest, CountsComeInReportOrderWithTheirLabels) {
    addMedia("C10001", "a.mp4", "video", false, "1.jpg");
    addMedia("C10002", "b.mp4", "video", true, "");
    addMedia("C10003", "c.jpg", "photo", false, "3.jpg");
    addMedia("C10004", "d.jpg", "photo", false, "");
    exec(
        "INSERT INTO tags (id, name) VALUES (1, 't'), (2, 'u');"
        "INSERT INTO persons (name) VALUES ('p');"
        "INSERT INTO markers (media_id, timestamp_start) VALUES (1, 1), (1, 2), (3, 4);"
        "INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, status) VALUES "
        "(1, 1, 0.5, 'pending'), (1, 2, 0.5, 'accepted'), (3, 1, 0.5, 'accepted'), (3, 2, 0.5, 'rejected');"
        "INSERT INTO audit_log (action, object_type) VALUES ('a', 'media');"
        "INSERT INTO consent_log (consent_type) VALUES ('x'), ('y')");
    // Trashed C10002 counts in the total and the trash figure but not under videos: 1 video + 2
    // photos = 3 active. The two thumbnails belong to C10001 and C10003. The vectors are compared
    // element by element, so the order of the labels is checked along with the numbers.
    const std::vector<std::pair<std::string, int64_t>> want = {
        {"Medien (gesamt)", 4},
        {"Medien (aktiv)", 3},
        {"Medien (Papierkorb)", 1},
        {"Videos", 1},
        {"Fotos", 2},
        {"Tags", 2},
        {"Personen", 1},
        {"Marker", 3},
        {"AI-Vorschlaege (ausstehend)", 1},
        {"AI-Vorschlaege (angenommen)", 2},
        {"AI-Vorschlaege (abgelehnt)", 1},
        {"Audit-Log-Eintraege", 1},
        {"Consent-Eintraege", 2},
        {"Thumbnails", 2},
    };
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& c : ReportCounts(*database)) got.emplace_back(c.Label, c.Count);
    EXPECT_EQ(got, want);

    // A count that cannot be read is left out, the others stay.
    exec("DROP TABLE consent_log");
    got.clear();
    for (const auto& c : ReportCounts(*database)) got.emplace_back(c.Label, c.Count);
    auto without = want;
    std::erase_if(without, [](const auto& c) { return c.first == "Consent-Eintraege"; });
    EXPECT_EQ(got, without);
}

TEST_F(ReportDataTest, TheDatabaseSizeIsItsPagesTimesThePageSize) {
    const int64_t pages = database->QueryInt("PRAGMA page_count")->value_or(0);
    const int64_t size = database->QueryInt("PRAGMA page_size")->value_or(0);
    ASSERT_GT(pages * size, 0);
    EXPECT_EQ(DatabaseBytes(*database), static_cast<double>(pages * size));
    // A closed database yields a size of 0, not a failure the caller must handle.
    database->Close();
    EXPECT_EQ(DatabaseBytes(*database), 0.0);
}

TEST_F(ReportDataTest, KnownNamesOfThreeCharactersOrMoreAreMasked) {
    addMedia("C10001", "Urlaub Rom.mp4", "video", false, "");
    addMedia("C10002", "ab", "video", false, "");
    exec("INSERT INTO persons (name) VALUES ('Anna Berg'), ('Jo')");
    LogMasker masker({});
    ASSERT_TRUE(AddKnownNames(masker, *database).ok());
    // The stored name is "Urlaub Rom.mp4", yet the log text without the extension has to be masked
    // as well. The two-character names "Jo" and "ab" stay readable.
    EXPECT_EQ(masker.Mask("played Urlaub Rom for Anna Berg"), "played <name> for <name>");
    EXPECT_EQ(masker.Mask("Jo saw ab"), "Jo saw ab");

    // The media names can still be read here; losing the persons alone is enough to make the call
    // fail, so the caller learns that the masker's list is incomplete.
    exec("DROP TABLE persons");
    LogMasker broken({});
    EXPECT_FALSE(AddKnownNames(broken, *database).ok());
}

TEST_F(ReportDataTest, AuditActionsComeNewestFirstUpToTheLimit) {
    // Rows go in oldest first, dated 1 to 5 January, so a limit of 3 must return act5, act4 and
    // act3, the reverse of the insertion order.
    for (int i = 1; i <= 5; ++i) {
        exec("INSERT INTO audit_log (action, object_type, timestamp) VALUES ('act" + std::to_string(i) + "', 'obj" +
             std::to_string(i) + "', '2024-01-0" + std::to_string(i) + "T00:00:00Z')");
    }
    const auto rows = RecentAuditActions(*database, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Action, "act5");
    EXPECT_EQ(rows[0].ObjectType, "obj5");
    EXPECT_EQ(rows[0].Timestamp, "2024-01-05T00:00:00Z");
    EXPECT_EQ(rows[2].Action, "act3");
    // As with the size, a closed database gives an empty result and no error.
    database->Close();
    EXPECT_TRUE(RecentAuditActions(*database, 3).empty());
}

}  // namespace
}  // namespace mavlet::diagnostics
